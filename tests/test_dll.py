import contextlib
import gc
import io
import operator
import os
import signal
import struct
import subprocess
import threading
import time
import weakref

import lasbytes
import numpy as np
import pytest
from childrun import (
    ERRORS,
    UNUSABLE,
    assert_raised,
    assert_reinit_harmless,
    assert_the_inner_call_refused,
    assert_the_second_thread_refused,
    bare_outcome,
    decompressed,
    fd_count,
    laz_of,
    outcome,
    reinit_cycles,
    rss_kib,
    run_child,
    sanitized,
)
from fileobjects import (
    FailingOnSecondPass,
    FailingReader,
    Recorder,
    Reentering,
    SecondThread,
    WrongTypeReader,
)
from helpers import MADE_LAZ, Made, made_las, synthetic_las, zip_with_laszipper

import vantorix
from vantorix import LasUnZipper, LasZipDll, LaszipError, LasZipHeader, LasZipper, LasZipPoint

SANITIZED = sanitized()
NO_READER = "read_point: no reader is open"
NO_WRITER = "write_point: no writer is open"
AFTER_FAILURE = "read_point: an earlier read_point failed; close the reader and open it again"


def all_points_read(n):
    return f"read_point: all {n} points have been read"


# --- the reference: raw records from LasUnZipper, parsed with numpy ----------------------------

# Offsets of the optional parts of each point format: gps time, colour, near infrared, wave
# packet, and the size of the format without extra bytes.
LAYOUTS = {
    0: (None, None, None, None, 20),
    1: (20, None, None, None, 28),
    2: (None, 20, None, None, 26),
    3: (20, 28, None, None, 34),
    4: (20, None, None, 28, 57),
    5: (20, 28, None, 34, 63),
    6: (22, None, None, None, 30),
    7: (22, 30, None, None, 36),
    8: (22, 30, 36, None, 38),
    9: (22, None, None, 30, 59),
    10: (22, 30, 36, 38, 67),
}


def field(raw, offset, dtype):
    size = np.dtype(dtype).itemsize
    return raw[:, offset : offset + size].copy().view(dtype).reshape(len(raw))


def reference_records(path):
    with open(path, "rb") as f:
        unzipper = LasUnZipper(f)
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        length = header.point_data_record_length
        records = bytearray(count * length)
        unzipper.decompress_into(records)
        point_format = header.point_data_format & 0x3F
    return point_format, np.frombuffer(records, np.uint8).reshape(count, length)


def expected_fields(point_format, raw):
    """The LasZipPoint properties that the raw records determine, as arrays."""
    gps, colour, nir, wave, size = LAYOUTS[point_format]
    f = {
        "X": field(raw, 0, "<i4"),
        "Y": field(raw, 4, "<i4"),
        "Z": field(raw, 8, "<i4"),
        "intensity": field(raw, 12, "<u2"),
    }
    if point_format < 6:
        flags, classes = raw[:, 14], raw[:, 15]
        f.update(
            return_number=flags & 7,
            number_of_returns=(flags >> 3) & 7,
            scan_direction_flag=(flags >> 6) & 1,
            edge_of_flight_line=flags >> 7,
            classification=classes & 31,
            synthetic_flag=(classes >> 5) & 1,
            keypoint_flag=(classes >> 6) & 1,
            withheld_flag=classes >> 7,
            scan_angle_rank=raw[:, 16],
            user_data=raw[:, 17],
            point_source_ID=field(raw, 18, "<u2"),
        )
    else:
        returns, flags = raw[:, 14], raw[:, 15]
        f.update(
            extended_return_number=returns & 15,
            extended_number_of_returns=returns >> 4,
            extended_classification_flags=flags & 15,
            synthetic_flag=flags & 1,
            keypoint_flag=(flags >> 1) & 1,
            withheld_flag=(flags >> 2) & 1,
            extended_scanner_channel=(flags >> 4) & 3,
            scan_direction_flag=(flags >> 6) & 1,
            edge_of_flight_line=flags >> 7,
            extended_classification=raw[:, 16],
            user_data=raw[:, 17],
            extended_scan_angle=field(raw, 18, "<i2"),
            point_source_ID=field(raw, 20, "<u2"),
        )
    if gps is not None:
        f["gps_time"] = field(raw, gps, "<f8")
    if colour is not None:
        channels = 4 if nir is not None else 3
        f["rgb"] = raw[:, colour : colour + 2 * channels].copy().view("<u2")
    if wave is not None:
        f["wave_packet"] = raw[:, wave : wave + 29]
    if raw.shape[1] > size:
        f["extra_bytes"] = raw[:, size:]
    return f


def read_all(dll, names, count):
    """Every point through read_point, each property as one array."""
    point = dll.point
    scalars = [n for n in names if n not in ("rgb", "wave_packet", "extra_bytes")]
    get = operator.attrgetter(*scalars)
    rows, arrays = [], {n: [] for n in names if n not in scalars}
    for _ in range(count):
        dll.read_point()
        rows.append(get(point))
        for name, chunks in arrays.items():
            chunks.append(getattr(point, name).tobytes())
    got = {name: column for name, column in zip(scalars, zip(*rows))}
    if "scan_angle_rank" in got:
        got["scan_angle_rank"] = [ord(c) for c in got["scan_angle_rank"]]
    for name, chunks in arrays.items():
        got[name] = np.frombuffer(b"".join(chunks), np.uint16 if name == "rgb" else np.uint8)
    return got


OPENERS = {
    "str name": lambda dll, path, stack: dll.open_reader(str(path)),
    "bytes name": lambda dll, path, stack: dll.open_reader(bytes(path)),
    "file object": lambda dll, path, stack: dll.open_reader(stack.enter_context(open(path, "rb"))),
}


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
def test_points_equal_the_raw_records(data_file, opener):
    import contextlib

    point_format, raw = reference_records(data_file)
    expected = expected_fields(point_format, raw)
    dll = LasZipDll()
    with contextlib.ExitStack() as stack:
        compressed = opener(dll, data_file, stack)
        assert compressed == (data_file.suffix == ".laz")
        got = read_all(dll, list(expected), len(raw))
        with pytest.raises(LaszipError, match=f"^{all_points_read(len(raw))}$"):
            dll.read_point()
        dll.close_reader()
    for name, want in expected.items():
        have = np.asarray(got[name])
        if name == "rgb":
            have = have.reshape(len(raw), 4)[:, : want.shape[1]]
        np.testing.assert_array_equal(have.reshape(want.shape), want, err_msg=name)


def test_header_matches_the_decompressor(laz_file):
    dll = LasZipDll()
    with open(laz_file, "rb") as f, open(laz_file, "rb") as g:
        assert dll.open_reader(f) is True
        reference = LasUnZipper(g).header
        for name in (
            "point_data_format",
            "point_data_record_length",
            "number_of_point_records",
            "extended_number_of_point_records",
            "x_scale_factor",
            "z_offset",
            "max_x",
            "min_z",
            "offset_to_point_data",
            "number_of_variable_length_records",
        ):
            assert getattr(dll.header, name) == getattr(reference, name), name


# --- states and the order of things --------------------------------------------------------------


def test_members_in_order():
    members = [name for name in vars(LasZipDll) if not name.startswith("_")]
    assert members == [
        "open_reader",
        "header",
        "point",
        "read_point",
        "close_reader",
        "close_writer",
        "set_header",
        "get_warning",
        "set_point_type_and_size",
        "set_point",
        "write_point",
        "update_inventory",
        "open_writer",
    ]


def test_new_object_refuses_reading_and_writing_and_stays_usable(files):
    dll = LasZipDll()
    assert dll.close_reader() is None
    assert dll.close_writer() is None
    with pytest.raises(LaszipError, match=f"^{NO_READER}$"):
        dll.read_point()
    with pytest.raises(LaszipError, match=f"^{NO_WRITER}$"):
        dll.write_point()
    assert dll.get_warning() == ""
    assert dll.open_reader(str(files("simple.las"))) is False
    dll.read_point()
    assert dll.point.X != 0


@pytest.mark.parametrize("name, compressed", [("simple.laz", True), ("simple.las", False)])
def test_in_memory_stream(name, compressed, files):
    data = files(name).read_bytes()
    _, raw = reference_records(files(name))
    dll = LasZipDll()
    assert dll.open_reader(io.BytesIO(data)) is compressed
    assert dll.header.number_of_point_records == len(raw)
    assert dll.header.point_data_record_length == raw.shape[1]
    point = dll.point
    for i in range(3):
        dll.read_point()
        assert dll.point is point
        assert point.X == struct.unpack_from("<i", raw[i])[0]
    assert dll.header is dll.header


@pytest.mark.parametrize("second", ["file object", "name"])
def test_refused_second_open_leaves_the_first_reader_reading(second, files):
    path = files("simple.laz")
    _, raw = reference_records(path)
    first = Recorder(path.read_bytes())
    dll = LasZipDll()
    dll.open_reader(first)
    for _ in range(10):
        dll.read_point()
    other = Recorder(files("simple.las").read_bytes())
    with pytest.raises(LaszipError):
        dll.open_reader(other if second == "file object" else str(files("simple.las")))
    # The stream buffer asked the second file object for its position, LASzip nothing more.
    assert other.calls == ([("tell",)] if second == "file object" else [])
    reads_before = first.names().count("read")
    x = [dll.read_point() or dll.point.X for _ in range(len(raw) - 10)]
    assert x == list(raw[10:, :4].copy().view("<i4").ravel())
    assert first.names().count("read") > reads_before


def test_reopen_releases_the_first_file_object(files):
    dll = LasZipDll()
    first = Recorder(files("simple.laz").read_bytes())
    gone = weakref.ref(first)
    dll.open_reader(first)
    dll.read_point()
    del first
    gc.collect()
    assert gone() is not None  # the open reader's stream keeps it
    dll.close_reader()
    gc.collect()
    assert gone() is not None  # the stream stays until it is replaced
    dll.open_reader(io.BytesIO(files("simple.las").read_bytes()))
    gc.collect()
    assert gone() is None
    dll.read_point()


@pytest.mark.parametrize(
    "argument, error",
    [
        (None, AttributeError),
        (3, AttributeError),
        (object(), AttributeError),
    ],
)
def test_open_reader_refuses_what_is_no_file_object(argument, error, files):
    dll = LasZipDll()
    dll.open_reader(str(files("simple.las")))
    # A library call would have said that a reader is open already.
    with pytest.raises(error):
        dll.open_reader(argument)
    dll.read_point()


@pytest.mark.parametrize(
    "convert",
    [str, lambda p: bytes(p), lambda p: bytearray(bytes(p))],
    ids=["str", "bytes", "bytearray"],
)
def test_file_names(convert, files):
    dll = LasZipDll()
    assert dll.open_reader(convert(files("simple.laz"))) is True
    dll.read_point()


def test_missing_file_and_nul_in_name(files):
    dll = LasZipDll()
    with pytest.raises(LaszipError, match="cannot open file"):
        dll.open_reader("/no/such/file.laz")
    assert dll.close_reader() is None
    with pytest.raises(LaszipError, match=f"^{NO_READER}$"):
        dll.read_point()
    with pytest.raises(ValueError, match="^the file name contains a NUL character$"):
        dll.open_reader(str(files("simple.las")) + "\0.txt")


def test_records_keep_their_object_alive(files):
    header = LasZipDll().header
    gc.collect()
    header.file_source_ID = 7
    assert header.file_source_ID == 7

    dll = LasZipDll()
    dll.open_reader(str(files("simple.las")))
    dll.read_point()
    point, x = dll.point, dll.point.X
    alive = weakref.ref(dll)
    del dll
    gc.collect()
    assert alive() is not None and point.X == x
    alive().read_point()
    assert point.X != x
    del point
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "point_type, point_size",
    [(256, 34), (3, 65536), (-1, 34), (3, -1), (3.0, 34), ("3", 34), (None, 34)],
)
def test_set_point_type_and_size_refuses_arguments(point_type, point_size):
    dll = LasZipDll()
    with pytest.raises(TypeError):
        dll.set_point_type_and_size(point_type, point_size)
    assert dll.header.point_data_format != 3


def test_set_point_type_and_size_reaches_the_header():
    dll = LasZipDll()
    header = dll.header
    dll.set_point_type_and_size(3, 34)
    assert (header.point_data_format, header.point_data_record_length) == (3, 34)


def test_set_point_copies_the_point():
    dll = LasZipDll()
    given = LasZipPoint()
    given.X = 5
    given.classification = 9
    given.rgb[:] = [1, 2, 3, 4]
    dll.set_point(given)
    point = dll.point
    assert (point.X, point.classification, list(point.rgb)) == (5, 9, [1, 2, 3, 4])
    given.X = 6
    given.rgb[0] = 100
    assert point.X == 5 and point.rgb[0] == 1


@pytest.mark.parametrize("method", ["set_header", "set_point"])
@pytest.mark.parametrize("argument", [None, 3, "header"])
def test_record_arguments_must_be_records(method, argument):
    with pytest.raises(TypeError):
        getattr(LasZipDll(), method)(argument)


def test_set_header_copies_the_header():
    dll = LasZipDll()
    given = LasZipHeader()
    given.version_major, given.version_minor = 1, 2
    given.header_size = given.offset_to_point_data = 227
    given.point_data_format, given.point_data_record_length = 1, 28
    given.x_scale_factor = 0.5
    dll.set_header(given)
    given.x_scale_factor = 2.0
    assert dll.header.x_scale_factor == 0.5


def test_library_refusals_leave_the_reader(files):
    dll = LasZipDll()
    dll.open_reader(str(files("simple.las")))
    for call in (
        lambda: dll.set_point(LasZipPoint()),
        lambda: dll.set_header(LasZipHeader()),
        lambda: dll.set_point_type_and_size(3, 34),
        dll.update_inventory,
    ):
        with pytest.raises(LaszipError):
            call()
    dll.read_point()


# --- refusals that keep LASzip from reading or writing memory it does not own -------------------


def test_set_header_refuses_a_count_without_records():
    header = LasZipHeader()
    header.number_of_variable_length_records = 3
    dll = LasZipDll()
    with pytest.raises(
        ValueError,
        match="^set_header: number_of_variable_length_records is 3 "
        "but the header has no variable-length records$",
    ):
        dll.set_header(header)
    assert dll.header.number_of_variable_length_records == 0


def test_set_header_refuses_a_raised_count_of_another_handle(files):
    source = LasZipDll()
    source.open_reader(str(files("extra.laz")))
    source.header.number_of_variable_length_records += 4
    with pytest.raises(
        ValueError,
        match="^set_header: number_of_variable_length_records is 5 "
        "but that header holds 1 variable-length records$",
    ):
        LasZipDll().set_header(source.header)


def test_own_records_are_refused(files):
    dll = LasZipDll()
    dll.open_reader(str(files("extra.laz")))
    dll.close_reader()
    with pytest.raises(ValueError, match="^set_header: this is the handle's own header"):
        dll.set_header(dll.header)
    with pytest.raises(ValueError, match="^set_point: this is the handle's own point$"):
        dll.set_point(dll.point)


def test_handle_survives_a_changed_vlr_count(files):
    dll = LasZipDll()
    dll.open_reader(str(files("append-bug.laz")))
    dll.close_reader()
    assert dll.header.number_of_variable_length_records == 4
    dll.header.number_of_variable_length_records = 1000
    with pytest.raises(
        ValueError,
        match="^open_writer: header.number_of_variable_length_records "
        "is 1000 but the handle holds 4 variable-length records",
    ):
        dll.open_writer("unused.laz", True)
    dll.open_reader(str(files("extra.laz")))  # LASzip frees the four records first
    dll.close_reader()
    dll.header.number_of_variable_length_records = 1000
    del dll
    gc.collect()  # laszip_destroy frees the list by the count it really has


def test_set_point_refuses_a_different_extra_byte_count(files):
    with_27, with_3 = LasZipDll(), LasZipDll()
    with_27.open_reader(str(files("extra.laz")))
    with_3.open_reader(str(files("append-bug.laz")))
    with_27.read_point()
    with_3.close_reader()
    with pytest.raises(
        ValueError, match="^set_point: the point has 27 extra bytes but this handle's point has 3$"
    ):
        with_3.set_point(with_27.point)
    with_27.close_reader()
    with pytest.raises(
        ValueError, match="^set_point: the point has 3 extra bytes but this handle's point has 27$"
    ):
        with_27.set_point(with_3.point)


def test_a_refused_set_point_keeps_the_extra_byte_count(files):
    # LASzip copies the given count before it refuses a point without extra bytes; a later point
    # with that count would then overrun the storage.
    dll = LasZipDll()
    dll.open_reader(str(files("append-bug.laz")))
    dll.close_reader()
    with pytest.raises(LaszipError):
        dll.set_point(LasZipPoint())
    assert dll.point.extra_bytes.shape == (3,)


def test_extra_bytes_of_a_handle(files):
    dll = LasZipDll()
    dll.open_reader(str(files("append-bug.laz")))
    dll.read_point()
    extra = dll.point.extra_bytes
    assert extra.shape == (3,) and extra.dtype == np.uint8 and extra.flags.writeable
    assert np.shares_memory(extra, dll.point.extra_bytes)
    # Writes reach the library's storage: LASzip copies them to another handle.
    extra[:] = [7, 8, 9]
    other = LasZipDll()
    other.open_reader(str(files("append-bug.laz")))
    other.close_reader()
    other.set_point(dll.point)
    assert list(other.point.extra_bytes) == [7, 8, 9]


@pytest.mark.parametrize("reopen", ["same file", "file without extra bytes", "writer"])
def test_extra_bytes_outlive_a_reopen(reopen, tmp_path, files):
    path = files("extra.laz")
    dll = LasZipDll()
    dll.open_reader(str(path))
    dll.read_point()
    old = dll.point.extra_bytes
    saved = old.copy()
    dll.close_reader()
    if reopen == "same file":
        dll.open_reader(str(path))
        for _ in range(5):
            dll.read_point()
        assert not np.array_equal(dll.point.extra_bytes, saved)
        assert not np.shares_memory(dll.point.extra_bytes, old)
    elif reopen == "file without extra bytes":
        dll.open_reader(str(files("simple.laz")))
        dll.read_point()
        with pytest.raises(ValueError):
            dll.point.extra_bytes
    else:
        dll.open_writer(str(tmp_path / "out.laz"), True)
        assert not np.shares_memory(dll.point.extra_bytes, old)
        dll.close_writer()
    gc.collect()
    np.testing.assert_array_equal(old, saved)
    old[0] ^= 0xFF  # still writable, and no longer the handle's


def test_extra_bytes_outlive_the_handle(files):
    dll = LasZipDll()
    dll.open_reader(io.BytesIO(files("extra.laz").read_bytes()))
    dll.read_point()
    extra = dll.point.extra_bytes
    saved = extra.copy()
    alive = weakref.ref(dll)
    del dll
    gc.collect()
    assert alive() is not None
    np.testing.assert_array_equal(extra, saved)
    del extra
    gc.collect()
    assert alive() is None


def test_refused_open_gives_the_extra_bytes_back(files):
    dll = LasZipDll()
    dll.open_reader(str(files("extra.laz")))
    dll.read_point()
    extra = dll.point.extra_bytes
    with pytest.raises(LaszipError):
        dll.open_reader(str(files("simple.laz")))
    dll.read_point()
    assert np.shares_memory(extra, dll.point.extra_bytes)
    assert extra.shape == (27,)


# --- failing input ----------------------------------------------------------------------------------


@pytest.mark.parametrize("wrong_type", [False, True], ids=["raising", "str from read"])
def test_failing_file_object_under_read_point(wrong_type, files):
    path = files("autzen_trim.laz")
    _, raw = reference_records(path)
    error = OSError("the disk went away")
    source = (
        WrongTypeReader(path.read_bytes())
        if wrong_type
        else FailingReader(path.read_bytes(), error)
    )
    dll = LasZipDll()
    dll.open_reader(source)
    source.arm(20)
    xs = []
    with pytest.raises(
        LaszipError, match="^the file object failed while LASzip was reading a point"
    ) as failure:
        while True:
            dll.read_point()
            xs.append(dll.point.X)
    cause = failure.value.__cause__
    if wrong_type:
        assert isinstance(cause, TypeError)
    else:
        assert cause is error
    # Every point presented as read came from bytes the file object delivered.
    assert 0 < len(xs) < len(raw)
    assert xs == list(raw[: len(xs), :4].copy().view("<i4").ravel())
    with pytest.raises(LaszipError, match=f"^{AFTER_FAILURE}$"):
        dll.read_point()
    assert dll.close_reader() is None
    dll.open_reader(io.BytesIO(path.read_bytes()))
    dll.read_point()
    assert dll.point.X == xs[0]


def test_failing_file_object_under_open(files):
    data = files("simple.laz").read_bytes()
    dll = LasZipDll()
    error = OSError("the disk went away")
    with pytest.raises(
        LaszipError, match="^the file object failed while LASzip was reading the header"
    ) as failure:
        dll.open_reader(FailingReader(data, error, k=1))
    assert failure.value.__cause__ is error
    with pytest.raises(LaszipError, match=f"^{NO_READER}$"):
        dll.read_point()
    dll.open_reader(io.BytesIO(data))
    dll.read_point()


def test_file_object_raising_at_construction_propagates():
    class NoTell(io.BytesIO):
        def tell(self):
            raise KeyError("tell")

    with pytest.raises(KeyError):
        LasZipDll().open_reader(NoTell(b""))


def cut(files, name, where):
    data = files(name).read_bytes()
    offset = struct.unpack_from("<I", data, 96)[0]
    header_size = struct.unpack_from("<H", data, 94)[0]
    return data[
        : {
            "vlrs": (header_size + offset) // 2,
            "chunk table offset": offset + 4,
            "chunk table": len(data) - 9,
            "points": len(data) // 2,
        }[where]
    ]


@pytest.mark.parametrize(
    "name, where",
    [
        ("append-bug.laz", "vlrs"),
        ("extrabytes.las", "vlrs"),
        ("simple.laz", "chunk table offset"),
        ("extra.laz", "chunk table"),
        ("autzen_trim.laz", "points"),
        ("simple.las", "points"),
    ],
)
def test_cut_off_files_fail_cleanly(name, where, files):
    data = cut(files, name, where)

    def fail(dll):
        try:
            dll.open_reader(io.BytesIO(data))
        except LaszipError:
            # The structure check refuses a cut chunk table offset before LASzip opens.
            assert where in ("vlrs", "chunk table offset")
            return
        assert where not in ("vlrs", "chunk table offset")
        if where == "chunk table":
            # The chunks are whole: read as LASzip reads them without a table.
            header = dll.header
            for _ in range(
                header.number_of_point_records or header.extended_number_of_point_records
            ):
                dll.read_point()
            return
        with pytest.raises(LaszipError):
            while True:
                dll.read_point()
        with pytest.raises(LaszipError, match=f"^{AFTER_FAILURE}$"):
            dll.read_point()

    # Destroyed right after the failure: LASzip frees what the failed open left behind.
    dll = LasZipDll()
    fail(dll)
    del dll
    gc.collect()
    # The same handle reads a good file afterwards.
    dll = LasZipDll()
    fail(dll)
    dll.close_reader()
    dll.open_reader(str(files("extra.laz")))
    dll.read_point()


# --- writing ----------------------------------------------------------------------------------------


# Every made LAZ file (each point format, chunking and version), and real files
# with extra bytes, EVLRs and waveform packets.
COPIED = [f"made:{name}" for name in MADE_LAZ] + [
    f"real:{name}" for name in ["extra.laz", "append-bug.laz", "1_4_w_evlr.laz", "simple1_3.las"]
]


@pytest.mark.parametrize("name", COPIED)
@pytest.mark.parametrize("compress", [True, False], ids=["laz", "las"])
def test_copy_through_a_writer(name, compress, tmp_path, locate):
    path = locate(name)
    _, raw = reference_records(path)
    reader, writer = LasZipDll(), LasZipDll()
    reader.open_reader(str(path))
    writer.set_header(reader.header)
    writer.open_writer(str(tmp_path / "copy"), compress)
    for _ in range(len(raw)):
        reader.read_point()
        writer.set_point(reader.point)
        writer.write_point()
        writer.update_inventory()
    writer.close_writer()
    assert writer.close_writer() is None
    check = LasZipDll()
    assert check.open_reader(str(tmp_path / "copy")) is compress
    _, copied = reference_records(tmp_path / "copy")
    np.testing.assert_array_equal(copied, raw)


def _write_three(dll, path):
    dll.set_point_type_and_size(1, 28)
    dll.open_writer(path, True)
    for x in range(3):
        point = LasZipPoint()
        point.X = x
        dll.set_point(point)
        dll.write_point()
        dll.update_inventory()


def test_a_writer_dropped_open_leaves_no_finished_looking_file(tmp_path):
    dll = LasZipDll()
    _write_three(dll, tmp_path / "out.laz")
    with pytest.warns(ResourceWarning, match="dropped with its writer open"):
        del dll
        gc.collect()
    assert (tmp_path / "out.laz").read_bytes()[:4] == bytes(4)
    with pytest.raises(LaszipError, match="not a LAS or LAZ file"):
        LasZipDll().open_reader(str(tmp_path / "out.laz"))


@pytest.mark.parametrize("exception", [None, ValueError])
def test_a_with_block_closes_the_writer_or_abandons_it(tmp_path, exception):
    path = tmp_path / "out.laz"
    with contextlib.suppress(ValueError), LasZipDll() as dll:
        _write_three(dll, path)
        if exception:
            raise exception("stop")
    assert repr(dll) == "<vantorix.LasZipDll closed>"
    if exception:
        assert path.read_bytes()[:4] == bytes(4)
    else:
        _, raw = reference_records(path)
        assert list(raw[:, :4].copy().view("<i4").ravel()) == [0, 1, 2]


def test_writer_refusals(tmp_path, files):
    # Asked first: without the real file the test skips here, before a writer is open.
    simple = str(files("simple.las"))
    dll = LasZipDll()
    with pytest.raises(LaszipError, match="cannot open file"):
        dll.open_writer(str(tmp_path / "missing" / "out.laz"), True)
    # LASzip leaves a writer half set up, which laszip_write_point would use.
    with pytest.raises(LaszipError, match=f"^{NO_WRITER}$"):
        dll.write_point()
    dll.open_writer(str(tmp_path / "out.laz"), True)
    with pytest.raises(LaszipError):
        dll.open_reader(simple)
    with pytest.raises(LaszipError):
        dll.open_writer(str(tmp_path / "again.laz"), True)
    dll.write_point()
    dll.close_writer()
    with pytest.raises(LaszipError, match=f"^{NO_WRITER}$"):
        dll.write_point()
    reader = LasZipDll()
    reader.open_reader(simple)
    with pytest.raises(LaszipError):
        reader.open_writer(str(tmp_path / "other.laz"), True)
    reader.read_point()


# --- the handle's allocations, reopens and the writer's own descriptor ---------------------------

EXTRA = Made(3, 4, 60, extra_bytes=27, seed=3)


class Grabbing(io.BytesIO):
    """A file object whose every read() first takes dll.point.extra_bytes,
    as a careless callback would, while the open is under way."""

    def __init__(self, data, dll):
        super().__init__(data)
        self.dll, self.taken = dll, []

    def read(self, n=-1):
        try:
            self.taken.append(self.dll.point.extra_bytes)
        except ValueError:
            pass
        return super().read(n)


def extra_bytes_taken_during_an_open(how):
    """Arrays of extra bytes taken inside read() while open_reader runs,
    looked at after close_reader and another open: what they show then."""
    las = made_las(EXTRA)
    dll = LasZipDll()
    source = Grabbing(zip_with_laszipper(las) if how == "laz" else las, dll)
    dll.open_reader(source)
    dll.read_point()
    taken = [a for a in source.taken if a.size]
    seen = [a.copy() for a in taken]
    dll.close_reader()
    dll.open_reader(Grabbing(las, dll))
    for _ in range(10):
        dll.read_point()
    gc.collect()
    return {
        "taken": len(taken),
        "unchanged": all(np.array_equal(a, s) for a, s in zip(taken, seen)),
        "shared with the new storage": any(
            np.shares_memory(a, dll.point.extra_bytes) for a in taken
        ),
    }


@pytest.mark.parametrize("how", ["las", "laz"])
def test_extra_bytes_taken_during_an_open_outlive_the_next_open(how):
    # The open gave the new storage a keeper of its own beside the one the
    # array held, and the reopen freed the storage under the array.
    result = run_child(extra_bytes_taken_during_an_open, how)
    assert result["taken"] > 0, result
    assert result["unchanged"] and not result["shared with the new storage"], result


def with_large_vlrs(count=40, size=60_000):
    header, records = synthetic_las(3, 50)
    block = b"".join(lasbytes.vlr(b"soak", i, bytes([i]) * size) for i in range(count))
    return lasbytes.insert(header + records, 227, block, count)


def failing_opens_over_large_vlrs(where, rounds, opener="LasZipDll"):
    """Resident memory growth over `rounds` opens (by a LasZipDll or a
    LasUnZipper) that fail `where` in 40 VLRs of 60 KB (and that the process
    lives through them)."""
    data = with_large_vlrs()
    vlr_start = 227 + 20 * (54 + 60_000)
    at = {
        "in a VLR header": vlr_start + 30,
        "in a VLR payload": vlr_start + 54 + 30_000,
        "after the VLRs": 227 + 40 * (54 + 60_000) + 10,
    }[where]
    dll = LasZipDll()

    def once():
        try:
            if opener == "LasZipDll":
                dll.open_reader(FailingOnSecondPass(data, at))
            else:
                LasUnZipper(FailingOnSecondPass(data, at))
        except LaszipError:
            return
        raise AssertionError("the open did not fail")

    for _ in range(5):
        once()
    before = rss_kib()
    for _ in range(int(rounds)):
        once()
    gc.collect()
    dll.open_reader(io.BytesIO(data))
    return {"growth KiB": rss_kib() - before, "vlrs": dll.header.number_of_variable_length_records}


@pytest.mark.parametrize("opener", ["LasZipDll", "LasUnZipper"])
@pytest.mark.parametrize("where", ["in a VLR header", "in a VLR payload", "after the VLRs"])
def test_a_failing_open_frees_the_vlrs_it_read(where, opener):
    # Each failure leaked the part-filled list, 2.3 MB a time; freeing
    # entries LASzip never filled would crash (freed memory is scribbled).
    result = run_child(failing_opens_over_large_vlrs, where, 40, opener)
    assert result["vlrs"] == 40
    if not SANITIZED:
        assert result["growth KiB"] < 10_000, result


def descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def layered_with_damage(native_programs, tmp_path_factory):
    """A layered LAZ of 5000 points in chunks of 500 whose fourth chunk
    states a layer far larger than the file, and a good LAS file."""
    folder = tmp_path_factory.mktemp("layered")
    header, records = synthetic_las(7, 5000, seed=7)
    (folder / "in.las").write_bytes(header + records)
    subprocess.run(
        [native_programs["make_laz"], folder / "in.las", folder / "in.laz", "500"], check=True
    )
    laz = (folder / "in.laz").read_bytes()
    first = laz.find(records[3 * 500 * 36 : (3 * 500 + 1) * 36])
    (folder / "damaged.laz").write_bytes(lasbytes.patch(laz, first + 40, "<I", 0xA0000000))
    return folder


def test_a_reopen_by_name_starts_clean_after_damage(layered_with_damage):
    dll = LasZipDll()
    dll.open_reader(str(layered_with_damage / "damaged.laz"))
    with pytest.raises(LaszipError, match="gives layers of"):
        for _ in range(5000):
            dll.read_point()
    dll.close_reader()
    dll.open_reader(str(layered_with_damage / "in.las"))
    dll.read_point()


def test_closing_a_layered_reader_opened_by_name_releases_its_descriptors(layered_with_damage):
    dll = LasZipDll()
    before = descriptors()
    dll.open_reader(str(layered_with_damage / "in.laz"))
    assert descriptors() > before
    dll.read_point()
    dll.close_reader()
    assert descriptors() == before


# --- in a child process: edited headers, odd file names, misuse, descriptors and memory --------
#
# Each scenario runs in a child (childrun), so that a crash fails one test.


def writer_header(record_length=34, point_format=3):
    """A header of LAS 1.2 for set_header before open_writer."""
    h = LasZipHeader()
    h.version_major, h.version_minor = 1, 2
    h.header_size = h.offset_to_point_data = 227
    h.point_data_format, h.point_data_record_length = point_format, record_length
    h.x_scale_factor = h.y_scale_factor = h.z_scale_factor = 0.01
    return h


@pytest.mark.parametrize("compress", [True, False], ids=["laz", "las"])
@pytest.mark.parametrize("change", ["os.chdir", "file replaced"])
def test_an_abandoned_writer_zeroes_the_file_it_wrote(tmp_path, monkeypatch, change, compress):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    dll = LasZipDll()
    dll.set_header(writer_header())
    dll.open_writer("out.las", compress)
    for _ in range(3):
        dll.write_point()
    written = tmp_path / "a" / "out.las"
    if change == "os.chdir":
        other = tmp_path / "b" / "out.las"
        monkeypatch.chdir(tmp_path / "b")
    else:
        written = written.rename(tmp_path / "a" / "moved.las")
        other = tmp_path / "a" / "out.las"
    other.write_bytes(b"LASF someone else's file")
    with pytest.raises(ValueError):
        with dll:
            raise ValueError("leave")
    assert written.read_bytes()[:4] == bytes(4)
    assert other.read_bytes() == b"LASF someone else's file"


def writer_on_a_full_disk(path, compress):
    """A by-name writer of 20,000 points under a 16 KiB file size limit."""
    import resource

    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))
    import random
    import warnings

    rng = random.Random(5)
    dll = LasZipDll()
    dll.set_header(writer_header())
    point = dll.point
    try:
        dll.open_writer(path, compress)
        for _ in range(20_000):
            point.X, point.Y, point.Z = (rng.getrandbits(24) for _ in range(3))
            dll.update_inventory()
            dll.write_point()
        dll.close_writer()
        result = ["ok", None]
    except Exception as e:
        result = [type(e).__name__, str(e)]
    # A writer left open by the failure is given up when dropped.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        del dll, point
        gc.collect()
    with open(path, "rb") as f:
        return {"result": result, "signature": f.read(4).hex()}


@pytest.mark.parametrize("compress", [True, False], ids=["laz", "las"])
def test_a_writer_on_a_full_disk_raises(tmp_path, compress):
    # LASzip's raw writer ignored the failed writes and close_writer
    # reported a file a quarter of its size complete.
    result = run_child(writer_on_a_full_disk, tmp_path / "out.las", compress)
    assert result["result"][0] == "LaszipError", result
    assert "File too large" in result["result"][1], result
    assert result["signature"] != b"LASF".hex(), result


def test_update_inventory_counts_only_into_an_open_writer(tmp_path):
    dll = LasZipDll()
    dll.set_header(writer_header())
    for _ in range(5):
        with pytest.raises(LaszipError, match="^update_inventory: no writer is open$"):
            dll.update_inventory()
    with dll:
        dll.open_writer(str(tmp_path / "out.las"), False)
        for _ in range(10):
            dll.update_inventory()
            dll.write_point()
    with pytest.raises(LaszipError, match="^update_inventory: no writer is open$"):
        dll.update_inventory()
    reader = LasZipDll()
    reader.open_reader(str(tmp_path / "out.las"))
    assert reader.header.number_of_point_records == 10


def test_the_by_name_writer_round_trips(tmp_path, files):
    # The writer goes through a stream of our own; what it writes is what
    # LASzip's own by-name writer wrote.
    source = LasZipDll()
    source.open_reader(str(files("simple.laz")))
    for compress in (True, False):
        out = tmp_path / f"out{int(compress)}.la"
        writer = LasZipDll()
        writer.set_header(source.header)
        writer.open_writer(str(out), compress)
        count = source.header.number_of_point_records
        for _ in range(count):
            source.read_point()
            writer.set_point(source.point)
            writer.update_inventory()
            writer.write_point()
        writer.close_writer()
        source.close_reader()
        source.open_reader(str(files("simple.laz")))
        assert (
            reference_records(out)[1].tobytes()
            == reference_records(files("simple.laz"))[1].tobytes()
        )


def raised_field(how, field, value):
    """A 50-point LAS file whose `field` (offset_to_point_data or
    number_of_variable_length_records) is raised to `value`, opened `how`,
    under a 1 GiB address-space limit: what happened, and the peak memory."""
    import resource
    import tempfile

    # AddressSanitizer's shadow memory alone is more than the limit; under it
    # the test shows only that the refusal comes.
    if not sanitized():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    header, records = synthetic_las(3, 50)
    at = {"offset_to_point_data": 96, "number_of_variable_length_records": 100}[field]
    data = lasbytes.patch(header + records, at, "<I", int(value))
    with tempfile.NamedTemporaryFile(suffix=".las") as f:
        f.write(data)
        f.flush()
        try:
            if how == "file object":
                LasZipDll().open_reader(io.BytesIO(data))
            elif how == "name":
                LasZipDll().open_reader(f.name)
            elif how == "LasZipper":
                vantorix.LasZipper(io.BytesIO(), data)
            else:
                reader = LasZipDll()
                reader.open_reader(io.BytesIO(header + records))
                setattr(reader.header, field, int(value))
                writer = LasZipDll()
                writer.set_header(reader.header)
                writer.open_writer(f.name + ".out", False)
            result = ["ok", None]
        except Exception as e:
            result = [type(e).__name__, str(e)]
    return {"result": result, "peak MiB": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10}


@pytest.mark.parametrize(
    "field, value",
    [
        ("offset_to_point_data", 2**32 - 1),
        ("offset_to_point_data", 2**31),
        ("offset_to_point_data", 300_000_000),
        ("number_of_variable_length_records", 99_354_983),
        ("number_of_variable_length_records", 2**32 - 1),
    ],
)
@pytest.mark.parametrize("how", ["file object", "name", "LasZipper", "set_header of a reader"])
def test_a_raised_size_field_allocates_nothing(how, field, value):
    # LASzip allocated (and a writer given the header wrote) the bytes up to
    # the offset as user data, 4 GB for a 66 KB file; and the VLR list for
    # the count before reading one VLR.
    result = run_child(raised_field, how, field, value)
    assert result["result"][0] in ("LaszipError", "ValueError"), result
    assert field in result["result"][1], result
    if not SANITIZED:
        assert result["peak MiB"] < 200, result


def set_header_with_a_raised_vlr_count(source, raise_to):
    _, header, records = laz_of(3, 100)
    vlrs = lasbytes.vlr(b"vantorix", 1, bytes(40)) * 2
    las = lasbytes.insert(header + records, 227, vlrs, vlrs=2)
    if source == "LasUnZipper":
        owner = LasUnZipper(io.BytesIO(las))
    else:
        owner = LasZipper(io.BytesIO(), las[: struct.unpack_from("<I", las, 96)[0]])
    h = owner.header
    h.number_of_variable_length_records = (
        h.number_of_variable_length_records + 5 if raise_to == "+5" else int(raise_to)
    )
    return outcome(lambda: LasZipDll().set_header(h))


@pytest.mark.parametrize("raise_to", ["+5", "1000"])
@pytest.mark.parametrize("source", ["LasUnZipper", "LasZipper"])
def test_set_header_refuses_a_codec_header_whose_vlr_count_was_raised(source, raise_to):
    # LASzip copies as many VLRs as the count says out of a list that holds 2.
    result = run_child(set_header_with_a_raised_vlr_count, source, raise_to)
    assert_raised(result, "ValueError")


def header_size_raised(case, compress, out):
    dll = LasZipDll()
    given = b""
    if case in ("no user data", "made with header_size 400"):
        h = writer_header()
        if case != "no user data":
            h.header_size = h.offset_to_point_data = 400
        dll.set_header(h)
    else:
        # A LAS file with 8 bytes of user data after its 227-byte header.
        header, records = synthetic_las(3, 10)
        given = b"USERDATA"
        las = bytearray(header + given + records)
        struct.pack_into("<HI", las, 94, 235, 235)
        path = out + ".in.las"
        open(path, "wb").write(las)
        dll.open_reader(path)
        dll.close_reader()
    h = dll.header
    h.header_size = 400
    h.offset_to_point_data = 400
    result = {"open_writer": outcome(lambda: dll.open_writer(out, compress))}
    if result["open_writer"][0] == "ok":
        dll.close_writer()
        written = open(out, "rb").read()
        result["user data"] = written[227:400].hex()
        result["expected"] = (given + bytes(173 - len(given))).hex()
    return result


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize(
    "case", ["no user data", "made with header_size 400", "8 bytes of user data"]
)
def test_open_writer_with_header_size_beyond_the_user_data(tmp_path, case, compress):
    # LASzip writes header_size - 227 bytes from user_data_in_header: from a
    # null pointer, or past the end of the 8 bytes it read (heap memory,
    # which the child fills with a non-zero byte).
    result = run_child(header_size_raised, case, compress, tmp_path / "out.laz")
    if result["open_writer"][0] != "ok":
        assert_raised(result["open_writer"], "ValueError")
    else:
        assert result["user data"] == result["expected"], "heap memory in the output"


def open_a_long_name(side, length, folder):
    dll = LasZipDll()
    name = os.path.join(folder, "missing", "a" * length + ".laz")
    if side == "reader":
        return outcome(dll.open_reader, name)
    dll.set_header(writer_header())
    return outcome(dll.open_writer, name, True)


@pytest.mark.parametrize("length", [1000, 1500, 3000])
@pytest.mark.parametrize("side", ["reader", "writer"])
def test_long_file_name_that_cannot_be_opened(tmp_path, side, length):
    # LASzip formats its "cannot open file" text into a fixed buffer.
    assert_raised(run_child(open_a_long_name, side, length, tmp_path), "LaszipError")


def xs_of(records, count, length):
    return [struct.unpack_from("<i", records, i * length)[0] for i in range(count)]


def reentered(outer, inner):
    """outer: "open_reader" or "read_point"; the file object calls `inner`
    on the handle from inside the outer call's reads."""
    laz, _, records = laz_of(3, 5000)
    f = Reentering(laz)
    dll = LasZipDll()
    inner_call = {"close_reader": dll.close_reader, "read_point": dll.read_point}[inner]
    xs = []

    def read_all():
        for _ in range(5000):
            dll.read_point()
            xs.append(dll.point.X)

    result = f.run(lambda: dll.open_reader(f), read_all, inner_call, outer == "open_reader")
    result["data right"] = xs == xs_of(records, 5000, 34)
    return result


@pytest.mark.parametrize("inner", ["close_reader", "read_point"])
@pytest.mark.parametrize("outer", ["open_reader", "read_point"])
def test_a_call_from_inside_the_file_object_raises_runtime_error(outer, inner):
    assert_the_inner_call_refused(run_child(reentered, outer, inner))


def beside(second):
    """read_point() in this thread, `second` in another while it runs."""
    laz, _, records = laz_of(3, 5000)
    f = SecondThread(laz)
    dll = LasZipDll()
    dll.open_reader(f)
    xs = []

    def first():
        for _ in range(2000):
            dll.read_point()
            xs.append(dll.point.X)

    result = f.run(first, {"read_point": dll.read_point, "close_reader": dll.close_reader}[second])
    result["first right"] = xs == xs_of(records, 2000, 34)
    return result


@pytest.mark.parametrize("second", ["read_point", "close_reader"])
def test_a_second_thread_on_the_same_handle_gets_runtime_error(second):
    assert_the_second_thread_refused(run_child(beside, second))


def uninitialised(call):
    calls = {
        "header": lambda dll: dll.header,
        "point": lambda dll: dll.point,
        "read_point": lambda dll: dll.read_point(),
        "open_reader": lambda dll: dll.open_reader("/nonexistent"),
    }
    return bare_outcome(LasZipDll, calls[call])


@pytest.mark.parametrize("call", ["header", "point", "read_point", "open_reader"])
def test_a_handle_whose_init_never_ran_raises(call):
    assert_raised(run_child(uninitialised, call), *UNUSABLE)


def init_again():
    return reinit_cycles(
        lambda first: LasZipDll(),
        lambda dll, second: dll.__init__(),
        lambda dll, first, second: dll.open_reader(io.BytesIO(b"".join(first))) or True,
    )


def test_init_called_again_on_a_live_handle():
    assert_reinit_harmless(run_child(init_again))


def read_a_named_pipe(kind, folder):
    laz, header, records = laz_of(3, 500)
    data = laz if kind == "LAZ" else header + records
    path = os.path.join(folder, "pipe")
    os.mkfifo(path)

    def write():
        with open(path, "wb") as f:
            f.write(data)

    threading.Thread(target=write, daemon=True).start()
    dll = LasZipDll()
    opened = outcome(dll.open_reader, path)
    result = {"opened": opened}
    if opened[0] == "ok":
        xs = []

        def read_all():
            for _ in range(dll.header.number_of_point_records):
                dll.read_point()
                xs.append(dll.point.X)

        result["read"] = outcome(read_all)
        result["count right"] = dll.header.number_of_point_records == 500
        result["points right"] = xs == xs_of(records, 500, 34)
    return result


def open_an_unwritten_pipe_beside_a_reader(first, folder):
    laz, header, records = laz_of(3, 500)
    data = laz if first == "LAZ" else header + records
    dll = LasZipDll()
    dll.open_reader(io.BytesIO(data))
    xs = []
    for _ in range(10):
        dll.read_point()
        xs.append(dll.point.X)
    path = os.path.join(folder, "pipe")
    os.mkfifo(path)
    # Nobody ever opens the pipe for writing.
    refused = outcome(dll.open_reader, path)
    for _ in range(490):
        dll.read_point()
        xs.append(dll.point.X)
    return {"refused": refused, "points right": xs == xs_of(records, 500, 34)}


@pytest.mark.parametrize("first", ["LAS", "LAZ"])
def test_a_second_open_on_a_named_pipe_is_refused_without_waiting_for_its_writer(tmp_path, first):
    result = run_child(open_an_unwritten_pipe_beside_a_reader, first, tmp_path)
    assert result["refused"][0] == "LaszipError", result
    assert result["points right"], result


def open_an_unwritten_pipe_beside(beside, name, folder):
    """open_reader on a named pipe that nobody writes, by a short name or by
    one longer than LASzip's error text takes, while the handle has a reader
    or a writer open; then the open one carries on to its end."""
    laz, _, records = laz_of(3, 500)
    os.mkfifo(os.path.join(folder, "pipe"))
    path = os.path.join(folder, *(["."] * 460 if name == "long" else []), "pipe")
    dll = LasZipDll()
    xs = []
    if beside == "reader":
        dll.open_reader(io.BytesIO(laz))
        refused = outcome(dll.open_reader, path)
        for _ in range(500):
            dll.read_point()
            xs.append(dll.point.X)
    else:
        source = LasZipDll()
        source.open_reader(io.BytesIO(laz))
        dll.set_header(source.header)
        out = os.path.join(folder, "out.laz")
        dll.open_writer(out, True)
        refused = outcome(dll.open_reader, path)
        for _ in range(500):
            source.read_point()
            dll.set_point(source.point)
            dll.write_point()
        dll.close_writer()
        dll.open_reader(out)
        for _ in range(500):
            dll.read_point()
            xs.append(dll.point.X)
    return {"refused": refused, "points right": xs == xs_of(records, 500, 34)}


@pytest.mark.parametrize(
    "beside, name", [("reader", "long"), ("writer", "short"), ("writer", "long")]
)
def test_an_open_on_a_named_pipe_beside_an_open_reader_or_writer_is_refused_at_once(
    tmp_path, beside, name
):
    # A name too long for LASzip's error text was tried by opening it, and
    # beside a writer the pipe was opened for the checks: both waited for a
    # writer of the pipe that never comes.
    result = run_child(open_an_unwritten_pipe_beside, beside, name, tmp_path, timeout=30)
    assert result["refused"] == ["LaszipError", f"{beside} is already open"], result
    assert result["points right"], result


def open_a_writer_beside_a_reader(target, folder):
    """With a reader open by name, open_writer on the file being read or on
    another file: what it raised, whether both files kept their bytes, and
    whether the reader reads on to the right points."""
    laz, _, records = laz_of(3, 500)
    read = os.path.join(folder, "read.laz")
    other = os.path.join(folder, "other.laz")
    for path in (read, other):
        with open(path, "wb") as f:
            f.write(laz)
    dll = LasZipDll()
    dll.open_reader(read)
    xs = []
    for _ in range(10):
        dll.read_point()
        xs.append(dll.point.X)
    refused = outcome(dll.open_writer, read if target == "the file read" else other, True)
    for _ in range(490):
        dll.read_point()
        xs.append(dll.point.X)
    kept = []
    for path in (read, other):
        with open(path, "rb") as f:
            kept.append(f.read() == laz)
    return {"refused": refused, "kept": kept, "points right": xs == xs_of(records, 500, 34)}


@pytest.mark.parametrize("target", ["the file read", "another file"])
def test_open_writer_beside_a_reader_is_refused_before_touching_the_file(tmp_path, target):
    # LASzip refuses the writer once the file is made: it truncated the file
    # given and left its signature zeroed, the one being read included.
    result = run_child(open_a_writer_beside_a_reader, target, tmp_path)
    assert result["refused"] == ["LaszipError", "reader is already open"], result
    assert result["kept"] == [True, True], result
    assert result["points right"], result


@pytest.mark.parametrize("kind", ["LAS", "LAZ"])
def test_open_reader_on_a_named_pipe_reads_it_or_raises(tmp_path, kind):
    result = run_child(read_a_named_pipe, kind, tmp_path)
    if result["opened"][0] == "ok":
        assert result["read"] == ["ok", None], result
        assert result["count right"] and result["points right"], result
    else:
        assert result["opened"][0] in ERRORS, result


def write_a_short_record_length(compress, path):
    # Point format 3 needs 34 bytes.
    dll = LasZipDll()
    result = {"set_header": outcome(dll.set_header, writer_header(record_length=20))}
    if result["set_header"][0] == "ok":
        result["open_writer"] = outcome(dll.open_writer, path, compress)
        if result["open_writer"][0] == "ok":
            for i in range(10):
                dll.point.X = i
                dll.write_point()
            dll.close_writer()
            data = open(path, "rb").read()
            (offset,) = struct.unpack_from("<I", data, 96)
            (stated,) = struct.unpack_from("<H", data, 105)
            result["written"] = {
                "stated record length": stated,
                "bytes after the header": len(data) - offset,
            }
    return result


@pytest.mark.parametrize("compress", [False, True])
def test_writer_refuses_a_record_length_shorter_than_the_point_format(tmp_path, compress):
    # LASzip writes 34-byte records under a header that states 20.
    result = run_child(write_a_short_record_length, compress, tmp_path / "out.la")
    refusal = result["set_header"] if result["set_header"][0] != "ok" else result["open_writer"]
    assert refusal[0] == "ValueError", result


def write_a_named_pipe(compress, folder):
    path = os.path.join(folder, "pipe")
    os.mkfifo(path)
    received = []

    def drain():
        with open(path, "rb") as f:
            received.append(f.read())

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    dll = LasZipDll()
    dll.set_header(writer_header())
    result = {"open_writer": outcome(dll.open_writer, path, compress)}
    if result["open_writer"][0] == "ok":

        def write_all():
            for i in range(100):
                dll.point.X = i
                dll.update_inventory()
                dll.write_point()
            dll.close_writer()

        result["writing"] = outcome(write_all)
        reader.join(SecondThread.PATIENCE)
        if result["writing"][0] == "ok":
            result["records back"] = outcome(
                lambda: xs_of(decompressed(received[0]), 100, 34) == list(range(100))
            )
    return result


@pytest.mark.parametrize("compress", [False, True])
def test_writer_on_a_named_pipe_raises_or_writes_every_point(tmp_path, compress):
    # LASzip completes the header (counts, bounds, the chunk table's
    # position) at close_writer by seeking back over it, which a pipe cannot
    # do: the bytes through the pipe then state 0 points, and close_writer
    # succeeded.
    result = run_child(write_a_named_pipe, compress, tmp_path)
    refusals = ("LaszipError", "ValueError", "OSError")
    if result["open_writer"][0] != "ok":
        assert result["open_writer"][0] in refusals, result
    elif result["writing"][0] != "ok":
        assert result["writing"][0] in refusals, result
    else:
        assert result["records back"] == ["ok", True], result


def failing_opens(case, folder):
    header, records = synthetic_las(3, 100)
    dll = LasZipDll()
    if case.startswith("open_reader"):
        path = os.path.join(folder, "not.las")
        if case == "open_reader, a text file":
            open(path, "w").write("not a point cloud\n")
        else:
            open(path, "wb").write(b"LASX" + (header + records)[4:])

        def call():
            dll.open_reader(path)
    else:
        h = writer_header()
        if case == "open_writer, point format 11":
            h.point_data_format = 11
        else:
            h.offset_to_point_data = 100
        dll.set_header(h)

        def call():
            dll.open_writer(os.path.join(folder, "out.laz"), True)

    first = outcome(call)
    before = fd_count()
    for _ in range(300):
        outcome(call)
    return {"first": first, "descriptors left": fd_count() - before}


@pytest.mark.parametrize(
    "case",
    [
        "open_reader, a text file",
        "open_reader, wrong signature",
        "open_writer, point format 11",
        "open_writer, offset_to_point_data inside the header",
    ],
)
def test_a_failing_open_leaves_no_file_descriptor(tmp_path, case):
    result = run_child(failing_opens, case, tmp_path)
    assert_raised(result["first"])
    assert result["descriptors left"] == 0, result


def repeated_calls(case, folder):
    # Resident memory is measured against the child's own start, after a
    # warm-up; allocator noise stays well below the bound (the leaks grow it
    # by tens of MiB).
    header, records = synthetic_las(3, 10)
    vlrs = b"".join(lasbytes.vlr(b"vantorix", i, bytes(300)) for i in range(5))
    path = os.path.join(folder, "five_vlrs.las")
    open(path, "wb").write(lasbytes.insert(header + records, 227, vlrs, vlrs=5))
    if case == "reopening a reader":
        dll = LasZipDll()

        def once():
            dll.open_reader(path)
            dll.close_reader()

        rounds = 20000
    else:

        def once():
            # Refused without a writer; the refusal must not grow memory either.
            outcome(LasZipDll().update_inventory)

        rounds = 200000
    for _ in range(rounds // 10):
        once()
    gc.collect()
    before = rss_kib()
    for _ in range(rounds):
        once()
    gc.collect()
    return {"growth KiB": rss_kib() - before, "rounds": rounds}


@pytest.mark.parametrize("case", ["reopening a reader", "update_inventory on fresh handles"])
def test_repeated_calls_do_not_grow_memory(tmp_path, case):
    result = run_child(repeated_calls, case, tmp_path)
    if not sanitized():
        assert result["growth KiB"] < 2048, result


# --- a named pipe whose writer stalls: signal handlers still run ------------------------------


class Alarm(Exception):
    pass


def _stalled_writer(path, data):
    """Opens the pipe, writes `data` and holds the pipe open without writing
    more, for longer than any test runs."""
    with open(path, "wb", buffering=0) as f:
        f.write(data)
        time.sleep(3600)


def open_reader_with_an_alarm(case, folder):
    """LasZipDll.open_reader on a named pipe and a read of every point while
    SIGALRM's handler raises Alarm after 0.2 s: where the alarm ended the
    work, and how."""
    from helpers import synthetic_las

    header, records = synthetic_las(3, 2000)
    out = io.BytesIO()
    zipper = vantorix.LasZipper(out, header)
    zipper.compress(records)
    zipper.done()
    laz = out.getvalue()
    given = {
        "no writer": None,
        "writer stalls in the header": laz[:100],
        # The structure checks read the chunk table at the end of a LAZ file.
        "writer stalls before the chunk table": laz[: len(laz) // 2],
        "writer stalls in the points": header + records[: len(records) // 2],
    }[case]
    path = os.path.join(folder, "pipe")
    os.mkfifo(path)
    if given is not None:
        threading.Thread(target=_stalled_writer, args=(path, given), daemon=True).start()

    def ring(signum, frame):
        raise Alarm("the alarm rang")

    signal.signal(signal.SIGALRM, ring)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    dll = vantorix.LasZipDll()
    stage = "open_reader"
    try:
        dll.open_reader(path)
        stage = "read_point"
        for _ in range(2000):
            dll.read_point()
        stage = "done"
    except BaseException as e:  # noqa: BLE001 - reported
        return [stage, type(e).__name__, str(e)]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return [stage, None, None]


@pytest.mark.parametrize(
    "case, stage",
    [
        ("no writer", "open_reader"),
        ("writer stalls in the header", "open_reader"),
        ("writer stalls before the chunk table", "open_reader"),
        ("writer stalls in the points", "read_point"),
    ],
)
def test_a_signal_handler_that_raises_ends_a_wait_on_a_named_pipe(case, stage, tmp_path):
    # Unanswered, the wait would last as long as the writer stalls: longer
    # than the child may run.
    assert run_child(open_reader_with_an_alarm, case, tmp_path) == [
        stage,
        "Alarm",
        "the alarm rang",
    ]


def open_reader_through_signals(folder):
    """open_reader on a named pipe whose writer pauses while signals arrive
    whose handler returns: the wait goes on, and every point is read."""
    from helpers import synthetic_las

    header, records = synthetic_las(3, 500)
    data = header + records
    path = os.path.join(folder, "pipe")
    os.mkfifo(path)

    def pausing_writer():
        with open(path, "wb", buffering=0) as f:
            f.write(data[:1000])
            time.sleep(0.5)
            f.write(data[1000:])

    threading.Thread(target=pausing_writer, daemon=True).start()
    rang = []
    signal.signal(signal.SIGALRM, lambda signum, frame: rang.append(signum))
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    try:
        dll = vantorix.LasZipDll()
        dll.open_reader(path)
        xs = []
        for _ in range(500):
            dll.read_point()
            xs.append(dll.point.X)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    return [
        len(rang) > 0,
        xs == [struct.unpack_from("<i", records, 34 * i)[0] for i in range(500)],
    ]


def test_a_signal_handler_that_returns_lets_the_wait_on_a_named_pipe_go_on(tmp_path):
    assert run_child(open_reader_through_signals, tmp_path) == [True, True]
