"""LasZipper: raw records and uncompressed header bytes in, LAZ out."""

import gc
import io
import random
import struct
import subprocess

import numpy as np
import pytest
from fileobjects import Recorder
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


def test_a_file_object_not_at_position_0_is_refused():
    f = io.BytesIO(b"prefix")
    f.seek(6)
    message = (
        "The file object must stand at position 0, but tell() returned 6: LASzip completes "
        "the compressed header at positions counted from the start"
    )
    with pytest.raises(ValueError) as excinfo:
        vantorix.LasZipper(f, HEADER)
    assert str(excinfo.value) == message
    assert f.getvalue() == b"prefix"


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


@pytest.mark.parametrize("closed_first", [False, True], ids=["file open", "file closed first"])
def test_a_compressor_dropped_unfinished_says_whether_it_zeroed_the_signature(
    tmp_path, closed_first
):
    path = tmp_path / "out.laz"
    out = open(path, "wb")
    zipper = vantorix.LasZipper(out, HEADER)
    zipper.compress(RECORDS)
    if closed_first:
        # As `with open(...) as out: zipper = LasZipper(out, header)` leaves it.
        out.close()
    with pytest.warns(ResourceWarning) as caught:
        del zipper
        gc.collect()
    out.close()
    (warning,) = caught
    unfinished = "LasZipper was dropped without done(): its output is unfinished, and its file "
    if closed_first:
        assert str(warning.message) == (
            unfinished + "signature could not be zeroed (ValueError: seek of closed file), so it "
            "still begins with LASF: delete it, or call done() before the file is closed"
        )
        assert path.read_bytes()[:4] == b"LASF"
    else:
        assert str(warning.message) == unfinished + "signature has been zeroed"
        assert path.read_bytes()[:4] == bytes(4)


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
