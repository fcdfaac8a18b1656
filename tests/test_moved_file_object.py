"""A reader's file object moved between calls: by a second reader over the
same file object, by the caller's own seek or read, by a forked child
reading through the parent's reader (which moves the descriptor's offset
both processes share). The reader puts it back where it left it before
reading on, so every record comes out as the file holds it."""

import io
import os
import struct
import sys

import pytest
from childrun import decompressed
from fileobjects import Recorder
from helpers import find, synthetic_las

import vantorix

COUNT = 6000


def _file(kind, point_format):
    """(bytes of the file, raw records) for a LAS or LAZ file of COUNT points."""
    header, records = synthetic_las(point_format, COUNT)
    if kind == "las":
        return header + records, records
    out = io.BytesIO()
    zipper = vantorix.LasZipper(out, header)
    zipper.compress(records)
    zipper.done()
    return out.getvalue(), records


FILES = {
    (kind, point_format): _file(kind, point_format)
    for kind, point_format in [("las", 3), ("laz", 3), ("las", 7)]
}
# Layered chunks are read whole at their start: the moves must fall between
# chunk starts, in a file of many chunks.
LAYERED = "f7-las14-chunks250-evlrs.laz"


@pytest.fixture(params=[*[f"{k}-{f}" for k, f in FILES], f"laz-7:{LAYERED}"])
def source(request):
    """(bytes of the file, raw records, record length, records per call)."""
    if request.param in [f"{k}-{f}" for k, f in FILES]:
        kind, point_format = request.param.split("-")
        data, records = FILES[kind, int(point_format)]
    else:
        data = find(request, f"made:{LAYERED}").read_bytes()
        records = decompressed(data)
    header = vantorix.LasUnZipper(io.BytesIO(data)).header
    count = header.number_of_point_records or header.extended_number_of_point_records
    # A call takes several of the buffer's 8192-byte reads (or chunks), and
    # the moves fall inside them.
    return data, records, header.point_data_record_length, count // 9 + 1


def _fields(records, length, first, count):
    """(X, Y, Z, intensity) of records first to first + count - 1."""
    return [struct.unpack_from("<iiiH", records, i * length) for i in range(first, first + count)]


class UnzipperReader:
    def __init__(self, f):
        self.reader = vantorix.LasUnZipper(f)
        self.length = self.reader.header.point_data_record_length

    def take(self, count):
        out = bytearray(count * self.length)
        self.reader.decompress_into(out)
        return _fields(out, self.length, 0, count)


class DllReader:
    def __init__(self, f):
        self.reader = vantorix.LasZipDll()
        self.reader.open_reader(f)

    def take(self, count):
        taken = []
        for _ in range(count):
            self.reader.read_point()
            p = self.reader.point
            taken.append((p.X, p.Y, p.Z, p.intensity))
        return taken


READERS = {"LasUnZipper": UnzipperReader, "LasZipDll": DllReader}


def _open(how, data, tmp_path):
    if how == "BytesIO":
        return io.BytesIO(data)
    path = tmp_path / "moved.laz"
    path.write_bytes(data)
    return open(path, "rb")  # noqa: SIM115 (closed by the test)


def _move(move, f, data):
    if move == "seek":
        f.seek(len(data) // 3)
    elif move == "seek to the end":
        f.seek(0, 2)
    elif move == "read":
        f.read(1000)


@pytest.mark.parametrize("opened", ["BytesIO", "open"])
@pytest.mark.parametrize("move", ["second reader", "seek", "seek to the end", "read"])
@pytest.mark.parametrize("api", sorted(READERS))
def test_a_file_object_moved_between_calls_reads_every_record_right(
    tmp_path, source, api, move, opened
):
    data, records, length, batch = source
    count = len(records) // length
    f = _open(opened, data, tmp_path)
    try:
        reader = READERS[api](f)
        other = None
        if move == "second reader":
            # Readers are made at position 0; the first stands elsewhere now.
            f.seek(0)
            other = READERS[api](f)
        taken, other_taken = [], []
        while len(taken) < count:
            taken += reader.take(min(batch, count - len(taken)))
            if other is not None:
                # The second reader at half the pace, so the two stand apart.
                other_taken += other.take(min(batch // 2, count - len(other_taken)))
            else:
                _move(move, f, data)
        assert taken == _fields(records, length, 0, count)
        if other is not None:
            assert other_taken == _fields(records, length, 0, len(other_taken))
    finally:
        f.close()


@pytest.mark.parametrize("api", sorted(READERS))
def test_a_moved_file_object_is_put_back_with_one_seek(api):
    data, records = FILES["laz", 3]
    f = Recorder(data)
    reader = READERS[api](f)
    reader.take(10)
    f.seek(123)
    f.calls.clear()
    while not any(c[0] == "read" for c in f.calls):
        reader.take(1)
    # One tell at the refill finds it moved; a seek puts it back, a tell
    # confirms it stands there, and the read goes on from there.
    assert [c[0] for c in f.calls] == ["tell", "seek", "tell", "read"]
    (_, back, whence), read = f.calls[1], f.calls[3]
    assert (whence, read) == (0, ("read", 8192)) and back != 123


class Misplacing(Recorder):
    """Once set wandering, its tell() reports a position 64 bytes past the
    true one ("tell"), or its seek from the start lands one byte past the
    one asked for ("seek"): it no longer stands where it says or is put."""

    wandering = False

    def __init__(self, data, lies):
        super().__init__(data)
        self.lies = lies

    def tell(self):
        told = super().tell()
        return told + 64 if self.wandering and self.lies == "tell" else told

    def seek(self, offset, whence=0):
        if self.wandering and self.lies == "seek" and whence == 0:
            offset += 1
        return super().seek(offset, whence)


@pytest.mark.parametrize("lies", ["tell", "seek"])
@pytest.mark.parametrize("api", sorted(READERS))
def test_a_file_object_that_cannot_be_put_back_fails_the_reader(api, lies):
    data, _ = FILES["laz", 3]
    f = Misplacing(data, lies)
    reader = READERS[api](f)
    reader.take(10)
    f.wandering = True
    f.seek(0)
    with pytest.raises(vantorix.LaszipError) as excinfo:
        reader.take(COUNT - 10)
    cause = excinfo.value.__cause__
    assert type(cause) is OSError
    assert str(cause).startswith(
        "the file object does not stand where the reader put it: tell() returned "
    )
    assert str(cause) in str(excinfo.value)


@pytest.mark.parametrize("lies", ["tell", "seek"])
def test_a_file_object_misplaced_by_a_seek_fails_the_reader(lies):
    # Not moved, but sought: LasUnZipper's seek back goes to the chunk's
    # start.
    data, _ = FILES["laz", 3]
    f = Misplacing(data, lies)
    reader = vantorix.LasUnZipper(f)
    reader.decompress_into(bytearray(34 * COUNT // 2))
    f.wandering = True
    with pytest.raises(vantorix.LaszipError) as excinfo:
        reader.seek(10)
        reader.decompress_into(bytearray(34))
    assert str(excinfo.value.__cause__).startswith(
        "the file object does not stand where the reader put it: tell() returned "
    )


def _read_in_fork(reader, first, count, records, length):
    """Forks; the child reads `count` records through the parent's `reader`
    from record `first` on and exits 0 if they are the file's. Returns the
    child's exit code, the parent not reading meanwhile."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if reader.take(count) == _fields(records, length, first, count):
                code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


@pytest.mark.parametrize("api", sorted(READERS))
@pytest.mark.parametrize("kind", ["las", "laz"])
def test_a_forked_child_reading_through_the_parents_reader_leaves_it_right(tmp_path, kind, api):
    # The child moves the offset of the descriptor both share; the parent's
    # reader finds it moved and reads on from where it stood. (Both reading
    # at once cannot be made safe: another process may move the offset
    # between the reader's tell, seek and read.)
    data, records = FILES[kind, 3]
    length = len(records) // COUNT
    with _open("open", data, tmp_path) as f:
        reader = READERS[api](f)
        assert reader.take(10) == _fields(records, length, 0, 10)
        assert _read_in_fork(reader, 10, COUNT // 2, records, length) == 0
        assert reader.take(COUNT - 10) == _fields(records, length, 10, COUNT - 10)
