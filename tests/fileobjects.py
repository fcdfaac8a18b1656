"""File objects that misbehave on purpose, shared by the tests.

Each wraps an io.BytesIO and records the calls made on it, so tests can
assert the exact call pattern a stream buffer produces.
"""

import io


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
    """Serves its bytes, except that a read covering byte `fail_at` raises `error`
    (reads elsewhere, before or after it, succeed)."""

    def __init__(self, data, fail_at, error=None):
        super().__init__(data)
        self.fail_at = fail_at
        self.error = error if error is not None else OSError("the disk went away")

    def covers_fail_at(self, n):
        start = self._f.tell()
        end = len(self._f.getbuffer()) if n is None or n < 0 else start + n
        return start <= self.fail_at < end

    def read(self, n=-1):
        if self.covers_fail_at(n):
            self.calls.append(("read", n))
            raise self.error
        return super().read(n)


class WrongTypeReader(FailingReader):
    """Like FailingReader, but the read covering byte `fail_at` returns a str."""

    def read(self, n=-1):
        if self.covers_fail_at(n):
            self.calls.append(("read", n))
            return "not bytes"
        return super().read(n)
