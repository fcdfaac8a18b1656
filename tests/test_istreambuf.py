"""The input stream buffer, seen through LasUnZipper: the only way Python
reaches it. The file objects record the calls the buffer makes."""

import gc
import io
import re
import struct
import weakref

import numpy as np
import pytest
from fileobjects import (
    ChunkReader,
    ConvertingReader,
    FailingReader,
    Recorder,
    TellConverting,
    TellReturning,
)
from helpers import both, find

import vantorix


@pytest.fixture(scope="module", params=both("simple.laz"))
def simple_laz(request):
    """1065 points of format 3 in one chunk."""
    return find(request, request.param).read_bytes()


@pytest.fixture(scope="module", params=both("autzen_trim.laz"))
def autzen_laz(request):
    """Points of format 3 in three chunks."""
    return find(request, request.param).read_bytes()


def point_count(data):
    return struct.unpack_from("<I", data, 107)[0]


def call_pattern(calls):
    """The calls as letters: t tell, r read, s seek from the start or the
    end, c seek from the current position."""
    return "".join(
        "c" if c[:1] == ("seek",) and c[2] == 1 else {"tell": "t", "read": "r", "seek": "s"}[c[0]]
        for c in calls
    )


# What the buffer does with a file object that nobody else moves: a refill
# (tell, read: the tell checks that it stands where the last read left it),
# a positioning (seek, tell, read) and a position query (tell, the same
# check, then seek by an offset from there, tell, read).
UNMOVED = re.compile(r"(tr|str|tctr)*")


def records_of(file_object):
    unzipper = vantorix.LasUnZipper(file_object)
    header = unzipper.header
    out = bytearray(header.number_of_point_records * header.point_data_record_length)
    unzipper.decompress_into(out)
    return bytes(out)


def test_construction_calls_tell_once_and_the_header_costs_one_read(simple_laz):
    recorder = Recorder(simple_laz)
    vantorix.LasUnZipper(recorder)
    # Before LASzip opens, the structure check reads the chunk table's head
    # and goes back to the start; LASzip reads the header from that chunk.
    (table,) = struct.unpack_from("<q", simple_laz, struct.unpack_from("<I", simple_laz, 96)[0])
    assert recorder.calls[:8] == [
        ("tell",),
        ("read", 8192),
        ("seek", table, 0),
        ("tell",),
        ("read", 8192),
        ("seek", 0, 0),
        ("tell",),
        ("read", 8192),
    ]
    # Then LASzip reads its chunk table, which the opening makes it read,
    # every positioning a seek, a tell and a read (a query a tell before).
    rest = recorder.calls[8:]
    assert rest and ("seek", table, 0) in rest
    assert UNMOVED.fullmatch(call_pattern(rest))


def test_reads_are_8192_bytes_and_each_positioning_costs_seek_tell_read(autzen_laz):
    recorder = Recorder(autzen_laz)
    unzipper = vantorix.LasUnZipper(recorder)
    buffer = bytearray(34)
    count = point_count(autzen_laz)
    for index in [count * 2 // 3, 10, count - 1]:
        unzipper.seek(index)
        unzipper.decompress_into(buffer)
    calls = recorder.calls
    assert {c for c in calls if c[0] == "read"} == {("read", 8192)}
    seeks = [i for i, c in enumerate(calls) if c[0] == "seek"]
    assert seeks
    for i in seeks:
        assert len(calls[i]) == 3 and calls[i][2] in (0, 1, 2)
        assert calls[i + 1 : i + 3] == [("tell",), ("read", 8192)]
    # One tell at construction, one for each seek and one before each read
    # that follows no seek (and before each query's seek).
    assert UNMOVED.fullmatch(call_pattern(calls))


def test_a_position_query_seeks_back_over_the_unread_part_of_the_chunk(autzen_laz):
    # Reading the chunk table (at opening) the library reads the 8-byte
    # offset of the table that opens a LAZ file's point data, then asks where
    # it stands: all of it was served from the first chunk, which the
    # structure check's return to the start (its last three calls) loaded.
    (offset,) = struct.unpack_from("<I", autzen_laz, 96)
    consumed = offset + 8
    recorder = Recorder(autzen_laz)
    vantorix.LasUnZipper(recorder)
    made = recorder.calls.index(("seek", 0, 0)) + 3
    assert recorder.calls[made : made + 4] == [
        ("tell",),
        ("seek", consumed - 8192, 1),
        ("tell",),
        ("read", 8192),
    ]


@pytest.mark.parametrize("size", [1, 8191, 8192, 8193, 20000])
def test_chunks_of_any_size_are_taken_whole(size, files):
    path = files("simple.las")
    reader = ChunkReader(path.read_bytes(), size)
    assert records_of(reader) == records_of(io.BytesIO(path.read_bytes()))
    assert {c for c in reader.calls if c[0] == "read"} == {("read", 8192)}


def test_an_empty_file_is_read_once_and_never_sought():
    recorder = Recorder(b"")
    with pytest.raises(vantorix.LaszipError):
        vantorix.LasUnZipper(recorder)
    assert recorder.calls == [("tell",), ("read", 8192)]


class BytesSubclass(bytes):
    pass


def test_a_bytes_subclass_is_accepted(simple_laz):
    assert records_of(ConvertingReader(simple_laz, BytesSubclass)) == records_of(
        io.BytesIO(simple_laz)
    )


@pytest.mark.parametrize(
    "convert, name",
    [
        (bytearray, "bytearray"),
        (memoryview, "memoryview"),
        (lambda b: None, "NoneType"),
        (lambda b: b.decode("latin-1"), "str"),
    ],
    ids=["bytearray", "memoryview", "None", "str"],
)
def test_a_read_result_that_is_not_bytes_fails_the_library_cleanly(simple_laz, convert, name):
    reader = ConvertingReader(simple_laz, convert)
    with pytest.raises(vantorix.LaszipError) as excinfo:
        vantorix.LasUnZipper(reader)
    cause = excinfo.value.__cause__
    assert type(cause) is TypeError
    assert str(cause) == f"Object of type '{name}' is not an instance of 'bytes'"
    assert str(excinfo.value) == (
        f"the file object failed while LASzip was reading the header: TypeError: {cause}"
    )
    # The failed refill was the last call: the library stopped at once.
    assert reader.calls == [("tell",), ("read", 8192)]


def test_the_first_failure_is_kept_and_the_file_is_not_asked_again(autzen_laz):
    errors = []

    class Broken(Recorder):
        broken = False

        def read(self, n=-1):
            if not self.broken:
                return super().read(n)
            self.calls.append(("read", n))
            errors.append(OSError(len(errors)))
            raise errors[-1]

    reader = Broken(autzen_laz)
    unzipper = vantorix.LasUnZipper(reader)
    reader.broken = True
    before = len(reader.calls)
    with pytest.raises(vantorix.LaszipError) as excinfo:
        unzipper.decompress_into(bytearray(34 * point_count(autzen_laz)))
    assert len(errors) == 1
    assert excinfo.value.__cause__ is errors[0]
    assert reader.calls[before:][-1] == ("read", 8192)


def test_tell_raising_at_construction_propagates_unchanged(simple_laz):
    error = OSError("tell broken")
    with pytest.raises(OSError) as excinfo:
        vantorix.LasUnZipper(FailingReader(simple_laz, error, k=1, method="tell"))
    assert excinfo.value is error


# One rule for the position tell() gives, on input as on output: an integer
# (int, or a type with __index__) from 0 to 2**63 - 1.
@pytest.mark.parametrize(
    "convert",
    [np.int64, lambda p: p if p > 1 else bool(p), int],
    ids=["numpy", "bool", "int"],
)
def test_tell_results_that_are_integers_are_positions(simple_laz, convert):
    # The true positions, as a numpy integer, as False at the start.
    reader = TellConverting(simple_laz, convert)
    unzipper = vantorix.LasUnZipper(reader)
    assert unzipper.header.number_of_point_records == 1065
    assert records_of(TellConverting(simple_laz, convert)) == records_of(io.BytesIO(simple_laz))


@pytest.mark.parametrize("value", [np.int64(0), False, 0], ids=["numpy", "bool", "int"])
def test_a_tell_that_always_reports_the_start_fails_the_reader_cleanly(simple_laz, value):
    # Every read but the first checks that the file object stands where the
    # last read left it: one whose tell() says 0 wherever it stands cannot
    # be put back there, and so cannot be read right.
    with pytest.raises(vantorix.LaszipError) as excinfo:
        vantorix.LasUnZipper(TellReturning(simple_laz, value))
    assert type(excinfo.value.__cause__) is OSError
    assert re.fullmatch(
        r"the file object does not stand where the reader put it: "
        r"tell\(\) returned 0 after seek\(\d+, 0\)",
        str(excinfo.value.__cause__),
    )


@pytest.mark.parametrize(
    "value, error, message",
    [
        (0.0, TypeError, "tell() returned float, expected a position"),
        ("0", TypeError, "tell() returned str, expected a position"),
        (None, TypeError, "tell() returned NoneType, expected a position"),
        (-1, OSError, "tell() returned invalid position -1"),
        (2**63, OSError, "tell() returned invalid position 9223372036854775808"),
        (-(2**63) - 1, OSError, "tell() returned invalid position -9223372036854775809"),
    ],
    ids=["float", "str", "None", "negative", "above-int64", "below-int64"],
)
def test_tell_results_that_are_no_position_raise_at_construction(
    simple_laz, value, error, message
):
    reader = TellReturning(simple_laz, value)
    with pytest.raises(error) as excinfo:
        vantorix.LasUnZipper(reader)
    assert type(excinfo.value) is error and str(excinfo.value) == message
    assert reader.calls == [("tell",)]


@pytest.mark.parametrize(
    "value, error",
    [(2**64, OSError), (-3, OSError), (1.5, TypeError)],
    ids=["above-int64", "negative", "float"],
)
def test_a_tell_result_that_is_no_position_later_fails_the_library(autzen_laz, value, error):
    class LateBadTell(Recorder):
        bad = False

        def tell(self):
            return value if self.bad else super().tell()

    reader = LateBadTell(autzen_laz)
    unzipper = vantorix.LasUnZipper(reader)
    reader.bad = True
    with pytest.raises(vantorix.LaszipError) as excinfo:
        unzipper.seek(point_count(autzen_laz) * 3 // 5)
    assert type(excinfo.value.__cause__) is error


def test_the_file_object_is_released_with_the_decompressor(simple_laz):
    recorder = Recorder(simple_laz)
    ref = weakref.ref(recorder)
    unzipper = vantorix.LasUnZipper(recorder)
    del recorder
    gc.collect()
    assert ref() is not None
    unzipper.decompress_into(bytearray(34))
    del unzipper
    gc.collect()
    assert ref() is None
