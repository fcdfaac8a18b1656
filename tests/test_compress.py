"""LasZipper: raw records and uncompressed header bytes in, LAZ out."""

import gc
import io
import os
import random
import struct
import subprocess

import lasbytes
import numpy as np
import pytest
from childrun import (
    ERRORS,
    UNUSABLE,
    assert_half_built_refused,
    assert_raised,
    assert_reinit_harmless,
    assert_the_inner_call_refused,
    assert_the_second_thread_refused,
    bare_outcome,
    decompressed,
    laz_of,
    outcome,
    peeking_at,
    reinit_cycles,
    run_child,
    stages,
)
from fileobjects import Peeking, Recorder, Reentering, SecondThread
from helpers import LAS_FILES, LAZ_FILES, MADE_LAS, MADE_LAZ, synthetic_las

import vantorix

SYNTHETIC = ["synthetic-3", "synthetic-7"]


def point_count(header):
    legacy = struct.unpack_from("<I", header, 107)[0]
    if header[25] >= 4:
        return struct.unpack_from("<Q", header, 247)[0] or legacy
    return legacy


def uncompressed_header(laz):
    """The header bytes an uncompressed copy of a LAZ file would start with:
    the LASzip VLR removed, the compression bits of the point format cleared
    (LASzip writers set bit 7, some older ones bit 6 too), the VLR count and
    the offset to the points made to match."""
    header_size = struct.unpack_from("<H", laz, 94)[0]
    offset, vlr_count = struct.unpack_from("<II", laz, 96)
    position, kept = header_size, []
    for _ in range(vlr_count):
        user_id = laz[position + 2 : position + 18].rstrip(b"\0")
        record_id, length = struct.unpack_from("<HH", laz, position + 18)
        end = position + 54 + length
        if (user_id, record_id) != (b"laszip encoded", 22204):
            kept.append(laz[position:end])
        position = end
    vlrs, after_vlrs = b"".join(kept), laz[position:offset]
    head = bytearray(laz[:header_size])
    head[104] &= 0x3F
    struct.pack_into("<II", head, 96, header_size + len(vlrs) + len(after_vlrs), len(kept))
    return bytes(head) + vlrs + after_vlrs


def decompress(laz, count, record_length):
    records = bytearray(count * record_length)
    vantorix.LasUnZipper(io.BytesIO(laz)).decompress_into(records)
    return bytes(records)


def source(name, locate):
    """(header bytes, raw records, the original file's bytes) of a made or
    real file (by its key) or of made-up points."""
    if name in SYNTHETIC:
        header, records = synthetic_las(int(name[-1]), 3000)
        return header, records, header + records
    data = locate(name).read_bytes()
    compressed = name.endswith(".laz")
    offset = struct.unpack_from("<I", data, 96)[0]
    header = uncompressed_header(data) if compressed else data[:offset]
    count, record_length = point_count(data), struct.unpack_from("<H", data, 105)[0]
    if compressed:
        records = decompress(data, count, record_length)
    else:
        records = data[len(header) : len(header) + count * record_length]
    return header, records, data


def zip_into(f, header, *buffers):
    z = vantorix.LasZipper(f, header)
    for buffer in buffers:
        assert z.compress(buffer) == 0
    z.done()
    return z


def zipped(header, *buffers):
    f = io.BytesIO()
    zip_into(f, header, *buffers)
    return f.getvalue()


def summary(header):
    """Counts, counts by return and bounds, as a header holds them."""
    fields = {
        "count": struct.unpack_from("<I", header, 107)[0],
        "by_return": struct.unpack_from("<5I", header, 111),
        "bounds": struct.unpack_from("<6d", header, 179),
    }
    if header[25] >= 4:
        fields["count_64"] = struct.unpack_from("<Q", header, 247)[0]
        fields["by_return_64"] = struct.unpack_from("<15Q", header, 255)
    return fields


def summary_of_records(header, records):
    """What a header must say of these records once LASzip has counted them."""
    point_format = header[104] & 0x3F
    record_length = struct.unpack_from("<H", header, 105)[0]
    rows = np.frombuffer(records, np.uint8).reshape(-1, record_length)
    xyz = rows[:, :12].copy().view("<i4")
    number = rows[:, 14] & (0x07 if point_format < 6 else 0x0F)
    by_return = [int(np.count_nonzero(number == r)) for r in range(1, 16)]
    scale = struct.unpack_from("<3d", header, 131)
    offset = struct.unpack_from("<3d", header, 155)
    bounds = []
    for axis in range(3):
        bounds += [
            scale[axis] * int(xyz[:, axis].max()) + offset[axis],
            scale[axis] * int(xyz[:, axis].min()) + offset[axis],
        ]
    # LASzip leaves the legacy counters at 0 for the point formats of LAS 1.4.
    legacy = point_format < 6
    fields = {
        "count": len(rows) if legacy else 0,
        "by_return": tuple(by_return[:5]) if legacy else (0,) * 5,
        "bounds": tuple(bounds),
    }
    if header[25] >= 4:
        fields["count_64"] = len(rows)
        fields["by_return_64"] = tuple(by_return)
    return fields


# Files whose own headers disagree with their records; the output's header
# says what the records hold.
INCONSISTENT = {
    "real:simple1_3.las": "the bounds are written unscaled",
    "real:test1_4.las": "legacy counters set for point format 6",
    "real:simple1_4.las": "by-return counts claim first returns; the records carry return number 0",
}

ALL_SOURCES = (
    SYNTHETIC
    + [f"made:{n}" for n in MADE_LAS + MADE_LAZ]
    + [f"real:{n}" for n in LAS_FILES + LAZ_FILES]
)


@pytest.mark.parametrize("name", ALL_SOURCES)
def test_round_trip_keeps_records_and_completes_the_header(name, locate):
    header, records, original = source(name, locate)
    record_length = struct.unpack_from("<H", header, 105)[0]
    count = len(records) // record_length
    out = zipped(header, records)

    assert out[:4] == b"LASF" and out[104] & 0x80
    assert decompress(out, count, record_length) == records

    expected = summary_of_records(header, records)
    assert summary(out) == expected
    if name not in INCONSISTENT:
        # Other software rounds the bounds its own way.
        theirs = summary(original)
        assert theirs.pop("bounds") == pytest.approx(expected.pop("bounds"), rel=1e-12)
        assert theirs == expected

    # Apart from the fields LASzip fills in, the header and VLRs go out as
    # they came in. LASzip also names itself the generating software and
    # zeroes the LAS 1.3 pointer to waveform data stored after the points,
    # which the compressed file does not carry.
    # The EVLRs stay behind in the LAS file, so the output states none.
    back = bytearray(uncompressed_header(out))
    assert bytes(back[58:90]).startswith(b"LASzip")
    mask = [(58, 90), (107, 131), (179, 227)]
    if header[25] >= 3:
        assert back[227:235] == bytes(8)
        mask.append((227, 235))
    if header[25] >= 4:
        assert back[235:247] == bytes(12)
        mask.append((235, 375))
    given = bytearray(header)
    for start, end in mask:
        back[start:end] = given[start:end] = bytes(end - start)
    assert back == given


def test_round_trip_through_a_header_without_counts_or_bounds():
    header, records = synthetic_las(7, 5000)
    blank = bytearray(header)
    struct.pack_into("<I5I", blank, 107, *[0] * 6)
    struct.pack_into("<6d", blank, 179, *[0.0] * 6)
    struct.pack_into("<Q15Q", blank, 247, *[0] * 16)
    assert summary(zipped(bytes(blank), records)) == summary(header)


def real_file(tmp_path):
    return open(tmp_path / "out.laz", "wb+")


@pytest.mark.parametrize(
    "make_file",
    [lambda _: io.BytesIO(), real_file, lambda _: Recorder()],
    ids=["BytesIO", "file-wb+", "raw"],
)
@pytest.mark.parametrize("name", ALL_SOURCES)
def test_output_is_byte_identical_to_laszip_alone(
    name, make_file, native_programs, locate, tmp_path
):
    header, records, _ = source(name, locate)
    (tmp_path / "in.las").write_bytes(header + records)
    native_compress = native_programs["native_compress"]
    subprocess.run(
        [native_compress, tmp_path / "in.las", tmp_path / "native.laz"],
        check=True,
        capture_output=True,
    )
    f = make_file(tmp_path)
    with f:
        zip_into(f, header, records)
        # done() leaves the file object at the end of the compressed data,
        # open, for a caller to append to
        assert not f.closed
        end = f.tell()
        f.seek(0)
        out = f.read()
    # LASzip alone writes the EVLR position and count as given; LasZipper
    # states no EVLR, since it writes none.
    native = bytearray((tmp_path / "native.laz").read_bytes())
    if header[25] >= 4:
        native[235:247] = bytes(12)
    assert out == native
    assert end == len(out)


@pytest.mark.parametrize(
    "header",
    [
        b"",
        b"LASF",
        b"LASE" + synthetic_las(3, 1)[0][4:],
        synthetic_las(3, 1)[0][:200],
    ],
    ids=["empty", "signature only", "wrong signature", "cut short"],
)
def test_header_bytes_that_are_no_las_header(header):
    f = Recorder()
    with pytest.raises(vantorix.LaszipError) as excinfo:
        vantorix.LasZipper(f, header)
    assert str(excinfo.value)
    assert f.calls == [("tell",)]


HEADER, RECORDS = synthetic_las(3, 1200)
L = 34


@pytest.mark.parametrize(
    "call",
    [
        lambda f: vantorix.LasZipper(f, header=HEADER),
        lambda f: vantorix.LasZipper(file_object=f, header=HEADER),
        lambda f: vantorix.LasZipper(f),
    ],
    ids=["keyword header", "keywords", "no header"],
)
def test_wrong_arguments_are_refused_before_the_file_object_is_touched(call):
    f = Recorder()
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        call(f)
    assert f.calls == []


@pytest.mark.parametrize(
    "header, type_name, note",
    [
        (bytearray(HEADER), "bytearray", True),
        (memoryview(HEADER), "memoryview", True),
        (np.frombuffer(HEADER, np.uint8), "numpy.ndarray", True),
        (HEADER.decode("latin-1"), "str", False),
        (None, "NoneType", False),
    ],
    ids=["bytearray", "memoryview", "uint8 array", "str", "None"],
)
def test_a_header_that_is_not_bytes_is_refused_saying_how_to_make_bytes(header, type_name, note):
    f = Recorder()
    with pytest.raises(TypeError) as excinfo:
        vantorix.LasZipper(f, header)
    assert str(excinfo.value) == (
        "LasZipper() takes the header as bytes (those before the first point of a LAS file), "
        f"not {type_name}"
    )
    notes = getattr(excinfo.value, "__notes__", [])
    assert notes == (
        ["pass a bytes copy of it: LasZipper(file_object, bytes(header))"] if note else []
    )
    assert f.calls == []


def test_a_bytes_subclass_is_a_header():
    class Header(bytes):
        pass

    assert zipped(Header(HEADER), RECORDS) == zipped(HEADER, RECORDS)


@pytest.fixture(scope="module")
def expected():
    return zipped(HEADER, RECORDS)


@pytest.mark.parametrize(
    "convert",
    [
        bytes,
        bytearray,
        memoryview,
        lambda b: np.frombuffer(b, np.uint8),
        lambda b: np.frombuffer(b, np.int8),
        lambda b: memoryview(bytearray(b)).toreadonly(),
    ],
    ids=["bytes", "bytearray", "memoryview", "uint8 array", "int8 array", "read-only memoryview"],
)
def test_any_one_dimensional_byte_buffer_is_accepted(convert, expected):
    assert zipped(HEADER, convert(RECORDS)) == expected


def released():
    view = memoryview(RECORDS)
    view.release()
    return view


@pytest.mark.parametrize(
    "buffer, error, message",
    [
        (np.zeros(L * 10, np.uint16), ValueError, "Buffer must be byte buffer"),
        (np.zeros((10, L), np.uint8), ValueError, "Buffer must be one dimensional"),
        (np.zeros((10, L), np.uint32), ValueError, "Buffer must be byte buffer"),
        (
            memoryview(RECORDS * 2)[::2],
            ValueError,
            "Buffer must be contiguous: its bytes must follow each other with a stride of 1",
        ),
        (
            memoryview(RECORDS)[::-1],
            ValueError,
            "Buffer must be contiguous: its bytes must follow each other with a stride of 1",
        ),
        (released(), ValueError, "operation forbidden on released memoryview object"),
        (list(RECORDS[: L * 2]), TypeError, None),
    ],
    ids=["uint16", "2-d bytes", "2-d uint32", "stepped", "reversed", "released", "list"],
)
def test_refused_buffers_compress_nothing(buffer, error, message, expected):
    f = io.BytesIO()
    z = vantorix.LasZipper(f, HEADER)
    with pytest.raises(error) as excinfo:
        z.compress(buffer)
    if message is not None:
        assert str(excinfo.value) == message
    z.compress(RECORDS)
    z.done()
    assert f.getvalue() == expected


def test_compress_takes_its_buffer_positionally_only():
    z = vantorix.LasZipper(io.BytesIO(), HEADER)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        z.compress(buffer=RECORDS)
    z.done()


def test_a_record_length_of_0_compresses_nothing_whatever_the_buffer(capfd):
    header = bytearray(HEADER)
    struct.pack_into("<H", header, 105, 0)
    plain = zipped(bytes(header))
    f = io.BytesIO()
    z = vantorix.LasZipper(f, bytes(header))
    assert z.compress(np.zeros((10, 10), np.uint32)) == 0
    assert z.compress(RECORDS) == 0
    z.done()
    assert f.getvalue() == plain
    capfd.readouterr()  # LASzip's warning about the record length


def test_partial_records_are_dropped_never_joined_to_the_next_call(expected):
    rng = random.Random(4)
    buffers, start = [], 0
    while start < len(RECORDS):
        count = rng.choice([0, 1, 2, 7, 33, 100, 251])
        whole = RECORDS[start : start + count * L]
        start += count * L
        # a tail of junk, shorter than a record, that must not be compressed
        buffers.append(whole + bytes([0xA5]) * rng.randrange(L))
    assert zipped(HEADER, *buffers) == expected


def test_many_calls_of_whole_records_equal_one(expected):
    rng = random.Random(5)
    cuts = sorted(rng.sample(range(1, len(RECORDS) // L), 40))
    bounds = [0] + [c * L for c in cuts] + [len(RECORDS)]
    buffers = [RECORDS[a:b] for a, b in zip(bounds, bounds[1:])]
    assert zipped(HEADER, *buffers) == expected
    assert zipped(HEADER, RECORDS[: 100 * L], RECORDS[100 * L : 200 * L]) == zipped(
        HEADER, RECORDS[: 200 * L]
    )


def test_a_buffer_shorter_than_a_record_compresses_nothing():
    plain = zipped(HEADER)
    assert zipped(HEADER, b"", RECORDS[: L - 1]) == plain


def test_compress_after_done_raises():
    z = zip_into(io.BytesIO(), HEADER, RECORDS)
    with pytest.raises(ValueError) as excinfo:
        z.compress(RECORDS)
    assert str(excinfo.value) == "LasZipper.compress() cannot follow done()"


def test_a_second_done_does_nothing():
    f = Recorder()
    z = zip_into(f, HEADER, RECORDS)
    calls = list(f.calls)
    assert z.done() is None
    assert f.calls == calls


def test_header_is_the_readers_record_and_outlives_everything(expected):
    f = io.BytesIO()
    z = vantorix.LasZipper(f, HEADER)
    header = z.header
    assert isinstance(header, vantorix.LasZipHeader)
    assert header.point_data_record_length == L and header.point_data_format == 3
    # The writer took its own copy at construction: this does not reach the output.
    header.system_identifier = "changed"
    z.compress(RECORDS)
    z.done()
    assert f.getvalue() == expected
    assert z.header.system_identifier.rstrip("\0") == "changed"

    header = vantorix.LasZipper(io.BytesIO(), HEADER).header
    gc.collect()
    assert header.number_of_point_records == 1200
    # The compressor goes with its header, its output unfinished.
    with pytest.warns(ResourceWarning):
        del header
        gc.collect()


# --- in a child process: header bytes and file objects it must refuse, misuse --------------------
#
# Each scenario runs in a child (childrun), so that a fix that crashes
# instead fails one test. The staged cases below share one program: it
# compresses through LasZipper as the case sets up (construction, compress,
# done), then reads the output back (decompress).


def compressed_header_case(point_format, records_kind):
    # The bytes before the points of a LAZ file: bit 7 of the point format set
    # and the LASzip VLR.
    laz, _, records = laz_of(point_format, 1000)
    header = laz[: struct.unpack_from("<I", laz, 96)[0]]
    return header, bytes(len(records)) if records_kind == "zeros" else records, None, None


def field_edit_case(edit):
    # A point format 3 header with two VLRs of 100 bytes, one field edited.
    header, records = synthetic_las(3, 200)
    two = lasbytes.vlr(b"vantorix", 1, bytes(100)) + lasbytes.vlr(b"vantorix", 2, bytes(100))
    base = lasbytes.insert(header, 227, two, vlrs=2)
    fields = {
        "header_size": ("<H", lasbytes.HEADER_SIZE),
        "offset_to_point_data": ("<I", lasbytes.OFFSET_TO_POINT_DATA),
        "vlr_count": ("<I", lasbytes.NUMBER_OF_VLRS),
        "point_format": ("<B", lasbytes.POINT_FORMAT),
        "record_length": ("<H", lasbytes.RECORD_LENGTH),
        "vlr_length": ("<H", 227 + 20),
    }
    name, value = edit.split("=")
    fmt, offset = fields[name]
    data = lasbytes.patch(base, offset, fmt, int(value))
    length = struct.unpack_from("<H", data, lasbytes.RECORD_LENGTH)[0]
    given = records if length == 0 else (records * (1 + length // 34))[: 200 * length]
    return data, given, None, None


def record_length_edit_case(change):
    header, records = synthetic_las(3, 1000)

    def edit(zipper):
        h = zipper.header
        h.point_data_record_length = (
            h.point_data_record_length * 2
            if change == "doubled"
            else h.point_data_record_length + 1
        )

    return header, records, None, edit


def new_format_old_version_case(point_format, minor):
    count = 1000
    header7, records7 = synthetic_las(7, count)
    rows = [records7[i * 36 : (i + 1) * 36] for i in range(count)]
    parts = {
        6: lambda r: r[:30],
        7: lambda r: r,
        8: lambda r: r + b"\x07\x00",
        9: lambda r: r[:30] + bytes(29),
        10: lambda r: r + b"\x07\x00" + bytes(29),
    }
    records = b"".join(parts[point_format](r) for r in rows)
    header_size = 227 if minor == 2 else 235
    header = bytearray(header7[:227]) + bytes(header_size - 227)
    struct.pack_into("<BB", header, 24, 1, minor)
    struct.pack_into(
        "<HIIBHI",
        header,
        94,
        header_size,
        header_size,
        0,
        point_format,
        len(records) // count,
        count,
    )
    return bytes(header), records, None, None


def append_mode_case(mode, path):
    header, records = synthetic_las(3, 1000)
    # Counts and bounds left for LASzip to complete at done(), as LasZipper allows.
    header = lasbytes.patch(header, lasbytes.LEGACY_COUNT, "<6I", *([0] * 6))
    if mode == "O_APPEND descriptor":
        # The mode says "rb+"; only the descriptor's flags tell.
        f = open(os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT), "wb+")
    elif mode == "FileIO":
        f = io.FileIO(path, "a")
    else:
        f = open(path, mode)
    return header, records, f, None


ZIPPER_CASES = {
    "compressed header": compressed_header_case,
    "field edit": field_edit_case,
    "record length edited": record_length_edit_case,
    "format of LAS 1.4 in an older header": new_format_old_version_case,
    "append mode": append_mode_case,
}


def zipper_stages(case, *params):
    """The child program of the staged cases: stages() of construction (and
    the case's edit of the zipper), compress, done and decompress, with the
    output's counts and whether its records are those given."""
    header, records, file_object, edit = ZIPPER_CASES[case](*params)
    f = io.BytesIO() if file_object is None else file_object
    zipper, result = None, {}

    def construction():
        nonlocal zipper
        zipper = vantorix.LasZipper(f, header)
        if edit is not None:
            edit(zipper)

    def read_back():
        if isinstance(f, io.BytesIO):
            out = f.getvalue()
        else:
            f.flush()
            out = open(f.name, "rb").read()
        h = vantorix.LasUnZipper(io.BytesIO(out)).header
        result["count"] = [h.number_of_point_records, h.extended_number_of_point_records]
        back = decompressed(out)
        result["records back"] = back == records
        result["lengths"] = [len(back), len(records)]

    result.update(
        stages(
            [
                ("construction", construction),
                ("compress", lambda: zipper.compress(records)),
                ("done", lambda: zipper.done()),
                ("decompress", read_back),
            ]
        )
    )
    return result


def assert_raised_or_round_trip(result, *types):
    """A staged result that raised (one of `types`, when given), or whose
    output reads back as the records given."""
    if "error" in result:
        if types:
            assert result["error"][0] in types, result
    else:
        assert result["records back"], result


@pytest.mark.parametrize("records_kind", ["synthetic", "zeros"])
@pytest.mark.parametrize("point_format", [3, 7])
def test_the_header_bytes_of_a_compressed_file_are_refused(point_format, records_kind):
    # The staging reader would decode the raw records as compressed data
    # (zeros decode "successfully" into other points).
    result = run_child(zipper_stages, "compressed header", point_format, records_kind)
    assert result["stage"] in ("construction", "compress"), result
    assert result["error"][0] == "LaszipError", result


def laz_header_as_given(point_format, format_byte):
    # The bytes before a LAZ file's points, the point format's byte set.
    laz, _, _ = laz_of(point_format, 100)
    header = bytearray(laz[: struct.unpack_from("<I", laz, 96)[0]])
    header[lasbytes.POINT_FORMAT] = format_byte
    return outcome(lambda: vantorix.LasZipper(io.BytesIO(), bytes(header)) and None)


UNCOMPRESSED_ONLY = "LasZipper takes the header bytes of an uncompressed LAS file"


@pytest.mark.parametrize(
    "point_format, format_byte, message",
    [
        (
            3,
            0x83,
            f"point_data_format 131 describes compressed point records: {UNCOMPRESSED_ONLY}",
        ),
        (7, 0x47, f"point_data_format 71 describes compressed point records: {UNCOMPRESSED_ONLY}"),
        (
            7,
            7,
            "the header bytes carry a LASzip VLR, so LASzip would read the records after them "
            f"as compressed: {UNCOMPRESSED_ONLY}",
        ),
    ],
    ids=["bit 7", "bit 6", "LASzip VLR, format bits clear"],
)
def test_header_bytes_for_compressed_records_are_refused_in_words(
    point_format, format_byte, message
):
    assert run_child(laz_header_as_given, point_format, format_byte) == ["LaszipError", message]


def cut_inside_a_vlr(end):
    header, _ = synthetic_las(3, 100)
    two = lasbytes.vlr(b"vantorix", 1, bytes(300)) + lasbytes.vlr(b"vantorix", 2, bytes(300))
    full = lasbytes.insert(header, 227, two, vlrs=2)
    # offset_to_point_data still says where the points would start.
    return outcome(lambda: vantorix.LasZipper(io.BytesIO(), full[:end]) and None)


@pytest.mark.parametrize(
    "end",
    [240, 227 + 54 + 100, 227 + 354 + 20, 227 + 354 + 54 + 100],
    ids=["first VLR's header", "first payload", "second VLR's header", "second payload"],
)
def test_header_bytes_that_end_inside_a_vlr_are_refused(end):
    # The records LASzip has not read are left uninitialised and freed.
    assert_raised(run_child(cut_inside_a_vlr, end), "LaszipError")


FIELD_EDITS = (
    [
        "header_size=0",
        "header_size=226",
        "header_size=375",
        "header_size=65535",
        "offset_to_point_data=200",
        "offset_to_point_data=0",
        "vlr_count=3",
        "vlr_count=1000",
        "vlr_count=4294967295",
        "vlr_length=65535",
        "vlr_length=400",
    ]
    + [f"point_format={f}" for f in list(range(11)) + [11, 127, 131]]
    + ["record_length=0", "record_length=20", "record_length=1", "record_length=65535"]
)


@pytest.mark.parametrize("edit", FIELD_EDITS)
def test_header_field_edits_raise_or_round_trip(edit):
    # Each ends in an exception somewhere between the constructor and the
    # decompression of the output, or in a round trip of every record given.
    result = run_child(zipper_stages, "field edit", edit)
    if edit == "record_length=0" and "error" not in result:
        # Records of no bytes: compress() takes none and says so by design,
        # and the output is a valid file of no points.
        assert result["lengths"][0] == 0, result
    else:
        assert_raised_or_round_trip(result, *ERRORS)


@pytest.mark.parametrize("change", ["doubled", "plus 1"])
def test_a_record_length_written_after_construction(change):
    # compress() split the buffer by the edited length and the staging
    # reader parsed it by the original one: half the points vanished and
    # done() succeeded.
    assert_raised_or_round_trip(run_child(zipper_stages, "record length edited", change))


NEW_FORMATS = [(f, minor) for minor in (2, 3) for f in (6, 7, 8, 9, 10)]


@pytest.mark.parametrize(
    "point_format, minor", NEW_FORMATS, ids=[f"format {f} in LAS 1.{m}" for f, m in NEW_FORMATS]
)
def test_point_formats_of_las_1_4_in_an_older_header(point_format, minor):
    # LASzip counts formats 6 to 10 in the 64-bit counters only, which LAS
    # 1.2 and 1.3 headers do not have.
    result = run_child(zipper_stages, "format of LAS 1.4 in an older header", point_format, minor)
    if "error" not in result:
        assert result["count"] != [0, 0], "the output claims 0 points"
    assert_raised_or_round_trip(result)


@pytest.mark.parametrize("mode", ["ab", "ab+", "a+b", "O_APPEND descriptor", "FileIO"])
def test_a_file_in_append_mode_is_refused(tmp_path, mode):
    # Every write lands at the end, so completing the header at close appends
    # it instead, and done() reports success. The file is new and empty, so
    # it stands at position 0.
    result = run_child(zipper_stages, "append mode", mode, tmp_path / "out.laz")
    assert result["stage"] == "construction" and "error" in result, result
    assert result["error"][0] == "ValueError", result


def reentered(outer, inner):
    """outer: "compress" or "done"; the file object calls `inner` on the
    zipper from inside the outer call's writes."""
    _, header, records = laz_of(3, 5000)
    f = Reentering()
    z = vantorix.LasZipper(f, header)
    inner_call = {"done": z.done, "compress": lambda: z.compress(records[: 10 * 34])}[inner]
    result = f.run(lambda: z.compress(records), z.done, inner_call, outer == "compress")
    result["data right"] = result["outer"][0] == "ok" and outcome(decompressed, f.getvalue()) == [
        "ok",
        records,
    ]
    return result


@pytest.mark.parametrize("inner", ["done", "compress"])
@pytest.mark.parametrize("outer", ["compress", "done"])
def test_a_call_from_inside_the_file_object_raises_runtime_error(outer, inner):
    assert_the_inner_call_refused(run_child(reentered, outer, inner))


def beside(second):
    """compress() in this thread, `second` in another while it runs."""
    _, header, records = laz_of(3, 5000)
    f = SecondThread()
    z = vantorix.LasZipper(f, header)
    result = f.run(
        lambda: (z.compress(records), z.done()) and None,
        {"compress": lambda: z.compress(records[: 10 * 34]), "done": z.done}[second],
    )
    result["first right"] = result["first"][0] == "ok" and outcome(decompressed, f.getvalue()) == [
        "ok",
        records,
    ]
    return result


@pytest.mark.parametrize("second", ["compress", "done"])
def test_a_second_thread_on_the_same_zipper_gets_runtime_error(second):
    assert_the_second_thread_refused(run_child(beside, second))


def uninitialised(call):
    calls = {"done": lambda z: z.done(), "compress": lambda z: z.compress(bytes(340))}
    return bare_outcome(vantorix.LasZipper, calls[call])


@pytest.mark.parametrize("call", ["done", "compress"])
def test_a_zipper_whose_init_never_ran_raises(call):
    assert_raised(run_child(uninitialised, call), *UNUSABLE)


def half_built():
    """Calls reached from the file object while the zipper is made: a VLR
    larger than the output buffer, so that the header is written then."""
    _, header, records = laz_of(3, 300)
    peek, seen = peeking_at(
        vantorix.LasZipper,
        [
            lambda o: o.header.point_data_record_length,
            lambda o: o.compress(records),
            lambda o: o.done(),
        ],
    )
    big = lasbytes.insert(header, 227, lasbytes.vlr(b"vantorix", 1, bytes(3000)), vlrs=1)
    built = outcome(lambda: vantorix.LasZipper(Peeking(peek), big) and None)
    return {"seen": seen, "built": built}


def test_a_half_built_zipper_reached_from_the_file_object_raises():
    assert_half_built_refused(run_child(half_built))


def init_again():
    def works(z, first, second):
        return z.compress(first[1] if z.header.point_data_format == 3 else second[1]) == 0

    return reinit_cycles(
        lambda first: vantorix.LasZipper(io.BytesIO(), first[0]),
        lambda z, second: z.__init__(io.BytesIO(), second[0]),
        works,
    )


def test_init_called_again_on_a_live_zipper():
    assert_reinit_harmless(run_child(init_again))


@pytest.mark.parametrize("closed_first", [False, True], ids=["file open", "file closed first"])
def test_a_compressor_dropped_unfinished_says_whether_it_zeroed_the_signature(
    tmp_path, closed_first
):
    path = tmp_path / "out.laz"
    out = open(path, "wb")
    zipper = vantorix.LasZipper(out, HEADER)
    zipper.compress(RECORDS[: 700 * L])
    if closed_first:
        # As `with open(...) as out: zipper = LasZipper(out, header)` leaves it.
        out.close()
    with pytest.warns(ResourceWarning) as caught:
        del zipper
        gc.collect()
    out.close()
    (warning,) = caught
    unfinished = (
        "LasZipper was dropped without done(): only 700 of the 1200 records its header states "
        "were compressed, so its output is unfinished, and its file "
    )
    if closed_first:
        assert str(warning.message) == (
            unfinished + "signature could not be zeroed (ValueError: seek of closed file), so it "
            "still begins with LASF: delete it, or call done() before the file is closed"
        )
        assert path.read_bytes()[:4] == b"LASF"
    else:
        assert str(warning.message) == unfinished + "signature has been zeroed"
        assert path.read_bytes()[:4] == bytes(4)


def _stating(point_format, count, legacy):
    """Header bytes and records of `count` points whose header states
    `legacy` in the 32-bit count (and, for LAS 1.4, `count` in the 64-bit one)."""
    header, records = synthetic_las(point_format, count)
    header = bytearray(header)
    struct.pack_into("<I", header, 107, legacy)
    return bytes(header), records


# The count a header states: the legacy one before LAS 1.4, the 64-bit one
# of LAS 1.4 (the legacy one 0 for formats 6 to 10, or the same).
STATED = {
    "LAS 1.2": (3, 900, 900),
    "LAS 1.4, legacy 0": (7, 900, 0),
    "LAS 1.4, both counts": (7, 900, 900),
}


@pytest.mark.parametrize("case", STATED.values(), ids=STATED.keys())
def test_a_compressor_dropped_with_every_stated_record_completes_its_output(case):
    header, records = _stating(*case)
    expected = io.BytesIO()
    done = vantorix.LasZipper(expected, header)
    done.compress(records)
    done.done()
    out = io.BytesIO()
    zipper = vantorix.LasZipper(out, header)
    zipper.compress(records)
    with pytest.warns(ResourceWarning) as caught:
        del zipper
        gc.collect()
    (warning,) = caught
    assert str(warning.message) == (
        "LasZipper was dropped without done(): it had compressed every record its header "
        "states, so its output was completed on destruction; call done() (or use a "
        "with-block) to have a failure raised"
    )
    assert out.getvalue() == expected.getvalue()
    assert decompressed(out.getvalue()) == records


@pytest.mark.parametrize(
    "how", ["one record missing", "file closed first", "exception in the with-block"]
)
def test_a_compressor_with_every_record_is_still_abandoned_where_it_cannot_be_completed(
    tmp_path, how
):
    header, records = _stating(7, 900, 0)
    path = tmp_path / "out.laz"
    out = open(path, "wb")
    zipper = vantorix.LasZipper(out, header)
    if how == "exception in the with-block":
        with pytest.raises(KeyError), zipper:
            zipper.compress(records)
            raise KeyError("after the last record")
        del zipper
        gc.collect()
    else:
        zipper.compress(records[:-36] if how == "one record missing" else records)
        if how == "file closed first":
            out.close()
        with pytest.warns(ResourceWarning, match="its output is unfinished"):
            del zipper
            gc.collect()
    out.close()
    # Not passed off as finished: zeroed, or (the file closed) without a
    # chunk table and with the header's counts as given.
    data = path.read_bytes()
    if how == "file closed first":
        assert data[:4] == b"LASF"
        with pytest.raises(vantorix.LaszipError):
            decompressed(data)
    else:
        assert data[:4] == bytes(4)


def test_the_output_states_no_evlr_of_the_las_file():
    # The header comes from a LAS 1.4 file with EVLRs after its points.
    header, records = synthetic_las(7, 100)
    stated = patch_evlrs(header, 40_000, 2)
    out = zipped(stated, records)
    assert struct.unpack_from("<QI", out, 235) == (0, 0)
    # Everything else is as LASzip writes it from the header as given.
    assert out[:235] + out[247:] == zipped(header, records)[:235] + zipped(header, records)[247:]


def patch_evlrs(header, start, count):
    head = bytearray(header)
    struct.pack_into("<QI", head, 235, start, count)
    return bytes(head)
