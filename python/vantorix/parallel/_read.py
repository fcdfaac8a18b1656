"""One LAS/LAZ file read on every core into one array in shared memory.

vantorix holds the interpreter lock while LASzip works, so parallel work
comes from processes (`_workers`). The leader opens a LasUnZipper on the
file: its header gives the count exactly as every LasUnZipper counts it
(LAS 1.4 disagreements resolved), and the LASzip VLR the chunk size. The
shares are runs of whole chunks; each worker opens its own LasUnZipper and
seeks by point index, which LASzip does through its chunk table, and
decompresses into its slice of the shared array. A share that reaches past
the intact records fails as one LasUnZipper's read fails there.

Over HTTP, the leader's LasUnZipper reads the header, the VLRs and the chunk
table through range requests, and its seeks to each chunk's first point
show where LASzip itself finds that chunk's bytes (LASzip seeks there
without reading). The workers get the bytes the leader fetched and fetch
their shares' bytes, each by one range request on a kept-alive connection:
no byte is fetched twice.
"""

from __future__ import annotations

import io
import mmap
import os
import struct
import sys

import vantorix
from vantorix.parallel import _workers

# The leader process imports this module: names for the type checker alone
# (typing, dataclasses and http.client would cost it more than vantorix does).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from typing import IO, Any

    import dask.array
    import numpy as np
    import numpy.typing as npt

    from vantorix.parallel import _http

    type Source = str | os.PathLike[str] | Callable[[], IO[bytes]]

# A share holds whole chunks, at least this many points: a seek costs LASzip a
# decoder start, so shares much smaller than a default chunk of 50,000 points
# only add messages. A file too small to give every worker SHARES_PER_WORKER
# such shares is cut finer, down to single chunks.
MIN_SHARE_POINTS = 32_768
SHARES_PER_WORKER = 8

# A share's pages are given to its worker at once up to this size.
FAULT_IN_BYTES = 1 << 28

_LASZIP_VLR = (b"laszip encoded", 22204)
_VARIABLE_CHUNKS = 0xFFFFFFFF
# LASzip's compressors that write chunks: pointwise chunked, layered chunked.
_CHUNKED_COMPRESSORS = (2, 3)


__all__ = ["SourceChanged", "dask_array", "main", "open_worker", "read"]


class SourceChanged(OSError):
    """The file a worker opened is not the one the read was planned on."""


class _Plan:
    """What the workers need to know of the file, found by the leader."""

    def __init__(
        self,
        count: int,
        record_length: int,
        selection: int,
        chunk_points: int | None,
        identity: tuple[int, ...] | bytes,
        fd: int = -1,
        opener: Callable[[], IO[bytes]] | None = None,
        http: _http.HttpPlan | None = None,
    ) -> None:
        self.count = count
        self.record_length = record_length
        self.selection = selection
        # Points per chunk (shares are runs of whole chunks); 0: one chunk,
        # read whole; None: any point is a share's start.
        self.chunk_points = chunk_points
        # What every worker checks its file against.
        self.identity = identity
        # A path's descriptor, inherited; or an opener; or the HTTP plan.
        self.fd = fd
        self.opener = opener
        self.http = http
        # Over HTTP: the first byte of each chunk.
        self.chunk_starts: list[int] = []
        self.compressed = True  # set by the planner
        # The points handed out (fewer than `count` where they cannot all be there).
        self.reach = count


def _header_facts(head: bytes) -> tuple[int, int, bool]:
    """(offset to point data, LASzip chunk size or 0, compressed) of the bytes
    before the points, as the header states them."""
    header_size, offset, vlr_count, format_byte = struct.unpack_from("<HIIB", head, 94)
    compressed = bool(format_byte & 0xC0)
    chunk = 0
    position = header_size
    for _ in range(vlr_count if compressed else 0):
        if position + 54 > min(len(head), offset):
            break
        user_id = head[position + 2 : position + 18].split(b"\0", 1)[0]
        record_id, size = struct.unpack_from("<HH", head, position + 18)
        if (user_id, record_id) == _LASZIP_VLR and size >= 16:
            compressor = struct.unpack_from("<H", head, position + 54)[0]
            (chunk_size,) = struct.unpack_from("<I", head, position + 54 + 12)
            if compressor in _CHUNKED_COMPRESSORS:
                chunk = chunk_size
            break
        position += 54 + size
    return offset, chunk, compressed


def _count(unzipper: vantorix.LasUnZipper) -> tuple[int, int]:
    h = unzipper.header
    # Where the two counts disagree the header shows the one read in both.
    return h.extended_number_of_point_records or h.number_of_point_records, (
        h.point_data_record_length
    )


def _check_reach(
    unzipper: vantorix.LasUnZipper, count: int, chunk: int | None, compressed: bool
) -> None:
    """Raises LasUnZipper's own error where the header states more points than
    the chunk table holds: a seek to the last chunk's first point finds it
    (from the table, decoding nothing)."""
    if compressed and chunk and count > chunk:
        unzipper.seek((count - 1) // chunk * chunk)


def _reach(count: int, compressed: bool, size: int, offset: int, length: int) -> int:
    """The points to hand out: all of them, but in an uncompressed file no more
    than its bytes can hold and one (whose share fails where the data ends)."""
    if compressed or length == 0:
        return count
    return min(count, max(size - offset, 0) // length + 1)


def _shares(
    count: int, chunk: int | None, workers: int, starts: Sequence[int] | None = None
) -> list[tuple[int, int]]:
    """(first point, points) of each share, the largest first, so that the last
    to be handed out are the smallest."""
    if count == 0:
        return []
    if chunk == 0:
        return [(0, count)]  # one chunk: a seek into it decodes from its start
    target = max(1, min(MIN_SHARE_POINTS, count // (workers * SHARES_PER_WORKER)))
    if chunk is None:
        # No chunks to follow: a bounded number of shares, whatever the count.
        target = max(target, -(-count // (workers * SHARES_PER_WORKER * 4)))
    if chunk:
        # Whole chunks: a multiple of the chunk size.
        target = max(chunk, -(-target // chunk) * chunk)
    shares = [(first, min(target, count - first)) for first in range(0, count, target)]
    shares.sort(key=lambda share: -share[1])
    return shares


def _open_path_fd(fd: int) -> IO[bytes]:
    # A file description of its own (its own offset) on the very file the
    # descriptor holds open, whatever its name has become since.
    return open(f"/proc/self/fd/{fd}", "rb", buffering=0)


def _identity_of_fd(fd: int) -> tuple[int, ...]:
    st = os.fstat(fd)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _plan(source: Source, selection: int, workers: int) -> tuple[_Plan, list[tuple[int, int]]]:
    if isinstance(source, str) and source.startswith(("http://", "https://")):
        return _plan_http(source, selection, workers)
    if callable(source):
        with source() as f:
            plan = _plan_file(f, selection)
        plan.opener = source
        return plan, _shares(plan.reach, plan.chunk_points, workers)
    fd = -1
    try:
        # Recorded before a Ctrl-C can land, so that it is closed.
        with _workers.signals_held():
            fd = os.open(os.fspath(source), os.O_RDONLY | os.O_CLOEXEC)
        with _open_path_fd(fd) as f:
            plan = _plan_file(f, selection)
        # The workers open the very file this descriptor holds, and check it
        # by its inode and times rather than by its bytes.
        plan.identity = _identity_of_fd(fd)
        plan.fd = fd
        return plan, _shares(plan.reach, plan.chunk_points, workers)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        raise


def _plan_file(f: IO[bytes], selection: int) -> _Plan:
    """The plan of the open file `f` (standing at 0) as one LasUnZipper counts
    it, identified by the bytes before its points and its size; the caller
    says where the workers find the file."""
    head = _read_head(f)
    f.seek(0)
    # LasUnZipper first: a file too short or no LAS file at all gets its error.
    with vantorix.LasUnZipper(f, selection) as unzipper:
        count, length = _count(unzipper)
        offset, chunk, compressed = _header_facts(head)
        chunk_points = _chunk_points(chunk, compressed)
        _check_reach(unzipper, count, chunk_points, compressed)
    f.seek(0, io.SEEK_END)
    size = f.tell()
    plan = _Plan(count, length, selection, chunk_points, head[:offset] + struct.pack("<Q", size))
    plan.compressed = compressed
    plan.reach = _reach(count, compressed, size, offset, length)
    return plan


def _chunk_points(chunk: int, compressed: bool) -> int | None:
    if not compressed:
        return None  # a LAS file: any point is reached by a seek
    if chunk in (0, _VARIABLE_CHUNKS):
        # One chunk, or chunks LASzip finds by its table of counts: a share
        # that starts inside one costs a partial decode, and stays correct.
        return None if chunk == _VARIABLE_CHUNKS else 0
    return chunk


def _read_head(f: IO[bytes]) -> bytes:
    head = f.read(375)
    if len(head) >= 100 and head[:4] == b"LASF":
        (offset,) = struct.unpack_from("<I", head, 96)
        if offset > len(head):
            head += f.read(offset - len(head))
    return head


def _plan_http(url: str, selection: int, workers: int) -> tuple[_Plan, list[tuple[int, int]]]:
    from vantorix.parallel import _http

    http = _http.HttpFile(url)
    try:
        with vantorix.LasUnZipper(http, selection) as unzipper:
            count, length = _count(unzipper)
            head = http.known_bytes(0, 375)
            offset, chunk, compressed = _header_facts(http.known_bytes(0, max(375, _offset(head))))
            chunk_points = _chunk_points(chunk, compressed)
            _check_reach(unzipper, count, chunk_points, compressed)
            starts: list[int] = []
            if chunk_points:
                starts = http.chunk_starts(unzipper, offset, count, chunk_points)
        plan = _Plan(count, length, selection, chunk_points, b"", http=http.plan())
        plan.compressed = compressed
        plan.reach = _reach(count, compressed, http.size, offset, length)
        if chunk_points and starts:
            plan.chunk_starts = starts
            shares = _shares(count, chunk_points, workers)
        else:
            # The chunks' bytes are not known: one worker reads the file front to back.
            plan.chunk_points = None
            shares = [(0, plan.reach)] if plan.reach else []
    finally:
        http.close()
    return plan, shares


def _offset(head: bytes) -> int:
    return struct.unpack_from("<I", head, 96)[0] if len(head) >= 100 else 0


# --- the workers ----------------------------------------------------------------------


class _ShareReader:
    """A worker's LasUnZipper over its own opening of the file."""

    def __init__(self, plan: _Plan, memory: mmap.mmap | None) -> None:
        self.plan = plan
        self.memory = memory
        self.http: _http.HttpFile | None = None
        self.file = self._open(plan)
        # Closed on the way out where the file is not the one planned on: a
        # Dask worker goes on running after this task's exception.
        try:
            self.unzipper = vantorix.LasUnZipper(self.file, plan.selection)
            try:
                if _count(self.unzipper) != (plan.count, plan.record_length):
                    raise SourceChanged(
                        "the file the worker opened holds other points than planned"
                    )
            except BaseException:
                self.unzipper.close()
                raise
        except BaseException:
            self.file.close()
            raise
        self.view = memoryview(memory) if memory is not None else None

    def _open(self, plan: _Plan) -> IO[bytes]:
        """The worker's own opening of the file, checked against the plan."""
        if plan.http is not None:
            from vantorix.parallel import _http

            self.http = _http.HttpFile.from_plan(plan.http)
            return self.http  # type: ignore[return-value]
        if plan.opener is not None:
            f = plan.opener()
            try:
                head = _read_head(f)
                f.seek(0, io.SEEK_END)
                if head[: _offset(head)] + struct.pack("<Q", f.tell()) != plan.identity:
                    raise SourceChanged(
                        "the file the worker opened is not the one the read was planned on:"
                        " its header or size differ"
                    )
                f.seek(0)
            except BaseException:
                f.close()
                raise
            return f
        f = _open_path_fd(plan.fd)
        if _identity_of_fd(f.fileno()) != plan.identity:
            f.close()
            raise SourceChanged(
                "the file was changed while it was read (its size or modification"
                " time differ from what the read was planned on)"
            )
        return f

    def __call__(self, first: int, count: int) -> None:
        length = self.plan.record_length
        assert self.memory is not None and self.view is not None
        start, end = first * length, (first + count) * length
        # (A share of more than a chunk's records, of a file read front to back,
        # takes its pages as they are written: it may end long before its end.)
        if end - start <= FAULT_IN_BYTES:
            _workers.fault_in(self.memory, start, end)
        self.read_into(first, count, self.view[start:end])

    def read_into(self, first: int, count: int, destination: memoryview) -> None:
        """Records first to first + count - 1 into `destination`, which holds them."""
        assert len(destination) == count * self.plan.record_length
        if self.http is not None:
            self.http.set_window(*self._byte_window(first, count))
        self.unzipper.seek(first)
        self.unzipper.decompress_into(destination)

    def _byte_window(self, first: int, count: int) -> tuple[int, int]:
        starts = self.plan.chunk_starts
        chunk = self.plan.chunk_points
        if not chunk or not starts:
            return 0, -1  # everything not known yet
        index = first // chunk
        last = -(-(first + count) // chunk)
        return starts[index], starts[last] if last < len(starts) else -1

    def close(self) -> None:
        if self.view is not None:
            self.view.release()
        try:
            self.unzipper.close()
        finally:
            self.file.close()


def open_worker(payload: object, memory: mmap.mmap | None) -> _ShareReader:
    """The share worker of `read`, run in each worker process."""
    assert isinstance(payload, _Plan)
    return _ShareReader(payload, memory)


# --- reading --------------------------------------------------------------------------


def _linux() -> bool:
    return sys.platform == "linux" and hasattr(os, "memfd_create")


def read(
    source: Source,
    workers: int | None = None,
    selection: int | None = None,
) -> npt.NDArray[np.uint8]:
    """The raw point records of a LAS/LAZ file, `point_data_record_length` bytes
    each, as one uint8 array in shared memory that the array owns (no copy),
    decompressed by `workers` processes (default: one per core it may run on,
    as `write`'s).

    `source` is a path, an http:// or https:// URL (read by range requests), or
    a callable that opens a new binary file object on the file each time it is
    called (for fsspec and the like; it must pickle). `selection` is
    LasUnZipper's decompression selection, a sum of
    vantorix.DECOMPRESS_SELECTIVE_* flags: in point formats 6 to 10 the fields
    left out keep the value of their chunk's first point.

    The records are counted and end as one LasUnZipper counts and reads them:
    a read that reaches past the intact records raises its LaszipError. A
    worker's exception (with the worker's traceback as a note), a worker that
    dies, or Ctrl-C ends the read; every worker has ended and the shared
    memory is freed when the exception leaves."""
    return _read(source, workers, selection)


def _read(
    source: Source,
    workers: int | None,
    selection: int | None,
    on_plan: Callable[[int], Callable[[int], None]] | None = None,
) -> npt.NDArray[np.uint8]:
    """`read`, with `on_plan(count)` called once the count is known; it returns
    the function called with the points of each share done."""
    import numpy as np

    if selection is None:
        selection = vantorix.DECOMPRESS_SELECTIVE_ALL
    if not _linux():
        raise OSError("vantorix.parallel.read needs Linux (memfd_create, fork)")
    if workers is None:
        workers = len(os.sched_getaffinity(0))
    if workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    plan, shares = _plan(source, selection, workers)
    # Until the array owns it, the memory is freed on every way out (a
    # Ctrl-C at the close of the file's descriptor, too).
    memory: _workers.SharedMemory | None = None
    try:
        on_done = on_plan(plan.count) if on_plan is not None else None
        memory = _workers.SharedMemory(plan.reach * plan.record_length, "vantorix-parallel-read")
        _workers.run_shares(
            "vantorix.parallel._read:open_worker",
            plan,
            shares,
            workers,
            memory,
            pass_fds=[plan.fd] if plan.fd >= 0 else [],
            on_done=on_done,
        )
        if plan.reach < plan.count:
            # The share where the data ends raises first; this is a safeguard.
            raise vantorix.LaszipError(
                f"the file holds at most {plan.reach - 1} of the {plan.count} records its "
                "header states"
            )
        records = memory.array()
    except BaseException:
        if memory is not None:
            memory.close()
        raise
    finally:
        if plan.fd >= 0:
            os.close(plan.fd)
    assert records.dtype == np.uint8
    return records


# --- Dask -----------------------------------------------------------------------------


def _read_group(plan: _Plan, first: int, count: int) -> npt.NDArray[np.uint8]:
    import numpy as np

    records = np.empty((count, plan.record_length), np.uint8)
    reader = _ShareReader(plan, None)
    try:
        reader.read_into(first, count, memoryview(records.reshape(-1)))
    finally:
        reader.close()
    return records


def dask_array(
    source: Source,
    selection: int | None = None,
    points_per_task: int = 1_000_000,
) -> dask.array.Array:
    """The records of a LAS/LAZ file as a Dask array of shape (points, record
    length), uint8: one task per group of whole chunks of about
    `points_per_task` points, the shape from the header as LasUnZipper counts
    it. `source` is as for `read`, but a path is opened by its name on each
    Dask worker (which must see the same file: a worker that finds another
    raises SourceChanged)."""
    import dask.array
    import numpy as np
    from dask.delayed import delayed

    if selection is None:
        selection = vantorix.DECOMPRESS_SELECTIVE_ALL
    opener: Source = source
    if not callable(source) and not (
        isinstance(source, str) and source.startswith(("http://", "https://"))
    ):
        opener = _PathOpener(os.path.abspath(os.fspath(source)))
    plan, _ = _plan(opener, selection, 1)
    chunk = plan.chunk_points or 0
    per_task = max(points_per_task, 1)
    if chunk:
        per_task = max(chunk, per_task // chunk * chunk)
    groups = [
        (first, min(per_task, plan.reach - first)) for first in range(0, plan.reach, per_task)
    ]
    if plan.reach < plan.count:
        # Records that cannot all be there: the task that reads them raises.
        groups.append((plan.reach, plan.count - plan.reach))
    from_delayed: Any = dask.array.from_delayed
    concatenate: Any = dask.array.concatenate
    if not groups:
        from_array: Any = dask.array.from_array
        empty: dask.array.Array = from_array(np.empty((0, plan.record_length), np.uint8))
        return empty
    blocks = [
        from_delayed(
            delayed(_read_group)(plan, first, count),
            shape=(count, plan.record_length),
            dtype=np.uint8,
        )
        for first, count in groups
    ]
    array: dask.array.Array = concatenate(blocks, axis=0)
    return array


class _PathOpener:
    """Opens a path by name (picklable, for Dask's workers)."""

    def __init__(self, path: str) -> None:
        self.path = path

    def __call__(self) -> IO[bytes]:
        return open(self.path, "rb", buffering=0)


# --- the command ----------------------------------------------------------------------


def main(argv: Sequence[str]) -> int:
    """python -m vantorix.parallel FILE|URL [--workers N] [--selection MASK]"""
    import argparse
    import time

    from vantorix.parallel._progress import Progress

    parser = argparse.ArgumentParser(
        prog="python -m vantorix.parallel",
        description="Read one LAS/LAZ file (a path or an http(s) URL) on every core.",
    )
    parser.add_argument("file")
    parser.add_argument(
        "--workers", type=int, default=None, help="processes (default: every core it may run on)"
    )
    parser.add_argument(
        "--selection",
        type=lambda text: int(text, 0),
        default=vantorix.DECOMPRESS_SELECTIVE_ALL,
        help="decompression selection, a sum of vantorix.DECOMPRESS_SELECTIVE_* (default all)",
    )
    args = parser.parse_args(list(argv))
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    start = time.perf_counter()
    bars: list[Progress] = []

    def on_plan(count: int) -> Callable[[int], None]:
        bars.append(Progress(count, "reading"))
        return bars[0].advance

    try:
        try:
            records = _read(args.file, args.workers, args.selection, on_plan)
        finally:
            for bar in bars:
                bar.close()
    except BaseException as error:
        if _interrupted(error):
            print("vantorix.parallel: interrupted; every worker has ended", file=sys.stderr)
            return 130
        if not isinstance(error, (OSError, vantorix.LaszipError, ValueError)):
            raise
        print(f"vantorix.parallel: {error}", file=sys.stderr)
        return 1
    elapsed = time.perf_counter() - start
    workers = args.workers or len(os.sched_getaffinity(0))
    print(f"{len(records):,} bytes of records in {elapsed:.3f} s with {workers} workers")
    return 0


def _interrupted(error: BaseException | None) -> bool:
    """Whether `error` is Ctrl-C's KeyboardInterrupt or was raised because of
    it: numpy, for one, reports an import cut short by Ctrl-C as an
    ImportError caused by the KeyboardInterrupt."""
    seen: set[int] = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            return True
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return False
