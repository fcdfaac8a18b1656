import gc
import io
import struct
import types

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
    laz_of,
    outcome,
    peeking_at,
    reinit_cycles,
    run_child,
    stages,
)
from fileobjects import (
    ChunkReader,
    ConvertingReader,
    FailingReader,
    Peeking,
    Recorder,
    Reentering,
    SecondThread,
)
from helpers import MADE, MADE_LAZ, MADE_TWINS, TWINS, both, counterpart, find, synthetic_las

import vantorix


def point_count(header):
    return header.number_of_point_records or header.extended_number_of_point_records


def decompress_all(file_object, selection=vantorix.DECOMPRESS_SELECTIVE_ALL):
    unzipper = vantorix.LasUnZipper(file_object, selection)
    header = unzipper.header
    records = bytearray(point_count(header) * header.point_data_record_length)
    unzipper.decompress_into(records)
    return bytes(records)


def las_fields(data):
    """(offset to points, record length, legacy count, 64-bit count) from LAS/LAZ header bytes."""
    (offset,) = struct.unpack_from("<I", data, 96)
    (length,) = struct.unpack_from("<H", data, 105)
    (legacy,) = struct.unpack_from("<I", data, 107)
    extended = struct.unpack_from("<Q", data, 247)[0] if data[25] >= 4 else 0
    return offset, length, legacy, extended


def las_point_bytes(path):
    data = path.read_bytes()
    offset, length, legacy, extended = las_fields(data)
    return data[offset : offset + (legacy or extended) * length]


@pytest.fixture(scope="module", params=both("autzen_trim.laz"))
def autzen(request):
    """Point format 3 in fixed chunks, the last one short, with its records:
    autzen_trim.laz (110000 points, chunks of 50000) or the made file that
    stands for it (27000 points, chunks of 10000)."""
    path = find(request, request.param)
    data = path.read_bytes()
    chunk = 50000 if request.param.startswith("real:") else 10000
    records = decompress_all(io.BytesIO(data))
    # Another file of the same kind, to swap in underneath.
    other = (
        "real:1_4_w_evlr.laz"
        if request.param.startswith("real:")
        else f"made:{counterpart('1_4_w_evlr.laz')}"
    )
    return types.SimpleNamespace(
        path=path, data=data, records=records, chunk=chunk, count=len(records) // L, other=other
    )


@pytest.fixture(scope="module", params=both("simple.laz"))
def simple(request):
    """Point format 3, 1065 points in one chunk: simple.laz or its made stand-in."""
    data = find(request, request.param).read_bytes()
    return data, decompress_all(io.BytesIO(data))


L = 34  # record length of the simple and autzen files (point format 3)


def record(records, k, n=1):
    return records[k * L : (k + n) * L]


# --- whole files ------------------------------------------------------------


def test_every_file_decompresses_with_the_counts_of_its_header(data_file):
    data = data_file.read_bytes()
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    header = unzipper.header
    _, length, legacy, extended = las_fields(data)
    assert header.point_data_record_length == length
    assert header.number_of_point_records == legacy
    assert header.extended_number_of_point_records == extended
    records = bytearray(point_count(header) * length)
    unzipper.decompress_into(records)
    if data_file.suffix == ".las":
        assert records == las_point_bytes(data_file)


TWIN_KEYS = {f"made:{laz}": f"made:{las}" for laz, las in MADE_TWINS.items()}
TWIN_KEYS.update({f"real:{laz}": f"real:{las}" for laz, las in sorted(TWINS.items())})


@pytest.mark.parametrize("laz", TWIN_KEYS)
def test_records_equal_the_las_twin(laz, locate):
    with locate(laz).open("rb") as f:
        assert decompress_all(f) == las_point_bytes(locate(TWIN_KEYS[laz]))


def test_a_real_file_object_reads_like_bytes_io(autzen):
    with autzen.path.open("rb") as f:
        assert decompress_all(f) == autzen.records


def test_calls_of_odd_sizes_give_the_bytes_of_one_call(autzen):
    data, records, c = autzen.data, autzen.records, autzen.chunk
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    # Crossing both chunk boundaries (c, 2 c) inside calls.
    sizes = [1, 7, 200, c - 209, 2, c - 1]
    sizes.append(autzen.count - sum(sizes))
    assert sizes[-1] > 0
    got = b""
    for size in sizes:
        buffer = bytearray(size * L)
        unzipper.decompress_into(buffer)
        got += buffer
    assert got == records


def test_two_calls_of_100_equal_one_of_200(simple):
    data, records = simple
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    first, second = bytearray(100 * L), bytearray(100 * L)
    unzipper.decompress_into(first)
    unzipper.decompress_into(second)
    assert first + second == record(records, 0, 200)


def test_seek_gives_the_record_at_the_index_across_chunks_and_back(autzen):
    data, records, c = autzen.data, autzen.records, autzen.chunk
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    inside = c + c // 5
    for k in [0, c - 1, c, c + 1, 3, autzen.count - 1, 2 * c, 2 * c - 1, inside, inside + 1, 1]:
        unzipper.seek(k)
        one = bytearray(L)
        unzipper.decompress_into(one)
        assert one == record(records, k), k
    # Reading on after a seek continues from there.
    unzipper.seek(c - 2)
    three = bytearray(3 * L)
    unzipper.decompress_into(three)
    assert three == record(records, c - 2, 3)


def test_las_input_seeks_too(files):
    path = files("simple.las")
    records = las_point_bytes(path)
    unzipper = vantorix.LasUnZipper(io.BytesIO(path.read_bytes()))
    for k in [1064, 0, 500]:
        unzipper.seek(k)
        one = bytearray(L)
        unzipper.decompress_into(one)
        assert one == record(records, k)


# --- selective decompression ------------------------------------------------

# (file, field left out, byte range of that field in the record)
SELECTIONS = [
    (key, field, span)
    for real, field, span in [
        ("1_4_w_evlr.laz", "INTENSITY", slice(12, 14)),
        ("append-bug.laz", "RGB", slice(30, 36)),
        ("append-bug.laz", "GPS_TIME", slice(22, 30)),
        ("fullwave.laz", "WAVEPACKET", slice(38, 67)),
    ]
    for key in both(real)
]


def decoded_with_and_without(data, field, span):
    """The records of `data` (a row per point) decoded whole and without
    `field`, whose bytes are `span`; every other byte must be the same."""
    length = las_fields(data)[1]
    full = np.frombuffer(decompress_all(io.BytesIO(data)), np.uint8).reshape(-1, length)
    selection = vantorix.DECOMPRESS_SELECTIVE_ALL & ~getattr(
        vantorix, "DECOMPRESS_SELECTIVE_" + field
    )
    partial = np.frombuffer(decompress_all(io.BytesIO(data), selection), np.uint8).reshape(
        -1, length
    )
    others = np.ones(length, bool)
    others[span] = False
    assert (partial[:, others] == full[:, others]).all()
    return full, partial


@pytest.mark.parametrize(
    "name, field, span", SELECTIONS, ids=[f"{n}-{f}" for n, f, _ in SELECTIONS]
)
def test_a_field_left_out_is_not_decoded(name, field, span, locate):
    data = locate(name).read_bytes()
    full, partial = decoded_with_and_without(data, field, span)
    # These files hold one chunk: the field stays as in its first point.
    assert (partial[:, span] == partial[0, span]).all()
    assert (full[:, span] != full[0, span]).any()


# Made files of the layered compressor in several fixed chunks: (file, field
# left out, byte range of that field in the record).
CHUNKED_SELECTIONS = [
    ("f7-las14-chunks250-evlrs.laz", "RGB", slice(30, 36)),
    ("f7-las14-chunks250-evlrs.laz", "GPS_TIME", slice(22, 30)),
    ("f9-las14-chunks500.laz", "WAVEPACKET", slice(30, 59)),
    ("f9-las14-chunks500.laz", "EXTRA_BYTES", slice(59, 61)),
]


@pytest.mark.parametrize(
    "name, field, span",
    CHUNKED_SELECTIONS,
    ids=[f"made:{n}-{f}" for n, f, _ in CHUNKED_SELECTIONS],
)
def test_a_field_left_out_keeps_the_value_of_each_chunks_first_point(name, field, span, locate):
    data = locate(f"made:{name}").read_bytes()
    chunk = MADE[name[:-4]].chunk
    full, partial = decoded_with_and_without(data, field, span)
    assert len(full) > 2 * chunk
    for start in range(0, len(full), chunk):
        rows = slice(start, start + chunk)
        # The first point of a chunk is stored whole, and the field stays as there.
        assert (partial[start, span] == full[start, span]).all(), start
        assert (partial[rows, span] == full[start, span]).all(), start
        assert (full[rows, span] != full[start, span]).any(), start


@pytest.mark.parametrize("name", MADE_LAZ, ids=[f"made:{n}" for n in MADE_LAZ])
def test_seeks_to_both_sides_of_every_chunk_boundary(name, locate):
    data = locate(f"made:{name}").read_bytes()
    records = decompress_all(io.BytesIO(data))
    length = las_fields(data)[1]
    count = len(records) // length
    chunk = MADE[name[:-4]].chunk or 50000
    targets = {0, count - 1}
    for boundary in range(chunk, count, chunk):
        targets.update({boundary - 1, boundary, boundary + 1})
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    # Backwards, so that every seek but the first goes back into another chunk.
    for k in sorted(targets, reverse=True):
        n = min(2, count - k)
        unzipper.seek(k)
        some = bytearray(n * length)
        unzipper.decompress_into(some)
        assert some == records[k * length : (k + n) * length], k


def test_the_one_argument_constructor_decompresses_everything(simple):
    data, records = simple
    unzipper = vantorix.LasUnZipper(file_object=io.BytesIO(data))
    buffer = bytearray(len(records))
    unzipper.decompress_into(buffer=buffer)
    assert buffer == records
    assert decompress_all(io.BytesIO(data), vantorix.DECOMPRESS_SELECTIVE_ALL) == records


@pytest.mark.parametrize("selection", [-1, 2**32, 1.0])
def test_a_selection_outside_32_bits_is_refused(simple, selection):
    recorder = Recorder(simple[0])
    with pytest.raises(TypeError):
        vantorix.LasUnZipper(file_object=recorder, decompression_selection=selection)
    assert recorder.calls == []


# --- destinations -----------------------------------------------------------


def test_bytes_after_the_last_whole_record_are_untouched(simple):
    data, records = simple
    buffer = bytearray(b"\xab" * (10 * L + 5))
    vantorix.LasUnZipper(io.BytesIO(data)).decompress_into(buffer)
    assert buffer[: 10 * L] == record(records, 0, 10)
    assert buffer[10 * L :] == b"\xab" * 5


@pytest.mark.parametrize(
    "make",
    [
        lambda: bytearray(L - 1),
        lambda: bytearray(),
        lambda: np.zeros(0, np.uint8),
    ],
    ids=["one-byte-short", "empty", "empty-array"],
)
def test_a_destination_shorter_than_a_record_reads_nothing(simple, make):
    data, records = simple
    recorder = Recorder(data)
    unzipper = vantorix.LasUnZipper(recorder)
    calls = list(recorder.calls)
    buffer = make()
    assert unzipper.decompress_into(buffer) is None
    assert recorder.calls == calls
    assert not any(bytes(buffer))
    # Nothing was consumed either.
    first = bytearray(L)
    unzipper.decompress_into(first)
    assert first == record(records, 0)


def test_a_record_length_of_zero_returns_before_looking_at_the_buffer(simple):
    recorder = Recorder(simple[0])
    unzipper = vantorix.LasUnZipper(recorder)
    unzipper.header.point_data_record_length = 0
    calls = list(recorder.calls)
    assert unzipper.decompress_into(np.zeros((4, 4), np.int32)) is None
    assert unzipper.decompress_into(b"read only") is None
    assert recorder.calls == calls


def test_a_changed_record_length_is_refused(simple):
    unzipper = vantorix.LasUnZipper(io.BytesIO(simple[0]))
    unzipper.header.point_data_record_length = 20
    with pytest.raises(ValueError) as excinfo:
        unzipper.decompress_into(bytearray(100))
    assert str(excinfo.value) == (
        "point_data_record_length was changed from 34 to 20 after opening; "
        "the records are 34 bytes long"
    )


def _released_memoryview():
    view = memoryview(bytearray(10 * L))
    view.release()
    return view


def _read_only_array():
    array = np.zeros(10 * L, np.uint8)
    array.flags.writeable = False
    return array


NOT_WRITABLE = "Buffer must be writable: the records are written into it"
NOT_CONTIGUOUS = "Buffer must be contiguous: its bytes must follow each other with a stride of 1"

# (id, destination, exception, exact message or None)
REFUSED = [
    ("list", lambda: [0] * (10 * L), TypeError, None),
    ("int32", lambda: np.zeros(10 * L, np.int32), ValueError, "Buffer must be byte buffer"),
    ("int32-2d", lambda: np.zeros((10, L), np.int32), ValueError, "Buffer must be byte buffer"),
    (
        "uint8-2d",
        lambda: np.zeros((10, L), np.uint8),
        ValueError,
        "Buffer must be one dimensional",
    ),
    ("uint8-0d", lambda: np.zeros((), np.uint8), ValueError, "Buffer must be one dimensional"),
    ("bytes", lambda: bytes(10 * L), ValueError, NOT_WRITABLE),
    ("read-only-array", _read_only_array, ValueError, NOT_WRITABLE),
    (
        "read-only-view",
        lambda: memoryview(bytearray(10 * L)).toreadonly(),
        ValueError,
        NOT_WRITABLE,
    ),
    ("stepped-view", lambda: memoryview(bytearray(20 * L))[::2], ValueError, NOT_CONTIGUOUS),
    ("reversed-view", lambda: memoryview(bytearray(10 * L))[::-1], ValueError, NOT_CONTIGUOUS),
    ("stepped-array", lambda: np.zeros(20 * L, np.uint8)[::2], ValueError, NOT_CONTIGUOUS),
    ("released-view", _released_memoryview, ValueError, None),
]


RECORD_DTYPE = np.dtype([("xyz", "<i4", 3), ("rest", "V22")])  # 34 bytes, as format 3


@pytest.mark.parametrize(
    "make, note",
    [
        (lambda: np.zeros(10, RECORD_DTYPE), True),
        (lambda: np.zeros(10, f"V{L}"), True),
        (lambda: np.zeros(10 * L, np.int32), False),
    ],
    ids=["structured array", "void records", "int32"],
)
def test_records_of_a_structured_array_are_refused_with_a_hint(simple, make, note):
    data, records = simple
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    array = make()
    with pytest.raises(ValueError) as excinfo:
        unzipper.decompress_into(array)
    assert str(excinfo.value) == "Buffer must be byte buffer"
    hint = f"the array's items are {array.itemsize}-byte records; pass their bytes: array.view(np.uint8)"
    assert getattr(excinfo.value, "__notes__", []) == ([hint] if note else [])
    if note:
        # As the hint says: the same call on the array's bytes fills it.
        unzipper.decompress_into(array.view(np.uint8))
        assert array.tobytes() == records[: 10 * L]


@pytest.mark.parametrize(
    "make, error, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED]
)
def test_destinations_that_cannot_take_the_records_are_refused_before_reading(
    simple, make, error, message
):
    data, records = simple
    recorder = Recorder(data)
    unzipper = vantorix.LasUnZipper(recorder)
    calls = list(recorder.calls)
    destination = make()
    with pytest.raises(error) as excinfo:
        unzipper.decompress_into(destination)
    if message is not None:
        assert str(excinfo.value) == message
    assert recorder.calls == calls
    first = bytearray(L)
    unzipper.decompress_into(first)
    assert first == record(records, 0)


@pytest.mark.parametrize(
    "name",
    both("simple.laz", "1_4_w_evlr.laz"),
    ids=[
        f"{count}-{key}"
        for count, real in [("legacy-count", "simple.laz"), ("64-bit-count", "1_4_w_evlr.laz")]
        for key in both(real)
    ],
)
def test_reading_past_the_last_point_is_refused_before_reading(name, locate):
    data = locate(name).read_bytes()
    length = las_fields(data)[1]
    records = decompress_all(io.BytesIO(data))
    count = len(records) // length
    recorder = Recorder(data)
    unzipper = vantorix.LasUnZipper(recorder)
    unzipper.seek(count - 5)
    calls = list(recorder.calls)
    buffer = bytearray(6 * length)
    with pytest.raises(ValueError) as excinfo:
        unzipper.decompress_into(buffer)
    assert str(excinfo.value) == (
        f"Buffer holds 6 records but only 5 points remain after point {count - 5}"
    )
    assert recorder.calls == calls
    assert not any(buffer)
    rest = bytearray(5 * length)
    unzipper.decompress_into(rest)
    assert rest == records[-5 * length :]
    with pytest.raises(ValueError, match=r"^Buffer holds 1 records but only 0 points remain"):
        unzipper.decompress_into(bytearray(length))


def test_at_the_end_nothing_remains(simple):
    data, records = simple
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    unzipper.seek(1065)
    with pytest.raises(ValueError) as excinfo:
        unzipper.decompress_into(bytearray(L))
    assert str(excinfo.value) == "Buffer holds 1 records but only 0 points remain after point 1065"
    unzipper.seek(1064)
    last = bytearray(L)
    unzipper.decompress_into(last)
    assert last == record(records, 1064)


@pytest.mark.parametrize("index", [-1, 1066, 2**40])
def test_seek_outside_the_points_is_refused_before_the_library_is_called(simple, index):
    recorder = Recorder(simple[0])
    unzipper = vantorix.LasUnZipper(recorder)
    calls = list(recorder.calls)
    with pytest.raises(ValueError) as excinfo:
        unzipper.seek(index=index)
    assert str(excinfo.value) == f"index {index} is outside 0..1065, the file's points"
    assert recorder.calls == calls


@pytest.mark.parametrize("index", [2**63, 1.5, "3"])
def test_seek_takes_a_signed_64_bit_integer(simple, index):
    with pytest.raises(TypeError):
        vantorix.LasUnZipper(io.BytesIO(simple[0])).seek(index)


# --- lifecycle --------------------------------------------------------------


def test_after_close_only_header_and_close_work(simple):
    data, _ = simple
    recorder = Recorder(data)
    unzipper = vantorix.LasUnZipper(recorder)
    header = unzipper.header
    assert unzipper.close() is None
    calls = list(recorder.calls)
    with pytest.raises(ValueError) as excinfo:
        unzipper.decompress_into(bytearray(L))
    assert str(excinfo.value) == "decompress_into on a closed LasUnZipper"
    with pytest.raises(ValueError) as excinfo:
        unzipper.seek(0)
    assert str(excinfo.value) == "seek on a closed LasUnZipper"
    assert unzipper.close() is None
    assert recorder.calls == calls
    assert header.point_data_record_length == L
    assert unzipper.header.number_of_point_records == 1065


def test_the_header_keeps_its_decompressor_alive(simple):
    header = vantorix.LasUnZipper(io.BytesIO(simple[0])).header
    gc.collect()
    assert header.number_of_point_records == 1065
    assert header.point_data_record_length == L


def test_the_header_is_the_readers_live_record(simple):
    unzipper = vantorix.LasUnZipper(io.BytesIO(simple[0]))
    unzipper.header.file_source_ID = 4711
    assert unzipper.header.file_source_ID == 4711


def test_not_a_las_file_raises_the_librarys_error():
    with pytest.raises(vantorix.LaszipError) as excinfo:
        vantorix.LasUnZipper(io.BytesIO(b"not a LAS file" * 100))
    assert str(excinfo.value)
    assert excinfo.value.__cause__ is None


# --- failures part-way ------------------------------------------------------


def test_a_failed_call_delivers_nothing_and_seek_recovers(files):
    path = files("simple.las")
    records = las_point_bytes(path)
    truncated = path.read_bytes()[: -500 * L]
    unzipper = vantorix.LasUnZipper(io.BytesIO(truncated))
    buffer = bytearray(1065 * L)
    with pytest.raises(vantorix.LaszipError):
        unzipper.decompress_into(buffer)
    assert not any(buffer)
    with pytest.raises(ValueError) as excinfo:
        unzipper.decompress_into(bytearray(L))
    assert str(excinfo.value) == (
        "an earlier call failed while reading; seek to a point index before decompressing again"
    )
    unzipper.seek(0)
    first = bytearray(10 * L)
    unzipper.decompress_into(first)
    assert first == record(records, 0, 10)


def test_a_truncated_header_fails_construction(autzen):
    data = autzen.data
    offset = las_fields(data)[0]
    # Every few bytes through the header and its VLRs.
    for cut in range(0, offset, 97):
        with pytest.raises(vantorix.LaszipError):
            vantorix.LasUnZipper(io.BytesIO(data[:cut]))


READING = "the file object failed while LASzip was reading points"


@pytest.mark.parametrize("k", [1, 2, 5, 30], ids=lambda k: f"read-{k}")
def test_a_file_object_failing_inside_the_point_data_never_yields_records(autzen, k):
    data, records = autzen.data, autzen.records
    error = OSError("disk gone")
    reader = FailingReader(data, error)
    unzipper = vantorix.LasUnZipper(reader)
    reader.arm(k)
    delivered = b""
    with pytest.raises(vantorix.LaszipError) as excinfo:
        while True:
            buffer = bytearray(1000 * L)
            unzipper.decompress_into(buffer)
            delivered += buffer
    assert excinfo.value.__cause__ is error
    assert str(excinfo.value) == f"{READING}: OSError: disk gone"
    # Calls before the failure delivered true records, the failing one none.
    assert delivered == records[: len(delivered)]
    assert not any(buffer)
    with pytest.raises(ValueError):
        unzipper.decompress_into(bytearray(L))
    # The failure was passing: a seek (even forward, inside the chunk)
    # repositions on healthy state.
    position = len(delivered) // L
    for index in [position + 1500, position, 0]:
        unzipper.seek(index)
        some = bytearray(20 * L)
        unzipper.decompress_into(some)
        assert some == record(records, index, 20)


def test_a_file_object_that_keeps_failing_keeps_raising(autzen):
    data, count = autzen.data, autzen.count
    error = OSError("gone for good")
    reader = FailingReader(data, error, persistent=True)
    unzipper = vantorix.LasUnZipper(reader)
    reader.arm(3)
    buffer = bytearray(count * L)
    with pytest.raises(vantorix.LaszipError) as excinfo:
        unzipper.decompress_into(buffer)
    assert excinfo.value.__cause__ is error
    assert not any(buffer)
    with pytest.raises(vantorix.LaszipError) as excinfo:
        unzipper.seek(0)
    assert excinfo.value.__cause__ is error
    # The header read at construction stays what Python sees.
    assert unzipper.header.point_data_record_length == L
    assert unzipper.header.number_of_point_records == count
    with pytest.raises(ValueError):
        unzipper.decompress_into(buffer)
    assert not any(buffer)
    # Once the file reads again, a seek recovers.
    reader.persistent = False
    unzipper.seek(0)
    unzipper.decompress_into(buffer)
    assert buffer == autzen.records


def test_a_file_that_changed_underneath_is_refused_on_recovery(autzen, locate):
    error = OSError("swapped")
    reader = FailingReader(autzen.data, error)
    unzipper = vantorix.LasUnZipper(reader)
    reader.arm(1)
    with pytest.raises(vantorix.LaszipError):
        unzipper.decompress_into(bytearray(autzen.count * L))
    reader._f = io.BytesIO(locate(autzen.other).read_bytes())
    with pytest.raises(ValueError) as excinfo:
        unzipper.seek(0)
    assert str(excinfo.value) == (
        "the file object no longer holds the file it held when the LasUnZipper was made"
    )
    with pytest.raises(ValueError):
        unzipper.decompress_into(bytearray(L))


@pytest.mark.parametrize("method", ["seek", "tell"])
def test_seek_or_tell_failing_under_the_library_raises_laszip_error(autzen, method):
    data, records = autzen.data, autzen.records
    error = OSError(f"{method} failed")
    reader = FailingReader(data, error, method=method)
    unzipper = vantorix.LasUnZipper(reader)
    reader.arm(1)
    index = autzen.chunk + autzen.chunk // 5  # inside the second chunk
    with pytest.raises(vantorix.LaszipError) as excinfo:
        unzipper.seek(index)
    assert excinfo.value.__cause__ is error
    assert (
        str(excinfo.value)
        == f"the file object failed while LASzip was seeking: OSError: {method} failed"
    )
    unzipper.seek(index)
    one = bytearray(L)
    unzipper.decompress_into(one)
    assert one == record(records, index)


def test_a_failure_while_the_header_is_read_raises_laszip_error(simple):
    error = OSError("no header")
    reader = FailingReader(simple[0], error, k=1)
    with pytest.raises(vantorix.LaszipError) as excinfo:
        vantorix.LasUnZipper(reader)
    assert excinfo.value.__cause__ is error
    assert (
        str(excinfo.value)
        == "the file object failed while LASzip was reading the header: OSError: no header"
    )


def test_keyboard_interrupt_in_read_is_not_turned_into_laszip_error(autzen):
    data, records = autzen.data, autzen.records
    interrupt = KeyboardInterrupt()
    reader = FailingReader(data, interrupt)
    unzipper = vantorix.LasUnZipper(reader)
    reader.arm(2)
    buffer = bytearray(autzen.count * L)
    with pytest.raises(KeyboardInterrupt) as excinfo:
        unzipper.decompress_into(buffer)
    assert excinfo.value is interrupt
    assert not any(buffer)
    unzipper.seek(0)
    unzipper.decompress_into(buffer)
    assert buffer == records


@pytest.mark.parametrize("size", [1, 3, 8191, 8192, 8193, 20000])
def test_short_and_long_chunks_give_the_same_records(autzen, size):
    assert decompress_all(ChunkReader(autzen.data, size)) == autzen.records


def test_a_read_returning_bytearray_fails_construction_with_laszip_error(simple):
    reader = ConvertingReader(simple[0], bytearray)
    with pytest.raises(vantorix.LaszipError) as excinfo:
        vantorix.LasUnZipper(reader)
    assert isinstance(excinfo.value.__cause__, TypeError)


# --- more than 2**31 bytes in one destination -------------------------------


class SyntheticLas(io.RawIOBase):
    """A LAS 1.2 file of `count` point-format-0 records generated on the fly:
    record i has X = i and Y = -i, so no part of it needs storing."""

    HEADER_SIZE = 227
    LENGTH = 20

    def __init__(self, count):
        self.count = count
        self.size = self.HEADER_SIZE + count * self.LENGTH
        header = bytearray(self.HEADER_SIZE)
        header[0:4] = b"LASF"
        header[24:26] = bytes([1, 2])
        # header size, offset to points, VLRs, point format, record length, count
        struct.pack_into(
            "<HIIBHI", header, 94, self.HEADER_SIZE, self.HEADER_SIZE, 0, 0, self.LENGTH, count
        )
        struct.pack_into("<3d", header, 131, 1.0, 1.0, 1.0)
        self.header = bytes(header)
        self.position = 0

    def records(self, first, n):
        out = np.zeros((n, self.LENGTH), np.uint8)
        index = np.arange(first, first + n, dtype=np.int64)
        out[:, 0:4] = index.astype("<i4").view(np.uint8).reshape(n, 4)
        out[:, 4:8] = (-index).astype("<i4").view(np.uint8).reshape(n, 4)
        return out.reshape(-1)

    def read(self, n=-1):
        start = self.position
        end = min(self.size, start + n)
        chunk = bytearray()
        if start < self.HEADER_SIZE:
            chunk += self.header[start : min(end, self.HEADER_SIZE)]
        points_start = max(start, self.HEADER_SIZE) - self.HEADER_SIZE
        points_end = end - self.HEADER_SIZE
        if points_end > points_start:
            first = points_start // self.LENGTH
            last = -(-points_end // self.LENGTH)
            block = self.records(first, last - first)
            skip = points_start - first * self.LENGTH
            chunk += block[skip : skip + points_end - points_start].tobytes()
        self.position = max(start, end)
        return bytes(chunk)

    def seek(self, offset, whence=0):
        base = {0: 0, 1: self.position, 2: self.size}[whence]
        self.position = base + offset
        return self.position

    def tell(self):
        return self.position


@pytest.mark.bigmem
def test_a_destination_over_2_gib_is_filled_in_batches(request):
    if "bigmem" not in (request.config.option.markexpr or ""):
        pytest.skip("needs about 5 GB of memory; opt in with -m bigmem")
    batch = 0x7FFFFFFF // SyntheticLas.LENGTH
    count = batch + 1000
    source = SyntheticLas(count)
    unzipper = vantorix.LasUnZipper(source)
    assert point_count(unzipper.header) == count
    destination = np.empty(count * SyntheticLas.LENGTH, np.uint8)
    unzipper.decompress_into(destination)
    rows = destination.reshape(count, SyntheticLas.LENGTH)
    step = 10_000_000
    for first in range(0, count, step):
        n = min(step, count - first)
        assert (rows[first : first + n] == source.records(first, n).reshape(n, -1)).all(), first
    unzipper.seek(count - 3)
    last = np.empty(3 * SyntheticLas.LENGTH, np.uint8)
    unzipper.decompress_into(last)
    assert (last == destination[-3 * SyntheticLas.LENGTH :]).all()


# --- in a child process: misuse, damaged chunks and raised counts ---------------------------------
#
# Each scenario runs in a child (childrun), so that a crash fails one test.


def reentered(outer, inner):
    """outer: "decompress_into" or "seek"; the file object calls `inner` on
    the unzipper from inside the outer call's reads."""
    laz, _, records = laz_of(3, 5000)
    length = 34
    f = Reentering(laz)
    u = vantorix.LasUnZipper(f)
    f.armed = {
        "close": u.close,
        "decompress_into": lambda: u.decompress_into(bytearray(10 * length)),
        "seek": lambda: u.seek(10),
    }[inner]
    if outer == "decompress_into":
        out = bytearray(len(records))
        result = {"outer": outcome(u.decompress_into, out)}
        result["data right"] = bytes(out) == records
    else:
        out = bytearray(length)
        result = {"outer": outcome(lambda: (u.seek(4000), u.decompress_into(out)) and None)}
        result["data right"] = bytes(out) == records[4000 * length : 4001 * length]
    result["inner"] = f.inner
    return result


REENTRIES = [
    ("decompress_into", "close"),
    ("decompress_into", "decompress_into"),
    ("decompress_into", "seek"),
    ("seek", "close"),
    ("seek", "decompress_into"),
]


@pytest.mark.parametrize("outer, inner", REENTRIES, ids=[f"{o} calls {i}" for o, i in REENTRIES])
def test_a_call_from_inside_the_file_object_raises_runtime_error(outer, inner):
    assert_the_inner_call_refused(run_child(reentered, outer, inner))


def beside(second):
    """decompress_into() in this thread, `second` in another while it runs."""
    laz, _, records = laz_of(3, 5000)
    length = 34
    f = SecondThread(laz)
    u = vantorix.LasUnZipper(f)
    first_buffer = bytearray(2000 * length)
    result = f.run(
        lambda: u.decompress_into(first_buffer),
        {
            "decompress_into": lambda: u.decompress_into(bytearray(10 * length)),
            "seek": lambda: u.seek(100),
            "close": lambda: u.close(),
        }[second],
    )
    result["first right"] = bytes(first_buffer) == records[: 2000 * length]
    return result


@pytest.mark.parametrize("second", ["decompress_into", "seek", "close"])
def test_a_second_thread_on_the_same_unzipper_gets_runtime_error(second):
    assert_the_second_thread_refused(run_child(beside, second))


def uninitialised(call):
    calls = {
        "decompress_into": lambda u: u.decompress_into(bytearray(100)),
        "header": lambda u: u.header,
    }
    return bare_outcome(vantorix.LasUnZipper, calls[call])


@pytest.mark.parametrize("call", ["decompress_into", "header"])
def test_an_unzipper_whose_init_never_ran_raises(call):
    assert_raised(run_child(uninitialised, call), *UNUSABLE)


def half_built():
    """Calls reached from the file object while the unzipper is made."""
    laz, _, _ = laz_of(3, 300)
    peek, seen = peeking_at(
        vantorix.LasUnZipper,
        [
            lambda o: o.header.point_data_record_length,
            lambda o: o.decompress_into(bytearray(34)),
            lambda o: o.seek(1),
            lambda o: o.close(),
        ],
    )
    built = outcome(lambda: vantorix.LasUnZipper(Peeking(peek, laz)) and None)
    return {"seen": seen, "built": built}


def test_a_half_built_unzipper_reached_from_the_file_object_raises():
    assert_half_built_refused(run_child(half_built))


def init_again():
    def works(u, first, second):
        h = u.header
        out = bytearray(h.number_of_point_records * h.point_data_record_length or 50 * 36)
        return u.decompress_into(out) or bytes(out) in (first[1], second[1])

    return reinit_cycles(
        lambda first: vantorix.LasUnZipper(io.BytesIO(b"".join(first))),
        lambda u, second: u.__init__(io.BytesIO(b"".join(second))),
        works,
    )


def test_init_called_again_on_a_live_unzipper():
    assert_reinit_harmless(run_child(init_again))


def seeks_past_damage(laz_path, point_format, order):
    """A LAZ file of 5000 points in chunks of 500, its chunk table's count
    set to 0 so that LASzip rebuilds the table as it reads without a word,
    and 16 bytes zeroed in chunk 4 (points 2000 to 2499)."""
    _, records = synthetic_las(point_format, 5000, seed=3)
    length = len(records) // 5000
    laz = open(laz_path, "rb").read()
    layout = lasbytes.Layout(laz)
    data = bytearray(lasbytes.patch(laz, layout.chunk_table + 4, "<I", 0))
    # A chunk opens with its first point raw (in both formats its first 20
    # bytes are the record's).
    damage = laz.find(records[2000 * length : 2000 * length + 20]) + 100
    assert damage > 100
    data[damage : damage + 16] = bytes(16)
    u = vantorix.LasUnZipper(io.BytesIO(bytes(data)))
    steps = []
    if order == "after a failed read":
        steps.append(["read all", outcome(u.decompress_into, bytearray(len(records)))])
    for index in (3000, 0, 4999, 1000, 2250):
        one = bytearray(length)
        result = outcome(
            lambda index=index, one=one: (u.seek(index), u.decompress_into(one)) and None
        )
        if result[0] == "ok":
            result = ["ok", bytes(one) == records[index * length : (index + 1) * length]]
        steps.append([index, result])
    return steps


@pytest.mark.parametrize("order", ["fresh", "after a failed read"])
@pytest.mark.parametrize("point_format", [3, 7])
def test_seek_past_damage_in_a_silently_rebuilt_chunk_table(chunked_laz, point_format, order):
    # Seeks into chunks LASzip has not reached make it decode on through the
    # damaged chunk (SIGFPE, or a wrong point delivered). Each point must
    # come back right unless the seek raises.
    laz = chunked_laz(point_format, 5000, 500, seed=3)
    steps = run_child(seeks_past_damage, laz, point_format, order)
    for step, result in steps:
        assert result == ["ok", True] or result[0] in ERRORS, (step, result, steps)


def read_past_a_growing_end(point_format):
    """LasUnZipper over a file whose point data starts at its end, through a
    file object whose first read at the end returns zeros (as a file still
    being written does): the checks and LASzip read different table
    pointers, and LASzip is left without a table."""
    laz, _, _ = laz_of(point_format, 7)
    data = lasbytes.patch(laz, lasbytes.OFFSET_TO_POINT_DATA, "<I", len(laz))

    class GrowingEnd(io.BytesIO):
        grown = False

        def read(self, n=-1):
            if not self.grown and n and n > 0 and self.tell() >= len(data):
                self.grown = True
                return bytes(n // 2)
            return super().read(n)

    def read():
        u = vantorix.LasUnZipper(GrowingEnd(data))
        u.decompress_into(bytearray(7 * u.header.point_data_record_length))

    return outcome(read)


@pytest.mark.parametrize("point_format", [3, 7])
def test_a_table_pointer_read_otherwise_than_checked_fails_cleanly(point_format):
    # LASzip's first read wrote through a null pointer.
    result = run_child(read_past_a_growing_end, point_format)
    assert result[0] in ERRORS, result


def seek_beyond_a_raised_count(case, index):
    """A point count raised by a 4-byte edit, then a seek to `index`."""
    if case.startswith("LAZ 1.2"):
        laz, _, _ = laz_of(3, 1000)
        data = lasbytes.patch(laz, lasbytes.LEGACY_COUNT, "<I", 2**32 - 1)
        count = 2**32 - 1
        if "no chunk table" in case:
            # As a compressor that was interrupted leaves it: LASzip rebuilds
            # the table as it reads, so no table tells how far the points go.
            start = lasbytes.Layout(laz).offset_to_point_data
            data = lasbytes.patch(data, start, "<q", start)
    else:
        laz, _, _ = laz_of(7, 1000)
        count = 2**32 + 10 if case.endswith("2**32+10") else 2**40
        data = lasbytes.patch(laz, lasbytes.EXTENDED_COUNT, "<Q", count)
    target = count - 1 if index == "count-1" else int(index)
    u = None

    def construction():
        nonlocal u
        u = vantorix.LasUnZipper(io.BytesIO(data))

    return stages(
        [
            ("construction", construction),
            ("seek", lambda: u.seek(target)),
            (
                "decompress_into",
                lambda: u.decompress_into(bytearray(u.header.point_data_record_length)),
            ),
        ]
    )


RAISED_COUNTS = [
    ("LAZ 1.2, legacy count 2**32-1", "3000000000"),
    ("LAZ 1.2, legacy count 2**32-1", "count-1"),
    ("LAZ 1.2, no chunk table, legacy count 2**32-1", "3000000000"),
    ("LAZ 1.2, no chunk table, legacy count 2**32-1", "count-1"),
    ("LAZ 1.4, extended count 2**40", "3000000000"),
    ("LAZ 1.4, extended count 2**40", "count-1"),
    ("LAZ 1.4, extended count 2**32+10", "4294967297"),
]


@pytest.mark.parametrize("case, index", RAISED_COUNTS)
def test_a_seek_far_beyond_the_points_a_raised_count_claims_raises(case, index):
    # LASzip's seek decodes through billions of points that are not there.
    result = run_child(seek_beyond_a_raised_count, case, index)
    assert result["stage"] in ("construction", "seek", "decompress_into"), result
    assert result["error"][0] in ("LaszipError", "ValueError"), result


def seek_beyond_32_bits(kind):
    laz, header, records = laz_of(7, 1000)
    if kind == "LAS":
        data = header + records
    else:
        # Without a chunk table, so that no count of chunks refuses the count.
        start = lasbytes.Layout(laz).offset_to_point_data
        data = lasbytes.patch(laz, start, "<q", start)
    data = lasbytes.patch(data, lasbytes.EXTENDED_COUNT, "<Q", 2**32 + 10)
    result = {"got point 1": False}
    try:
        u = vantorix.LasUnZipper(io.BytesIO(data))
        one = bytearray(36)
        result["seek"] = outcome(lambda: (u.seek(2**32 + 1), u.decompress_into(one)) and None)
        result["got point 1"] = bytes(one) == records[36:72]
    except Exception as e:
        result["seek"] = [type(e).__name__, str(e)]
    return result


@pytest.mark.parametrize("kind", ["LAS", "LAZ"])
def test_seek_beyond_32_bits_raises(kind):
    # laszip_seek_point keeps 32 bits of the index: seek(2**32 + 1) went to
    # point 1. The data is short of the point: a right delivery is impossible.
    result = run_child(seek_beyond_32_bits, kind)
    assert not result["got point 1"], result
    assert_raised(result["seek"], "ValueError", "LaszipError")


# --- seeks in a file of variable-size chunks ---------------------------------------------------
#
# LASzip finds a point's chunk in its table of variable-size chunks; a point
# count raised by damage sends a far seek past the last chunk, from where
# LASzip would decode on, through every failure, for hours.


def seeks_in_variable_chunks(raised):
    """Seeks, each followed by a read of some points, in 1000 points of
    variable-size chunks of 300, 200 and 500 points, with the 4-byte point
    count raised to 2**32 - 1 or not: [index, whether the records read are
    the right ones, or the exception]."""
    import lasbytes
    from helpers import variable_chunk_laz

    laz, records = variable_chunk_laz(3, [300, 200, 500])
    if raised:
        laz = lasbytes.patch(laz, lasbytes.LEGACY_COUNT, "<I", 2**32 - 1)
    unzipper = vantorix.LasUnZipper(io.BytesIO(laz))
    results = []
    # (index, points read there): far seeks from the start, from inside a
    # chunk and from the end of the last one, seeks back after each.
    for index, count in [
        (650, 1),
        (3_000_000_000, 1),
        (1005, 1),
        (299, 2),
        (300, 1),
        (500, 500),
        (3_000_000_000, 1),
        (0, 300),
        (999, 1),
        (4_294_967_294, 1),
        (500, 1),
    ]:
        some = bytearray(34 * count)
        try:
            unzipper.seek(index)
            unzipper.decompress_into(some)
            results.append([index, bytes(some) == records[34 * index : 34 * (index + count)]])
        except Exception as e:  # noqa: BLE001 - reported
            results.append([index, type(e).__name__])
    return results


@pytest.mark.parametrize("raised", [False, True], ids=["true count", "count raised to 2**32-1"])
def test_seeks_in_variable_size_chunks_answer_at_once(raised):
    pytest.importorskip("lazrs", reason="lazrs writes the variable-size chunks")
    # Any answer but a hang: the right record within the points, an error
    # beyond them.
    results = run_child(seeks_in_variable_chunks, raised)
    for index, answer in results:
        if index < 1000:
            assert answer is True, results
        else:
            assert answer in ("LaszipError", "ValueError"), results
