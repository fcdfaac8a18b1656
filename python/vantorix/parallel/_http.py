"""A LAS/LAZ file on a web server as a seekable file object, read by range requests.

The leader's `HttpFile` fetches what its LasUnZipper reads while it opens
(the header, the VLRs, the chunk table, the EVLRs: blocks of 64 KiB, each
clipped at the bytes already held) and keeps it. Then, fetching nothing
more, it seeks the LasUnZipper to each chunk's first point: LASzip seeks the
stream to that chunk's first byte, from its own chunk table, and reads
nothing there before a point is read, so the seeks show where every chunk
lies. A worker's `HttpFile` holds the leader's bytes and, for each share, a
window of bytes (its chunks), fetched by one range request on a kept-alive
connection and read as LASzip needs them; a read outside both ends the data
(LASzip never needs those bytes). No byte is fetched twice.

stdlib only (http.client).
"""

from __future__ import annotations

import bisect
import http.client
import io
import re
import urllib.parse
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

# What the leader fetches at once while its LasUnZipper opens.
BLOCK = 1 << 16
# What a worker reads from a response at once.
READ = 1 << 18
# How long a connection may stay silent before the read fails.
TIMEOUT_SECONDS = 20.0

_CONTENT_RANGE = re.compile(r"bytes (\d+)-(\d+)/(\d+)")


__all__ = ["HttpError", "HttpFile", "HttpPlan"]


class HttpError(OSError):
    """A web server's answer that the read cannot go on with, or a cut connection."""


@dataclass
class HttpPlan:
    """What a worker needs to read a file its leader opened: where it is, its
    identity and the bytes already fetched, (start, bytes) in order."""

    url: str
    size: int
    etag: str | None
    pieces: list[tuple[int, bytes]]


def _ssl_context() -> Any:
    import ssl

    return ssl.create_default_context()


class _Connection:
    """One kept-alive connection to the server of `url`, opened again when the
    server closed it between requests."""

    def __init__(self, url: str) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"not an http:// or https:// URL: {url!r}")
        self.url = url
        self.https = parts.scheme == "https"
        self.host = parts.hostname
        self.port = parts.port
        self.target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        self.connection: http.client.HTTPConnection | None = None

    def _connect(self) -> http.client.HTTPConnection:
        if self.connection is None:
            if self.https:
                self.connection = http.client.HTTPSConnection(
                    self.host,
                    self.port,
                    timeout=TIMEOUT_SECONDS,
                    context=_ssl_context(),
                )
            else:
                self.connection = http.client.HTTPConnection(
                    self.host, self.port, timeout=TIMEOUT_SECONDS
                )
        return self.connection

    def get(self, start: int, end: int) -> http.client.HTTPResponse:
        """The response to a request for bytes start to end - 1."""
        headers = {"Range": f"bytes={start}-{end - 1}", "Accept-Encoding": "identity"}
        for attempt in (0, 1):
            connection = self._connect()
            try:
                connection.request("GET", self.target, headers=headers)
                return connection.getresponse()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
                # A kept-alive connection the server closed meanwhile: once more
                # on a new one.
                self.close()
                if attempt:
                    raise HttpError(f"{self.url}: the server closed the connection: {e}") from e
            except (OSError, http.client.HTTPException) as e:
                self.close()
                raise HttpError(f"{self.url}: {type(e).__name__}: {e}") from e
        raise AssertionError("unreachable")

    def close(self) -> None:
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def _check(
    url: str, response: http.client.HTTPResponse, start: int, end: int, size: int | None
) -> tuple[int, str | None]:
    """The file's size and ETag from a response to a request for start to end - 1."""
    if response.status == 200:
        raise HttpError(
            f"{url}: the server ignores range requests (it answered 200 with the whole file)"
        )
    if response.status != 206:
        message = f"{url}: HTTP {response.status} {response.reason}"
        raise FileNotFoundError(message) if response.status in (404, 410) else HttpError(message)
    match = _CONTENT_RANGE.fullmatch(response.getheader("Content-Range", "").strip())
    if match is None:
        raise HttpError(f"{url}: a range answer without a Content-Range of bytes")
    first, last, total = (int(group) for group in match.groups())
    if first != start or last != min(end, total) - 1 or (size is not None and total != size):
        raise HttpError(
            f"{url}: the server sent bytes {first}-{last} of {total} where bytes"
            f" {start}-{end - 1}{'' if size is None else f' of {size}'} were asked for"
            + (" (the file changed on the server)" if size is not None and total != size else "")
        )
    return total, response.getheader("ETag")


class _Window:
    """A worker's share of bytes, start to end - 1, fetched by one request as
    LASzip reads on."""

    def __init__(self, connection: _Connection, size: int, etag: str | None, start: int, end: int):
        self.connection = connection
        self.start = start
        self.end = end
        self.size = size
        self.etag = etag
        self.buffer = bytearray(end - start)
        self.filled = 0
        self.response: http.client.HTTPResponse | None = None

    def serve(self, position: int, out: memoryview) -> int:
        want = min(position + len(out), self.end) - self.start
        if want > self.filled:
            self._fill(min(max(want, self.filled + READ), self.end - self.start))
        offset = position - self.start
        count = min(len(out), self.filled - offset)
        out[:count] = self.buffer[offset : offset + count]
        return count

    def _fill(self, target: int) -> None:
        url = self.connection.url
        if self.response is None:
            self.response = self.connection.get(self.start, self.end)
            try:
                _, etag = _check(url, self.response, self.start, self.end, self.size)
            except BaseException:
                self.connection.close()
                raise
            if etag != self.etag:
                self.connection.close()
                raise HttpError(f"{url}: the file changed on the server (its ETag differs)")
        view = memoryview(self.buffer)
        while self.filled < target:
            try:
                got = self.response.readinto(view[self.filled : target])
            except (OSError, http.client.HTTPException) as e:
                got = 0
                cause: BaseException | None = e
            else:
                cause = None
            if not got:
                self.connection.close()
                raise HttpError(
                    f"{url}: the connection was cut after {self.filled} of the"
                    f" {self.end - self.start} bytes asked for (bytes {self.start}-{self.end - 1})"
                ) from cause
            self.filled += got
        if self.filled == len(self.buffer):
            self.response.close()
            self.response = None

    def close(self) -> None:
        if self.response is not None:
            # Bytes still on their way: the connection cannot be reused.
            self.connection.close()
            self.response = None


class HttpFile(io.RawIOBase):
    """A seekable binary file object over the file at `url`; see the module."""

    def __init__(self, url: str, plan: HttpPlan | None = None) -> None:
        super().__init__()
        self.connection = _Connection(url)
        self.position = 0
        self.windows: list[_Window] = []
        self.seeks: list[int] | None = None
        if plan is not None:
            self.url, self.size, self.etag = plan.url, plan.size, plan.etag
            self.starts = [start for start, _ in plan.pieces]
            self.pieces = [data for _, data in plan.pieces]
            self.fetching = False
            return
        self.url = url
        self.fetching = True
        response = self.connection.get(0, BLOCK)
        try:
            if response.status == 416:
                # An empty file: no range of it exists.
                self.size, self.etag = 0, response.getheader("ETag")
                response.read()
                self.starts, self.pieces = [], []
                return
            self.size, self.etag = _check(url, response, 0, BLOCK, None)
            data = response.read()
        except BaseException:
            self.connection.close()
            raise
        self.starts, self.pieces = [0], [data]

    @classmethod
    def from_plan(cls, plan: HttpPlan) -> HttpFile:
        return cls(plan.url, plan)

    def plan(self) -> HttpPlan:
        return HttpPlan(self.url, self.size, self.etag, list(zip(self.starts, self.pieces)))

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self.position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        base = (0, self.position, self.size)[whence]
        if base + offset < 0:
            raise OSError(f"negative seek position {base + offset}")
        self.position = base + offset
        if whence == io.SEEK_SET and self.seeks is not None:
            self.seeks.append(self.position)
        return self.position

    def _piece_at(self, position: int) -> int:
        """The index of the piece holding `position`, or -1."""
        index = bisect.bisect_right(self.starts, position) - 1
        if index >= 0 and position < self.starts[index] + len(self.pieces[index]):
            return index
        return -1

    def _next_start(self, position: int) -> int:
        index = bisect.bisect_right(self.starts, position)
        return self.starts[index] if index < len(self.starts) else self.size

    def readinto(self, buffer: Any) -> int:
        out = memoryview(buffer).cast("B")
        position = self.position
        if position >= self.size or not len(out):
            return 0
        index = self._piece_at(position)
        if index < 0:
            for window in self.windows:
                if window.start <= position < window.end:
                    count = window.serve(position, out)
                    self.position += count
                    return count
        if index < 0:
            if not self.fetching:
                return 0  # not this reader's bytes: LASzip needs none of them
            end = min(position + max(len(out), BLOCK), self._next_start(position))
            response = self.connection.get(position, end)
            try:
                _, etag = _check(self.url, response, position, end, self.size)
                data = response.read()
            except BaseException:
                self.connection.close()
                raise
            if etag != self.etag:
                raise HttpError(f"{self.url}: the file changed on the server (its ETag differs)")
            if len(data) != end - position:
                raise HttpError(
                    f"{self.url}: the connection was cut inside bytes {position}-{end - 1}"
                )
            index = bisect.bisect_right(self.starts, position)
            self.starts.insert(index, position)
            self.pieces.insert(index, data)
        start, data = self.starts[index], self.pieces[index]
        count = min(len(out), start + len(data) - position)
        out[:count] = data[position - start : position - start + count]
        self.position += count
        return count

    def known_bytes(self, start: int, end: int) -> bytes:
        """The bytes start to end - 1 as far as they are held from `start` on."""
        index = self._piece_at(start)
        if index < 0:
            return b""
        data = self.pieces[index]
        return data[start - self.starts[index] : end - self.starts[index]]

    def chunk_starts(
        self, unzipper: Any, offset_to_point_data: int, count: int, chunk: int
    ) -> list[int]:
        """The first byte of each chunk of `chunk` points, where LASzip seeks for
        it; [] where a seek did not show it. Fetches nothing more."""
        self.fetching = False
        starts = [offset_to_point_data + 8]
        seek: Callable[[int], None] = unzipper.seek
        for first in range(chunk, count, chunk):
            self.seeks = []
            try:
                seek(first)
            except Exception:
                return []
            finally:
                seen, self.seeks = self.seeks, None
            found = [p for p in seen if starts[-1] < p < self.size]
            if not found:
                return []
            starts.append(found[-1])
        return starts

    def set_window(self, start: int, end: int) -> None:
        """Lets this reader fetch bytes start to end - 1 (end -1: to the next
        bytes held, or the file's end), less the bytes it holds."""
        self._close_windows()
        if end < 0:
            # To the next bytes held after those at the start (the chunk table).
            held = self._piece_at(start)
            after = start if held < 0 else self.starts[held] + len(self.pieces[held])
            end = self._next_start(after)
        end = min(end, self.size)
        position = start
        while position < end:
            index = self._piece_at(position)
            if index >= 0:
                position = self.starts[index] + len(self.pieces[index])
                continue
            stop = min(end, self._next_start(position))
            self.windows.append(_Window(self.connection, self.size, self.etag, position, stop))
            position = stop

    def _close_windows(self) -> None:
        for window in self.windows:
            window.close()
        self.windows = []

    def close(self) -> None:
        self._close_windows()
        self.connection.close()
        super().close()
