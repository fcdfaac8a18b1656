"""What both codecs ask of the file object they are given, checked when
they are made, before anything is read or written: the three methods of
their side, callable, and the file standing at position 0. Input is
LasUnZipper's (read, tell, seek), output LasZipper's (write, tell, seek)."""

import io
import re

import pytest
from fileobjects import Partial
from helpers import counterpart, synthetic_las

import vantorix

HEADER, _ = synthetic_las(3, 10)
METHODS = {"input": ("read", "tell", "seek"), "output": ("write", "tell", "seek")}
# The input side runs on simple.laz and on the made file that stands for it.
SIDES = ["input:made", "input:real", "output"]


@pytest.fixture
def side_data(request, locate):
    """(side, the bytes to read) for a side of SIDES."""

    def data(side):
        if side == "output":
            return "output", b""
        kind = side.split(":")[1]
        name = "simple.laz" if kind == "real" else counterpart("simple.laz")
        return "input", locate(f"{kind}:{name}").read_bytes()

    return data


def make(side, f):
    if side == "input":
        return vantorix.LasUnZipper(f)
    return vantorix.LasZipper(f, HEADER)


@pytest.mark.parametrize("missing", [0, 1, 2], ids=["read or write", "tell", "seek"])
@pytest.mark.parametrize("side", SIDES)
def test_a_missing_method_is_refused_before_any_call(side_data, side, missing):
    # Refused even where only sequential reading or writing would follow.
    side, data = side_data(side)
    name = METHODS[side][missing]
    f = Partial(data, [m for m in METHODS[side] if m != name])
    with pytest.raises(AttributeError, match=f"'{name}'"):
        make(side, f)
    assert f.calls == []


@pytest.mark.parametrize("side", ["input", "output"])
def test_the_methods_are_looked_up_read_or_write_first(side):
    with pytest.raises(AttributeError, match=f"'{METHODS[side][0]}'"):
        make(side, object())


@pytest.mark.parametrize(
    "which, value, type_name",
    [(0, 5, "int"), (1, b"", "bytes"), (2, None, "NoneType")],
    ids=["read or write", "tell", "seek"],
)
@pytest.mark.parametrize("side", SIDES)
def test_a_method_that_is_not_callable_is_refused(side_data, side, which, value, type_name):
    side, data = side_data(side)
    f = Partial(data, METHODS[side], **{METHODS[side][which]: value})
    message = f"Object of type '{type_name}' is not an instance of 'function'"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        make(side, f)
    assert f.calls == []


NOT_AT_0 = {
    "input": "file_object must stand at position 0, not at 12: LASzip reads the header from the "
    "current position but seeks to absolute positions afterwards",
    "output": "The file object must stand at position 0, but tell() returned 12: LASzip completes "
    "the compressed header at positions counted from the start",
}


@pytest.mark.parametrize("side", SIDES)
def test_a_file_object_not_at_position_0_is_refused_after_one_tell(side_data, side):
    side, data = side_data(side)
    f = Partial(b"\0" * 12 + data, METHODS[side])
    f.seek(12)
    f.calls.clear()
    with pytest.raises(ValueError) as excinfo:
        make(side, f)
    assert str(excinfo.value) == NOT_AT_0[side]
    # Nothing read, nothing written.
    assert f.calls == ["tell"]


def open_dll_reader(f):
    vantorix.LasZipDll().open_reader(f)


@pytest.mark.parametrize(
    "reader", [vantorix.LasUnZipper, open_dll_reader], ids=["LasUnZipper", "LasZipDll"]
)
def test_a_laz_file_inside_a_larger_one_is_refused_by_both_readers(side_data, reader):
    # LasZipDll read it once, from byte 64: its view wrote the chunk table's
    # pointer at a position counted from 0, and every record delivered was
    # another's.
    _, data = side_data("input:made")
    f = io.BytesIO(b"\0" * 64 + data)
    f.seek(64)
    with pytest.raises(ValueError) as excinfo:
        reader(f)
    assert str(excinfo.value) == NOT_AT_0["input"].replace("not at 12", "not at 64")
    assert f.tell() == 64
