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
