"""Decompress one LAS/LAZ file on every core into one array in shared memory.

    python examples/parallel_read.py FILE [--workers N] [--selection MASK]

vantorix holds the interpreter lock while LASzip works, so one process
decodes one point at a time; parallel work comes from processes. A LAZ file
is stored in chunks that LASzip decodes independently, and its chunk table
says where each one starts. `read` gives worker processes whole chunks from a
queue (a worker that finishes early takes the next share); each opens its
own LasUnZipper on the file, seeks to the first point of its share and
decompresses straight into its slice of one shared array, which is handed to
the caller as it is: no copy, and beyond that array each worker holds little
more than its LasUnZipper.

`dask_array` offers the same file as a Dask array of records, one task per
group of chunks, for a Dask cluster whose workers can all open the file.

Files whose chunks cannot be found (no chunk table, a single chunk, LASzip's
old unchunked compressor) are decompressed in this process, and LAS files
are read as they are: their records are the file's bytes.

Copy this file or import it; it needs numpy (and dask for `dask_array`).
"""

from __future__ import annotations

# The leader process imports this file too: only what it needs is imported
# at the top, the rest where it is used.
import gc
import mmap
import os
import signal
import struct
import sys

import vantorix

# Names for the type checker alone (typing and pickle cost the leader more
# to import than vantorix does).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Any

    import dask.array
    import numpy as np
    import numpy.typing as npt

# A share holds whole chunks, at least this many points: a seek costs LASzip
# a decoder start and a read, so shares much smaller than a default chunk of
# 50,000 points only add messages. A file too small to give every worker
# SHARES_PER_WORKER such shares is cut finer, down to single chunks.
MIN_SHARE_POINTS = 32_768
SHARES_PER_WORKER = 8
# How long the parent waits for a message before it looks at the workers
# again, and so how soon Ctrl-C is served.
POLL_SECONDS = 0.1
# How long the leader may take to end its workers when a read ends early.
LEADER_GRACE_SECONDS = 0.5

LASZIP_VLR = (b"laszip encoded", 22204)
VARIABLE_CHUNKS = 0xFFFFFFFF
# LASzip's compressors that write chunks (and a chunk table): pointwise
# chunked, and layered chunked (point formats 6 to 10).
CHUNKED_COMPRESSORS = (2, 3)


# --- where the chunks are -----------------------------------------------------------


class Layout:
    """What `read` needs of a file: its points, and how they are stored."""

    def __init__(
        self,
        points: int,
        record_length: int,
        offset_to_point_data: int,
        compressed: bool,
        chunk_starts: tuple[int, ...] | None,
    ) -> None:
        self.points = points
        self.record_length = record_length
        self.offset_to_point_data = offset_to_point_data
        self.compressed = compressed
        # First point of each chunk, when the chunks can be reached by a seek.
        self.chunk_starts = chunk_starts


def _header_fields(head: bytes) -> tuple[int, int, int, int, int, int]:
    """(header size, offset to points, VLR count, point format byte,
    record length, point count) of LAS/LAZ header bytes."""
    if len(head) < 227 or head[:4] != b"LASF":
        raise ValueError("not a LAS/LAZ file: no LASF signature and 227-byte header")
    header_size, offset, vlr_count, format_byte, length, legacy = struct.unpack_from(
        "<HIIBHI", head, 94
    )
    count = legacy
    if head[25] >= 4 and header_size >= 255 and len(head) >= 255 and legacy == 0:
        (count,) = struct.unpack_from("<Q", head, 247)
    return header_size, offset, vlr_count, format_byte, length, count


def _laszip_vlr(head: bytes, header_size: int, vlr_count: int) -> bytes | None:
    position = header_size
    for _ in range(vlr_count):
        if position + 54 > len(head):
            return None
        user_id = head[position + 2 : position + 18].rstrip(b"\0")
        (record_id, size) = struct.unpack_from("<HH", head, position + 18)
        if (user_id, record_id) == LASZIP_VLR:
            return head[position + 54 : position + 54 + size]
        position += 54 + size
    return None


def layout(path: str | os.PathLike[str]) -> Layout:
    """Reads the header, the LASzip VLR and the chunk table of a file."""
    with open(path, "rb") as f:
        head = f.read(375)
        header_size, offset, vlr_count, format_byte, length, count = _header_fields(head)
        compressed = bool(format_byte & 0xC0)
        f.seek(0)
        head = f.read(offset)
        vlr = _laszip_vlr(head, header_size, vlr_count) if compressed else None
        starts = None
        if compressed and vlr is not None and len(vlr) >= 16 and count > 0:
            (compressor,) = struct.unpack_from("<H", vlr, 0)
            (chunk_size,) = struct.unpack_from("<I", vlr, 12)
            if compressor in CHUNKED_COMPRESSORS and chunk_size != 0:
                starts = _chunk_starts(f, offset, count, chunk_size)
    return Layout(count, length, offset, compressed, starts)


def _chunk_starts(f: Any, offset: int, count: int, chunk_size: int) -> tuple[int, ...] | None:
    """The first point of every chunk, or None where LASzip could not seek
    to them cheaply: without a readable chunk table it finds the chunks by
    decoding every point up to them."""
    f.seek(offset)
    raw = f.read(8)
    if len(raw) < 8:
        return None
    (table,) = struct.unpack("<q", raw)
    chunks_start = offset + 8
    if table == -1:
        # The compressor could not seek back: the position is the file's last 8 bytes.
        f.seek(-8, os.SEEK_END)
        (table,) = struct.unpack("<q", f.read(8))
    if table < chunks_start:
        return None
    f.seek(table)
    table_head = f.read(8)
    if len(table_head) < 8:
        return None
    version, chunks = struct.unpack("<II", table_head)
    if version != 0 or chunks == 0:
        return None
    if chunk_size != VARIABLE_CHUNKS:
        if chunks != -(-count // chunk_size):
            return None
        return tuple(range(0, count, chunk_size))
    try:
        # At most 32 bits per value, with room for the coder's own bytes.
        coded = f.read(16 * chunks + 64)
        counts = [c for c, _ in _decode_chunk_table(coded, chunks, variable=True)]
    except (ValueError, IndexError):
        return None
    if sum(counts) != count or min(counts) <= 0:
        return None
    starts, first = [], 0
    for points in counts:
        starts.append(first)
        first += points
    return tuple(starts)


# LASzip codes its chunk table with its arithmetic coder: per chunk the point
# count (variable-size chunks only) and the byte size, each as the
# difference from the previous chunk's, through an integer compressor of 32
# bits with two contexts. The reader below decodes exactly that much.

_MIN_LENGTH = 0x01000000
_MASK = 0xFFFFFFFF


class _BitModel:
    def __init__(self) -> None:
        self.bit_0_count = 1
        self.bit_count = 2
        self.bit_0_prob = 1 << 12
        self.update_cycle = self.bits_until_update = 4

    def update(self) -> None:
        self.bit_count += self.update_cycle
        if self.bit_count > 1 << 13:
            self.bit_count = (self.bit_count + 1) >> 1
            self.bit_0_count = (self.bit_0_count + 1) >> 1
            if self.bit_0_count == self.bit_count:
                self.bit_count += 1
        scale = 0x80000000 // self.bit_count
        self.bit_0_prob = (self.bit_0_count * scale) >> 18
        self.update_cycle = min((5 * self.update_cycle) >> 2, 64)
        self.bits_until_update = self.update_cycle


class _SymbolModel:
    def __init__(self, symbols: int) -> None:
        self.symbols = symbols
        self.distribution = [0] * symbols
        self.symbol_count = [1] * symbols
        self.total_count = 0
        self.update_cycle = symbols
        self.table_size = 0
        self.table_shift = 0
        self.decoder_table: list[int] = []
        if symbols > 16:
            table_bits = 3
            while symbols > 1 << (table_bits + 2):
                table_bits += 1
            self.table_size = 1 << table_bits
            self.table_shift = 15 - table_bits
            self.decoder_table = [0] * (self.table_size + 2)
        self.update()
        self.symbols_until_update = self.update_cycle = (symbols + 6) >> 1

    def update(self) -> None:
        self.total_count += self.update_cycle
        if self.total_count > 1 << 15:
            self.symbol_count = [(c + 1) >> 1 for c in self.symbol_count]
            self.total_count = sum(self.symbol_count)
        scale = 0x80000000 // self.total_count
        total = 0
        s = 0
        for k in range(self.symbols):
            self.distribution[k] = (scale * total) >> 16
            total += self.symbol_count[k]
            if self.table_size:
                w = self.distribution[k] >> self.table_shift
                while s < w:
                    s += 1
                    self.decoder_table[s] = k - 1
        if self.table_size:
            self.decoder_table[0] = 0
            while s <= self.table_size:
                s += 1
                self.decoder_table[s] = self.symbols - 1
        self.update_cycle = min((5 * self.update_cycle) >> 2, (self.symbols + 6) << 3)
        self.symbols_until_update = self.update_cycle


class _Decoder:
    def __init__(self, data: bytes) -> None:
        # The coder may read a few bytes past what the table needs.
        self.data = data + bytes(8)
        self.position = 4
        self.value = int.from_bytes(self.data[:4], "big")
        self.length = _MASK

    def _renormalise(self) -> None:
        while True:
            self.value = ((self.value << 8) | self.data[self.position]) & _MASK
            self.position += 1
            self.length = (self.length << 8) & _MASK
            if self.length >= _MIN_LENGTH:
                return

    def bit(self, model: _BitModel) -> int:
        x = model.bit_0_prob * (self.length >> 13)
        if self.value < x:
            symbol = 0
            self.length = x
            model.bit_0_count += 1
        else:
            symbol = 1
            self.value -= x
            self.length -= x
        if self.length < _MIN_LENGTH:
            self._renormalise()
        model.bits_until_update -= 1
        if model.bits_until_update == 0:
            model.update()
        return symbol

    def symbol(self, model: _SymbolModel) -> int:
        y = self.length
        distribution = model.distribution
        if model.table_size:
            self.length >>= 15
            dv = self.value // self.length
            t = dv >> model.table_shift
            symbol = model.decoder_table[t]
            n = model.decoder_table[t + 1] + 1
            while n > symbol + 1:
                k = (symbol + n) >> 1
                if distribution[k] > dv:
                    n = k
                else:
                    symbol = k
            x = distribution[symbol] * self.length
            if symbol != model.symbols - 1:
                y = distribution[symbol + 1] * self.length
        else:
            x = symbol = 0
            self.length >>= 15
            n = model.symbols
            k = n >> 1
            while True:
                z = self.length * distribution[k]
                if z > self.value:
                    n = k
                    y = z
                else:
                    symbol = k
                    x = z
                k = (symbol + n) >> 1
                if k == symbol:
                    break
        self.value -= x
        self.length = y - x
        if self.length < _MIN_LENGTH:
            self._renormalise()
        model.symbol_count[symbol] += 1
        model.symbols_until_update -= 1
        if model.symbols_until_update == 0:
            model.update()
        return symbol

    def bits(self, count: int) -> int:
        if count > 19:
            lower = self.bits(16)
            return (self.bits(count - 16) << 16) | lower
        self.length >>= count
        symbol = self.value // self.length
        self.value -= self.length * symbol
        if self.length < _MIN_LENGTH:
            self._renormalise()
        return symbol


class _IntegerDecoder:
    """LASzip's integer compressor for 32 bits, reading."""

    def __init__(self, decoder: _Decoder, contexts: int) -> None:
        self.decoder = decoder
        self.bits_high = 8
        self.corr_bits = 32
        self.contexts = [_SymbolModel(33) for _ in range(contexts)]
        self.zero = _BitModel()
        self.correctors = [
            _SymbolModel(1 << min(i, self.bits_high)) for i in range(1, self.corr_bits + 1)
        ]

    def decompress(self, prediction: int, context: int) -> int:
        k = self.decoder.symbol(self.contexts[context])
        if k == 0:
            corrector = self.decoder.bit(self.zero)
        elif k < 32:
            corrector = self.decoder.symbol(self.correctors[k - 1])
            if k > self.bits_high:
                extra = k - self.bits_high
                corrector = (corrector << extra) | self.decoder.bits(extra)
            if corrector >= 1 << (k - 1):
                corrector += 1
            else:
                corrector -= (1 << k) - 1
        else:
            corrector = -(1 << 31)
        return (prediction + corrector) & _MASK


def _decode_chunk_table(data: bytes, chunks: int, variable: bool) -> list[tuple[int, int]]:
    """(points, bytes) of each chunk, from the coded part of a chunk table
    (points are 0 for fixed-size chunks)."""
    decoder = _Decoder(data)
    integers = _IntegerDecoder(decoder, 2)
    entries = []
    points = size = 0
    for _ in range(chunks):
        if variable:
            points = integers.decompress(points, 0)
        size = integers.decompress(size, 1)
        entries.append((points, size))
    return entries


# --- the workers ----------------------------------------------------------------------
#
# One leader process is started for a read; it imports vantorix, freezes its
# objects (so that the garbage collector of a child never writes into the
# pages they share) and forks the workers, which start in a millisecond each
# and own little beyond those shared pages. The shares wait in one pipe as
# records of (first point, points), which the workers read in turn: a worker
# that is free takes the next one at once, without asking the parent. Each
# worker answers through a pipe of its own, "done" per share or its
# exception. The leader and its workers form a
# process group of their own, which Ctrl-C in a terminal does not reach: the
# parent alone answers it, or a worker's failure, by ending the leader, which
# ends and collects its workers first.

_SHARE = struct.Struct("<QQ")
_REPLY = struct.Struct("<cI")
# A share done, a worker's exception, a worker that found no share left.
_DONE, _FAILED, _FINISHED = b"D", b"E", b"F"

# Run by the leader's interpreter: this file, imported under a name of its own.
_LEADER = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("_parallel_read_leader", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
module._lead(sys.argv[2:])
"""


def _lead(argv: Sequence[str]) -> None:
    path, selection, size, shared_fd, shares_fd, *replies = argv
    replies_fds = [int(fd) for fd in replies]
    children: list[int] = []

    def end_workers(signum: int, frame: object) -> None:
        # The parent ends a read early: the workers go first, so that none
        # is left behind without a parent to collect it.
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in children:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        os._exit(1)

    signal.signal(signal.SIGTERM, end_workers)
    gc.freeze()
    # Held back until every worker is in `children`: a SIGTERM between a
    # fork and its record would leave that worker behind.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    for index, replies_fd in enumerate(replies_fds):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
                for other, fd in enumerate(replies_fds):
                    if other != index:
                        os.close(fd)
                _work(path, int(selection), int(size), int(shared_fd), int(shares_fd), replies_fd)
                code = 0
            finally:
                os._exit(code)
        children.append(pid)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    for fd in (int(shared_fd), int(shares_fd), *replies_fds):
        os.close(fd)
    # A worker collected is no longer one to end.
    for pid in list(children):
        os.waitpid(pid, 0)
        children.remove(pid)


def _read_exactly(fd: int, size: int) -> bytes:
    data = b""
    while len(data) < size:
        part = os.read(fd, size - len(data))
        if not part:
            break
        data += part
    return data


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def _work(
    path: str, selection: int, size: int, shared_fd: int, shares_fd: int, replies_fd: int
) -> None:
    gc.disable()
    memory = mmap.mmap(shared_fd, size)
    os.close(shared_fd)
    destination = memoryview(memory)
    try:
        # Unbuffered: LasUnZipper reads in chunks of its own.
        with open(path, "rb", buffering=0) as f, vantorix.LasUnZipper(f, selection) as unzipper:
            length = unzipper.header.point_data_record_length
            while len(share := _read_exactly(shares_fd, _SHARE.size)) == _SHARE.size:
                first, count = _SHARE.unpack(share)
                _fault_in(memory, first * length, (first + count) * length)
                unzipper.seek(first)
                unzipper.decompress_into(destination[first * length : (first + count) * length])
                _write_all(replies_fd, _REPLY.pack(_DONE, 0))
        _write_all(replies_fd, _REPLY.pack(_FINISHED, 0))
    except Exception as error:
        import pickle
        import traceback

        error.add_note(f"in a parallel_read worker (pid {os.getpid()}):\n{traceback.format_exc()}")
        try:
            payload = pickle.dumps(error)
        except Exception:
            payload = pickle.dumps(RuntimeError(f"{type(error).__name__}: {error}"))
        _write_all(replies_fd, _REPLY.pack(_FAILED, len(payload)) + payload)
    finally:
        destination.release()
        memory.close()


# Linux's MADV_POPULATE_WRITE (5.14), which Python 3.12's mmap does not name.
_POPULATE_WRITE = getattr(mmap, "MADV_POPULATE_WRITE", 23)


def _fault_in(memory: mmap.mmap, start: int, end: int) -> None:
    """Gives a share's pages to the worker in one call: page faults taken
    one page at a time as LASzip writes cost several times more."""
    start -= start % mmap.PAGESIZE
    try:
        memory.madvise(_POPULATE_WRITE, start, end - start)
    except (OSError, ValueError):
        pass


def _shares(starts: Sequence[int], count: int, workers: int) -> list[tuple[int, int]]:
    """(first point, points) of each share: runs of whole chunks, the
    largest first, so that the last to be handed out are the smallest."""
    target = min(MIN_SHARE_POINTS, max(1, count // (workers * SHARES_PER_WORKER)))
    bounds = list(starts) + [count]
    shares = []
    first = 0
    for end in bounds[1:]:
        if end - first >= target or end == count:
            shares.append((first, end - first))
            first = end
    shares.sort(key=lambda share: -share[1])
    return shares


# --- reading ----------------------------------------------------------------------------


def _read_here(
    path: str | os.PathLike[str], plan: Layout, selection: int
) -> npt.NDArray[np.uint8]:
    import numpy as np

    records = np.empty(plan.points * plan.record_length, np.uint8)
    if not plan.compressed:
        # The records of a LAS file are its bytes.
        with open(path, "rb", buffering=0) as f:
            f.seek(plan.offset_to_point_data)
            view = memoryview(records)
            done = 0
            while done < len(records):
                got = f.readinto(view[done:])
                if not got:
                    raise ValueError(
                        f"{os.fspath(path)!r}: the file ends after {done // plan.record_length}"
                        f" of its {plan.points} points"
                    )
                done += got
        return records
    with open(path, "rb") as source, vantorix.LasUnZipper(source, selection) as unzipper:
        unzipper.decompress_into(records)
    return records


def read(
    path: str | os.PathLike[str],
    workers: int | None = None,
    selection: int | None = None,
) -> npt.NDArray[np.uint8]:
    """The raw point records of a LAS/LAZ file, `point_data_record_length`
    bytes each, as one uint8 array: decompressed by `workers` processes
    (default: one per core) into shared memory that the array owns.

    `selection` is LasUnZipper's decompression selection (a sum of
    vantorix.DECOMPRESS_SELECTIVE_* flags; fields left out read as zeros
    in point formats 6 to 10). A worker's exception ends the read and is
    raised here, with the worker's traceback as a note; Ctrl-C ends it as
    quickly. Either way every worker has ended and the shared memory is
    freed when the exception leaves."""
    import numpy as np

    if selection is None:
        selection = vantorix.DECOMPRESS_SELECTIVE_ALL
    if workers is None:
        workers = os.cpu_count() or 1
    if workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    path = os.fspath(path)
    plan = layout(path)
    # LASzip refuses what it cannot read here, before any worker starts.
    with open(path, "rb") as f, vantorix.LasUnZipper(f, selection) as unzipper:
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        if (count, header.point_data_record_length) != (plan.points, plan.record_length):
            plan = Layout(
                count,
                header.point_data_record_length,
                plan.offset_to_point_data,
                plan.compressed,
                None,
            )
    starts = plan.chunk_starts
    # The workers are forked and share memory without a name: Linux only.
    linux = hasattr(os, "memfd_create") and hasattr(os, "fork")
    if not plan.compressed or starts is None or len(starts) < 2 or workers == 1 or not linux:
        return _read_here(path, plan, selection)

    shares = _shares(starts, plan.points, workers)
    size = plan.points * plan.record_length
    fd = os.memfd_create("vantorix-parallel-read", os.MFD_CLOEXEC)
    try:
        os.ftruncate(fd, size)
        memory = mmap.mmap(fd, size)
        try:
            _run(path, selection, fd, size, shares, min(workers, len(shares)))
        except BaseException:
            memory.close()
            raise
    finally:
        os.close(fd)
    return np.frombuffer(memory, np.uint8)


def _run(
    path: str,
    selection: int,
    shared_fd: int,
    size: int,
    shares: list[tuple[int, int]],
    workers: int,
) -> None:
    import pickle
    import select
    import subprocess

    # Written in runs of whole records of at most PIPE_BUF bytes, each run
    # all or nothing, so that the pipe only ever holds whole records and
    # every worker's read of one record gets one record.
    queue = b"".join(_SHARE.pack(*share) for share in shares)
    run = select.PIPE_BUF // _SHARE.size * _SHARE.size
    mine: list[int] = []
    theirs: list[int] = []
    leader = None
    try:
        shares_r, shares_w = os.pipe()
        mine.append(shares_w)
        theirs.append(shares_r)
        os.set_blocking(shares_w, False)
        replies = []
        for _ in range(workers):
            replies_r, replies_w = os.pipe()
            mine.append(replies_r)
            theirs.append(replies_w)
            replies.append(replies_r)
        leader = subprocess.Popen(
            [sys.executable, "-c", _LEADER, os.path.abspath(__file__), path, str(selection)]
            + [str(size), str(shared_fd)]
            + [str(fd) for fd in theirs],
            pass_fds=[shared_fd, *theirs],
            process_group=0,
        )
        for fd in theirs:
            os.close(fd)
        theirs = []
        poller = select.poll()
        for fd in replies:
            poller.register(fd, select.POLLIN)
        poller.register(shares_w, select.POLLOUT)
        written = 0
        done = 0
        while done < len(shares):
            for fd, _ in poller.poll(POLL_SECONDS * 1000):
                if fd == shares_w:
                    try:
                        while written < len(queue):
                            written += os.write(shares_w, queue[written : written + run])
                    except BlockingIOError:
                        continue
                    # All queued: end of file tells each worker, once the
                    # pipe is empty, that no share is left.
                    poller.unregister(shares_w)
                    mine.remove(shares_w)
                    os.close(shares_w)
                    continue
                reply = _read_exactly(fd, _REPLY.size)
                if len(reply) < _REPLY.size:
                    leader.poll()
                    raise ChildProcessError(
                        "a parallel_read worker ended before finishing its share"
                        + (
                            f" (the leader's exit code: {leader.returncode})"
                            if leader.returncode
                            else ""
                        )
                    )
                kind, length = _REPLY.unpack(reply)
                if kind == _FAILED:
                    error = pickle.loads(_read_exactly(fd, length))
                    raise error
                if kind == _FINISHED:
                    poller.unregister(fd)
                else:
                    done += 1
        leader.wait()
    finally:
        if leader is not None and leader.returncode is None:
            leader.terminate()
            try:
                leader.wait(LEADER_GRACE_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(leader.pid, signal.SIGKILL)
                leader.wait()
        for fd in theirs + mine:
            os.close(fd)


# --- Dask -----------------------------------------------------------------------------


def _read_share(path: str, first: int, count: int, selection: int) -> npt.NDArray[np.uint8]:
    import numpy as np

    with open(path, "rb", buffering=0) as f, vantorix.LasUnZipper(f, selection) as unzipper:
        length = unzipper.header.point_data_record_length
        records = np.empty((count, length), np.uint8)
        unzipper.seek(first)
        unzipper.decompress_into(records.reshape(-1))
    return records


def dask_array(
    path: str | os.PathLike[str],
    selection: int | None = None,
    points_per_task: int = 1_000_000,
) -> dask.array.Array:
    """The records of a LAS/LAZ file as a Dask array of shape (points,
    record length), uint8: one task per group of whole chunks of about
    `points_per_task` points (the whole file in one task when its chunks
    cannot be found). Every Dask worker must be able to open `path`."""
    import dask.array
    import numpy as np
    from dask.delayed import delayed

    # Dask's array functions carry no types.
    from_delayed: Any = dask.array.from_delayed
    concatenate: Any = dask.array.concatenate

    if selection is None:
        selection = vantorix.DECOMPRESS_SELECTIVE_ALL
    path = os.fspath(path)
    plan = layout(path)
    starts = plan.chunk_starts if plan.compressed and plan.chunk_starts else (0,)
    if plan.points == 0:
        from_array: Any = dask.array.from_array
        empty: dask.array.Array = from_array(np.empty((0, plan.record_length), np.uint8))
        return empty
    groups = []
    first = 0
    for end in [*starts[1:], plan.points]:
        if end - first >= points_per_task or end == plan.points:
            groups.append((first, end - first))
            first = end
    blocks = [
        from_delayed(
            delayed(_read_share)(path, first, count, selection),
            shape=(count, plan.record_length),
            dtype=np.uint8,
        )
        for first, count in groups
    ]
    array: dask.array.Array = concatenate(blocks, axis=0)
    return array


# --- the command ----------------------------------------------------------------------


def _peak_note() -> str:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return f", this process's peak {int(line.split()[1]) / 1024:.0f} MiB"
    return ""


def main(argv: Sequence[str] | None = None) -> int:
    import argparse
    import time

    doc = __doc__ or ""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument(
        "--selection",
        type=lambda text: int(text, 0),
        default=vantorix.DECOMPRESS_SELECTIVE_ALL,
        help="decompression selection, a sum of vantorix.DECOMPRESS_SELECTIVE_* (default all)",
    )
    args = parser.parse_args(argv)
    start = time.perf_counter()
    try:
        records = read(args.file, args.workers, args.selection)
    except KeyboardInterrupt:
        print("parallel_read: interrupted; every worker has ended", file=sys.stderr)
        return 130
    elapsed = time.perf_counter() - start
    print(
        f"{len(records):,} bytes of records in {elapsed:.3f} s with {args.workers} "
        f"workers{_peak_note() if sys.platform == 'linux' else ''}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
