# The helpers every call sequence of fuzz/fuzz_calls.py runs on. The campaign
# puts this text, unchanged, at the top of each sequence it prints or keeps,
# so a kept sequence runs on its own with nothing but vantorix and numpy:
#   python crashes/SEED-N.py
# DATA is the folder of real LAS/LAZ files (None: made files only).
import gc
import io
import os
import pathlib  # noqa: F401 (the sequences use it)
import random
import shutil  # noqa: F401 (a printed sequence removes TMP with it)
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np  # noqa: F401 (the sequences use it)

import vantorix

DATA = globals().get("DATA")
# The campaign points VANTORIX_CALLS_TMP at a folder of its own and removes
# it at the end, also what processes that crashed left there.
TMP = tempfile.mkdtemp(prefix="vantorix-calls-", dir=os.environ.get("VANTORIX_CALLS_TMP"))
RECORD_LENGTH = {0: 20, 1: 28, 2: 26, 3: 34, 4: 57, 5: 63, 6: 30, 7: 36, 8: 38, 9: 59, 10: 67}
HEADER_SIZE = {2: 227, 3: 235, 4: 375}
_CACHE = {}
THREADS = []
SEEN = []
# Arrays and records taken inside file objects' methods, looked at later.
KEPT = []


def seen(step, error):
    """Every exception a step raised (the campaign counts them by type)."""
    SEEN.append(type(error).__name__)
    if __name__ == "__main__":
        print(f"step {step}: {type(error).__name__}: {str(error)[:200]}")


def make_las(fmt, minor, n, extra=0, vlrs=0, seed=0):
    """An uncompressed LAS file of n random point records of format fmt
    (plus `extra` extra bytes each) in a LAS 1.minor header with `vlrs` VLRs."""
    size = HEADER_SIZE[minor]
    length = RECORD_LENGTH[fmt] + extra
    rng = random.Random(f"{fmt}:{minor}:{n}:{extra}:{vlrs}:{seed}")
    block = b""
    for i in range(vlrs):
        payload = bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 4, 30])))
        block += struct.pack("<H16sHH32s", 0, b"fuzz", 100 + i, len(payload), b"") + payload
    header = bytearray(size)
    header[0:4] = b"LASF"
    struct.pack_into("<BB", header, 24, 1, minor)
    struct.pack_into("<HIIBH", header, 94, size, size + len(block), vlrs, fmt, length)
    struct.pack_into("<I5I", header, 107, n if fmt < 6 else 0, n if fmt < 6 else 0, 0, 0, 0, 0)
    struct.pack_into("<3d3d6d", header, 131, 0.01, 0.01, 0.01, 0, 0, 0, 100, 0, 100, 0, 100, 0)
    if minor == 4:
        struct.pack_into("<Q", header, 247, n)
        struct.pack_into("<Q", header, 255, n)
    records = bytearray(rng.getrandbits(8) for _ in range(n * length))
    for i in range(n):
        at = i * length
        struct.pack_into("<iii", records, at, i * 7, i * 3, i)
        if fmt >= 6:
            records[at + 14] = 0x11  # one return of one
    return bytes(header) + block + bytes(records)


def zipped(las):
    out = io.BytesIO()
    (start,) = struct.unpack_from("<I", las, 96)
    zipper = vantorix.LasZipper(out, las[:start])
    zipper.compress(las[start:])
    zipper.done()
    return out.getvalue()


def SRC(kind, *key):
    """A file's bytes: ("las", fmt, minor, n, extra, vlrs), ("laz", same) or
    ("real", name)."""
    if (kind, key) not in _CACHE:
        if kind == "real":
            with open(os.path.join(DATA, key[0]), "rb") as f:
                _CACHE[kind, key] = f.read()
        else:
            las = make_las(*key)
            _CACHE[kind, key] = las if kind == "las" else zipped(las)
    return _CACHE[kind, key]


def PATH(kind, *key, data=None):
    """A file name holding SRC(kind, *key) (or `data`)."""
    data = SRC(kind, *key) if data is None else data
    path = os.path.join(TMP, f"{abs(hash(data))}.bin")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data)
    return path


def HDR(kind, *key):
    """The bytes of a file before its first point."""
    data = SRC(kind, *key)
    (start,) = struct.unpack_from("<I", data, 96)
    return data[:start]


def REC(kind, fmt, minor, n, extra, vlrs, count):
    """`count` raw records of a LAS source."""
    data = SRC("las", fmt, minor, n, extra, vlrs)
    (start,) = struct.unpack_from("<I", data, 96)
    length = RECORD_LENGTH[fmt] + extra
    return data[start : start + count * length]


FIELDS = [
    (94, "<H"),
    (96, "<I"),
    (100, "<I"),
    (104, "<B"),
    (105, "<H"),
    (107, "<I"),
    (24, "<B"),
    (25, "<B"),
    (235, "<Q"),
    (243, "<I"),
    (247, "<Q"),
]


def damage(data, seed, n=1):
    """The data with n random patches: header fields set to edge values, bytes
    overwritten or bits flipped anywhere, or cut short."""
    rng = random.Random(seed)
    out = bytearray(data)
    for _ in range(n):
        kind = rng.choice(["field", "field", "bytes", "flip", "cut"])
        if kind == "field":
            at, fmt = rng.choice(FIELDS)
            if at + struct.calcsize(fmt) <= len(out):
                bits = struct.calcsize(fmt) * 8
                (old,) = struct.unpack_from(fmt, out, at)
                value = rng.choice(
                    [
                        0,
                        1,
                        (1 << bits) - 1,
                        old + 1,
                        old - 1,
                        old * 2,
                        old + 54,
                        len(out),
                        len(out) + 1,
                        rng.getrandbits(bits),
                    ]
                )
                struct.pack_into(fmt, out, at, value % (1 << bits))
        elif kind == "bytes" and out:
            at = rng.randrange(len(out))
            out[at : at + 8] = bytes(rng.getrandbits(8) for _ in range(8))
        elif kind == "flip" and out:
            at = rng.randrange(min(len(out), rng.choice([400, len(out)])))
            out[at] ^= 1 << rng.randrange(8)
        elif kind == "cut":
            del out[rng.randrange(len(out) + 1) :]
    return bytes(out)


def run_guarded(action, where):
    try:
        action()
    except Exception as e:
        seen(where, e)


def in_thread(action):
    """Runs action in a new thread (joined at the end of the sequence)."""
    t = threading.Thread(target=run_guarded, args=(action, "thread"), daemon=True)
    THREADS.append(t)
    t.start()
    return t


class Faulty(io.BytesIO):
    """A BytesIO whose k-th call of `method` (counted from 1; with
    persistent, every later one too) raises `error`, or returns `value`
    instead of doing its work, or runs `action` first (a call back into the
    object using this file), with `delay` seconds of sleep after it (other
    threads run meanwhile) and then does its work."""

    def __init__(
        self,
        data=b"",
        method="read",
        k=1,
        error=None,
        value=None,
        action=None,
        delay=0.0,
        persistent=False,
        chunk=None,
    ):
        super().__init__(data)
        self.method, self.k, self.error, self.value = method, k, error, value
        self.action, self.delay, self.persistent, self.chunk = action, delay, persistent, chunk
        self.counts = {"read": 0, "write": 0, "seek": 0, "tell": 0}

    def _fault(self, name):
        self.counts[name] += 1
        n = self.counts[name]
        if name != self.method or not (n == self.k or (self.persistent and n > self.k)):
            return False, None
        if self.action is not None:
            self.action()
            if self.delay:
                time.sleep(self.delay)
            return False, None
        if self.error is not None:
            raise self.error
        return True, self.value

    def read(self, n=-1):
        hit, value = self._fault("read")
        if hit:
            return value(n) if callable(value) else value
        if self.chunk is not None and (n is None or n < 0 or n > self.chunk):
            n = self.chunk
        return super().read(n)

    def write(self, b):
        hit, value = self._fault("write")
        return value if hit else super().write(b)

    def seek(self, offset, whence=0):
        hit, value = self._fault("seek")
        return value if hit else super().seek(offset, whence)

    def tell(self):
        hit, value = self._fault("tell")
        return value if hit else super().tell()


def poke(method):
    """Calls `method` on every vantorix object the collector knows of,
    half-built ones included (a file object's call during __init__)."""
    args = {
        "decompress_into": (bytearray(400),),
        "seek": (0,),
        "compress": (bytes(340),),
        "open_reader": (io.BytesIO(SRC("las", 3, 2, 10, 0, 0)),),
        "set_point_type_and_size": (3, 34),
    }
    for o in gc.get_objects():
        if isinstance(o, (vantorix.LasUnZipper, vantorix.LasZipper, vantorix.LasZipDll)):
            call = getattr(o, method, None)
            if call is None:
                continue
            try:
                call(*args.get(method, ()))
            except Exception as e:
                seen("poke", e)


def finish():
    """Lets the threads end and the objects go."""
    for t in THREADS:
        t.join(10)
    THREADS.clear()


class WrongResult(Exception):
    """A call that reported success on a result that is not what it says (or
    gave what a file object over the same bytes does not)."""


def grab(action):
    """Runs `action` from inside a file object's method; its exception is
    counted, and the library call goes on."""
    run_guarded(action, "inside a file object")


def touch_kept():
    """Reads and writes every array kept so far: none may reach freed memory
    (freed memory is scribbled over, so a use after free shows or crashes)."""
    for array in KEPT:
        array.sum()
        if array.size:
            array[0] = array[0]


def check_reads(dll, opener, data):
    """Opens `dll` on `opener` (the file `data`) and reads its points: they
    must be the file's, whatever the handle read before."""
    expected = vantorix.LasUnZipper(io.BytesIO(data))
    header = expected.header
    count = min(header.number_of_point_records or header.extended_number_of_point_records, 20)
    records = bytearray(count * header.point_data_record_length)
    expected.decompress_into(records)
    dll.open_reader(opener)
    for i in range(count):
        dll.read_point()
        (x,) = struct.unpack_from("<i", records, i * header.point_data_record_length)
        if dll.point.X != x:
            raise WrongResult(f"point {i} of a reopened reader has X {dll.point.X}, not {x}")
    dll.close_reader()


class fsize_limit:
    """A file size limit (RLIMIT_FSIZE) for the block, as a full disk; the
    interpreter ignores SIGXFSZ, so writes past it fail with EFBIG."""

    def __init__(self, limit):
        self.limit = limit

    def __enter__(self):
        import resource

        self.saved = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.limit, self.saved[1]))

    def __exit__(self, *exc):
        import resource

        resource.setrlimit(resource.RLIMIT_FSIZE, self.saved)


def _complete(path, count):
    """Whether the file at `path` reads back whole with `count` points."""
    try:
        u = vantorix.LasUnZipper(open(path, "rb"))
        h = u.header
        if (h.number_of_point_records or h.extended_number_of_point_records) != count:
            return False
        u.decompress_into(bytearray(count * h.point_data_record_length))
        return True
    except Exception:
        return False


def check_full_disk_dll(limit, key, compress):
    """A LasZipDll writer by name under the limit: an exception, or a file
    that reads back whole."""
    data = SRC("las", *key)
    path = os.path.join(TMP, f"full-{random.getrandbits(32)}.la")
    reader = vantorix.LasZipDll()
    reader.open_reader(io.BytesIO(data))
    count = reader.header.number_of_point_records or reader.header.extended_number_of_point_records
    writer = vantorix.LasZipDll()
    writer.set_header(reader.header)
    with fsize_limit(limit):
        writer.open_writer(path, compress)
        for _ in range(count):
            reader.read_point()
            writer.set_point(reader.point)
            writer.update_inventory()
            writer.write_point()
        writer.close_writer()
    if not _complete(path, count):
        raise WrongResult(
            f"close_writer succeeded under a {limit}-byte limit on a file that does not read back"
        )


def check_full_disk_zipper(limit, key):
    """A LasZipper on a real file under the limit: an exception, or a file
    that reads back whole."""
    data = SRC("las", *key)
    (start,) = struct.unpack_from("<I", data, 96)
    path = os.path.join(TMP, f"full-{random.getrandbits(32)}.laz")
    with open(path, "wb") as out:
        with fsize_limit(limit):
            zipper = vantorix.LasZipper(out, data[:start])
            zipper.compress(data[start:])
            zipper.done()
    count = struct.unpack_from("<I", data, 107)[0] or struct.unpack_from("<Q", data, 247)[0]
    if not _complete(path, count):
        raise WrongResult(
            f"done() succeeded under a {limit}-byte limit on a file that does not read back"
        )


# --- daemon threads inside calls when an interpreter exits ----------------------------------

# Run by a fresh interpreter: `threads` daemon threads, each looping in its
# kind of call over file objects that sleep `delay` s in every call (as real
# I/O lets the lock go), and an exit `linger` s after all are inside one.
EXIT_CHILD = r"""
import io, os, struct, sys, threading, time, warnings
import vantorix

kinds, path, delay, linger = sys.argv[1].split(","), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
pipes = sys.argv[5:]
data = open(path, "rb").read()
warnings.simplefilter("ignore")


class Sleepy(io.BytesIO):
    def __init__(self, data=b"", entered=None):
        super().__init__(data)
        self.entered = entered

    def _wait(self):
        if self.entered is not None:
            self.entered.set()
        time.sleep(delay)

    def read(self, n=-1):
        self._wait()
        return super().read(n)

    def write(self, b):
        self._wait()
        return super().write(b)

    def seek(self, offset, whence=0):
        self._wait()
        return super().seek(offset, whence)

    def tell(self):
        self._wait()
        return super().tell()


def count(h):
    return h.number_of_point_records or h.extended_number_of_point_records


def work(kind, entered, pipe):
    while True:
        try:
            if kind == "decompress_into":
                u = vantorix.LasUnZipper(Sleepy(data, entered))
                u.decompress_into(bytearray(count(u.header) * u.header.point_data_record_length))
            elif kind == "seek":
                u = vantorix.LasUnZipper(Sleepy(data, entered))
                for i in range(0, count(u.header), 97):
                    u.seek(i)
                    u.decompress_into(bytearray(u.header.point_data_record_length))
            elif kind in ("compress", "done", "dropped"):
                (start,) = struct.unpack_from("<I", data, 96)
                z = vantorix.LasZipper(Sleepy(b"", entered), data[:start])
                z.compress(data[start:])
                if kind == "done":
                    z.done()
                del z
            elif kind == "read_point":
                d = vantorix.LasZipDll()
                d.open_reader(Sleepy(data, entered))
                for _ in range(count(d.header)):
                    d.read_point()
            elif kind == "open_reader(pipe)":
                entered.set()
                d = vantorix.LasZipDll()
                d.open_reader(pipe)
                for _ in range(count(d.header)):
                    d.read_point()
                return
        except Exception:
            entered.set()
            time.sleep(delay)


events = []
for i, kind in enumerate(kinds):
    entered = threading.Event()
    pipe = pipes[i] if i < len(pipes) else None
    threading.Thread(target=work, args=(kind, entered, pipe), daemon=True).start()
    events.append(entered)
for entered in events:
    entered.wait(10)
time.sleep(linger)
"""


def _open_pipe_writer(path, stop):
    """The writing end of the named pipe, blocking, once a reader has opened
    it (for at most 10 s, or until `stop` is set); None if none did."""
    deadline = time.monotonic() + 10
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.005)
            continue
        os.set_blocking(fd, True)
        return fd
    return None


def _trickle(path, data, done):
    """Writes `data` into the named pipe a byte at a time, until the reader
    goes or `done` is set (as another process's writer would go on)."""
    fd = _open_pipe_writer(path, done)
    if fd is None:
        return
    try:
        for i in range(len(data)):
            if done.is_set():
                break
            os.write(fd, data[i : i + 1])
            time.sleep(0.001)
    except OSError:
        pass
    finally:
        os.close(fd)


def exit_with_threads(kinds, data, delay, linger):
    """Runs EXIT_CHILD in a fresh interpreter with a thread for each of
    `kinds` over `data`; an interpreter killed by a signal at its exit kills
    this process with the same signal, so that the campaign counts (and
    replays) the crash."""
    path = PATH("x", data=data)
    pipes, writers, done = [], [], threading.Event()
    for i, kind in enumerate(kinds):
        if kind == "open_reader(pipe)":
            pipe = os.path.join(TMP, f"exit-pipe-{os.getpid()}-{i}-{time.monotonic_ns()}")
            os.mkfifo(pipe)
            pipes.append(pipe)
            writer = threading.Thread(target=_trickle, args=(pipe, data, done), daemon=True)
            writer.start()
            writers.append(writer)
        else:
            pipes.append("-")
    try:
        child = subprocess.run(
            [sys.executable, "-c", EXIT_CHILD, ",".join(kinds), path, str(delay), str(linger)]
            + pipes,
            capture_output=True,
            text=True,
            timeout=60,
        )
    finally:
        done.set()
        for writer in writers:
            writer.join(10)
        for pipe in pipes:
            if pipe != "-" and os.path.exists(pipe):
                os.unlink(pipe)
    if child.returncode < 0:
        sys.stderr.write(child.stderr[-3000:])
        sys.stderr.flush()
        os.kill(os.getpid(), -child.returncode)
    if child.returncode != 0:
        raise RuntimeError(
            f"the exiting interpreter ended with {child.returncode}: {child.stderr[-300:]}"
        )


# --- writers open across a fork -----------------------------------------------------------

# Run by a fresh interpreter: a writer (LasZipper on a file, or LasZipDll by
# name) over the LAS file's records, `part` of them written, then a fork; the
# child does `action` with the writer and exits normally (its interpreter
# finalises, the writer with it); the parent writes the rest and completes
# the file, which must read back whole: else exit code 3.
FORK_CHILD = r"""
import gc, io, os, struct, sys, warnings
import vantorix

kind, path, action, part, out_path = sys.argv[1:6]
data = open(path, "rb").read()
warnings.simplefilter("ignore")
(start,) = struct.unpack_from("<I", data, 96)
length = struct.unpack_from("<H", data, 105)[0]
n = (len(data) - start) // length
half = int(n * float(part))
records = data[start : start + n * length]
source = vantorix.LasZipDll()
source.open_reader(io.BytesIO(data))
holder = {}
if kind == "zipper":
    out = open(out_path, "wb")
    holder["w"] = vantorix.LasZipper(out, data[:start])
    holder["w"].compress(records[: half * length])
    out.flush()
    calls = [lambda: holder["w"].compress(records[:length]), lambda: holder["w"].done()]
else:
    holder["w"] = vantorix.LasZipDll()
    holder["w"].set_header(source.header)
    holder["w"].open_writer(out_path, kind == "dll-laz")

    def copy(k):
        for _ in range(k):
            source.read_point()
            holder["w"].set_point(source.point)
            holder["w"].update_inventory()
            holder["w"].write_point()

    copy(half)
    calls = [lambda: holder["w"].write_point(), lambda: holder["w"].close_writer()]
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    try:
        if action == "drop":
            holder.clear()
            gc.collect()
        elif action == "call":
            for call in calls:
                try:
                    call()
                except Exception:
                    pass
        elif action == "with-exit":
            try:
                holder["w"].__exit__(None, None, None)
            except Exception:
                pass
        elif action == "with-raise":
            holder["w"].__exit__(KeyError, KeyError(), None)
    finally:
        sys.exit(0)
os.waitpid(pid, 0)
if kind == "zipper":
    holder["w"].compress(records[half * length :])
    holder["w"].done()
    out.close()
else:
    copy(n - half)
    holder["w"].close_writer()
u = vantorix.LasUnZipper(open(out_path, "rb"))
got = bytearray(n * length)
u.decompress_into(got)
if bytes(got) != records:
    sys.exit(3)
"""


def fork_writer(kind, data, action, part):
    """Runs FORK_CHILD in a fresh interpreter; a crash there kills this
    process with the same signal (the campaign counts and replays it), a
    parent's output that does not read back whole is a WrongResult."""
    path = PATH("x", data=data)
    out_path = os.path.join(TMP, f"fork-{os.getpid()}-{time.monotonic_ns()}.la")
    child = run_child(FORK_CHILD, [kind, path, action, str(part), out_path], 60, "forking")
    if child.returncode == 3:
        raise WrongResult(f"a forked child's {action} broke the parent's {kind} output")


def run_child(script, args, timeout, what, env=None):
    """Runs `script` in a fresh interpreter with `args`: a crash there kills
    this process with the same signal (the campaign counts and replays it),
    and an exit other than 0 or 3 (the script's wrong result) raises."""
    child = subprocess.run(
        [sys.executable, "-c", script, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
    if child.returncode < 0:
        sys.stderr.write(child.stderr[-3000:])
        sys.stderr.flush()
        os.kill(os.getpid(), -child.returncode)
    if child.returncode not in (0, 3):
        raise RuntimeError(
            f"the {what} interpreter ended with {child.returncode}: {child.stderr[-300:]}"
        )
    return child


# --- Ctrl-C inside a parallel read or write ---------------------------------------------------

# Run by a fresh interpreter: vantorix.parallel's read of the file (or write
# of its records, a LAS file's) on `workers` workers, forked from here or
# (`leader`, a thread running) from a clean leader, with SIGINT raised here
# just after the k-th call of os.<call> returns, a Ctrl-C landing there. A
# run that got the SIGINT must end in KeyboardInterrupt, and every run must
# leave no child process, no descriptor, no signal blocked and SIGINT's
# handler as it was: else exit code 3, what differs on stderr.
PARALLEL_CHILD = r"""
import io, os, signal, struct, sys, threading
import vantorix, vantorix.parallel

job, path, call, k, workers, leader = sys.argv[1:7]
k, workers = int(k), int(workers)
data = open(path, "rb").read()
if leader == "True":
    threading.Thread(target=threading.Event().wait, daemon=True).start()


def children():
    found = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            found.update(int(pid) for pid in f.read().split())
    return found


def run():
    if job == "read":
        vantorix.parallel.read(path, workers=workers)
    else:
        (start,) = struct.unpack_from("<I", data, 96)
        vantorix.parallel.write(io.BytesIO(), data[:start], data[start:], workers=workers)


real, me, made = getattr(os, call), os.getpid(), [0]


def patched(*args, **kwargs):
    result = real(*args, **kwargs)
    if os.getpid() == me:
        made[0] += 1
        if made[0] == k:
            signal.raise_signal(signal.SIGINT)
    return result


before = set(os.listdir("/proc/self/fd"))
setattr(os, call, patched)
try:
    run()
    ended = "returned"
except KeyboardInterrupt:
    ended = "KeyboardInterrupt"
except BaseException as error:
    ended = f"{type(error).__name__}: {error}"
finally:
    setattr(os, call, real)
wrong = []
if made[0] >= k and ended != "KeyboardInterrupt":
    wrong.append(f"interrupted after call {k} of os.{call}, it ended: {ended}")
left = {
    "children": sorted(children()),
    "descriptors": sorted(set(os.listdir("/proc/self/fd")) - before),
    "blocked": sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])),
}
wrong += [f"{what} left: {items}" for what, items in left.items() if items]
if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
    wrong.append("SIGINT's handler was not put back")
if wrong:
    sys.stderr.write("; ".join(wrong))
    sys.exit(3)
"""


def parallel_interrupted(job, data, call, k, workers, leader):
    """Runs PARALLEL_CHILD in a fresh interpreter; a crash there kills this
    process with the same signal, an interrupt that ended otherwise or left
    anything behind is a WrongResult."""
    path = PATH("x", data=data)
    args = [job, path, call, str(k), str(workers), str(leader)]
    child = run_child(PARALLEL_CHILD, args, 120, "interrupted")
    if child.returncode == 3:
        raise WrongResult(f"parallel {job} with Ctrl-C: {child.stderr[-500:]}")


# --- a legacy subinterpreter that imports vantorix ---------------------------------------------


def import_in_subinterpreter(how, dll):
    """A legacy subinterpreter imports vantorix (it is refused); the objects
    of this interpreter must still be what their class says."""
    code = "try:\n    import vantorix\nexcept ImportError:\n    pass\n"
    if how == "_testcapi":
        import _testcapi

        _testcapi.run_in_subinterp(code)
    else:
        import _xxsubinterpreters as interpreters

        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)
    try:
        repr(dll)
        dll.close_reader()
        vantorix.LasZipDll().close_reader()
    except TypeError as e:
        raise WrongResult(f"after a subinterpreter's import: {e}") from e


# --- the C++ runtime out of memory -------------------------------------------------------

# The tests' failing allocator (tests/native/failing_cxx_malloc.c), kept here
# so that a printed sequence runs on its own: preloaded, it fails every
# allocation of the C++ runtime while armed, and lets the interpreter's go.
FAILING_MALLOC_C = r"""
/* Preloaded into a test's child: while armed, every malloc called from the
 * C++ runtime (operator new: std::string, std::vector, LASzip's new) fails,
 * and everything else (the interpreter, ctypes) allocates as usual. So that
 * C++ code meets memory exhaustion exactly where a test arms it, with Python
 * still working around it. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern void *__libc_malloc(size_t size);

static volatile int armed = 0;
static uintptr_t runtime_low = 0;
static uintptr_t runtime_high = 0;

static int find_runtime(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    (void)data;
    if (info->dlpi_name == NULL || strstr(info->dlpi_name, "libstdc++") == NULL)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD)
            continue;
        const uintptr_t low = info->dlpi_addr + segment->p_vaddr;
        const uintptr_t high = low + segment->p_memsz;
        if (runtime_low == 0 || low < runtime_low)
            runtime_low = low;
        if (high > runtime_high)
            runtime_high = high;
    }
    return 1;
}

/* Arms (1) or disarms (0); returns 0 when the C++ runtime was not found. */
int fail_cxx_allocations(int on) {
    if (runtime_low == 0)
        dl_iterate_phdr(find_runtime, NULL);
    armed = on && runtime_low != 0;
    return runtime_low != 0;
}

void *malloc(size_t size) {
    if (armed) {
        const uintptr_t caller = (uintptr_t)__builtin_return_address(0);
        if (caller >= runtime_low && caller < runtime_high)
            return NULL;
    }
    return __libc_malloc(size);
}
"""

# Run by a fresh interpreter with the allocator preloaded: `kind` of work
# over the file, the allocator armed at the k-th call of the file object (and
# disarmed at the next), or just before a writer is dropped. Whatever raises,
# nothing may abort; a done() that succeeds must leave a file that reads
# back whole (else exit code 3), and the module must work afterwards.
OOM_CHILD = r"""
import ctypes, gc, io, struct, sys, warnings
import vantorix

kind, path, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, "rb").read()
warnings.simplefilter("ignore")
arm = ctypes.CDLL(None).fail_cxx_allocations
arm.argtypes = [ctypes.c_int]
(start,) = struct.unpack_from("<I", data, 96)
length = struct.unpack_from("<H", data, 105)[0]
n = struct.unpack_from("<I", data, 107)[0] or struct.unpack_from("<Q", data, 247)[0]
# The records, of a LAS file (what the writers take).
records = data[start : start + n * length]


class Arming(io.BytesIO):
    calls = 0

    def _count(self):
        Arming.calls += 1
        if Arming.calls == k:
            arm(1)
        elif Arming.calls == k + 1:
            arm(0)

    def read(self, size=-1):
        self._count()
        return super().read(size)

    def write(self, b):
        self._count()
        return super().write(b)

    def seek(self, offset, whence=0):
        self._count()
        return super().seek(offset, whence)

    def tell(self):
        self._count()
        return super().tell()


def whole(laz):
    u = vantorix.LasUnZipper(io.BytesIO(laz))
    got = bytearray(n * length)
    u.decompress_into(got)
    return bytes(got) == records


wrong = False
try:
    if kind == "zipper":
        out = Arming()
        z = vantorix.LasZipper(out, data[:start])
        z.compress(records)
        z.done()
        arm(0)
        wrong = not whole(out.getvalue())
    elif kind in ("zipper-drop", "zipper-drop-part"):
        out = Arming()
        z = vantorix.LasZipper(out, data[:start])
        z.compress(records if kind == "zipper-drop" else records[: (n // 2) * length])
        Arming.calls = k - 1
        del z
        gc.collect()
    elif kind == "unzipper":
        u = vantorix.LasUnZipper(Arming(data))
        u.decompress_into(bytearray(n * length))
        u.seek(n // 2)
        u.decompress_into(bytearray((n - n // 2) * length))
    elif kind == "dll-read":
        d = vantorix.LasZipDll()
        d.open_reader(Arming(data))
        for _ in range(n):
            d.read_point()
        d.close_reader()
    elif kind == "dll-write-drop":
        source = vantorix.LasZipDll()
        source.open_reader(io.BytesIO(data))
        w = vantorix.LasZipDll()
        w.set_header(source.header)
        w.open_writer(path + ".out.laz", True)
        arm(1)
        del w
        gc.collect()
except Exception:
    pass
arm(0)
if wrong:
    sys.exit(3)
# The module works again once memory is back.
vantorix.LasUnZipper(io.BytesIO(data)).decompress_into(bytearray(min(n, 1) * length))
"""

_FAILING_MALLOC = []


def _failing_malloc():
    """The allocator built once per process into TMP, or None without a C compiler."""
    if not _FAILING_MALLOC:
        compiler = shutil.which("cc") or shutil.which("gcc")
        built = None
        if compiler is not None:
            source = os.path.join(TMP, "failing_cxx_malloc.c")
            built = os.path.join(TMP, "failing_cxx_malloc.so")
            with open(source, "w") as f:
                f.write(FAILING_MALLOC_C)
            done = subprocess.run(
                [compiler, "-O2", "-shared", "-fPIC", "-o", built, source], capture_output=True
            )
            if done.returncode != 0:
                built = None
        _FAILING_MALLOC.append(built)
    return _FAILING_MALLOC[0]


def cxx_out_of_memory(kind, data, k):
    """Runs OOM_CHILD; a child killed by a signal (an abort: a bad_alloc in
    code that cannot throw) kills this process with the same signal, so that
    the campaign counts and replays the crash."""
    library = _failing_malloc()
    if library is None:
        return
    path = PATH("x", data=data)
    env = dict(os.environ, LD_PRELOAD=library)
    child = run_child(OOM_CHILD, [kind, path, str(k)], 60, "out-of-memory", env)
    if child.returncode == 3:
        raise WrongResult(
            f"{kind}: done() succeeded with memory gone at call {k}, on a broken file"
        )


# --- signals during waits on a named pipe ------------------------------------------------------


class Alarm(Exception):
    """What the alarm's handler raises."""


def _stalling_writer(path, data, prefix, pause, release):
    """Opens the pipe (unless prefix is None), writes data[:prefix], waits
    `pause` s (None: until released), writes the rest and closes."""
    if prefix is None:
        return
    fd = _open_pipe_writer(path, release)
    if fd is None:
        return
    try:
        os.write(fd, data[:prefix])
        if pause is None:
            release.wait()
            return
        time.sleep(pause)
        os.write(fd, data[prefix:])
    except OSError:
        pass
    finally:
        os.close(fd)


def second_open_on_pipe(dll, data, before, beside="reader", long_name=False):
    """With a reader open on `dll` over `data` (in memory) and `before` of
    its points read, or a writer open by name (`beside`), open_reader on a
    named pipe that nobody writes, by a short name or (`long_name`) by one
    longer than LASzip's error text takes: it must be refused at once
    (waiting for a writer that never comes is a hang), and the open reader
    must read on to the points a fresh reader reads, the writer write a file
    that reads back so."""
    if beside == "reader":
        dll.open_reader(io.BytesIO(data))
    source = vantorix.LasZipDll()
    source.open_reader(io.BytesIO(data))
    n = source.header.number_of_point_records or source.header.extended_number_of_point_records
    n = min(n, 2_000)
    out = os.path.join(TMP, f"beside-{os.getpid()}-{time.monotonic_ns()}.laz")
    if beside == "writer":
        dll.set_header(source.header)
        dll.open_writer(out, True)
    xs = []
    for _ in range(min(before, n)):
        if beside == "reader":
            dll.read_point()
            xs.append(dll.point.X)
    name = f"unwritten-{os.getpid()}-{time.monotonic_ns()}"
    path = os.path.join(TMP, name)
    os.mkfifo(path)
    try:
        dll.open_reader(os.path.join(TMP, *(["."] * 460 if long_name else []), name))
    except vantorix.LaszipError:
        pass
    else:
        raise WrongResult(f"an open_reader on a named pipe beside a {beside} was not refused")
    finally:
        os.unlink(path)
    if beside == "writer":
        count = source.header.number_of_point_records or (
            source.header.extended_number_of_point_records
        )
        for _ in range(count):
            source.read_point()
            dll.set_point(source.point)
            dll.write_point()
        dll.close_writer()
        with open(out, "rb") as f:
            written = f.read()
        os.unlink(out)
        if xs_in_memory(written, n) != xs_in_memory(data, n):
            raise WrongResult("the refused open changed what the open writer wrote")
        return
    for _ in range(len(xs), n):
        dll.read_point()
        xs.append(dll.point.X)
    if xs != xs_in_memory(data, n):
        raise WrongResult("the refused open changed the points the open reader reads")


def writer_beside_reader(dll, data, same):
    """With a reader open by name on `dll`, open_writer on the file being
    read (`same`) or on another file that exists: it must be refused, both
    files keep every byte, and the reader reads on to the right points."""
    read = os.path.join(TMP, f"read-{os.getpid()}-{time.monotonic_ns()}")
    other = read + ".other"
    for path in (read, other):
        with open(path, "wb") as f:
            f.write(data)
    try:
        dll.open_reader(read)
        n = min(
            dll.header.number_of_point_records or (dll.header.extended_number_of_point_records),
            2_000,
        )
        xs = []
        for _ in range(min(10, n)):
            dll.read_point()
            xs.append(dll.point.X)
        try:
            dll.open_writer(read if same else other, True)
        except vantorix.LaszipError:
            pass
        else:
            raise WrongResult("open_writer beside an open reader was not refused")
        for path in (read, other):
            with open(path, "rb") as f:
                if f.read() != data:
                    raise WrongResult("a refused open_writer changed a file")
        for _ in range(len(xs), n):
            dll.read_point()
            xs.append(dll.point.X)
        if xs != xs_in_memory(data, n):
            raise WrongResult("the refused open_writer changed the points the reader reads")
    finally:
        os.unlink(read)
        os.unlink(other)


def xs_in_memory(data, n):
    """The X of the first `n` points a LasZipDll reads from `data` in memory."""
    other = vantorix.LasZipDll()
    other.open_reader(io.BytesIO(data))
    xs = []
    for _ in range(n):
        other.read_point()
        xs.append(other.point.X)
    return xs


def wait_with_alarm(dll, data, prefix, pause, raising, interval, read_all):
    """dll.open_reader on a named pipe whose writer writes data[:prefix] and
    stalls (pause None: for good, while a periodic SIGALRM's handler raises
    Alarm; else for `pause` s while the handler returns), then, with
    read_all, read_point for every point, compared with a reader over the
    same bytes in memory."""
    path = os.path.join(TMP, f"pipe-{os.getpid()}-{time.monotonic_ns()}")
    os.mkfifo(path)
    release = threading.Event()
    writer = threading.Thread(
        target=_stalling_writer, args=(path, data, prefix, pause, release), daemon=True
    )
    writer.start()

    armed = [True]

    def ring(signum, frame):
        if raising and armed[0]:
            raise Alarm("the alarm rang")

    previous = signal.signal(signal.SIGALRM, ring)
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    xs = []
    try:
        dll.open_reader(path)
        if read_all:
            n = dll.header.number_of_point_records or dll.header.extended_number_of_point_records
            for _ in range(min(n, 100_000)):
                dll.read_point()
                xs.append(dll.point.X)
    finally:
        armed[0] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous if previous is not None else signal.SIG_IGN)
        release.set()
        writer.join(10)
        os.unlink(path)
    if read_all and pause is not None and prefix is not None:
        if xs != xs_in_memory(data, len(xs)):
            raise WrongResult("the points read from the pipe differ from those in memory")


def _taker(api, f):
    """A reader over `f` and a function that takes `n` of its records: raw
    records (LasUnZipper) or each point's X, Y, Z, intensity and GPS time
    (LasZipDll)."""
    if api == "LasUnZipper":
        u = vantorix.LasUnZipper(f)
        length = u.header.point_data_record_length

        def take(n):
            out = bytearray(n * length)
            u.decompress_into(out)
            return [bytes(out)]

        return u, take
    d = vantorix.LasZipDll()
    d.open_reader(f)

    def take(n):
        taken = []
        for _ in range(n):
            d.read_point()
            p = d.point
            # The time as its bytes: a NaN equals no other.
            taken.append((p.X, p.Y, p.Z, p.intensity, struct.pack("<d", p.gps_time)))
        return taken

    return d, take


def _outcomes(take, batches, between=None):
    """What each call of `take` over `batches` gives, a failure by its
    type and text; `between(i)` runs after call i."""
    got = []
    for i, n in enumerate(batches):
        try:
            got.append(take(n))
        except Exception as e:  # noqa: BLE001 (compared with the reference)
            got.append((type(e).__name__, str(e)))
        if between is not None:
            between(i)
    return got


def _reference(api, data, batches):
    """The outcomes of a reader over its own file object, or None where
    the reader cannot be made."""
    try:
        _, take = _taker(api, io.BytesIO(data))
    except Exception:  # noqa: BLE001 (then there is nothing to compare)
        return None
    return _outcomes(take, batches)


def _file_object_over(data, opened):
    if opened == "open":
        return open(PATH("x", data=data), "rb")
    return io.BytesIO(data)


def moved_between_calls(api, data, batches, moves, opened="BytesIO"):
    """A reader whose file object the caller moves after its calls (a
    seek to a position, or counted from the end, or a read of some bytes:
    `moves` holds one per call, or None): each call must give what a
    reader over an unmoved file object gives."""
    expected = _reference(api, data, batches)
    if expected is None:
        return
    f = _file_object_over(data, opened)
    try:
        _, take = _taker(api, f)

        def move(i):
            how = moves[i % len(moves)]
            if how is None:
                return
            kind, amount = how
            if kind == "seek":
                f.seek(amount)
            elif kind == "end":
                f.seek(-min(amount, len(data)), 2)
            else:
                f.read(amount)

        got = _outcomes(take, batches, move)
    finally:
        f.close()
    for i, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            raise WrongResult(f"call {i} of a reader whose file object was moved: {str(a)[:200]}")


def shared_between_readers(api, data, batches, other_batches, opened="BytesIO"):
    """Two readers over one file object, taking their records in turns:
    each must give what a reader over a file object of its own gives."""
    expected = _reference(api, data, batches)
    other_expected = _reference(api, data, other_batches)
    if expected is None or other_expected is None:
        return
    f = _file_object_over(data, opened)
    try:
        _, take = _taker(api, f)
        f.seek(0)
        _, other_take = _taker(api, f)
        got, other_got = [], []
        for i in range(max(len(batches), len(other_batches))):
            if i < len(batches):
                got += _outcomes(take, batches[i : i + 1])
            if i < len(other_batches):
                other_got += _outcomes(other_take, other_batches[i : i + 1])
    finally:
        f.close()
    if got != expected or other_got != other_expected:
        raise WrongResult("two readers sharing a file object read records of each other's")
