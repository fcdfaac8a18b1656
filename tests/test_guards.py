"""The structure checks made before LASzip opens a reader: each refuses a
file that LASzip 3.5 would crash on, hang on or allocate gigabytes for, with
a message saying what is wrong, and none refuses a file LASzip reads.

Every file goes through LasUnZipper, LasZipDll.open_reader with a file
object, with a file name and with the name of a named pipe, in a child
process: should a check go missing,
the crash it prevented ends the child, not the suite."""

import hashlib
import io
import struct
import subprocess

import numpy as np
import pytest
from childrun import decompressed, laz_of, outcome, peak_kib, run_child, sanitized
from fileobjects import ChangingAfterChecks, piped
from helpers import VARIABLE_CHUNKS, synthetic_las
from lasbytes import (
    BYTE,
    EVLR_START,
    GPSTIME11,
    HEADER_SIZE,
    LAYERED_CHUNKED,
    NUMBER_OF_VLRS,
    OFFSET_TO_POINT_DATA,
    POINT10,
    POINTWISE,
    POINTWISE_CHUNKED,
    RECORD_LENGTH,
    Layout,
    insert,
    patch,
    vlr,
    with_items,
)

import vantorix

POINTS = 300

ENTRIES = [
    "LasUnZipper",
    "open_reader(file object)",
    "open_reader(name)",
    "open_reader(named pipe)",
]


def point_count(h):
    return h.number_of_point_records or h.extended_number_of_point_records


def read_three_ways(path):
    """The child program: what reading the file gave in each of the three
    ways, the records' bytes (as a hash) or the sum of the points' X values,
    or the exception."""
    data = open(path, "rb").read()

    def unzipper():
        u = vantorix.LasUnZipper(io.BytesIO(data))
        h = u.header
        out = bytearray(point_count(h) * h.point_data_record_length)
        u.decompress_into(out)
        if point_count(h) > 1:
            u.seek(point_count(h) // 2)
            u.decompress_into(bytearray(h.point_data_record_length))
        return hashlib.sha256(out).hexdigest()

    return {
        "LasUnZipper": outcome(unzipper),
        "open_reader(file object)": outcome(sum_of_xs, io.BytesIO(data)),
        "open_reader(name)": outcome(sum_of_xs, path),
        "open_reader(named pipe)": outcome(sum_of_xs, piped(data, f"{path}.pipe")),
    }


def xs_read(source):
    """The X of every point, through LasZipDll.open_reader and read_point."""
    d = vantorix.LasZipDll()
    d.open_reader(source)
    xs = []
    for _ in range(point_count(d.header)):
        d.read_point()
        xs.append(d.point.X)
    return xs


def sum_of_xs(source):
    return sum(xs_read(source))


def read_in_child(tmp_path, data):
    path = tmp_path / "input.laz"
    path.write_bytes(data)
    return run_child(read_three_ways, path)


@pytest.fixture(scope="session")
def sources(chunked_laz):
    """LAZ bytes and the true records, by name: point format 3 (pointwise
    compressor) and 7 (layered), chunks of 100 points or variable chunks."""
    made = {}
    for point_format in (3, 7):
        _, records = synthetic_las(point_format, POINTS, seed=point_format)
        for chunks, chunk_size in [("fixed", 100), ("variable", VARIABLE_CHUNKS)]:
            laz = chunked_laz(point_format, POINTS, chunk_size, seed=point_format)
            made[f"{chunks}{point_format}"] = (laz.read_bytes(), records)
    return made


def pointer_at(data, value):
    return patch(data, Layout(data).offset_to_point_data, "<q", value)


def table_count(data, count):
    return patch(data, Layout(data).chunk_table + 4, "<I", count)


def vlrs_cut_short(data):
    two = vlr(b"vantorix", 1, bytes(100)) + vlr(b"vantorix", 2, bytes(100))
    grown = insert(data, Layout(data).header_size, two, vlrs=2)
    return grown[: Layout(data).header_size + 54 + 100 + 30]


def crowded_table(data):
    # A table header 4 bytes after the first chunk's start, its count 10.
    layout = Layout(data)
    start = layout.offset_to_point_data + 8
    return patch(pointer_at(data, start + 4), start + 4, "<II", 0, 10)


REFUSED = [
    (
        "fixed3",
        lambda d: patch(d, HEADER_SIZE, "<H", 226),
        "header_size is 226, less than the 227 bytes of a LAS header",
    ),
    (
        "fixed3",
        lambda d: patch(d, OFFSET_TO_POINT_DATA, "<I", 200),
        "offset_to_point_data is 200, less than header_size 227: the point data would start inside "
        "the header",
    ),
    (
        "fixed3",
        lambda d: patch(d, NUMBER_OF_VLRS, "<I", 100_000),
        "number_of_variable_length_records is 100000, but the 106 bytes before "
        "offset_to_point_data hold 1 VLR headers at most",
    ),
    (
        # 2 MiB of user data after the LASzip VLR, in a file of a few KB.
        "fixed3",
        lambda d: patch(d, OFFSET_TO_POINT_DATA, "<I", 333 + 2**21),
        "offset_to_point_data is 2097485, beyond the {size} bytes of the data: LASzip would "
        "allocate the 2097152 bytes between the VLRs and that offset as user data",
    ),
    ("fixed3", vlrs_cut_short, "the file ends inside variable-length record 2 of 3"),
    (
        "fixed3",
        lambda d: patch(d, Layout(d).vlrs[0][0] + 20, "<H", 46),
        "the LASzip VLR is 46 bytes long, but its 3 items make it 52",
    ),
    (
        "fixed3",
        lambda d: with_items(d, [(POINT10, 20, 2), (BYTE, 7, 2), (BYTE, 7, 2)]),
        "the LASzip VLR lists item type 0 twice",
    ),
    (
        "fixed7",
        lambda d: with_items(d, Layout(d).items, compressor=POINTWISE_CHUNKED),
        "the LASzip VLR lists item type 10, which needs the layered compressor 3, with compressor 2",
    ),
    (
        "variable7",
        lambda d: with_items(d, Layout(d).items, compressor=POINTWISE),
        "the LASzip VLR lists item type 10, which needs the layered compressor 3, with compressor 1",
    ),
    (
        "variable3",
        lambda d: with_items(d, Layout(d).items, compressor=LAYERED_CHUNKED),
        "the LASzip VLR lists item type 6, which the layered compressor 3 cannot read (it is "
        "written with compressor 1 or 2)",
    ),
    (
        "fixed3",
        lambda d: patch(
            with_items(d, [(POINT10, 20, 2), (GPSTIME11, 8, 2), (BYTE, 65534, 2)]),
            RECORD_LENGTH,
            "<H",
            26,
        ),
        "the LASzip VLR's items add up to 65562 bytes, but point_data_record_length is 26",
    ),
    (
        "fixed7",
        lambda d: patch(d, Layout(d).laszip_field("chunk_size"), "<I", 0),
        "the LASzip VLR gives a chunk size of 0 points",
    ),
    (
        "fixed3",
        lambda d: d[: Layout(d).offset_to_point_data + 4],
        "the file ends inside the chunk table's position, the 8 bytes at offset_to_point_data 333: "
        "no record is in the file",
    ),
    (
        "variable7",
        lambda d: d[: Layout(d).offset_to_point_data + 7],
        "the file ends inside the chunk table's position, the 8 bytes at offset_to_point_data 475: "
        "no record is in the file",
    ),
    ("variable7", lambda d: table_count(d, 0xFFFFFFFF), "the chunk table gives 4294967295 chunks"),
    (
        "variable3",
        lambda d: pointer_at(d, Layout(d).offset_to_point_data),
        "the chunk table is missing (the compressor was interrupted), and a file of variable-size "
        "chunks cannot be read without it",
    ),
    (
        "variable7",
        lambda d: pointer_at(d, 0),
        "no chunk table at position 0, and a file of variable-size chunks cannot be read without it",
    ),
    (
        "variable3",
        lambda d: pointer_at(d, -1) + struct.pack("<q", 1),
        "no chunk table at position 1, and a file of variable-size chunks cannot be read without it",
    ),
    (
        "variable3",
        lambda d: d[: Layout(d).chunk_table + 6],
        "no chunk table at position {table}, and a file of variable-size chunks cannot be read "
        "without it",
    ),
    (
        "variable7",
        lambda d: patch(d, Layout(d).chunk_table, "<I", 1),
        "no chunk table at position {table}, and a file of variable-size chunks cannot be read "
        "without it",
    ),
    ("variable7", lambda d: table_count(d, 0), "the chunk table gives 0 chunks for 300 points"),
    (
        # Decoding 301 entries LASzip reads past the file's end.
        "variable3",
        lambda d: table_count(d, POINTS + 1),
        "the file ends at byte {size}, inside the chunk table at position {table}, and a file of "
        "variable-size chunks cannot be read without it",
    ),
    (
        "variable3",
        crowded_table,
        "the chunk table gives 10 chunks, more than the 4 bytes before it hold",
    ),
]
REFUSED_IDS = [
    "header_size below 227",
    "point data inside the header",
    "VLR count beyond the bytes before the points",
    "offset_to_point_data beyond the data",
    "file ends inside the VLRs",
    "LASzip VLR length",
    "duplicate item type",
    "POINT14 with compressor 2",
    "POINT14 with compressor 1",
    "POINT10 with compressor 3",
    "item sizes wrap in 16 bits",
    "chunk size 0",
    "cut in the table position",
    "cut in the table position, variable",
    "count 0xFFFFFFFF, variable",
    "variable, table missing",
    "variable, table at 0",
    "variable, -1 to garbage",
    "variable, cut in the table header",
    "variable, table version 1",
    "variable, no chunks",
    "variable, more chunks than points",
    "variable, more chunks than bytes",
]


@pytest.mark.parametrize("source, mutate, message", REFUSED, ids=REFUSED_IDS)
def test_a_structure_laszip_cannot_handle_is_refused_before_it_opens(
    sources, tmp_path, source, mutate, message
):
    data, _ = sources[source]
    expected = message.format(table=Layout(data).chunk_table, size=len(mutate(data)))
    results = read_in_child(tmp_path, mutate(data))
    assert results == {entry: ["LaszipError", expected] for entry in ENTRIES}


def expected_results(records, point_format):
    x = np.frombuffer(
        records,
        dtype=np.dtype([("X", "<i4"), ("rest", f"V{ {3: 34, 7: 36}[point_format] - 4 }")]),
    )["X"]
    digest = hashlib.sha256(records).hexdigest()
    return {
        "LasUnZipper": ["ok", digest],
        "open_reader(file object)": ["ok", int(x.sum())],
        "open_reader(name)": ["ok", int(x.sum())],
        "open_reader(named pipe)": ["ok", int(x.sum())],
    }


def cut_laszip_vlr(data):
    # offset_to_point_data inside the LASzip VLR: LASzip reads the VLR whole
    # all the same, and the points after it.
    layout = Layout(data)
    return patch(data, OFFSET_TO_POINT_DATA, "<I", layout.laszip + 19)


ACCEPTED = [
    ("fixed3", lambda d: d),
    ("variable3", lambda d: d),
    ("fixed7", lambda d: d),
    ("variable7", lambda d: d),
    # Fixed-size chunks: LASzip rebuilds a missing or unreadable table.
    ("fixed3", lambda d: pointer_at(d, Layout(d).offset_to_point_data)),
    ("fixed7", lambda d: pointer_at(d, 0)),
    ("fixed3", lambda d: table_count(d, 0)),
    ("fixed7", lambda d: d[: Layout(d).chunk_table]),
    ("variable3", cut_laszip_vlr),
    # A table whose count no chunks fit: read as the chunks are reached.
    ("fixed3", lambda d: table_count(d, 0xFFFFFFFF)),
    ("fixed7", lambda d: table_count(d, 2**31 - 1)),
    ("fixed3", lambda d: d[: Layout(d).chunk_table + 6]),
    ("fixed7", lambda d: d[:-1]),
]
ACCEPTED_IDS = [
    "fixed3",
    "variable3",
    "fixed7",
    "variable7",
    "fixed, table missing",
    "fixed, table at 0",
    "fixed, no chunks",
    "fixed, table cut off",
    "LASzip VLR cut by offset_to_point_data",
    "fixed, count 0xFFFFFFFF",
    "fixed, more chunks than points",
    "fixed, cut in the table header",
    "fixed, cut in the table",
]


@pytest.mark.parametrize("source, mutate", ACCEPTED, ids=ACCEPTED_IDS)
def test_a_structure_laszip_handles_is_left_to_it(sources, tmp_path, source, mutate):
    data, records = sources[source]
    results = read_in_child(tmp_path, mutate(data))
    # Through a stream as from a file name, LASzip shown an interrupted
    # compressor's table pointer tables the chunks as it reads them.
    assert results == expected_results(records, int(source[-1]))


def test_a_record_length_of_0_is_left_to_laszip(sources, tmp_path):
    data, _ = sources["fixed3"]
    results = read_in_child(tmp_path, patch(data, RECORD_LENGTH, "<H", 0))
    assert [results[entry][0] for entry in ENTRIES] == ["ok"] * len(ENTRIES)


def seek_around(path):
    """The child program: how many of three seeks (to the middle, the first
    and the last point) raised, after reading every point failed."""
    unzipper = vantorix.LasUnZipper(io.BytesIO(open(path, "rb").read()))
    count = point_count(unzipper.header)
    length = unzipper.header.point_data_record_length
    try:
        unzipper.decompress_into(bytearray(count * length))
    except vantorix.LaszipError:
        pass
    failures = 0
    for index in (count // 2, 0, count - 1):
        try:
            unzipper.seek(index)
            unzipper.decompress_into(bytearray(length))
        except vantorix.LaszipError:
            failures += 1
    return failures


def test_a_seek_stops_at_damaged_points_instead_of_decoding_on(chunked_laz, tmp_path):
    # 16 zero bytes in the last chunk: LASzip's own seek to point 499 decoded
    # on past the failure from the chunk's start and divided by zero.
    data = bytearray(chunked_laz(7, 500, 100, seed=7).read_bytes())
    data[6318:6334] = bytes(16)
    # The seeks into the healthy chunks succeed, the one into the damaged chunk fails.
    assert seek_in_child(tmp_path, data) == 1


def seek_in_child(tmp_path, data):
    (tmp_path / "damaged.laz").write_bytes(data)
    return run_child(seek_around, tmp_path / "damaged.laz")


def test_a_seek_past_the_chunks_read_reads_on_itself_when_the_table_is_rebuilt(files, tmp_path):
    # The chunk table's position and the start of the first chunk zeroed:
    # LASzip rebuilds the table as it reads, and its seek into the second
    # chunk decoded on through the damaged first one and divided by zero.
    data = bytearray(files("autzen_trim.laz").read_bytes())
    offset = Layout(bytes(data)).offset_to_point_data
    data[offset : offset + 64] = bytes(64)
    # Every seek either succeeds or raises; the one into the damaged chunk raises.
    assert seek_in_child(tmp_path, bytes(data)) >= 1


def test_extra_bytes_that_the_point_format_does_not_leave_are_refused(files, tmp_path):
    # The codecs' writer handle would take 27 extra bytes into room for 4.
    data = patch(files("extra.laz").read_bytes(), 104, "<B", 0x80 | 4)
    message = (
        "point_data_format 4 leaves 4 extra bytes of the 61-byte record, but the LASzip "
        "VLR's items give 27"
    )
    assert read_in_child(tmp_path, data) == {entry: ["LaszipError", message] for entry in ENTRIES}


# --- lengths that would have LASzip allocate more than the file holds -------------------------


def oversized_layers(laz_path, chunk, case, path):
    """A layered chunk states the byte count of each of its layers; LASzip
    allocates that many bytes before it finds the file too short, and adds
    the counts up in 32 bits. (The child's malloc fills what it allocates,
    so an allocation shows in its peak memory; without that it stays
    virtual.)"""
    _, records = synthetic_las(7, 5000, seed=7)
    laz = open(laz_path, "rb").read()
    # A layered chunk opens with its first point raw (36 bytes), then its
    # point count and the layers' byte counts.
    first = laz.find(records[chunk * 500 * 36 : (chunk * 500 + 1) * 36])
    assert first > 0
    layers = first + 36 + 4
    if case == "layer size":
        data = patch(laz, layers, "<I", 0xA0000000)
    else:
        # The 256-byte sum is allocated, and the first layer's count of
        # bytes read into it.
        data = patch(laz, layers, "<II", 0xFFFFFF00, 0x200)
    open(path, "wb").write(data)

    def seek_into_the_chunk():
        u = vantorix.LasUnZipper(io.BytesIO(data))
        u.seek(chunk * 500 + 100)
        u.decompress_into(bytearray(36))

    results = {
        "LasUnZipper": outcome(lambda: decompressed(data) == records),
        "LasUnZipper.seek": outcome(seek_into_the_chunk),
        "open_reader(file object)": outcome(sum_of_xs, io.BytesIO(data)),
        "open_reader(name)": outcome(sum_of_xs, path),
        # Layer sizes after chunk 0 read through a pipe went unchecked (SIGBUS).
        "open_reader(named pipe)": outcome(sum_of_xs, piped(data, f"{path}.pipe")),
    }
    results["peak MiB"] = peak_kib() // 1024
    return results


@pytest.mark.parametrize("chunk", [0, 3], ids=["first chunk", "fourth chunk"])
@pytest.mark.parametrize("case", ["layer size", "layer sizes wrapping"])
def test_a_layer_larger_than_the_file_raises_without_allocating_it(
    chunked_laz, tmp_path, case, chunk
):
    laz = chunked_laz(7, 5000, 500, seed=7)
    results = run_child(oversized_layers, laz, chunk, case, tmp_path / "f.laz")
    for entry in ("LasUnZipper", "LasUnZipper.seek", *ENTRIES[1:]):
        assert results[entry][0] == "LaszipError", results
    if not sanitized():
        assert results["peak MiB"] < 500, results


def evlr_past_the_end(path):
    """An EVLR whose length runs 3 GiB past the end of the file."""
    laz, _, records = laz_of(7, 1000)
    payload = b"an extended variable-length record" * 3
    evlr_at = len(laz)
    evlr = struct.pack("<H16sHQ32s", 0, b"vantorix", 7, 3 << 30, b"made-up") + payload
    data = patch(laz + evlr, EVLR_START, "<QI", evlr_at, 1)
    open(path, "wb").write(data)
    xs = [struct.unpack_from("<i", records, 36 * i)[0] for i in range(1000)]
    results = {
        "LasUnZipper": outcome(lambda: decompressed(data) == records),
        "open_reader(file object)": outcome(lambda: xs_read(io.BytesIO(data)) == xs),
        "open_reader(name)": outcome(lambda: xs_read(path) == xs),
        "open_reader(named pipe)": outcome(lambda: xs_read(piped(data, f"{path}.pipe")) == xs),
    }
    results["peak MiB"] = peak_kib() // 1024
    return results


def test_an_evlr_running_past_the_end_raises_or_reads_without_allocating_it(tmp_path):
    # LASzip 3.5 reads no EVLRs, so the length of one is no danger to it; a
    # check that reads them must not allocate it either.
    results = run_child(evlr_past_the_end, tmp_path / "f.laz")
    for entry in ENTRIES:
        assert results[entry] == ["ok", True] or results[entry][0] == "LaszipError", results
    if not sanitized():
        assert results["peak MiB"] < 500, results


# --- layer sizes behind a first point of many extra bytes --------------------------------------
#
# A layered chunk opens with its first point raw, its point count and 4
# bytes for each layer; every extra byte is a layer of its own. With 900
# extra bytes that is 4,580 bytes, with 1,700 extra bytes 8,580: more than
# one look at the file (4,096 bytes by name, one 8,192-byte read, or any
# short read) holds, and a damaged size there was allocated unchecked.


def layered_with_extra_bytes(extra, count=600):
    """Header bytes and raw records of point format 7 with `extra` extra
    bytes a point (undescribed: LASzip takes them as one layered BYTE14
    item)."""
    header, records = synthetic_las(7, count, seed=extra)
    length = 36 + extra
    rng = np.random.default_rng(extra)
    points = np.frombuffer(records, np.uint8).reshape(count, 36)
    extended = np.concatenate([points, rng.integers(0, 256, (count, extra), np.uint8)], axis=1)
    return patch(header, RECORD_LENGTH, "<H", length), extended.tobytes()


def damaged_layer_sizes(path, count):
    """Every entry point over the layered LAZ file at `path` (its fourth
    chunk's first layer size raised to 2.5 GiB), and the peak resident
    memory in MiB."""
    import resource

    from fileobjects import ChunkReader

    data = open(path, "rb").read()

    def all_points(source):
        dll = vantorix.LasZipDll()
        dll.open_reader(source)
        for _ in range(count):
            dll.read_point()

    def unzipped(source):
        unzipper = vantorix.LasUnZipper(source)
        unzipper.decompress_into(bytearray(count * unzipper.header.point_data_record_length))

    results = {}
    for name, run in [
        ("LasUnZipper", lambda: unzipped(io.BytesIO(data))),
        ("LasUnZipper, reads of 1000 bytes", lambda: unzipped(ChunkReader(data, 1000))),
        ("LasUnZipper, reads of 7 bytes", lambda: unzipped(ChunkReader(data, 7))),
        ("open_reader(file object)", lambda: all_points(io.BytesIO(data))),
        (
            "open_reader(file object), reads of 1000 bytes",
            lambda: all_points(ChunkReader(data, 1000)),
        ),
        ("open_reader(name)", lambda: all_points(path)),
    ]:
        try:
            run()
            results[name] = "read"
        except Exception as e:  # noqa: BLE001 - reported
            results[name] = type(e).__name__
    results["peak MiB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    return results


@pytest.mark.parametrize("extra", [900, 1700])
def test_damaged_layer_sizes_behind_a_long_first_point_are_found(native_programs, tmp_path, extra):
    header, records = layered_with_extra_bytes(extra)
    (tmp_path / "in.las").write_bytes(header + records)
    make_laz = native_programs["make_laz"]
    subprocess.run([make_laz, tmp_path / "in.las", tmp_path / "in.laz", "100"], check=True)
    laz = (tmp_path / "in.laz").read_bytes()
    length = 36 + extra
    first = laz.find(records[300 * length : 301 * length])
    assert first > 0
    (tmp_path / "damaged.laz").write_bytes(patch(laz, first + length + 4, "<I", 0xA0000000))
    results = run_child(damaged_layer_sizes, tmp_path / "damaged.laz", 600)
    peak = results.pop("peak MiB")
    assert results == dict.fromkeys(results, "LaszipError")
    assert len(results) == 6
    if not sanitized():
        assert peak < 500, peak


@pytest.mark.parametrize("size", [7, 1000, 8192, 20000])
def test_sound_layer_sizes_behind_a_long_first_point_pass_at_any_read_size(
    native_programs, tmp_path, size
):
    from fileobjects import ChunkReader

    make_laz = native_programs["make_laz"]
    header, records = layered_with_extra_bytes(1700, count=300)
    (tmp_path / "in.las").write_bytes(header + records)
    subprocess.run([make_laz, tmp_path / "in.las", tmp_path / "in.laz", "100"], check=True)
    unzipper = vantorix.LasUnZipper(ChunkReader((tmp_path / "in.laz").read_bytes(), size))
    out = bytearray(len(records))
    unzipper.decompress_into(out)
    assert out == records


# --- a file object whose bytes change after the checks ----------------------------------------


def other_compressor(data):
    # Layered items under the pointwise compressor: no decoder (SIGSEGV);
    # pointwise items under the layered one decode garbage.
    layout = Layout(data)
    other = POINTWISE_CHUNKED if layout.compressor == LAYERED_CHUNKED else LAYERED_CHUNKED
    return patch(data, layout.laszip_field("compressor"), "<H", other)


def record_length_20(data):
    return patch(data, RECORD_LENGTH, "<H", 20)


CHANGES = {
    "the other chunked compressor": other_compressor,
    "chunk table count raised": lambda d: table_count(d, 2**31 - 1),
    "record length": record_length_20,
    "table pointer at the VLRs": lambda d: pointer_at(d, Layout(d).header_size),
}


def user_data_changed(data):
    # offset_to_point_data past the end makes every byte after the VLRs user
    # data, which the checks judge; served zeros for it after the change,
    # LASzip looked for a first chunk for ever.
    middle = len(data) * 3 // 4
    return patch(data, middle, "<B", data[middle] ^ 0x10)


CHANGES["user data"] = user_data_changed
FIRST = {"user data": lambda d: patch(d, OFFSET_TO_POINT_DATA, "<I", len(d) + 1)}


def read_changing(path, change):
    """What each reader makes of a file object that holds the file while the
    structure checks read it and a changed copy afterwards."""
    data = FIRST.get(change, lambda d: d)(open(path, "rb").read())
    then = CHANGES[change](data)

    def unzipper():
        u = vantorix.LasUnZipper(ChangingAfterChecks(data, then))
        h = u.header
        out = bytearray(point_count(h) * h.point_data_record_length)
        u.decompress_into(out)
        return hashlib.sha256(out).hexdigest() == hashlib.sha256(decompressed(data)).hexdigest()

    def dll():
        return xs_read(ChangingAfterChecks(data, then)) == xs_read(io.BytesIO(data))

    return {"LasUnZipper": outcome(unzipper), "open_reader(file object)": outcome(dll)}


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("source", ["fixed7", "variable7", "fixed3"])
def test_a_file_object_whose_bytes_change_after_the_checks_raises_never_crashes(
    sources, tmp_path, source, change
):
    # The checks seek back and LASzip read the header, the LASzip VLR and the
    # chunk table again from the file object: what it read then had not been
    # checked (SIGSEGV in the point reader, heap corruption from a count).
    data, _ = sources[source]
    path = tmp_path / "input.laz"
    path.write_bytes(data)
    results = run_child(read_changing, path, change)
    for entry, result in results.items():
        assert result[0] == "LaszipError", (entry, results)
        assert "changed" in result[1], (entry, results)


# --- files too short to hold a header ------------------------------------------------------


@pytest.mark.parametrize("size", [0, 3, 100, 226])
def test_a_file_shorter_than_a_header_says_so(sources, tmp_path, size):
    # LASzip's own word was "reading header.file_signature" (or another
    # field), which says nothing of the file being short.
    data, _ = sources["fixed3"]
    message = (
        f"the file is {size} bytes long, shorter than the 227 bytes of a LAS header: it holds "
        "no records"
    )
    assert read_in_child(tmp_path, data[:size]) == {
        entry: ["LaszipError", message] for entry in ENTRIES
    }


def test_a_file_cut_inside_its_longer_header_says_so(tmp_path):
    laz, _, _ = laz_of(7, 10)
    assert struct.unpack_from("<H", laz, HEADER_SIZE) == (375,)
    message = "the file ends at byte 300, inside its header of header_size 375 bytes: it holds no records"
    assert read_in_child(tmp_path, laz[:300]) == {
        entry: ["LaszipError", message] for entry in ENTRIES
    }
