"""Imperfect files: cut short, unfinished, counting more or fewer points than
they hold. Through a file object and by name, vantorix delivers every intact
record LASzip alone delivers from the same bytes by name (native_salvage), then
raises LaszipError saying where the data ends and which records are intact,
and never delivers a made-up record.

The readings run in a child (tests/salvage_reader.py): should a view of the
file go wrong, the crash it lets through ends the child, not the suite."""

import io
import json
import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
from childrun import run_child
from helpers import MADE, Made, both, made_las, made_records, zip_with_laszipper
from lasbytes import Layout, unchunked, with_count

import vantorix

READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "salvage_reader.py")

# Every chunk layout: fixed chunks of the pointwise and the layered
# compressor, LASzip's default chunks, extra bytes, EVLRs after the table.
LAYOUTS = [
    "made:f0-las12-chunks300.laz",
    "made:f3-las12-chunks10000.laz",
    "made:f2-las12-default.laz",
    "made:f3-las14-default-extra27.laz",
    "made:f7-las14-chunks250-evlrs.laz",
    "made:f9-las14-chunks500.laz",
    "made:f10-las14-default.laz",
]


def truth(path):
    with open(path, "rb") as f:
        unzipper = vantorix.LasUnZipper(f)
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        records = bytearray(count * header.point_data_record_length)
        unzipper.decompress_into(records)
    return bytes(records), header.point_data_record_length


def xyz(records, length):
    rows = np.frombuffer(records, np.uint8).reshape(-1, length)
    return [
        [int(v) for v in row]
        for row in np.stack(
            [rows[:, 4 * i : 4 * i + 4].copy().view("<i4").ravel() for i in range(3)], axis=1
        )
    ]


def read_all_ways(tmp_path, data):
    path = tmp_path / "imperfect.laz"
    path.write_bytes(data)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run(
        [sys.executable, READER, str(path)], capture_output=True, text=True, env=env, timeout=120
    )
    assert child.returncode == 0, f"the child died ({child.returncode}): {child.stderr[-2000:]}"
    return json.loads(child.stdout), path


def laszip_alone(native_programs, path, length):
    """The number of leading records LASzip alone delivers intact by name."""
    out = path.with_suffix(".native")
    subprocess.run(
        [native_programs["native_salvage"], path, out], capture_output=True, timeout=120
    )
    return out.read_bytes() if out.exists() else b""


def intact_prefix(delivered, records, length):
    n = 0
    while (n + 1) * length <= min(len(delivered), len(records)) and (
        delivered[n * length : (n + 1) * length] == records[n * length : (n + 1) * length]
    ):
        n += 1
    return n


def intact_message(count, stated):
    if count == 0:
        return f"no record of the {stated} the header states is intact"
    return f"records 0 to {count - 1} of the {stated} the header states are intact"


def check_salvage(results, records, length, stated, native):
    """Every way delivers the same intact records, no fewer than LASzip
    alone and none made up, and ends saying which they are."""
    delivered, message = results["LasUnZipper"]
    delivered = bytes.fromhex(delivered)
    n = len(delivered) // length
    assert delivered == records[: n * length], "a made-up record was delivered"
    assert n >= intact_prefix(native, records, length)
    for way in ("LasZipDll file object", "LasZipDll name", "LasZipDll named pipe"):
        points, text = results[way]
        assert points == xyz(records[: n * length], length), way
        assert text == message, way
    if n < stated:
        assert message.startswith("LaszipError: ")
        assert intact_message(n, stated) in message
    return n, message


def cut_at(data, where, rng_fraction=None):
    layout = Layout(data)
    if where == "fraction":
        begin = layout.offset_to_point_data
        return data[: begin + int((len(data) - begin) * rng_fraction)]
    return data[
        : {
            "before the table": layout.chunk_table,
            "inside the table's header": layout.chunk_table + 3,
            "inside the table": layout.chunk_table + 10,
            "the last byte": len(data) - 1,
        }[where]
    ]


@pytest.mark.parametrize("key", LAYOUTS)
@pytest.mark.parametrize("fraction", [0.3, 0.7, 0.95])
def test_a_file_cut_inside_its_points_gives_every_intact_record(
    key, fraction, locate, native_programs, tmp_path
):
    records, length = truth(locate(key))
    stated = len(records) // length
    data = cut_at(locate(key).read_bytes(), "fraction", fraction)
    results, path = read_all_ways(tmp_path, data)
    native = laszip_alone(native_programs, path, length)
    n, message = check_salvage(results, records, length, stated, native)
    assert n < stated
    # Where the bytes ran out (or the chunk whose layers they cut), and in which chunk.
    assert re.match(
        rf"LaszipError: (the file ends at byte {len(data)}|the chunk at byte \d+ gives layers "
        rf"of \d+ bytes, but \d+ bytes of data follow), inside chunk \d+: ",
        message,
    ), message


@pytest.mark.parametrize("key", LAYOUTS)
@pytest.mark.parametrize(
    "where", ["before the table", "inside the table's header", "inside the table", "the last byte"]
)
def test_a_file_cut_in_or_before_its_chunk_table_gives_every_record(key, where, locate, tmp_path):
    # The chunks are whole: shown an interrupted compressor's table
    # pointer, LASzip tables them as it reads them.
    records, length = truth(locate(key))
    results, _ = read_all_ways(tmp_path, cut_at(locate(key).read_bytes(), where))
    assert results["LasUnZipper"] == [records.hex(), ""]
    for way in ("LasZipDll file object", "LasZipDll name", "LasZipDll named pipe"):
        assert results[way] == [xyz(records, length), ""]


@pytest.mark.parametrize(
    "key", LAYOUTS + ["made:f6-las14-default-evlrs.las", "made:f4-las13-chunks400.las"]
)
@pytest.mark.parametrize("more", [1, 1000])
def test_a_count_above_the_records_ends_after_the_last_real_one(
    key, more, locate, native_programs, tmp_path
):
    # LASzip alone decodes the chunk table, the EVLRs and the rest of the
    # last chunk as points.
    records, length = truth(locate(key))
    stated = len(records) // length + more
    results, path = read_all_ways(tmp_path, with_count(locate(key).read_bytes(), stated))
    native = laszip_alone(native_programs, path, length)
    n, message = check_salvage(results, records, length, stated, native)
    assert n == len(records) // length
    assert re.match(
        r"LaszipError: (the point data ends at byte \d+|the last chunk, chunk \d+ at byte \d+, "
        r"holds \d+ records|the file ends at byte \d+)",
        message,
    ), message


@pytest.mark.parametrize("key", ["made:f3-las12-chunks10000.laz", "made:f9-las14-chunks500.laz"])
def test_a_count_beyond_the_chunks_is_read_up_to_them_and_refused_by_seek(key, locate):
    # Not refused when opened: the records are there. LASzip's own seek
    # beyond the chunks would decode on from the last one.
    records, length = truth(locate(key))
    count = len(records) // length
    data = with_count(locate(key).read_bytes(), 3 * count)
    chunk = Layout(data).chunk_size
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    with pytest.raises(vantorix.LaszipError, match="^record .* is not in the file: the chunk"):
        unzipper.seek(count + 2 * chunk)
    unzipper.seek(0)
    every = bytearray(count * length)
    unzipper.decompress_into(every)
    assert every == records
    with pytest.raises(vantorix.LaszipError, match=re.escape(intact_message(count, 3 * count))):
        unzipper.decompress_into(bytearray(length))
    # Once the end is found, a seek past it says where it is.
    with pytest.raises(vantorix.LaszipError, match=re.escape(intact_message(count, 3 * count))):
        unzipper.seek(count + 1)
    unzipper.seek(count - 1)
    last = bytearray(length)
    unzipper.decompress_into(last)
    assert last == records[-length:]


@pytest.mark.parametrize("key", LAYOUTS[:3])
def test_a_count_below_the_records_reads_that_many(key, locate, tmp_path):
    records, length = truth(locate(key))
    fewer = len(records) // length // 3
    results, _ = read_all_ways(tmp_path, with_count(locate(key).read_bytes(), fewer))
    assert results["LasUnZipper"] == [records[: fewer * length].hex(), ""]


def test_a_failing_call_leaves_its_buffer_and_the_next_seek_recovers(locate):
    records, length = truth(locate("made:f3-las12-chunks10000.laz"))
    data = cut_at(locate("made:f3-las12-chunks10000.laz").read_bytes(), "fraction", 0.5)
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    buffer = bytearray(b"\xab" * len(records))
    with pytest.raises(vantorix.LaszipError) as failure:
        unzipper.decompress_into(buffer)
    assert buffer == b"\xab" * len(records)
    intact = int(re.search(r"records 0 to (\d+) ", str(failure.value)).group(1)) + 1
    # Known now: a call that asks past the end is refused before reading, a
    # seek past it too.
    unzipper.seek(0)
    with pytest.raises(vantorix.LaszipError, match=re.escape(str(failure.value))):
        unzipper.decompress_into(bytearray((intact + 1) * length))
    with pytest.raises(vantorix.LaszipError, match=re.escape(str(failure.value))):
        unzipper.seek(intact + 1)
    unzipper.seek(intact - 10)
    tail = bytearray(10 * length)
    unzipper.decompress_into(tail)
    assert tail == records[(intact - 10) * length : intact * length]
    with pytest.raises(vantorix.LaszipError, match=re.escape(str(failure.value))):
        unzipper.decompress_into(bytearray(length))


def reopened_through_split_reads(path, split):
    """Records 0 to 9 after a failed read of a cut file, through a file
    object whose reads never cross byte `split` of the chunk table's
    position; whether they are the file's."""
    whole = open(path, "rb").read()
    records, length = truth(path)
    data = cut_at(whole, "fraction", 0.5)
    cut = Layout(whole).offset_to_point_data + split

    class SplitReads(io.BytesIO):
        def read(self, n=-1):
            at = self.tell()
            if n is not None and 0 <= at < cut < at + n:
                n = cut - at
            return super().read(n)

    unzipper = vantorix.LasUnZipper(SplitReads(data))
    try:
        unzipper.decompress_into(bytearray(len(records)))
    except vantorix.LaszipError:
        pass
    unzipper.seek(0)
    first = bytearray(10 * length)
    unzipper.decompress_into(first)
    return first == records[: 10 * length]


@pytest.mark.parametrize("split", [0, 1, 4, 7])
def test_a_reader_reopened_after_a_failure_shows_laszip_the_same_view(split, locate):
    # The table is missing from the cut file, so LASzip is shown the table
    # position of an interrupted compressor. Checked again through that view,
    # the file looked like one, and LASzip then read the real position.
    assert run_child(reopened_through_split_reads, locate("made:f3-las12-default.laz"), split)


@pytest.mark.parametrize("key", both("autzen_trim.laz", "simple.laz", "1_4_w_evlr.laz"))
@pytest.mark.parametrize("fraction", [0.6, 0.9])
def test_real_files_cut_short(key, fraction, locate, native_programs, tmp_path):
    records, length = truth(locate(key))
    data = cut_at(locate(key).read_bytes(), "fraction", fraction)
    results, path = read_all_ways(tmp_path, data)
    native = laszip_alone(native_programs, path, length)
    check_salvage(results, records, length, len(records) // length, native)


@pytest.mark.parametrize(
    "key", ["made:f1-las12-variable.laz", "made:f8-las14-variable-extra3.laz"]
)
@pytest.mark.parametrize("where", ["fraction", "inside the table"])
def test_variable_chunks_without_their_table_are_refused_once(key, where, locate, tmp_path):
    data = cut_at(locate(key).read_bytes(), where, 0.5)
    results, _ = read_all_ways(tmp_path, data)
    for way, (delivered, message) in results.items():
        assert not delivered, way
        assert message.startswith("LaszipError: "), way
        assert message.endswith("and a file of variable-size chunks cannot be read without it"), (
            message
        )


# --- unchunked files ---------------------------------------------------------------------


def records_of(point_format, count, content):
    """Raw records of `count` points: the made file's, every field varying;
    or records that cost the coder almost nothing: all zero, all alike, or
    alike but for X rising by a constant step."""
    spec = Made(point_format, 2 if point_format < 4 else 3, count, seed=30 + point_format)
    rows = made_records(spec)
    if content == "zeros":
        rows[:] = 0
    elif content == "alike":
        rows[:] = rows[0]
    elif content == "steps":
        rows[:] = rows[0]
        x = np.arange(count, dtype="<i4") * 10
        rows[:, 0:4] = x.view(np.uint8).reshape(count, 4)
    return spec, rows


def laz_of(spec, rows, layout):
    """LAZ bytes of the records, in one chunk of LasZipper's or unchunked."""
    las = bytearray(made_las(spec))
    (offset,) = struct.unpack_from("<I", las, 96)
    las[offset : offset + rows.size] = rows.tobytes()
    laz = zip_with_laszipper(bytes(las))
    return unchunked(laz) if layout == "unchunked" else laz


@pytest.mark.parametrize("point_format", [0, 1, 3, 5])
@pytest.mark.parametrize("content", ["made", "zeros", "alike", "steps"])
@pytest.mark.parametrize("count", [1, 1000])
def test_an_unchunked_file_gives_every_record(point_format, content, count, tmp_path):
    spec, rows = records_of(point_format, count, content)
    data = laz_of(spec, rows, "unchunked")
    assert Layout(data).chunk_table is None
    results, _ = read_all_ways(tmp_path, data)
    records = rows.tobytes()
    assert results["LasUnZipper"] == [records.hex(), ""]
    for way in ("LasZipDll file object", "LasZipDll name", "LasZipDll named pipe"):
        assert results[way] == [xyz(records, spec.record_length), ""], way


@pytest.mark.parametrize("layout", ["unchunked", "one chunk"])
@pytest.mark.parametrize("point_format", [0, 1, 5])
def test_a_last_record_that_costs_no_byte_is_delivered(point_format, layout, tmp_path):
    # LASzip writes the same point data for 999 and for 1000 zero records:
    # the last record begins after the decoder has read every byte of the
    # data, and is real. The file of 999 stating 1000 is the file of 1000.
    spec, rows = records_of(point_format, 1000, "zeros")
    data = laz_of(spec, rows, layout)
    fewer = laz_of(*records_of(point_format, 999, "zeros"), layout)
    assert with_count(fewer, 1000) == data
    results, _ = read_all_ways(tmp_path, data)
    assert results["LasUnZipper"] == [rows.tobytes().hex(), ""]
    for way in ("LasZipDll file object", "LasZipDll name", "LasZipDll named pipe"):
        assert results[way] == [xyz(rows.tobytes(), spec.record_length), ""], way


@pytest.mark.parametrize("point_format", [0, 3, 5])
@pytest.mark.parametrize("more", [1, 1000])
def test_an_unchunked_file_with_a_raised_count_ends_after_its_last_record(
    point_format, more, native_programs, tmp_path
):
    spec, rows = records_of(point_format, 1000, "made")
    records = rows.tobytes()
    data = with_count(laz_of(spec, rows, "unchunked"), 1000 + more)
    results, path = read_all_ways(tmp_path, data)
    native = laszip_alone(native_programs, path, spec.record_length)
    n, message = check_salvage(results, records, spec.record_length, 1000 + more, native)
    assert n == 1000
    assert re.match(r"LaszipError: the file ends at byte \d+", message), message


def test_an_unchunked_file_ends_where_its_evlrs_begin(tmp_path):
    spec = Made(3, 4, 1000, evlrs=2, seed=33)
    las = made_las(spec)
    laz = unchunked(zip_with_laszipper(las))
    # The EVLRs after the points, where the header says they begin.
    start, evlrs = struct.unpack_from("<QI", las, 235)
    data = bytearray(laz + las[start:])
    struct.pack_into("<QI", data, 235, len(laz), evlrs)
    records = made_records(spec).tobytes()
    results, _ = read_all_ways(tmp_path, with_count(bytes(data), 1001))
    assert results["LasUnZipper"][0] == records.hex()
    assert results["LasUnZipper"][1].startswith(
        f"LaszipError: the point data ends at byte {len(laz)}, inside chunk 0: "
        + intact_message(1000, 1001)
    )
    for way in ("LasZipDll file object", "LasZipDll name", "LasZipDll named pipe"):
        points, message = results[way]
        assert points == xyz(records, 34), way
        assert message == results["LasUnZipper"][1], way


# Open: a raised count over records that cost the coder almost nothing.
# The decoder decodes one more record from the coder's flush bytes without
# reading past the data, so no end is seen. No rule on the stream's position
# tells it: a good file's last records may begin after every byte was read
# (above). LASzip's writer never writes these bytes for that many records,
# but only the decoder's final state shows it, which the C API does not
# expose, or encoding the chunk's records again (the whole file, unchunked)
# at every record that begins after the data's last byte was read.
@pytest.mark.xfail(strict=True, reason="one made-up record: needs the coder's end state")
@pytest.mark.parametrize(
    "point_format, count, layout",
    [(0, 100, "one chunk"), (0, 100, "unchunked"), (5, 1000, "unchunked")],
)
def test_a_raised_count_over_records_that_cost_nothing_ends_after_the_last(
    point_format, count, layout, tmp_path
):
    spec, rows = records_of(point_format, count, "steps")
    records = rows.tobytes()
    results, _ = read_all_ways(tmp_path, with_count(laz_of(spec, rows, layout), count + 1))
    assert results["LasUnZipper"][0] == records.hex()
    assert intact_message(count, count + 1) in results["LasUnZipper"][1]


# --- LAS 1.4 counts that disagree ----------------------------------------------------------


def read_count(data):
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    header = unzipper.header
    counts = (header.number_of_point_records, header.extended_number_of_point_records)
    records = bytearray(counts[1] * header.point_data_record_length)
    unzipper.decompress_into(records)
    return counts, bytes(records)


@pytest.mark.parametrize("kind", ["las", "laz"])
@pytest.mark.parametrize(
    "legacy, extended, read",
    [
        # The legacy count wrong: the 64-bit one is what the data confirms.
        (500, 1000, 1000),
        (1007, 1000, 1000),
        # The 64-bit count wrong, and the chunks (or the data's size) confirm the legacy one.
        (1000, 400, 1000),
    ],
)
def test_las14_counts_that_disagree_read_the_confirmed_one(
    las14_fixed, kind, legacy, extended, read
):
    data = with_count(
        with_count(las14_fixed[kind].read_bytes(), legacy, extended=False), extended, legacy=False
    )
    counts, records = read_count(data)
    # The header record shows the count read in both fields.
    assert counts == (read, read)
    assert records == read_count(las14_fixed[kind].read_bytes())[1][: len(records)]
    assert len(records) == read * 34


def test_las14_counts_that_a_single_chunk_cannot_tell_apart_read_the_64_bit_one(locate):
    data = locate("made:f3-las14-default-extra27.laz").read_bytes()
    counts, _ = read_count(with_count(data, 500, extended=False))
    assert counts == (1065, 1065)


# --- unfinished outputs --------------------------------------------------------------------


def unfinished_laszipper(las, written):
    from helpers import las_header_and_points

    header, points = las_header_and_points(las)
    length = struct.unpack_from("<H", header, 105)[0]
    sink = io.BytesIO()
    zipper = vantorix.LasZipper(sink, header)
    zipper.compress(points[: written * length])
    snapshot = sink.getvalue()
    zipper.__exit__(RuntimeError, RuntimeError("stopped"), None)
    return snapshot


@pytest.mark.parametrize("written", [10, 900, 1064])
def test_an_unfinished_laszipper_output_gives_what_reached_the_file(
    written, locate, native_programs, tmp_path
):
    las = locate("made:f3-las12-default.las").read_bytes()
    records, length = truth(locate("made:f3-las12-default.laz"))
    results, path = read_all_ways(tmp_path, unfinished_laszipper(las, written))
    native = laszip_alone(native_programs, path, length)
    n, message = check_salvage(results, records, length, 1065, native)
    assert n <= written
    assert "the file ends at byte" in message


@pytest.mark.parametrize("key", ["f0-las12-chunks300", "f7-las14-chunks250-evlrs"])
def test_a_writer_stopped_part_way_gives_its_whole_chunks(key, locate, native_programs, tmp_path):
    spec = MADE[key]
    records, length = truth(locate(f"made:{key}.laz"))
    stopped = tmp_path / "stopped.laz"
    written = spec.count * 2 // 3
    subprocess.run(
        [
            native_programs["make_laz"],
            locate(f"made:{key}.las"),
            stopped,
            str(spec.chunk),
            str(written),
        ],
        check=True,
    )
    results, path = read_all_ways(tmp_path, stopped.read_bytes())
    native = laszip_alone(native_programs, path, length)
    n, _ = check_salvage(results, records, length, spec.count, native)
    assert written - written % spec.chunk <= n <= written


# --- Extra Bytes descriptors of odd sizes ----------------------------------------------------


def shrink_extra_bytes(data, size):
    """The file with its Extra Bytes VLR cut to `size` bytes, every offset
    after it moved back."""
    layout = Layout(data)
    start, _, _, length = next(v for v in layout.vlrs if v[1:3] == (b"LASF_Spec", 4))
    cut = length - size
    payload = start + 54
    out = bytearray(data[: payload + size] + data[payload + length :])
    struct.pack_into("<H", out, start + 20, size)
    struct.pack_into("<I", out, 96, layout.offset_to_point_data - cut)
    if layout.chunk_table is not None:
        struct.pack_into("<q", out, layout.offset_to_point_data - cut, layout.chunk_table - cut)
    if layout.header_size >= 375:
        (evlrs,) = struct.unpack_from("<Q", out, 235)
        if evlrs:
            struct.pack_into("<Q", out, 235, evlrs - cut)
    return bytes(out)


@pytest.mark.parametrize("key", both("extra.laz") + ["made:f3-las14-default-extra27.las"])
@pytest.mark.parametrize("size", [100, 191])
def test_an_extra_bytes_vlr_of_an_odd_size_is_read(key, size, locate, tmp_path):
    # Shorter than one descriptor: LASzip's reader reads the file, while
    # laszip_set_header, which the codecs' raw writer gets the header
    # through, would describe no attribute and then write the first one's.
    records, length = truth(locate(key))
    data = shrink_extra_bytes(locate(key).read_bytes(), size)
    results, _ = read_all_ways(tmp_path, data)
    assert results["LasUnZipper"] == [records.hex(), ""]
    for way in ("LasZipDll file object", "LasZipDll name", "LasZipDll named pipe"):
        assert results[way] == [xyz(records, length), ""]
    # Handed on to another handle, the header is refused, not copied.
    reader = vantorix.LasZipDll()
    reader.open_reader(io.BytesIO(data))
    with pytest.raises(ValueError, match="shorter than the 192 bytes of one descriptor"):
        vantorix.LasZipDll().set_header(reader.header)


# --- where the intact records end, as attributes -------------------------------------------


def dll_until_it_fails(source):
    dll = vantorix.LasZipDll()
    dll.open_reader(source)
    read = 0
    with pytest.raises(vantorix.LaszipError) as excinfo:
        while True:
            dll.read_point()
            read += 1
    return read, excinfo.value


@pytest.mark.parametrize("key", LAYOUTS)
@pytest.mark.parametrize("imperfection", ["cut", "raised count"])
def test_the_error_at_the_intact_end_says_how_many_records_are_intact(
    key, imperfection, locate, tmp_path
):
    records, length = truth(locate(key))
    count = len(records) // length
    data = locate(key).read_bytes()
    if imperfection == "cut":
        data, stated = cut_at(data, "fraction", 0.6), count
    else:
        stated = count + 1000
        data = with_count(data, stated)
    with pytest.raises(vantorix.LaszipError) as excinfo:
        unzipper = vantorix.LasUnZipper(io.BytesIO(data))
        unzipper.decompress_into(bytearray(stated * length))
    intact = excinfo.value.intact_records
    assert excinfo.value.records_stated == stated
    assert intact_message(intact, stated) in str(excinfo.value)
    path = tmp_path / "imperfect.laz"
    path.write_bytes(data)
    if intact == 0:
        # (A first chunk that cannot be read is refused at opening.)
        return
    # What it says is intact reads back, and is the file's.
    unzipper.seek(0)
    got = bytearray(intact * length)
    unzipper.decompress_into(got)
    assert bytes(got) == records[: intact * length]
    for source in (io.BytesIO(data), str(path)):
        read, error = dll_until_it_fails(source)
        assert (error.intact_records, error.records_stated) == (read, stated)
    # No records end there: the attributes say nothing.
    with pytest.raises(vantorix.LaszipError) as excinfo:
        vantorix.LasUnZipper(io.BytesIO(data[:100]))
    assert (excinfo.value.intact_records, excinfo.value.records_stated) == (None, None)
