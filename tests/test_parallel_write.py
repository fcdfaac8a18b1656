"""vantorix.parallel.write: the bytes one LasZipper writes, on several processes, and
no finished-looking file when a worker, the disk or Ctrl-C stops it."""

import io
import os
import struct

import numpy as np
import pytest
from childrun import assert_every_interrupt_ends_clean, calling, each_call_interrupted, run_child
from helpers import Made, las_header_and_points, made_las, zip_with_laszipper

import vantorix
from vantorix import parallel
from vantorix.parallel import _write

CHUNK = _write.CHUNK_POINTS
# Several chunks and a short last one; one short chunk; whole chunks only.
SEVERAL, ONE_SHORT, WHOLE = 2 * CHUNK + 1001, 1234, 2 * CHUNK
# (point format, LAS minor version, extra bytes): every format, extra bytes on some, and
# the formats 0 to 5 in LAS 1.4 too, whose header holds both counts.
LAYOUTS = [
    (0, 2, 0),
    (1, 2, 5),
    (2, 2, 0),
    (3, 2, 0),
    (4, 3, 0),
    (5, 3, 2),
    (6, 4, 0),
    (7, 4, 3),
    (8, 4, 0),
    (9, 4, 0),
    (10, 4, 7),
    (1, 4, 0),
    (3, 4, 27),
]


def las(point_format, minor, count, extra=0, seed=0):
    return made_las(Made(point_format, minor, count, extra_bytes=extra, seed=seed))


@pytest.fixture
def workers_started(monkeypatch):
    """The pids of the workers the leader forks."""
    pids = []
    start = _write._Leader._start_worker

    def recorded(self):
        worker = start(self)
        pids.append(worker.pid)
        return worker

    monkeypatch.setattr(_write._Leader, "_start_worker", recorded)
    return pids


def no_worker_left(pids):
    """Every worker ended and reaped: none of the pids is a child any more."""
    assert pids
    for pid in pids:
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)


def parallel_bytes(las_bytes, workers=3):
    header, points = las_header_and_points(las_bytes)
    out = io.BytesIO()
    parallel.write(out, header, points, workers=workers)
    return out.getvalue()


@pytest.mark.parametrize("count", [SEVERAL, ONE_SHORT], ids=["several-chunks", "one-short"])
@pytest.mark.parametrize(
    "point_format,minor,extra", LAYOUTS, ids=[f"f{f}-las1{m}-extra{e}" for f, m, e in LAYOUTS]
)
def test_bytes_equal_laszippers(point_format, minor, extra, count, workers_started):
    data = las(point_format, minor, count, extra, seed=point_format)
    assert parallel_bytes(data) == zip_with_laszipper(data)
    no_worker_left(workers_started)


@pytest.mark.parametrize("workers", [1, 2, 7])
def test_any_number_of_workers_and_whole_chunks(workers):
    data = las(7, 4, WHOLE, seed=3)
    assert parallel_bytes(data, workers) == zip_with_laszipper(data)


def test_a_caller_running_other_threads(workers_started):
    # The workers are forks of the caller even so (its records are its own
    # memory), without Python's warning of a fork beside threads (pytest makes
    # it an error), and the filters are as they were.
    import threading
    import warnings

    filters = list(warnings.filters)
    release = threading.Event()
    thread = threading.Thread(target=release.wait)
    thread.start()
    try:
        data = las(3, 2, SEVERAL, seed=5)
        assert parallel_bytes(data) == zip_with_laszipper(data)
    finally:
        release.set()
        thread.join()
    assert warnings.filters == filters
    no_worker_left(workers_started)


def test_vlrs_and_bytes_before_the_points():
    data = made_las(Made(5, 3, SEVERAL, vlrs=3, gap=5, seed=9))
    assert parallel_bytes(data) == zip_with_laszipper(data)


def test_bounds_with_negative_scales_come_from_the_extreme_records():
    # Scale factors below 0 turn the largest integer into the smallest
    # coordinate: LASzip still writes max_x from max_X.
    header, points = las_header_and_points(las(3, 2, SEVERAL, seed=4))
    header = bytearray(header)
    struct.pack_into("<3d", header, 131, -0.01, -0.02, 0.001)
    data = bytes(header) + points
    assert parallel_bytes(data) == zip_with_laszipper(data)


def test_no_points_and_trailing_bytes():
    header, points = las_header_and_points(las(6, 4, ONE_SHORT))
    for records in (b"", points + b"\x01\x02\x03"):
        out, expected = io.BytesIO(), io.BytesIO()
        parallel.write(out, header, records)
        with vantorix.LasZipper(expected, header) as zipper:
            zipper.compress(records)
        assert out.getvalue() == expected.getvalue()


@pytest.mark.parametrize("kind", ["str", "path", "file"])
def test_destinations(tmp_path, kind):
    data = las(2, 2, SEVERAL)
    header, points = las_header_and_points(data)
    target = tmp_path / "out.laz"
    if kind == "file":
        with open(target, "wb") as f:
            parallel.write(f, header, memoryview(points), workers=2)
            # Where done() leaves a LasZipper's file: after the compressed data.
            assert f.tell() == target.stat().st_size
    else:
        parallel.write(str(target) if kind == "str" else target, header, points, workers=2)
    assert target.read_bytes() == zip_with_laszipper(data)


def test_refusals(tmp_path):
    header, points = las_header_and_points(las(1, 2, ONE_SHORT))
    with pytest.raises(TypeError, match="takes the header as bytes"):
        parallel.write(io.BytesIO(), bytearray(header), points)
    with pytest.raises(ValueError, match="workers must be a positive int"):
        parallel.write(io.BytesIO(), header, points, workers=0)
    moved = io.BytesIO(b"x")
    moved.seek(1)
    with pytest.raises(ValueError, match="must stand at position 0"):
        parallel.write(moved, header, points)
    with open(tmp_path / "a.laz", "ab") as f, pytest.raises(ValueError, match="append mode"):
        parallel.write(f, header, points)
    rows = np.frombuffer(points, np.uint8)
    with pytest.raises(ValueError, match="Buffer must be byte buffer"):
        parallel.write(io.BytesIO(), header, rows.view("<u2"))
    with pytest.raises(ValueError, match="Buffer must be one dimensional"):
        parallel.write(io.BytesIO(), header, rows.reshape(-1, 2))
    with pytest.raises(ValueError, match="one contiguous run"):
        parallel.write(io.BytesIO(), header, memoryview(points)[::2])
    with pytest.raises(vantorix.LaszipError):
        parallel.write(tmp_path / "bad.laz", b"LASF" + bytes(100), points)
    # Refused before the destination is touched.
    assert not (tmp_path / "bad.laz").exists()


def unfinished(data):
    """A file that no LAS reader takes for whole: empty, or its signature zeroed."""
    return len(data) < 4 or data[:4] == bytes(4)


def failing_at(index, failure):
    compress = _write._compress_chunk

    def compress_chunk(header, view, length, task):
        if task == index:
            failure()
        return compress(header, view, length, task)

    return compress_chunk


def raise_value_error():
    raise ValueError("chunk 2 refused")


def _refuse_unpickling():
    raise TypeError("this object does not unpickle")


class DoesNotUnpickle:
    """Pickles, but its unpickling raises (whatever pickles the exception
    around it: Dask's tblib, once imported, pickles exceptions its own way)."""

    def __reduce__(self):
        return (_refuse_unpickling, ())


def raise_unpicklable():
    raise ValueError("chunk 2 refused", DoesNotUnpickle())


def raise_with_cause():
    try:
        raise OSError("no room")
    except OSError as cause:
        raise ValueError("chunk 2 refused") from cause


def die():
    os._exit(3)


@pytest.mark.parametrize(
    "failure,error,message",
    [
        (raise_value_error, ValueError, "chunk 2 refused"),
        # Carried as its text, not as the TypeError its unpickling would raise.
        (raise_unpicklable, RuntimeError, "ValueError: .'chunk 2 refused', <test_parallel"),
        (raise_with_cause, ValueError, "chunk 2 refused"),
        (die, parallel.WorkerExited, "ended without finishing its chunk .exit status 3"),
    ],
    ids=["raises", "raises-unpicklable", "raises-with-cause", "dies"],
)
@pytest.mark.parametrize("dest", ["path", "file object"])
def test_a_failing_worker_ends_the_write(
    tmp_path, monkeypatch, failure, error, message, dest, workers_started
):
    # The workers are forks: they run the patched function.
    monkeypatch.setattr(_write, "_compress_chunk", failing_at(2, failure))
    header, points = las_header_and_points(las(3, 2, 5 * CHUNK))
    target = tmp_path / "out.laz"
    with pytest.raises(error, match=message) as raised:
        if dest == "path":
            parallel.write(target, header, points, workers=2)
        else:
            with open(target, "wb") as f:
                parallel.write(f, header, points, workers=2)
    if failure is raise_with_cause:
        assert isinstance(raised.value.__cause__, OSError), raised.value.__cause__
    if failure in (raise_value_error, raise_with_cause):
        # Where it was raised, as the reader's workers say it.
        (note,) = raised.value.__notes__
        assert note.startswith("in a vantorix.parallel worker (pid ") and "failing_at" not in note
        assert "in compress_chunk" in note, note
    assert unfinished(target.read_bytes())
    no_worker_left(workers_started)


def test_a_chunk_size_other_than_laszips_is_refused(monkeypatch, tmp_path, workers_started):
    # Were LASzip's chunks other than the workers', the chunks would differ:
    # each worker checks that its file holds exactly one.
    monkeypatch.setattr(_write, "CHUNK_POINTS", CHUNK + 10)
    header, points = las_header_and_points(las(0, 2, 3 * CHUNK))
    with pytest.raises(ValueError, match="cannot write what LasZipper writes here.*2 chunks"):
        parallel.write(tmp_path / "out.laz", header, points, workers=2)
    assert unfinished((tmp_path / "out.laz").read_bytes())
    no_worker_left(workers_started)


def full_disk(path, limit):
    """parallel.write under a file size limit: what it raised, the file's
    first bytes, whether a child is left."""
    import resource

    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    header, points = las_header_and_points(las(3, 2, 5 * CHUNK))
    try:
        parallel.write(path, header, points, workers=3)
        raised = ["ok", ""]
    except Exception as e:
        raised = [type(e).__name__, str(e)]
    return raised, list(open(path, "rb").read(4)), children_left()


def children_left():
    try:
        os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        return False
    return True


@pytest.mark.parametrize("limit", [100, 300_000], ids=["in-the-header", "in-the-chunks"])
def test_a_full_disk_ends_the_write(tmp_path, limit):
    raised, start, left = run_child(full_disk, tmp_path / "out.laz", limit)
    assert raised[0] == "OSError", raised
    assert start in ([], [0, 0, 0, 0]) or len(start) < 4
    assert not left


def interrupted(path):
    """parallel.write of slow chunks, stopped by SIGINT from outside."""
    import time

    compress = _write._compress_chunk

    def slow(*args):
        time.sleep(0.3)
        return compress(*args)

    _write._compress_chunk = slow
    header, points = las_header_and_points(las(7, 4, 12 * CHUNK))
    calling()
    try:
        parallel.write(path, header, points, workers=2)
        raised = "nothing"
    except KeyboardInterrupt:
        raised = "KeyboardInterrupt"
    return raised, list(open(path, "rb").read(4)), children_left()


def test_ctrl_c_ends_the_write(tmp_path):
    raised, start, left = run_child(interrupted, tmp_path / "out.laz", interrupt_after=1.0)
    assert raised == "KeyboardInterrupt"
    assert start in ([], [0, 0, 0, 0])
    assert not left


def _write_interrupted_after_each_call(call):
    """Child: each_call_interrupted of a write of 7 chunks on 2 workers."""
    header, points = las_header_and_points(las(7, 4, 6 * CHUNK + 5, seed=1))
    return each_call_interrupted(
        call, lambda: parallel.write(io.BytesIO(), header, points, workers=2)
    )


@pytest.mark.parametrize("call", ["pipe", "close", "fork", "waitpid", "waitid", "write"])
def test_ctrl_c_right_after_any_call_of_the_write_ends_it_with_nothing_left(call):
    # A Ctrl-C right after a pipe end was closed at the end left the workers
    # unreaped, and one after a pipe or fork left descriptors open.
    runs = run_child(_write_interrupted_after_each_call, call)
    assert len(runs) > 1, "the write made no such call"
    assert_every_interrupt_ends_clean(runs)


def test_command_line(tmp_path, capsys):
    data = las(8, 4, SEVERAL, extra=0, seed=8)
    source, target = tmp_path / "in.las", tmp_path / "out.laz"
    source.write_bytes(data)
    assert _write.main([str(source), str(target), "--workers", "2"]) == 0
    assert target.read_bytes() == zip_with_laszipper(data)
    # Not a terminal: no progress bar.
    assert capsys.readouterr().out == ""
    assert _write.main([str(target), str(tmp_path / "again.laz")]) == 1
    assert "compressed already" in capsys.readouterr().err
    assert _write.main([str(source), str(source)]) == 1
    assert "is the input itself" in capsys.readouterr().err
    assert source.read_bytes() == data


def test_the_command_line_carries_what_follows_the_points(tmp_path):
    # LAS 1.4 with EVLRs: the points compressed as LasZipper compresses them,
    # the EVLRs after them as they were.
    from vantorix import las as lasfmt

    data = made_las(Made(6, 4, SEVERAL, vlrs=1, evlrs=2, seed=13))
    source, target = tmp_path / "in.las", tmp_path / "out.laz"
    source.write_bytes(data)
    assert _write.main([str(source), str(target), "--workers", "2"]) == 0
    before, after = lasfmt.read_header(data), lasfmt.read_header(target.read_bytes())
    assert after.evlr_count == before.evlr_count == 2
    laz = target.read_bytes()
    assert laz[after.evlr_start :] == data[before.evlr_start :]
    with vantorix.LasUnZipper(io.BytesIO(laz)) as unzipper:
        records = np.empty(len(las_header_and_points(data)[1]), np.uint8)
        unzipper.decompress_into(records)
    assert records.tobytes() == las_header_and_points(data)[1]


@pytest.mark.parametrize("legacy", [CHUNK, 3 * CHUNK], ids=["below", "above"])
def test_the_command_refuses_counts_that_disagree_before_writing(tmp_path, capsys, legacy):
    # LAS 1.4, point format 3, the legacy count unlike the 64-bit one: LASzip's
    # writer refuses such a header, and nothing is written.
    data = bytearray(las(3, 4, 2 * CHUNK + 7, seed=12))
    struct.pack_into("<I", data, 107, legacy)
    source, target = tmp_path / "in.las", tmp_path / "out.laz"
    source.write_bytes(data)
    assert _write.main([str(source), str(target), "--workers", "2"]) == 1
    assert "inconsistent number_of_point_records" in capsys.readouterr().err
    assert not target.exists()


def test_a_destination_that_cannot_open_leaves_the_callers_buffer_free(tmp_path, capsys):
    # The records a mapping of the file, as the command line gives them: the
    # open's error is the one raised, and the mapping closes after it.
    import mmap

    source = tmp_path / "in.las"
    source.write_bytes(las(3, 2, SEVERAL, seed=2))
    header, _ = las_header_and_points(source.read_bytes())
    target = tmp_path / "missing" / "out.laz"
    with open(source, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        with pytest.raises(FileNotFoundError):
            parallel.write(target, header, memoryview(m)[len(header) :], workers=2)
    assert _write.main([str(source), str(target)]) == 1
    assert "No such file or directory" in capsys.readouterr().err


def test_convert_compresses_big_inputs_on_every_core(tmp_path, monkeypatch):
    import vantorix.convert

    data = las(6, 4, SEVERAL, seed=6)
    (tmp_path / "in.las").write_bytes(data)
    vantorix.convert.convert(tmp_path / "in.las", tmp_path / "one.laz")
    monkeypatch.setattr(vantorix.convert, "PARALLEL", CHUNK)
    vantorix.convert.convert(tmp_path / "in.las", tmp_path / "all.laz", workers=3)
    assert (tmp_path / "all.laz").read_bytes() == (tmp_path / "one.laz").read_bytes()
    assert (tmp_path / "one.laz").read_bytes() == zip_with_laszipper(data)


def test_a_raw_file_object_taking_part_of_each_write(tmp_path):
    class Short(io.RawIOBase):
        def __init__(self):
            self.inner = io.BytesIO()

        def writable(self):
            return True

        def seekable(self):
            return True

        def write(self, data):
            return self.inner.write(bytes(data)[:1000])

        def seek(self, offset, whence=0):
            return self.inner.seek(offset, whence)

        def tell(self):
            return self.inner.tell()

    data = las(4, 3, SEVERAL)
    header, points = las_header_and_points(data)
    out = Short()
    parallel.write(out, header, points, workers=2)
    assert out.inner.getvalue() == zip_with_laszipper(data)
