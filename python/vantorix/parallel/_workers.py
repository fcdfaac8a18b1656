"""Worker processes that do shares of one job, and the shared memory they fill.

    memory = SharedMemory(size, "vantorix-parallel-read")
    try:
        run_shares("vantorix.parallel._read:open_worker", payload, shares, workers, memory)
    except BaseException:
        memory.close()
        raise
    records = memory.array()  # owns the memory from here on

`run_shares` forks `workers` workers. Where no other Python thread runs and
the calling process is small, they are forked from it (a millisecond each;
the payload is not even pickled). Otherwise it starts one leader process (a
fresh interpreter, so that the caller's threads and state never reach a
fork), which imports the module of `target`, unpickles the payload, freezes
its objects (so that a worker's garbage collector never writes into the
pages they share) and forks the workers. Each worker calls
`target(payload, memory)` once, which returns a `ShareWorker`, and then
does shares `(first, count)` taken in turn from one pipe: a worker that is
free takes the next share at once, without asking the caller. The shares
are handed out in the order given (largest first is a good order: the last
ones to be handed out are the smallest).

The caller's process waits, serving Ctrl-C. A worker's exception (pickled
back with its cause, and the worker's traceback as a note), a worker that
dies, Ctrl-C or any exception in the caller ends the job: the workers are
killed (by the leader, which is ended and ends its own first). The workers
run in process groups of their own, which Ctrl-C in a terminal does not
reach. When `run_shares` returns or raises, no process of the job is left.

Linux only (memfd_create, fork, /proc).
"""

from __future__ import annotations

import functools
import mmap
import os
import pickle
import select
import signal
import struct
import sys

# The leader imports this module: names for the type checker alone (typing
# costs the leader more to import than this module does).
TYPE_CHECKING = False
if TYPE_CHECKING:
    import subprocess
    from collections.abc import Callable, Iterable, Sequence
    from typing import Protocol

    import numpy as np
    import numpy.typing as npt

    class ShareWorker(Protocol):
        """What a worker's target returns: called once per share, closed at the end."""

        def __call__(self, first: int, count: int) -> None: ...

        def close(self) -> None: ...

else:

    class ShareWorker:
        """What a worker's target returns: called once per share, `(first, count)`,
        and closed at the end, `close()` (a typing.Protocol for the type checker)."""


__all__ = [
    "Descriptors",
    "ShareWorker",
    "SharedMemory",
    "WorkerExited",
    "add_worker_note",
    "end_forked",
    "fault_in",
    "fork_worker",
    "pickled_failure",
    "reap",
    "run_shares",
    "signals_held",
    "unpickled_failure",
]

# How long the caller waits for a message before it looks at the leader
# again, and so how soon Ctrl-C is served.
POLL_SECONDS = 0.1
# How long the leader may take to end its workers when a job ends early.
LEADER_GRACE_SECONDS = 2.0

_SHARE = struct.Struct("<QQ")
_REPLY = struct.Struct("<cQ")
# A share done (with its count), a worker's exception (with its size), a
# worker that found no share left.
_DONE, _FAILED, _FINISHED = b"D", b"E", b"F"


class WorkerExited(ChildProcessError):
    """A worker process ended without finishing its shares (killed, or out of memory)."""


class SharedMemory:
    """`size` bytes of anonymous shared memory (memfd), mapped here and in every
    worker. `close()` frees it unless `array()` handed it over: the array owns
    it from then on, and it is freed when the array is."""

    def __init__(self, size: int, name: str) -> None:
        self.size = size
        self.fd = -1
        self._map: mmap.mmap | None = None
        try:
            # Recorded before a Ctrl-C can land, so that it is closed.
            with signals_held():
                self.fd = os.memfd_create(name, os.MFD_CLOEXEC)
            os.ftruncate(self.fd, max(size, 1))
            # mmap refuses a length of 0.
            self._map = mmap.mmap(self.fd, max(size, 1))
        except BaseException:
            self.close()
            raise

    def array(self) -> npt.NDArray[np.uint8]:
        """The memory as a uint8 array of `size` bytes, which owns it (no copy)."""
        import numpy as np

        assert self._map is not None, "array() after close()"
        mapped, self._map = self._map, None
        self._close_fd()
        return np.frombuffer(mapped, np.uint8, count=self.size)

    def close(self) -> None:
        if self._map is not None:
            self._map.close()
            self._map = None
        self._close_fd()

    def _close_fd(self) -> None:
        # Closed and forgotten in one step: a Ctrl-C between the two would
        # have close() close it again.
        with signals_held():
            if self.fd >= 0:
                os.close(self.fd)
                self.fd = -1


# Linux's MADV_POPULATE_WRITE (5.14), which Python 3.12's mmap does not name.
_POPULATE_WRITE = getattr(mmap, "MADV_POPULATE_WRITE", 23)


def fault_in(memory: mmap.mmap, start: int, end: int) -> None:
    """Gives the pages of memory[start:end] to this process in one call: page
    faults taken one page at a time, as LASzip writes, cost several times more."""
    start -= start % mmap.PAGESIZE
    if end > start:
        try:
            memory.madvise(_POPULATE_WRITE, start, end - start)
        except (OSError, ValueError):
            pass


def run_shares(
    target: str,
    payload: object,
    shares: Sequence[tuple[int, int]],
    workers: int,
    memory: SharedMemory | None = None,
    pass_fds: Sequence[int] = (),
    on_done: Callable[[int], None] | None = None,
) -> None:
    """Does `shares` on `workers` processes; returns when all are done.

    `target` ("module:function") is called in each worker as
    `function(payload, memory)`, with `payload` unpickled and `memory` the
    shared memory mapped in the worker (an mmap.mmap, or None), and returns
    the worker's `ShareWorker`. The descriptors `pass_fds` stay open, at the
    same numbers, in the workers. `on_done(count)` is called here as each
    share is done. Raises the first worker's exception, `WorkerExited`, or
    KeyboardInterrupt; every worker has ended when it returns or raises."""
    import subprocess

    workers = max(1, min(workers, len(shares)))
    if not shares:
        return
    queue = b"".join(_SHARE.pack(first, count) for first, count in shares)
    # Written in runs of whole records of at most PIPE_BUF bytes, each run all
    # or nothing, so that every worker's read of one record gets one record.
    run = select.PIPE_BUF // _SHARE.size * _SHARE.size
    # The ends this process keeps (mine) and those only the workers or the
    # leader use (theirs), all held by `fds` until closed.
    fds = Descriptors()
    mine: list[int] = []
    theirs: list[int] = []
    leader: subprocess.Popen[bytes] | None = None
    forked: list[int] = []
    try:
        shares_r, shares_w = fds.pipe()
        mine.append(shares_w)
        theirs.append(shares_r)
        os.set_blocking(shares_w, False)
        replies = []
        replies_w = []
        for _ in range(workers):
            reply_r, reply_w = fds.pipe()
            mine.append(reply_r)
            theirs.append(reply_w)
            replies.append(reply_r)
            replies_w.append(reply_w)
        poller = select.poll()
        body = b""
        payload_w = -1
        if _may_fork_here():
            function = _target(target)
            _fork(forked, function, payload, memory, shares_r, replies_w, mine)
        else:
            payload_r, payload_w = fds.pipe()
            mine.append(payload_w)
            theirs.insert(0, payload_r)
            shared = [memory.fd, memory.size] if memory is not None else [-1, 0]
            # Recorded before a Ctrl-C can land, as the forks are.
            with signals_held():
                leader = subprocess.Popen(
                    [*_interpreter(), target, *map(str, shared), *map(str, theirs)],
                    pass_fds=[*([memory.fd] if memory is not None else []), *theirs, *pass_fds],
                    process_group=0,
                )
            # A pipe's buffer may be smaller than the payload: written as the
            # leader reads it, while its replies are watched.
            data = pickle.dumps(payload, pickle.HIGHEST_PROTOCOL)
            body = struct.pack("<Q", len(data)) + data
            os.set_blocking(payload_w, False)
            poller.register(payload_w, select.POLLOUT)
        fds.close(*theirs)
        for fd in replies:
            poller.register(fd, select.POLLIN)
        poller.register(shares_w, select.POLLOUT)
        payload_sent = 0
        written = 0
        done = 0
        while done < len(shares):
            events = poller.poll(POLL_SECONDS * 1000)
            if not events and leader is not None and leader.poll() is not None:
                raise WorkerExited(f"the leader process ended (exit code {leader.returncode})")
            for fd, _ in events:
                if fd == payload_w:
                    try:
                        while payload_sent < len(body):
                            payload_sent += os.write(payload_w, body[payload_sent:])
                    except BlockingIOError:
                        continue
                    poller.unregister(payload_w)
                    fds.close(payload_w)
                elif fd == shares_w:
                    try:
                        while written < len(queue):
                            written += os.write(shares_w, queue[written : written + run])
                    except BlockingIOError:
                        continue
                    # All queued: end of file tells each worker, once the pipe
                    # is empty, that no share is left.
                    poller.unregister(shares_w)
                    fds.close(shares_w)
                else:
                    reply = _read_exactly(fd, _REPLY.size)
                    if len(reply) < _REPLY.size:
                        code = leader.poll() if leader is not None else None
                        raise WorkerExited(
                            "a worker process ended before finishing its shares"
                            + (f" (the leader's exit code: {code})" if code else "")
                        )
                    kind, value = _REPLY.unpack(reply)
                    if kind == _FAILED:
                        error = unpickled_failure(_read_exactly(fd, value))
                        raise error from error.__cause__
                    if kind == _FINISHED:
                        poller.unregister(fd)
                    else:
                        done += 1
                        if on_done is not None:
                            on_done(value)
        if leader is not None:
            leader.wait()
        for pid in list(forked):
            reap(pid, functools.partial(forked.remove, pid))
    finally:
        if leader is not None and leader.returncode is None:
            _end(leader)
        end_forked(forked)
        fds.close_all()


# Above this much resident memory a clean leader is started rather than this
# process forked: every fork copies the page tables of all of it.
FORK_HERE_BELOW_BYTES = 1 << 30


def _may_fork_here() -> bool:
    """Whether the workers may be forked from this process: not where another
    Python thread runs (a fork copies its locks as they stand; Python 3.12
    warns), nor from a large process."""
    threading = sys.modules.get("threading")
    if threading is not None and threading.active_count() > 1:
        return False
    try:
        with open("/proc/self/statm", "rb") as statm:
            resident = int(statm.read().split()[1]) * mmap.PAGESIZE
    except (OSError, ValueError, IndexError):
        return False
    return resident < FORK_HERE_BELOW_BYTES


def _target(target: str) -> Callable[[object, mmap.mmap | None], ShareWorker]:
    import importlib

    module_name, function_name = target.split(":")
    function: Callable[[object, mmap.mmap | None], ShareWorker] = getattr(
        importlib.import_module(module_name), function_name
    )
    return function


def _fork(
    forked: list[int],
    function: Callable[[object, mmap.mmap | None], ShareWorker],
    payload: object,
    memory: SharedMemory | None,
    shares_fd: int,
    replies_fds: list[int],
    callers: list[int],
) -> None:
    """Forks a worker per reply pipe from this process; records each in
    `forked` before a signal can end this process's part."""
    fd = memory.fd if memory is not None else -1
    size = memory.size if memory is not None else 0
    with signals_held():
        for index, replies_fd in enumerate(replies_fds):
            # The caller's ends of the pipes (a write end of the shares left
            # open in a worker would keep every worker waiting for more) and
            # the other workers' replies.
            others = [*callers, *(r for other, r in enumerate(replies_fds) if other != index)]

            def run(replies_fd: int = replies_fd) -> None:
                _work(function, payload, fd, size, shares_fd, replies_fd)

            forked.append(fork_worker(run, others))


_HELD = {signal.SIGINT, signal.SIGTERM}


class signals_held:
    """Holds SIGINT and SIGTERM back while a step that must not be cut in two
    is made: forks and their records, a pipe's ends and theirs. A Ctrl-C
    lands only once every worker forked is one that the caller knows to end
    and every descriptor is listed as open exactly while it is.

    Both are blocked in this thread; and in the main thread SIGINT's Python
    handler is set aside meanwhile, because another thread of the process
    (numpy's BLAS threads, say) may take the signal and have it handled here
    all the same. A SIGINT that arrives is sent again at the end, to the
    handler as it was."""

    def __enter__(self) -> None:
        self._caught = False
        self._swapped = False
        # Set aside first, so that a signal handled from here on is only noted.
        if signal.getsignal(signal.SIGINT) is not None:
            try:
                self._handler = signal.signal(signal.SIGINT, self._catch)
                self._swapped = True
            except ValueError:
                pass  # not the main thread, where no Python handler runs
        self._mask = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)

    def _catch(self, signum: int, frame: object) -> None:
        self._caught = True

    def __exit__(self, *exc_info: object) -> None:
        signal.pthread_sigmask(signal.SIG_SETMASK, self._mask)
        if self._swapped:
            signal.signal(signal.SIGINT, self._handler)
            if self._caught:
                signal.raise_signal(signal.SIGINT)


class Descriptors:
    """The pipe ends that a job holds open in this process. Each is listed as
    it is made and unlisted as it is closed, in one step under
    `signals_held()`, so that the clean-up after a Ctrl-C closes every end
    still open and none twice: a second close would raise EBADF in place of
    the KeyboardInterrupt, or close another file given the same number."""

    def __init__(self) -> None:
        self.held: list[int] = []

    def pipe(self) -> tuple[int, int]:
        with signals_held():
            read_end, write_end = os.pipe()
            self.held += (read_end, write_end)
        return read_end, write_end

    def close(self, *fds: int) -> None:
        with signals_held():
            for fd in fds:
                self.held.remove(fd)
                os.close(fd)

    def close_all(self) -> None:
        with signals_held():
            while self.held:
                os.close(self.held.pop())


def fork_worker(run: Callable[[], None], close_fds: Iterable[int]) -> int:
    """Forks one worker process, under `signals_held()`, and returns its pid.

    The worker closes `close_fds` (the caller's ends of its pipes), calls
    `run()` and exits: 0 when it returns, 1 when it raises. It runs in a
    process group of its own, which Ctrl-C in a terminal does not reach (the
    caller takes it and ends the workers), with SIGINT and SIGTERM at their
    defaults, so that the caller's SIGKILL or SIGTERM ends it at once."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child never returns
        code = 1
        try:
            os.setpgid(0, 0)
            for signum in _HELD:
                signal.signal(signum, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, _HELD)
            for fd in close_fds:
                os.close(fd)
            run()
            code = 0
        finally:
            os._exit(code)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # it did so itself, or has ended
    return pid


def reap(pid: int, forget: Callable[[], None]) -> int:
    """Waits for the child `pid` to end, then reaps it and calls `forget()`
    (which drops it from the caller's record of workers to end) in one step
    under `signals_held()`; returns its wait status. A Ctrl-C between the
    reap and its record would have the clean-up kill the pid again, which by
    then may be another process's. The wait itself is interrupted by Ctrl-C
    as any other."""
    try:
        # Waits without reaping: the child stays a zombie, its pid its own.
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    except ChildProcessError:
        pass
    with signals_held():
        try:
            _, status = os.waitpid(pid, 0)
        except ChildProcessError:
            status = 0
        forget()
    return status


def end_forked(forked: list[int]) -> None:
    """Kills and reaps the worker processes `forked` (still this process's
    children, not yet reaped) and empties the list."""
    for pid in forked:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in forked:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    forked.clear()


def _end(leader: subprocess.Popen[bytes]) -> None:
    import subprocess

    leader.terminate()
    try:
        leader.wait(LEADER_GRACE_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(leader.pid, signal.SIGKILL)
        leader.wait()
    # A worker the leader could not collect (it was killed itself) is ended
    # through the group.
    try:
        os.killpg(leader.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


_LEADER = "import sys; from vantorix.parallel import _workers; _workers._lead(sys.argv[1:])"
# Without the site module, given this process's path: the same modules, found
# a good deal sooner.
_LEADER_WITHOUT_SITE = (
    "import sys; sys.path[:] = sys.argv.pop(1).split(':'); "
    "from vantorix.parallel import _workers; _workers._lead(sys.argv[1:])"
)


def _interpreter() -> list[str]:
    """The command that starts a leader, before its arguments."""
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = [os.path.abspath(p or os.curdir) for p in sys.path]
    # An install that import hooks find (an editable one) needs the site module.
    if os.path.dirname(package) in paths and not any(":" in p for p in paths):
        return [sys.executable, "-S", "-c", _LEADER_WITHOUT_SITE, ":".join(paths)]
    return [sys.executable, "-c", _LEADER]


def _lead(argv: Sequence[str]) -> None:
    target, shared_fd_text, size_text, payload_fd_text, shares_fd_text, *replies = argv
    shared_fd, size = int(shared_fd_text), int(size_text)
    payload_fd, shares_fd = int(payload_fd_text), int(shares_fd_text)
    replies_fds = [int(fd) for fd in replies]
    children: list[int] = []

    def end_workers(signum: int, frame: object) -> None:
        # The workers go first, so that none is left without a parent.
        end_forked(children)
        os._exit(1)

    signal.signal(signal.SIGTERM, end_workers)
    module_name, function_name = target.split(":")
    import gc
    import importlib

    try:
        function = getattr(importlib.import_module(module_name), function_name)
        (length,) = struct.unpack("<Q", _read_exactly(payload_fd, 8))
        payload = pickle.loads(_read_exactly(payload_fd, length))
    except Exception as error:
        # The job cannot start (a payload that needs a module the workers cannot
        # import, say): the caller raises this.
        error.add_note("in the vantorix.parallel leader process, unpickling the job")
        _write_all(replies_fds[0], _failure(error))
        os._exit(1)
    os.close(payload_fd)
    gc.freeze()
    # Held back until every worker is in `children`: a SIGTERM between a fork
    # and its record would leave that worker behind.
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
                _work(function, payload, shared_fd, size, shares_fd, replies_fd)
                code = 0
            finally:
                os._exit(code)
        children.append(pid)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    for fd in (shares_fd, *replies_fds):
        os.close(fd)
    if shared_fd >= 0:
        os.close(shared_fd)
    failed = False
    # A worker collected is no longer one to end.
    for pid in list(children):
        _, status = os.waitpid(pid, 0)
        children.remove(pid)
        failed = failed or status != 0
    os._exit(1 if failed else 0)


def _work(
    function: Callable[[object, mmap.mmap | None], ShareWorker],
    payload: object,
    shared_fd: int,
    size: int,
    shares_fd: int,
    replies_fd: int,
) -> None:
    import gc

    gc.disable()
    memory = None
    if shared_fd >= 0:
        memory = mmap.mmap(shared_fd, max(size, 1))
    try:
        worker = function(payload, memory)
        try:
            while len(share := _read_exactly(shares_fd, _SHARE.size)) == _SHARE.size:
                first, count = _SHARE.unpack(share)
                worker(first, count)
                _write_all(replies_fd, _REPLY.pack(_DONE, count))
        finally:
            worker.close()
        _write_all(replies_fd, _REPLY.pack(_FINISHED, 0))
    except Exception as error:
        add_worker_note(error)
        _write_all(replies_fd, _failure(error))
    finally:
        if memory is not None:
            try:
                memory.close()
            except BufferError:
                pass  # a view still open: the process ends next


def add_worker_note(error: BaseException) -> None:
    """Notes on `error`, being handled in a worker, the worker and its traceback."""
    # Imported before any fork by the writer, which forks beside the caller's
    # threads: an import in the worker then takes no import lock.
    import traceback

    error.add_note(f"in a vantorix.parallel worker (pid {os.getpid()}):\n{traceback.format_exc()}")


def _failure(error: BaseException) -> bytes:
    """The reply that carries `error` to the caller."""
    data = pickled_failure(error)
    return _REPLY.pack(_FAILED, len(data)) + data


def pickled_failure(error: BaseException) -> bytes:
    """`error` and its cause as bytes that `unpickled_failure` turns back into
    them in another process; as a RuntimeError with its text where it does
    not come back (an exception whose constructor takes other arguments than
    it keeps)."""
    # Pickling keeps an exception's notes but not its cause, which is sent beside it.
    for sent in ((error, error.__cause__), (error, None)):
        try:
            data = pickle.dumps(sent)
            pickle.loads(data)
            return data
        except Exception:
            pass
    return pickle.dumps((RuntimeError(f"{type(error).__name__}: {error}"), None))


def unpickled_failure(data: bytes) -> BaseException:
    """The exception `pickled_failure` sent, with its cause."""
    error, cause = pickle.loads(data)
    assert isinstance(error, BaseException)
    error.__cause__ = cause
    return error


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
