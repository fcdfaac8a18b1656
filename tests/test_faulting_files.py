"""File objects that fail at every call a whole run makes, one call at a time.

A recording run counts the calls of read/write/seek/tell; then each call in
turn misbehaves (raises, returns a short, empty or oversized chunk, a wrong
type, a count of 0). A run must end in an exception that says what happened,
or, where the misbehaviour lost no data, end normally with exactly the true
records; records from a failed stream are never delivered, and the
interpreter is left without a pending error.
"""

import ctypes
import io
import struct
import sys

import pytest
from fileobjects import FaultAt
from helpers import both, find, synthetic_las

import vantorix


class FileFault(OSError):
    """The file object's own failure, recognised by identity."""


_error_occurred = ctypes.pythonapi.PyErr_Occurred
_error_occurred.restype = ctypes.c_void_p
_error_occurred.argtypes = []

FILL = 0xA5


def assert_interpreter_clean():
    assert sys.exc_info() == (None, None, None)
    assert _error_occurred() is None
    # A leaked error indicator would surface as SystemError on the next call
    # into the module.
    vantorix.get_version()
    vantorix.LasZipHeader().point_data_record_length = 1


def assert_reports(error, fault, expected_cause=None):
    """The run ended in `error`: the file object's own exception `fault`
    raised directly, or a LaszipError saying the file object failed and
    chained to what it did (`fault`, or an exception of `expected_cause`)."""
    assert error is not None, "the run ended normally"
    if fault is not None and error is fault:
        return
    if not isinstance(error, vantorix.LaszipError):
        # Checks made outside any library call: a wrong result at
        # construction, or a position other than 0.
        assert expected_cause is not None, repr(error)
        assert isinstance(error, (expected_cause, ValueError)), repr(error)
        return
    assert "the file object failed" in str(error), str(error)
    if fault is not None:
        assert error.__cause__ is fault
    else:
        assert isinstance(error.__cause__, expected_cause), repr(error.__cause__)


# --- misbehaviours -------------------------------------------------------------

# (method, name, replace, persistent, cause, may_succeed): replace stands in
# for the call (None: the call raises); cause is the exception type the stream
# buffer makes of a wrong result; may_succeed where the misbehaviour need not
# lose data (a short chunk, an end of file that is one, a write of nothing
# that takes nothing), so that a run may also end normally, with the true
# records.
READ_FAULTS = [
    ("read", "raises", None, False, None, False),
    ("seek", "raises", None, False, None, False),
    ("tell", "raises", None, False, None, False),
    ("read", "empty once", lambda f, n: b"", False, None, True),
    ("read", "empty from then on", lambda f, n: b"", True, None, True),
    ("read", "one byte", lambda f, n: f.read(1), False, None, True),
    ("read", "oversized", lambda f, n: f.read(n + 10000), False, None, True),
    ("read", "str", lambda f, n: f.read(n).decode("latin-1"), False, TypeError, False),
    ("read", "bytearray", lambda f, n: bytearray(f.read(n)), False, TypeError, False),
    ("read", "None", lambda f, n: None, False, TypeError, False),
    ("tell", "None", lambda f: None, False, TypeError, False),
    ("tell", "beyond 64 bits", lambda f: 2**64, False, OSError, False),
    ("tell", "negative", lambda f: -1, False, OSError, False),
    ("tell", "float", lambda f: float(f.tell()), False, TypeError, False),
]

WRITE_FAULTS = [
    ("write", "raises", None, False, None, False),
    ("seek", "raises", None, False, None, False),
    ("tell", "raises", None, False, None, False),
    ("write", "0 from then on", lambda f, b: 0, True, OSError, True),
    ("write", "half", lambda f, b: f.write(b[: len(b) // 2]), False, None, True),
    ("write", "None", lambda f, b: (f.write(b), None)[1], False, TypeError, False),
    ("write", "more than given", lambda f, b: f.write(b) + 1, False, OSError, False),
    ("write", "float", lambda f, b: float(f.write(b)), False, TypeError, False),
    ("tell", "None", lambda f: None, False, TypeError, False),
    ("tell", "str", lambda f: str(f.tell()), False, TypeError, False),
    ("tell", "negative", lambda f: -1, False, OSError, False),
]


def fault_ids(faults):
    return [f"{method}-{name}" for method, name, *_ in faults]


def faulting_runs(data, fault, counts):
    """(file object, the exception it raises or None) for every call of the
    fault's method that the recording run made."""
    method, _, replace, persistent, _, _ = fault
    for k in range(1, counts[method] + 1):
        error = FileFault(f"{method} call {k} failed") if replace is None else None
        yield FaultAt(data, method, k, error=error, replace=replace, persistent=persistent), error


def judge(error, file_error, fault):
    """True when the run ended in an exception, which must say what happened."""
    cause, may_succeed = fault[4], fault[5]
    if error is None:
        assert may_succeed, "the run ended normally"
        return False
    if cause is None and file_error is None:
        # Data went missing (an end of file before the end): any clean
        # refusal will do.
        assert isinstance(error, (vantorix.LaszipError, ValueError)), repr(error)
    else:
        assert_reports(error, file_error, cause)
    return True


# --- sources -------------------------------------------------------------------


def synthetic_laz(point_format, count):
    header, records = synthetic_las(point_format, count)
    out = io.BytesIO()
    z = vantorix.LasZipper(out, header)
    z.compress(records)
    z.done()
    return out.getvalue()


def read_source(request, name):
    if name.startswith("synthetic"):
        point_format, compressed = int(name[-5]), name.endswith("laz")
        if compressed:
            return synthetic_laz(point_format, 4000)
        header, records = synthetic_las(point_format, 4000)
        return header + records
    return find(request, name).read_bytes()


READ_SOURCES = both("simple.laz", "simple.las", "1_4_w_evlr.laz") + [
    "synthetic-7.laz",
    "synthetic-3.las",
]


# --- LasUnZipper ---------------------------------------------------------------


def unzip_plan(count):
    """Where each call starts and ends: two calls that cover the file, then
    a seek back and a few points."""
    return [(0, count // 2), (count // 2, count), (count // 3, count // 3 + 5)]


def run_unzipper(source, truth, length, plan):
    """Reads the plan's ranges from `source`, seeking where a range does not
    follow on; returns the exception that ended the run (or None) once every
    destination has been checked against `truth`."""
    destinations = [bytearray([FILL]) * ((end - first) * length) for first, end in plan]
    done, error, unzipper, position = 0, None, None, 0
    try:
        unzipper = vantorix.LasUnZipper(source)
        for (first, end), destination in zip(plan, destinations):
            if first != position:
                unzipper.seek(first)
            unzipper.decompress_into(destination)
            position = end
            done += 1
        unzipper.close()
    except Exception as e:  # noqa: BLE001 - judged by the caller
        error = e
    for step, ((first, end), destination) in enumerate(zip(plan, destinations)):
        if step < done:
            assert destination == truth[first * length : end * length], f"step {step}"
        else:
            assert destination == bytearray([FILL]) * len(destination), f"step {step} delivered"
    del unzipper
    return error


@pytest.fixture(scope="module", params=READ_SOURCES)
def unzip_case(request):
    data = read_source(request, request.param)
    recording = FaultAt(data, "read", 0)
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    header = unzipper.header
    count = header.number_of_point_records or header.extended_number_of_point_records
    length = header.point_data_record_length
    truth = bytearray(count * length)
    unzipper.decompress_into(truth)
    del unzipper, header
    assert run_unzipper(recording, bytes(truth), length, unzip_plan(count)) is None
    return data, bytes(truth), length, unzip_plan(count), dict(recording.counts)


@pytest.mark.parametrize("fault", READ_FAULTS, ids=fault_ids(READ_FAULTS))
def test_las_unzipper_at_every_call(unzip_case, fault):
    data, truth, length, plan, counts = unzip_case
    failures = 0
    for source, file_error in faulting_runs(data, fault, counts):
        error = run_unzipper(source, truth, length, plan)
        failures += judge(error, file_error, fault)
        del error
        assert_interpreter_clean()
    if not fault[5]:
        assert failures == counts[fault[0]]


@pytest.mark.parametrize(
    "name, chunk",
    [(key, 50000 if key.startswith("real:") else 10000) for key in both("autzen_trim.laz")],
)
def test_las_unzipper_across_chunks_at_every_call(name, chunk, locate):
    # Three chunks: a call that crosses into the second, a seek into the
    # third (decoded on from the chunk start to the point), a seek back into
    # the first.
    data = locate(name).read_bytes()
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    truth = bytearray(unzipper.header.number_of_point_records * 34)
    unzipper.decompress_into(truth)
    del unzipper
    into_third, into_first = 2 * chunk + chunk * 2 // 25, chunk * 3 // 50
    plan = [(0, chunk + 10), (into_third, into_third + 5), (into_first, into_first + 5)]
    recording = FaultAt(data, "read", 0)
    assert run_unzipper(recording, truth, 34, plan) is None
    for fault in READ_FAULTS[:3]:
        for source, file_error in faulting_runs(data, fault, recording.counts):
            error = run_unzipper(source, truth, 34, plan)
            assert_reports(error, file_error)
            del error
            assert_interpreter_clean()


# --- LasZipDll by file object ---------------------------------------------------


def point_fields(p):
    return (p.X, p.Y, p.Z, p.intensity, p.return_number, p.classification, p.gps_time)


def run_dll(source, truth):
    """Opens `source`, reads every point, closes; returns the exception that
    ended it (or None) once every point read has been checked."""
    dll = vantorix.LasZipDll()
    got, error = [], None
    try:
        dll.open_reader(source)
        point = dll.point
        for _ in range(len(truth)):
            dll.read_point()
            got.append(point_fields(point))
        dll.close_reader()
    except Exception as e:  # noqa: BLE001 - judged by the caller
        error = e
    assert got == truth[: len(got)], "a point from a failed stream was delivered"
    if error is None:
        assert len(got) == len(truth)
    del dll, got
    return error


@pytest.fixture(scope="module", params=READ_SOURCES)
def dll_case(request):
    data = read_source(request, request.param)
    dll = vantorix.LasZipDll()
    dll.open_reader(io.BytesIO(data))
    header, point = dll.header, dll.point
    truth = []
    for _ in range(header.number_of_point_records or header.extended_number_of_point_records):
        dll.read_point()
        truth.append(point_fields(point))
    del dll, header, point
    recording = FaultAt(data, "read", 0)
    assert run_dll(recording, truth) is None
    return data, truth, dict(recording.counts)


@pytest.mark.parametrize("fault", READ_FAULTS, ids=fault_ids(READ_FAULTS))
def test_las_zip_dll_at_every_call(dll_case, fault):
    data, truth, counts = dll_case
    failures = 0
    for source, file_error in faulting_runs(data, fault, counts):
        error = run_dll(source, truth)
        failures += judge(error, file_error, fault)
        del error
        assert_interpreter_clean()
    if not fault[5]:
        assert failures == counts[fault[0]]


# --- LasZipper ------------------------------------------------------------------


def run_zipper(sink, header, records):
    """Compresses the records in two calls and finishes; returns the
    exception that ended it, or None. After a failure done() must raise too,
    however often it is called."""
    length = struct.unpack_from("<H", header, 105)[0]
    half = len(records) // length // 2 * length
    error, zipper = None, None
    try:
        zipper = vantorix.LasZipper(sink, header)
        zipper.compress(records[:half])
        zipper.compress(records[half:])
        zipper.done()
    except Exception as e:  # noqa: BLE001 - judged by the caller
        error = e
    if error is not None and zipper is not None:
        for _ in range(2):
            with pytest.raises(Exception) as again:
                zipper.done()
            assert again.value is error.__cause__ or again.value.__cause__ is not None
        del again
    del zipper
    return error


def write_source(request, name):
    if name.startswith("synthetic"):
        return synthetic_las(int(name[-1]), 3000)
    data = find(request, name).read_bytes()
    offset = struct.unpack_from("<I", data, 96)[0]
    count = struct.unpack_from("<I", data, 107)[0]
    length = struct.unpack_from("<H", data, 105)[0]
    return data[:offset], data[offset : offset + count * length]


@pytest.fixture(scope="module", params=["synthetic-3", "synthetic-7"] + both("simple.las"))
def zip_case(request):
    header, records = write_source(request, request.param)
    recording = FaultAt(b"", "write", 0)
    assert run_zipper(recording, header, records) is None
    return header, records, recording.getvalue(), dict(recording.counts)


@pytest.mark.parametrize("fault", WRITE_FAULTS, ids=fault_ids(WRITE_FAULTS))
def test_las_zipper_at_every_call(zip_case, fault):
    header, records, truth, counts = zip_case
    failures = 0
    for sink, file_error in faulting_runs(b"", fault, counts):
        error = run_zipper(sink, header, records)
        if error is None:
            assert sink.getvalue() == truth
        failures += judge(error, file_error, fault)
        del error
        assert_interpreter_clean()
    if not fault[5]:
        assert failures == counts[fault[0]]
