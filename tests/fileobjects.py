"""File objects that misbehave on purpose, shared by the tests.

Each wraps an io.BytesIO and records the calls made on it, so tests can
assert the exact call pattern a stream buffer produces.
"""

import io
import os
import threading
import time


class Recorder(io.RawIOBase):
    """A seekable binary file over bytes that logs every read/write/seek/tell."""

    def __init__(self, data=b""):
        self._f = io.BytesIO(data)
        self.calls = []

    def read(self, n=-1):
        self.calls.append(("read", n))
        return self._f.read(n)

    def write(self, b):
        b = bytes(b)
        self.calls.append(("write", b))
        return self._f.write(b)

    def seek(self, offset, whence=0):
        self.calls.append(("seek", offset, whence))
        return self._f.seek(offset, whence)

    def tell(self):
        self.calls.append(("tell",))
        return self._f.tell()

    def getvalue(self):
        return self._f.getvalue()

    def names(self):
        return [c[0] for c in self.calls]


class FailingReader(Recorder):
    """Raises `error` on the k-th call of `method` (counted from 1); with
    `persistent`, on every call from then on. Without k it waits for arm()."""

    def __init__(self, data, error, k=None, method="read", persistent=False):
        super().__init__(data)
        self.error = error
        self.k = k
        self.method = method
        self.persistent = persistent
        self.count = 0

    def arm(self, k):
        """Fail on the k-th call of the method from now on."""
        self.k = self.count + k

    def _maybe_fail(self, method):
        if method != self.method:
            return
        self.count += 1
        if self.k is None:
            return
        if self.count == self.k or (self.persistent and self.count > self.k):
            raise self.error

    def read(self, n=-1):
        self._maybe_fail("read")
        return super().read(n)

    def seek(self, offset, whence=0):
        self._maybe_fail("seek")
        return super().seek(offset, whence)

    def tell(self):
        self._maybe_fail("tell")
        return super().tell()


class ChunkReader(Recorder):
    """Returns `size` bytes per read whatever was asked: short chunks when
    `size` is below the request, long ones when above."""

    def __init__(self, data, size):
        super().__init__(data)
        self.size = size

    def read(self, n=-1):
        self.calls.append(("read", n))
        return self._f.read(self.size)


class ConvertingReader(Recorder):
    """Passes what read returns through `convert` (bytearray, memoryview, ...)."""

    def __init__(self, data, convert):
        super().__init__(data)
        self.convert = convert

    def read(self, n=-1):
        return self.convert(super().read(n))


class TellReturning(Recorder):
    """tell() returns `value` instead of the position."""

    def __init__(self, data, value):
        super().__init__(data)
        self.value = value

    def tell(self):
        self.calls.append(("tell",))
        return self.value


class TellConverting(Recorder):
    """tell() returns the true position passed through `convert` (an
    integer of another type)."""

    def __init__(self, data, convert):
        super().__init__(data)
        self.convert = convert

    def tell(self):
        return self.convert(super().tell())


class Partial:
    """Not an io object: only the named methods of a BytesIO, each logging
    its calls in `calls`, plus any attributes given (for instance
    seek=None)."""

    def __init__(self, data=b"", methods=("read", "tell", "seek"), **attributes):
        f = io.BytesIO(data)
        self.calls = []
        for name in methods:
            setattr(self, name, self._logged(name, getattr(f, name)))
        for name, value in attributes.items():
            setattr(self, name, value)

    def _logged(self, name, method):
        def call(*args):
            self.calls.append(name)
            return method(*args)

        return call


class Faulty(Recorder):
    """A Recorder whose `method` ("write", "seek" or "tell") misbehaves from
    its `k`-th call on (counting from 1): it raises `error` if given,
    otherwise it returns `result` without doing its work."""

    def __init__(self, method, k, result=None, error=None, data=b""):
        super().__init__(data)
        self.method, self.k, self.result, self.error = method, k, result, error
        self.count = 0

    def _misbehaves(self, name):
        if name != self.method:
            return False
        self.count += 1
        return self.count >= self.k

    def _fault(self):
        if self.error is not None:
            raise self.error
        return self.result

    def write(self, b):
        if self._misbehaves("write"):
            self.calls.append(("write", bytes(b)))
            return self._fault()
        return super().write(b)

    def seek(self, offset, whence=0):
        if self._misbehaves("seek"):
            self.calls.append(("seek", offset, whence))
            return self._fault()
        return super().seek(offset, whence)

    def tell(self):
        if self._misbehaves("tell"):
            self.calls.append(("tell",))
            return self._fault()
        return super().tell()


class ShortWriter(Recorder):
    """A Recorder whose write takes at most the next of `limits` bytes (the
    list repeats), like a raw or non-blocking file."""

    def __init__(self, limits, data=b""):
        super().__init__(data)
        self.limits = list(limits)
        self.turn = 0

    def write(self, b):
        b = bytes(b)
        self.calls.append(("write", b))
        limit = self.limits[self.turn % len(self.limits)]
        self.turn += 1
        return self._f.write(b[:limit])


class AttributeLog(Recorder):
    """A Recorder that also logs which of its file methods are looked up."""

    def __init__(self, data=b""):
        super().__init__(data)
        self.lookups = []

    def __getattribute__(self, name):
        if name in ("read", "write", "seek", "tell"):
            object.__getattribute__(self, "lookups").append(name)
        return object.__getattribute__(self, name)


class WrongTypeReader(FailingReader):
    """Like FailingReader on read, but the failing call returns a str instead of raising."""

    def __init__(self, data, k=None):
        super().__init__(data, error=None, k=k)

    def read(self, n=-1):
        self.count += 1
        if self.k is not None and self.count == self.k:
            self.calls.append(("read", n))
            return "not bytes"
        return Recorder.read(self, n)


class FaultAt(Recorder):
    """Misbehaves at the k-th call (counted from 1) of `method` ("read",
    "write", "seek" or "tell"), and with `persistent` at every later call of
    it too. It raises `error` if one is given; otherwise the call is handed to
    `replace(f, *args)` instead, with f the underlying BytesIO, whose result
    is returned (a short or empty chunk, a wrong type, a count of 0, ...).
    `counts` holds the calls made so far of each method."""

    def __init__(self, data, method, k, error=None, replace=None, persistent=False):
        super().__init__(data)
        self.method, self.k, self.error, self.replace = method, k, error, replace
        self.persistent = persistent
        self.counts = {"read": 0, "write": 0, "seek": 0, "tell": 0}

    def _call(self, name, normal, *args):
        self.counts[name] += 1
        n = self.counts[name]
        if name == self.method and (n == self.k or (self.persistent and n > self.k)):
            self.calls.append((name, *args))
            if self.error is not None:
                raise self.error
            return self.replace(self._f, *args)
        return normal(*args)

    def read(self, n=-1):
        return self._call("read", super().read, n)

    def write(self, b):
        return self._call("write", super().write, bytes(b))

    def seek(self, offset, whence=0):
        return self._call("seek", super().seek, offset, whence)

    def tell(self):
        return self._call("tell", super().tell)


class Yielding(Recorder):
    """Lets other threads run (releasing the interpreter lock) at every call,
    and returns at most `chunk` bytes per read, so that threads using
    distinct objects take turns inside each other's library calls."""

    def __init__(self, data=b"", chunk=512):
        super().__init__(data)
        self.chunk = chunk

    def read(self, n=-1):
        time.sleep(0)
        return super().read(min(n, self.chunk) if n >= 0 else self.chunk)

    def write(self, b):
        time.sleep(0)
        return super().write(b)

    def seek(self, offset, whence=0):
        time.sleep(0)
        return super().seek(offset, whence)

    def tell(self):
        time.sleep(0)
        return super().tell()


def _outcome(call):
    try:
        return ["ok", call()]
    except Exception as e:
        return [type(e).__name__, str(e)]


class Hooked(io.BytesIO):
    """Calls hook() at every read and write; reads return at most `most`
    bytes (None: as many as asked), so that the library's calls come back to
    the file object often."""

    most = 512

    def hook(self):
        pass

    def read(self, n=-1):
        self.hook()
        if self.most is not None:
            n = self.most if n < 0 else min(n, self.most)
        return super().read(n)

    def write(self, b):
        self.hook()
        return super().write(b)


class Reentering(Hooked):
    """Makes one call on the object reading or writing through it, from
    inside its own read() or write(), once `armed` with that call; the
    call's outcome goes to `inner`."""

    def __init__(self, data=b""):
        super().__init__(data)
        self.armed = None
        self.inner = []

    def hook(self):
        call, self.armed = self.armed, None
        if call is not None:
            self.inner.append(_outcome(call))

    def run(self, start, rest, inner, inside_start):
        """The outcome of start() then rest(), armed with `inner` before
        start() (inside_start) or else only after it, start() then made
        outside the outcome. Returns {"outer": outcome, "inner": [outcome]}."""
        if inside_start:
            self.armed = inner
            outer = _outcome(lambda: (start(), rest()) and None)
        else:
            start()
            self.armed = inner
            outer = _outcome(rest)
        return {"outer": outer, "inner": self.inner}


class SecondThread(Hooked):
    """run(first, second) calls first() here and second() in another thread
    while first() is inside a read() or write() of this file object, which
    lets go of the interpreter lock and waits there until second() is done.
    Returns {"first": outcome, "second": outcome, "second ran inside": bool}."""

    # Only a hang waits this long: the other thread runs within moments.
    PATIENCE = 120

    def __init__(self, data=b""):
        super().__init__(data)
        self._armed = False
        self._inside = threading.Event()
        self._second_done = threading.Event()

    def hook(self):
        if self._armed:
            self._armed = False
            self._inside.set()
            self._second_done.wait(self.PATIENCE)

    def run(self, first, second):
        outcomes = {}

        def run_second():
            self._inside.wait(self.PATIENCE)
            outcomes["second"] = _outcome(second)
            self._second_done.set()

        thread = threading.Thread(target=run_second)
        thread.start()
        self._armed = True
        outcomes["first"] = _outcome(first)
        self._second_done.set()
        thread.join()
        outcomes["second ran inside"] = self._inside.is_set()
        return outcomes


class Peeking(Hooked):
    """Calls peek() at every read, write and tell: a way into the object
    under construction that reads or writes through this file object."""

    most = None

    def __init__(self, peek, data=b""):
        super().__init__(data)
        self.hook = peek

    def tell(self):
        self.hook()


class Sleeping(io.BytesIO):
    """Sleeps `delay` seconds in every read, write, seek and tell, letting
    the interpreter lock go as real I/O does; `calls` counts them."""

    def __init__(self, data=b"", delay=0.001):
        super().__init__(data)
        self.delay = delay
        self.calls = 0

    def _wait(self):
        self.calls += 1
        time.sleep(self.delay)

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


class FailingOnSecondPass(io.BytesIO):
    """Reads fail from byte `at` on, from the second pass over the start of
    the file (the structure checks read first, then LASzip)."""

    def __init__(self, data, at):
        super().__init__(data)
        self.at, self.passes = at, 0

    def read(self, n=-1):
        if self.tell() == 0:
            self.passes += 1
        if self.passes >= 2 and self.tell() + (n if n >= 0 else 1) > self.at:
            raise OSError("the disk went away")
        return super().read(n)


class ChangingAfterChecks(io.BytesIO):
    """Holds `first` until the first seek back to the start after a read (the
    structure checks read first, then LASzip), then `then`."""

    def __init__(self, first, then):
        super().__init__(first)
        self.then, self.reads = then, 0

    def read(self, n=-1):
        self.reads += 1
        return super().read(n)

    def seek(self, offset, whence=0):
        if self.then is not None and self.reads and offset == 0 and whence == 0:
            self.then, then = None, self.then
            super().seek(0)
            self.truncate()
            self.write(then)
        return super().seek(offset, whence)


def piped(data, path):
    """A named pipe at `path` that a thread fills with `data` once a reader
    opens it: a file read by name that can be read only once."""
    os.mkfifo(path)

    def write():
        try:
            with open(path, "wb") as f:
                f.write(data)
        except BrokenPipeError:
            # The reader refused the file and closed its end.
            pass

    threading.Thread(target=write, daemon=True).start()
    return str(path)
