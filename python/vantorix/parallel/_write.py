"""One LAZ file compressed on every core: byte for byte what one LasZipper writes.

LASzip restarts its encoder at every chunk, so a chunk's bytes depend on its
own points only. Forked workers compress one chunk each with a LasZipper into
memory and send back the chunk's bytes (those between the 8-byte pointer after
the header and the chunk table of their one-chunk file), its counts and its
bounds as LASzip wrote them into that file's header. The leader writes the
chunks in order as they arrive; at the end it writes the chunk table, which
LASzip itself encodes for the real sizes (vantorix._chunks.chunk_table), and
the header, which is LASzip's with the fields its writer completes at close
(counts and bounds) merged from the chunks exactly as LASzip's inventory
counts them.

Until the last step the file's signature is zeros, so a write that fails, or is
stopped, leaves a file that no LAS reader takes for a whole one, as an
abandoned LasZipper leaves it.
"""

import argparse
import fcntl
import functools
import gc
import io
import mmap
import os
import select
import struct
import sys
import traceback  # noqa: F401 - imported before the forks: see _workers.add_worker_note
import warnings
from collections.abc import Callable
from typing import IO, Any

import numpy as np

import vantorix
from vantorix.parallel import _workers

# LASzip's default chunk size, which LasZipper keeps; every worker's file is
# checked to hold exactly one chunk of it.
CHUNK_POINTS = 50_000
# Tasks a worker holds at once: one it compresses, one waiting, so that it
# never waits on the leader.
_TASKS_PER_WORKER = 2
# Where LASzip's writer completes the header at close: the legacy counts
# (point formats 0 to 5), the bounds, the LAS 1.4 counts.
_LEGACY = struct.Struct("<6I")  # at 107: points, then by return 1 to 5
_BOUNDS = 179  # max x, min x, max y, min y, max z, min z: 6 doubles
_EXTENDED = struct.Struct("<16Q")  # at 247: points, then by return 1 to 15
_HEAD_KEPT = 375  # what of a chunk's header the leader needs
_PIPE_BYTES = 1 << 20

# Worker to leader: chunk index (-1: a failure, pickled), head bytes, chunk
# bytes, then X, Y, Z maxima and minima of the chunk's records.
_REPLY = struct.Struct("<qQQ6i")
_TASK = struct.Struct("<q")
_STOP = -1

NOT_IDENTICAL = "vantorix.parallel.write cannot write what LasZipper writes here: "


__all__ = ["main", "write"]


def write(
    dest: "str | os.PathLike[str] | IO[bytes]",
    header: bytes,
    records: Any,
    workers: int | None = None,
) -> None:
    """Compress `records` (raw point records) under `header` (the bytes before the
    first point of a LAS file) into one LAZ file at `dest` (a path, or a seekable
    binary file object standing at 0), on `workers` processes (the cores it may run on by
    default): the bytes `LasZipper(dest, header).compress(records); done()` writes."""
    _write(dest, header, records, workers, None)


def _write(
    dest: Any,
    header: bytes,
    records: Any,
    workers: int | None,
    on_chunk: Callable[[int], None] | None,
) -> None:
    if not isinstance(header, bytes):
        raise TypeError(
            "vantorix.parallel.write() takes the header as bytes (those before the first "
            f"point of a LAS file), not {type(header).__name__}"
        )
    if workers is not None and (not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be a positive int or None, not {workers!r}")
    # Released on every way out, so that a failure's traceback holds no export
    # of the caller's buffer (which an mmap, say, could then not close).
    with memoryview(records) as given:
        # LasZipper's own checks, in its order: what it refuses is refused here.
        if given.itemsize != 1:
            raise ValueError("Buffer must be byte buffer")
        if given.ndim != 1:
            raise ValueError("Buffer must be one dimensional")
        if not given.c_contiguous:
            raise ValueError("records must be one contiguous run of bytes")
        with given.cast("B") as view:
            _write_view(dest, header, view, workers, on_chunk)


def _write_view(
    dest: Any,
    header: bytes,
    view: memoryview,
    workers: int | None,
    on_chunk: Callable[[int], None] | None,
) -> None:
    # LASzip parses the header here, so that a bad one is refused before the
    # destination is touched; the probe's file is its header as written at open.
    probe_out = io.BytesIO()
    with vantorix.LasZipper(probe_out, header) as probe:
        facts = probe.header
        length = facts.point_data_record_length
        point_format = facts.point_data_format & 0x3F
        minor = facts.version_minor
    count = len(view) // length if length else 0
    chunks = -(-count // CHUNK_POINTS)
    if count > 0xFFFFFFFF:
        # LASzip's inventory counts in 32 bits, so LasZipper's header would
        # state the count modulo 2**32; a header that wrong is not copied.
        raise ValueError(
            NOT_IDENTICAL + f"{count:,} points are more than LASzip's writer counts (2**32 - 1)"
        )

    owned = not hasattr(dest, "write")
    if owned:
        out: Any = open(dest, "wb")  # noqa: SIM115 - closed below, on every path
    else:
        out = dest
        _check_destination(out)
    try:
        if chunks == 0:
            # Nothing to share out: LasZipper writes it as it is.
            with vantorix.LasZipper(out, header) as zipper:
                zipper.compress(view)
        else:
            workers = min(workers or len(os.sched_getaffinity(0)), chunks)
            layout = _Layout(probe_out.getvalue(), point_format, minor)
            _Leader(out, header, view, length, count, chunks, workers, layout, on_chunk).run()
    except BaseException:
        if owned:
            # The failure raised is the write's; a close that fails on the
            # same full disk says nothing more.
            try:
                out.close()
            except OSError:
                pass
        raise
    if owned:
        out.close()


def _check_destination(out: Any) -> None:
    position = out.tell()
    if position != 0:
        raise ValueError(
            f"The file object must stand at position 0, but tell() returned {position}: "
            "the LAZ header is completed at positions counted from the start"
        )
    mode = getattr(out, "mode", None)
    if isinstance(mode, str) and "a" in mode:
        raise ValueError(
            "The file object is open in append mode: the LAZ header is completed by "
            "writing over its start, and appended writes land at the end instead"
        )


class _Layout:
    """What LASzip wrote for the header: its bytes with zero points, where the
    points start, and which fields its writer completes at close."""

    def __init__(self, empty_file: bytes, point_format: int, minor: int) -> None:
        self.offset = struct.unpack_from("<I", empty_file, 96)[0]
        self.header = bytearray(empty_file[: self.offset])
        self.legacy = point_format <= 5
        self.extended = minor >= 4


class _Worker:
    def __init__(self, pid: int, tasks: int, replies: int) -> None:
        self.pid = pid
        self.tasks = tasks
        self.replies = replies
        self.held: list[int] = []
        self.ended = False


class _Leader:
    def __init__(
        self,
        out: Any,
        header: bytes,
        view: memoryview,
        length: int,
        count: int,
        chunks: int,
        workers: int,
        layout: _Layout,
        on_chunk: Callable[[int], None] | None,
    ) -> None:
        self.out = out
        self.header = header
        self.view = view
        self.length = length
        self.count = count
        self.chunks = chunks
        self.worker_count = workers
        self.layout = layout
        self.on_chunk = on_chunk
        self.workers: list[_Worker] = []
        # Every end of the workers' pipes that this process holds.
        self.fds = _workers.Descriptors()
        self.sizes: list[int] = []
        self.legacy = [0] * 6
        self.extended = [0] * 16
        # Per axis (max, min): the extreme integer so far and the bytes LASzip
        # wrote for it.
        self.bounds: list[tuple[int, bytes] | None] = [None] * 6
        self.wrote_header = False

    def run(self) -> None:
        finished = False
        try:
            self._compress()
            self._finish()
            finished = True
        finally:
            self._end_workers(finished)
            if not finished:
                self._abandon()

    # --- workers ---------------------------------------------------------------------------

    def _start_worker(self) -> _Worker:
        # Held by `fds` from the start, so that every way out closes them.
        task_read, task_write = self.fds.pipe()
        reply_read, reply_write = self.fds.pipe()
        try:
            # Room for a whole chunk: a worker goes on to its next one
            # without waiting for the leader to read.
            fcntl.fcntl(reply_write, fcntl.F_SETPIPE_SZ, _PIPE_BYTES)
        except OSError:
            pass
        # The leader's ends of this worker's pipes and of the others'.
        theirs = [task_write, reply_read]
        for other in self.workers:
            theirs += [other.tasks, other.replies]

        def run() -> None:
            _worker_main(task_read, reply_write, self.header, self.view, self.length)

        # Ctrl-C waits until the worker is recorded: it lands where the
        # worker is one to end.
        with _workers.signals_held():
            with warnings.catch_warnings():
                # Python warns of a fork beside other threads: a lock that
                # one of them holds stays held in the child. The worker
                # takes none that a caller's thread can hold: it runs only
                # this module's code on objects of its own (LasZipper, which
                # keeps the interpreter lock while LASzip works, so no
                # thread is inside LASzip at the fork; numpy's reductions;
                # pickle, imported already), its collector off, and it
                # imports nothing. The writer must be a fork of the caller:
                # the records are the caller's memory, which another
                # process could only be given by a copy. (The filter is
                # the process's for the moment of the fork: Python 3.12's
                # filters are not per thread.)
                warnings.filterwarnings(
                    "ignore", "This process .* is multi-threaded", DeprecationWarning
                )
                pid = _workers.fork_worker(run, theirs)
            worker = _Worker(pid, task_write, reply_read)
            self.workers.append(worker)
        self.fds.close(task_read, reply_write)
        return worker

    def _end_workers(self, finished: bool) -> None:
        # Whatever cuts this short (a Ctrl-C), the workers and the pipes end.
        try:
            if finished:
                for worker in self.workers:
                    try:
                        os.write(worker.tasks, _TASK.pack(_STOP))
                    except OSError:
                        pass
                for worker in self.workers:
                    # End of file, too, tells a worker to stop.
                    self.fds.close(worker.tasks, worker.replies)
                for worker in self.workers:
                    if not worker.ended:
                        _workers.reap(
                            worker.pid, functools.partial(setattr, worker, "ended", True)
                        )
        finally:
            # Those not yet reaped, so that each pid is still its worker's.
            _workers.end_forked([worker.pid for worker in self.workers if not worker.ended])
            self.workers = []
            self.fds.close_all()

    # --- the chunks ------------------------------------------------------------------------

    def _compress(self) -> None:
        next_task = 0
        next_write = 0
        arrived: dict[int, tuple[bytes, memoryview, tuple[int, ...]]] = {}
        # Chunks handed out but not yet written: the output in flight.
        window = self.worker_count * (_TASKS_PER_WORKER + 1)
        by_fd: dict[int, _Worker] = {}
        while next_write < self.chunks:
            # One fork at a time, between the replies: a fork of a large
            # process takes milliseconds, and the workers forked first are
            # busy meanwhile.
            starting = len(self.workers) < self.worker_count
            if starting:
                worker = self._start_worker()
                by_fd[worker.replies] = worker
            for worker in self.workers:
                while (
                    len(worker.held) < _TASKS_PER_WORKER
                    and next_task < self.chunks
                    and next_task < next_write + window
                ):
                    try:
                        os.write(worker.tasks, _TASK.pack(next_task))
                    except BrokenPipeError:
                        raise _ended(worker) from None
                    worker.held.append(next_task)
                    next_task += 1
            ready, _, _ = select.select(list(by_fd), [], [], 0 if starting else None)
            for fd in ready:
                worker = by_fd[fd]
                index, head, chunk, extremes = _receive(worker)
                worker.held.remove(index)
                arrived[index] = (head, chunk, extremes)
            while next_write in arrived:
                head, chunk, extremes = arrived.pop(next_write)
                self._write_chunk(next_write, head, chunk, extremes)
                next_write += 1

    def _write_chunk(
        self, index: int, head: bytes, chunk: memoryview, extremes: tuple[int, ...]
    ) -> None:
        if not self.wrote_header:
            # LASzip's header with the signature zeroed, and the table's
            # pointer to come: until the end, an unfinished file.
            self._put(b"\0\0\0\0" + self.layout.header[4:] + bytes(8))
            self.wrote_header = True
        self._put(chunk)
        self.sizes.append(len(chunk))
        if self.layout.legacy:
            for i, value in enumerate(_LEGACY.unpack_from(head, 107)):
                self.legacy[i] = (self.legacy[i] + value) & 0xFFFFFFFF
        if self.layout.extended:
            for i, value in enumerate(_EXTENDED.unpack_from(head, 247)):
                self.extended[i] = (self.extended[i] + value) & 0xFFFFFFFF
        for i, value in enumerate(extremes):
            # i even: a maximum; odd: a minimum.
            kept = self.bounds[i]
            if kept is None or (value > kept[0] if i % 2 == 0 else value < kept[0]):
                at = _BOUNDS + 8 * i
                self.bounds[i] = (value, head[at : at + 8])
        if self.on_chunk is not None:
            self.on_chunk(min(CHUNK_POINTS, self.count - index * CHUNK_POINTS))

    def _finish(self) -> None:
        offset = self.layout.offset
        table_at = offset + 8 + sum(self.sizes)
        self._put(vantorix._chunks.chunk_table(self.header, self.sizes))
        end = self.out.tell()
        header = self.layout.header
        if self.layout.legacy:
            _LEGACY.pack_into(header, 107, *self.legacy)
        for i, kept in enumerate(self.bounds):
            assert kept is not None
            header[_BOUNDS + 8 * i : _BOUNDS + 8 * i + 8] = kept[1]
        if self.layout.extended:
            _EXTENDED.pack_into(header, 247, *self.extended)
        self.out.seek(offset)
        self._put(struct.pack("<q", table_at))
        # The signature last: only a file written to its end begins with LASF.
        self.out.seek(4)
        self._put(header[4:])
        self.out.seek(0)
        self._put(header[:4])
        self.out.flush()
        self.out.seek(end)

    def _put(self, data: Any) -> None:
        # A raw file object may take part of the bytes; a buffered one takes
        # them all or raises.
        view = memoryview(data).cast("B")
        while len(view):
            taken = self.out.write(view)
            if taken is None:
                raise BlockingIOError("the file object took no bytes (non-blocking)")
            view = view[taken:]

    def _abandon(self) -> None:
        if not self.wrote_header:
            return
        try:
            self.out.seek(0)
            self.out.write(b"\0\0\0\0")
            self.out.flush()
        except Exception:  # noqa: BLE001 - the write's own failure is the one raised
            pass


def _read_exactly(fd: int, size: int) -> memoryview:
    buffer = bytearray(size)
    view = memoryview(buffer)
    got = 0
    while got < size:
        n = os.readv(fd, [view[got:]])
        if n == 0:
            raise EOFError
        got += n
    return view


def _receive(worker: _Worker) -> tuple[int, bytes, memoryview, tuple[int, ...]]:
    try:
        index, head_size, chunk_size, *extremes = _REPLY.unpack(
            _read_exactly(worker.replies, _REPLY.size)
        )
        head = bytes(_read_exactly(worker.replies, head_size))
        chunk = _read_exactly(worker.replies, chunk_size)
    except EOFError:
        raise _ended(worker) from None
    if index == -1:
        error = _workers.unpickled_failure(head)
        raise error from error.__cause__
    return index, head, chunk, tuple(extremes)


def _ended(worker: _Worker) -> _workers.WorkerExited:
    status = _workers.reap(worker.pid, functools.partial(setattr, worker, "ended", True))
    return _workers.WorkerExited(
        f"a worker process ended without finishing its chunk ({_describe(status)})"
    )


def _describe(status: int) -> str:
    if os.WIFSIGNALED(status):
        return f"killed by signal {os.WTERMSIG(status)}"
    return f"exit status {os.waitstatus_to_exitcode(status)}"


# --- in the worker process ------------------------------------------------------------------


def _worker_main(tasks: int, replies: int, header: bytes, view: memoryview, length: int) -> None:
    # The leader handles Ctrl-C and ends the workers; a collection here could
    # run the finalizer of a copy of one of the leader's objects (a LasZipper
    # would abandon the leader's file).
    gc.disable()
    code = 0
    try:
        while True:
            try:
                task = _TASK.unpack(_read_exactly(tasks, _TASK.size))[0]
            except EOFError:
                break
            if task == _STOP:
                break
            try:
                reply = _compress_chunk(header, view, length, task)
            except BaseException as error:  # noqa: BLE001 - sent to the leader, raised there
                _workers.add_worker_note(error)
                reply = _failure(error)
            _send(replies, reply)
    except BaseException:  # noqa: BLE001 - the leader sees the closed pipe
        code = 1
    finally:
        os._exit(code)


def _compress_chunk(header: bytes, view: memoryview, length: int, index: int) -> list[Any]:
    start = index * CHUNK_POINTS * length
    source = view[start : start + CHUNK_POINTS * length]
    points = len(source) // length
    out = io.BytesIO()
    with vantorix.LasZipper(out, header) as zipper:
        zipper.compress(source)
    data = out.getbuffer()
    offset = struct.unpack_from("<I", data, 96)[0]
    table_at = struct.unpack_from("<q", data, offset)[0]
    version, tabled = struct.unpack_from("<II", data, table_at)
    if (version, tabled) != (0, 1):
        raise ValueError(
            NOT_IDENTICAL + f"LASzip wrote {points:,} points as {tabled} chunks (table "
            f"version {version}), not as the one chunk of {CHUNK_POINTS:,} it is expected to"
        )
    xyz = np.ndarray((points, 3), "<i4", source, 0, (length, 4))
    highest = xyz.max(axis=0)
    lowest = xyz.min(axis=0)
    extremes = [int(v) for pair in zip(highest, lowest) for v in pair]
    return [
        _REPLY.pack(index, min(offset, _HEAD_KEPT), table_at - offset - 8, *extremes),
        data[: min(offset, _HEAD_KEPT)],
        data[offset + 8 : table_at],
    ]


def _failure(error: BaseException) -> list[Any]:
    message = _workers.pickled_failure(error)
    return [_REPLY.pack(-1, len(message), 0, 0, 0, 0, 0, 0, 0), message]


def _send(fd: int, parts: list[Any]) -> None:
    for part in parts:
        view = memoryview(part).cast("B")
        while len(view):
            view = view[os.write(fd, view) :]


# --- the command line -----------------------------------------------------------------------


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m vantorix.parallel write",
        description="Compress one LAS file into LAZ on every core: the bytes LasZipper writes.",
    )
    parser.add_argument("input", help="an uncompressed LAS file")
    parser.add_argument("output", help="the LAZ file to write")
    parser.add_argument("--workers", type=int, default=None, help="processes (all cores)")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    from vantorix import las
    from vantorix.parallel import _read
    from vantorix.parallel._progress import Progress

    try:
        if os.path.exists(args.output) and os.path.samefile(args.input, args.output):
            raise ValueError(f"the output {args.output} is the input itself")
        with open(args.input, "rb") as source:
            try:
                info = las.read_header(source)
            except ValueError as error:
                raise ValueError(f"{args.input}: {error}") from None
            if info.compressed:
                raise ValueError(f"{args.input} is compressed already")
        if info.evlr_count or info.waveform_start:
            # What follows the points (EVLRs, waveform data) is carried by the
            # whole-file conversion, which compresses with this writer too.
            from vantorix import convert

            convert.convert(args.input, args.output, workers=args.workers)
            return 0
        with open(args.input, "rb") as source:
            # The count every reader takes (LAS 1.4's two counts reconciled).
            with vantorix.LasUnZipper(source) as unzipper:
                count, length = _read._count(unzipper)
            size = os.fstat(source.fileno()).st_size
            header, offset = info.raw, info.offset_to_point_data
            end = offset + count * length
            if len(header) < offset or end > size:
                raise ValueError(
                    f"{args.input} counts {count:,} points of {length} bytes, which end at "
                    f"byte {end:,}, but it has {size:,} bytes"
                )
            with mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ) as m:
                progress = Progress(count, f"{args.output}")
                try:
                    with memoryview(m) as whole:
                        with whole[offset:end] as points:
                            _write(args.output, header, points, args.workers, progress.advance)
                finally:
                    progress.close()
    except KeyboardInterrupt:
        print(
            "python -m vantorix.parallel write: interrupted; every worker has ended and "
            f"{args.output} is marked unfinished",
            file=sys.stderr,
        )
        return 130
    except (ValueError, OSError, vantorix.LaszipError) as error:
        print(f"python -m vantorix.parallel write: {error}", file=sys.stderr)
        return 1
    return 0
