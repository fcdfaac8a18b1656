"""Distinct objects used from several threads at once give the bytes each
gives alone. The file objects release the interpreter lock at every call, so
the threads take turns in the middle of each other's library calls. Daemon
threads caught inside a call by the interpreter's exit end quietly."""

import contextlib
import functools
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
import warnings

import pytest
from childrun import TESTS, run_child
from fileobjects import Sleeping, Yielding
from helpers import synthetic_las

import vantorix

HEADER, RECORDS = synthetic_las(7, 3000)
LENGTH = len(RECORDS) // 3000


def compress():
    f = Yielding()
    zipper = vantorix.LasZipper(f, HEADER)
    third = len(RECORDS) // 3 // LENGTH * LENGTH
    for start in range(0, len(RECORDS), third):
        zipper.compress(RECORDS[start : start + third])
    zipper.done()
    return f.getvalue()


@functools.cache
def laz():
    # Made at first use, not at import: a child that imports this module
    # must start with no object of the module made yet.
    return compress()


def decompress():
    unzipper = vantorix.LasUnZipper(Yielding(laz()))
    records = bytearray(len(RECORDS))
    unzipper.decompress_into(records)
    unzipper.seek(1234)
    some = bytearray(10 * LENGTH)
    unzipper.decompress_into(some)
    unzipper.close()
    return bytes(records + some)


def read_points():
    dll = vantorix.LasZipDll()
    dll.open_reader(Yielding(laz()))
    point, fields = dll.point, []
    for _ in range(3000):
        dll.read_point()
        fields.append(
            (point.X, point.Y, point.Z, point.intensity, point.gps_time, tuple(point.rgb))
        )
    dll.close_reader()
    return fields


def records_by_hand():
    header, point = vantorix.LasZipHeader(), vantorix.LasZipPoint()
    dll = vantorix.LasZipDll()
    results = []
    for i in range(300):
        header.point_data_format, header.point_data_record_length = 3, 34
        header.system_identifier = f"thread {i}"
        point.X, point.gps_time = i, i / 4
        point.rgb[:] = (i, i + 1, i + 2, i + 3)
        dll.set_point(point)
        results.append(
            (header.system_identifier, dll.point.X, dll.point.gps_time, tuple(dll.point.rgb))
        )
    return results


WORK = [compress, decompress, read_points, records_by_hand]


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_distinct_objects_in_threads_give_what_they_give_alone(fast_switching):
    alone = {work: work() for work in WORK}
    jobs = WORK * 3
    barrier = threading.Barrier(len(jobs))
    results, errors = [None] * len(jobs), []

    def run(i, work):
        try:
            barrier.wait()
            results[i] = [work() for _ in range(2)]
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i, work)) for i, work in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for work, result in zip(jobs, results):
        assert result == [alone[work]] * 2, work.__name__


# --- daemon threads inside a call when the interpreter exits --------------------------------
#
# CPython ends a daemon thread that wakes after finalisation began (here in a
# file object's sleep, as in real I/O) by unwinding its stack: inside a
# library call the stream buffers must neither swallow that unwind nor touch
# the interpreter without a thread state.


def _decompress_forever(entered):
    while True:
        unzipper = vantorix.LasUnZipper(Sleeping(laz()))
        entered.set()
        unzipper.decompress_into(bytearray(len(RECORDS)))


def _compress_forever(entered):
    while True:
        zipper = vantorix.LasZipper(Sleeping(), HEADER)
        entered.set()
        zipper.compress(RECORDS)
        zipper.done()


def _read_points_forever(entered):
    while True:
        dll = vantorix.LasZipDll()
        dll.open_reader(Sleeping(laz()))
        entered.set()
        for _ in range(3000):
            dll.read_point()


def _refuse_damaged_forever(entered):
    # The structure checks refuse an offset to the points far beyond the
    # data, then put the file object back where it stood: a call of the file
    # object while the refusal is being handled.
    import lasbytes

    damaged = lasbytes.patch(laz(), lasbytes.OFFSET_TO_POINT_DATA, "<I", 2**31)
    while True:
        try:
            vantorix.LasUnZipper(Sleeping(damaged))
        except vantorix.LaszipError:
            entered.set()


def _drop_unfinished_forever(entered):
    # The dropped compressor zeros the signature through the file object.
    while True:
        zipper = vantorix.LasZipper(Sleeping(), HEADER)
        zipper.compress(RECORDS[: 100 * LENGTH])
        entered.set()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            del zipper


def trickle(source, pipe):
    """Writes the file `source` into the named pipe `pipe`, a byte every
    millisecond, once a reader has opened it (within 10 s; run in a process
    of its own, so that the bytes go on coming while the reading interpreter
    exits). `pipe`.writing is made once it writes."""
    data = pathlib.Path(source).read_bytes()
    deadline = time.monotonic() + 10
    while True:
        try:
            fd = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:  # no reader yet (ENXIO)
            if time.monotonic() > deadline:
                return
            time.sleep(0.01)
    os.set_blocking(fd, True)
    pathlib.Path(pipe + ".writing").touch()
    with contextlib.suppress(BrokenPipeError), open(fd, "wb", buffering=0) as f:
        for i in range(len(data)):
            f.write(data[i : i + 1])
            time.sleep(0.001)


def _read_named_pipe_forever(entered, folder):
    # The reader waits in read(2) with the lock let go, and takes it back
    # after every byte.
    source = os.path.join(folder, "source.laz")
    pathlib.Path(source).write_bytes(laz())
    pipe = os.path.join(folder, f"pipe-{threading.get_ident()}")
    os.mkfifo(pipe)
    runs = f"import sys; sys.path.insert(0, {TESTS!r}); import childrun; childrun.main()"
    subprocess.Popen(
        [sys.executable, "-c", runs, __name__, "trickle", json.dumps([source, pipe])],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )

    def announce():
        while not os.path.exists(pipe + ".writing"):
            time.sleep(0.01)
        entered.set()

    threading.Thread(target=announce, daemon=True).start()
    vantorix.LasZipDll().open_reader(pipe)


EXIT_WORK = {
    "LasUnZipper.decompress_into": _decompress_forever,
    "LasZipper.compress": _compress_forever,
    "LasZipDll.read_point": _read_points_forever,
    "LasUnZipper refusing a damaged file": _refuse_damaged_forever,
    "LasZipper dropped unfinished": _drop_unfinished_forever,
    "LasZipDll.open_reader(named pipe)": _read_named_pipe_forever,
}


def daemon_threads_at_exit(kind, folder):
    """Four daemon threads inside `kind` when this returns and the
    interpreter exits."""
    work = EXIT_WORK[kind]
    args = (folder,) if kind.endswith("(named pipe)") else ()
    started = []
    for _ in range(4):
        entered = threading.Event()
        threading.Thread(target=work, args=(entered, *args), daemon=True).start()
        started.append(entered.wait(10))
    time.sleep(0.2)
    return started


@pytest.mark.parametrize("kind", list(EXIT_WORK))
def test_daemon_threads_inside_a_call_at_exit_end_quietly(kind, tmp_path):
    assert run_child(daemon_threads_at_exit, kind, tmp_path) == [True] * 4


def first_calls_at_exit(data):
    """Daemon threads making the first file-object stream buffers of the
    process while the interpreter exits at once."""

    def first(i):
        if i % 2:
            vantorix.LasZipper(Sleeping(delay=0), HEADER)
        else:
            vantorix.LasUnZipper(Sleeping(bytes.fromhex(data), delay=0))

    for i in range(8):
        threading.Thread(target=first, args=(i,), daemon=True).start()


def test_daemon_threads_making_the_first_objects_at_exit_end_quietly():
    # What is done once for the first object must not let the lock go: a
    # daemon thread taking it back at the exit would end where nothing can
    # hold it. (A race: the child exits as the threads start.)
    for _ in range(5):
        run_child(first_calls_at_exit, laz().hex())
