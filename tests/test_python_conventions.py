"""What Python code expects of a library: with-blocks, warnings for unfinished
output, reprs, path-like names, and errors that say what to do."""

import contextlib
import gc
import io
import os
import pathlib
import subprocess
import threading
import time

import pytest
from childrun import outcome, run_child
from helpers import synthetic_las, zip_with_laszipper

import vantorix
from vantorix import LasUnZipper, LasZipDll, LaszipError, LasZipHeader, LasZipper, LasZipPoint

HEADER, RECORDS = synthetic_las(3, 3000)
L = 34
LAS = HEADER + RECORDS
LAZ = zip_with_laszipper(LAS)


def records_of(data):
    with LasUnZipper(io.BytesIO(data)) as u:
        out = bytearray(u.header.number_of_point_records * u.header.point_data_record_length)
        u.decompress_into(out)
    return bytes(out)


def test_a_with_block_closes_the_unzipper_also_on_an_exception():
    with LasUnZipper(io.BytesIO(LAZ)) as u:
        assert u.decompress_into(bytearray(10 * L)) is None
        assert repr(u) == "<vantorix.LasUnZipper point format 3, next point 10 of 3000>"
    assert repr(u) == "<vantorix.LasUnZipper point format 3, 3000 points, closed>"
    with pytest.raises(ValueError):
        u.decompress_into(bytearray(L))

    with pytest.raises(KeyError), LasUnZipper(io.BytesIO(LAZ)) as u:
        raise KeyError("inside")
    assert repr(u).endswith("closed>")


def test_a_clean_with_block_finishes_the_output_as_done_does():
    out = io.BytesIO()
    with LasZipper(out, HEADER) as z:
        z.compress(RECORDS)
    assert repr(z) == "<vantorix.LasZipper point format 3, 3000 points compressed, done>"
    assert out.getvalue() == LAZ


@pytest.mark.parametrize("how", ["exception in the block", "dropped without done"])
def test_unfinished_output_is_abandoned_not_passed_off_as_complete(how):
    out = io.BytesIO()
    if how == "exception in the block":
        with pytest.raises(KeyError), LasZipper(out, HEADER) as z:
            z.compress(RECORDS[: 1000 * L])
            raise KeyError("conversion failed half-way")
        assert repr(z) == "<vantorix.LasZipper point format 3, 1000 points compressed, abandoned>"
        for call in (z.done, lambda: z.compress(RECORDS)):
            with pytest.raises(ValueError, match="the output was abandoned"):
                call()
    else:
        z = LasZipper(out, HEADER)
        z.compress(RECORDS[: 1000 * L])
        with pytest.warns(ResourceWarning, match=r"dropped without done\(\)"):
            del z
            gc.collect()
    data = out.getvalue()
    assert data[:4] == bytes(4)
    # Nothing was added to the points already written: no chunk table.
    assert len(data) < len(LAZ) * 2 // 3
    with pytest.raises(LaszipError, match="^not a LAS or LAZ file: it begins with b'"):
        LasUnZipper(io.BytesIO(data))


def test_a_compressor_collected_in_a_cycle_abandons_its_output():
    # The collector may break the cycle at the compressor, releasing its file
    # object's methods before it is destroyed.
    target = io.BytesIO()

    class Sink:  # the collector may clear an instance's attributes, not its class's
        def write(self, b):
            return target.write(b)

        def seek(self, *args):
            return target.seek(*args)

        def tell(self):
            return target.tell()

    sink = Sink()
    sink.zipper = LasZipper(sink, HEADER)
    sink.zipper.compress(RECORDS[: 1000 * L])
    del sink
    with pytest.warns(ResourceWarning, match="without done"):
        gc.collect()
    assert target.getvalue()[:4] == bytes(4)


def test_a_finished_or_failed_compressor_gives_no_warning():
    z = LasZipper(io.BytesIO(), HEADER)
    z.done()
    del z
    gc.collect()  # filterwarnings=error: a warning would fail this test


def test_a_with_block_closes_the_reader_of_a_laszipdll(tmp_path):
    path = tmp_path / "in.laz"
    path.write_bytes(LAZ)
    with LasZipDll() as dll:
        assert dll.open_reader(path) is True
        dll.read_point()
        assert (
            repr(dll) == "<vantorix.LasZipDll reader open, point format 3, next point 1 of 3000>"
        )
    assert repr(dll) == "<vantorix.LasZipDll closed>"
    with pytest.raises(LaszipError, match="no reader is open"):
        dll.read_point()


def test_record_reprs_show_what_a_user_looks_for():
    dll = LasZipDll()
    dll.open_reader(io.BytesIO(LAZ))
    dll.read_point()
    point = dll.point
    assert repr(dll.header) == (
        "<vantorix.LasZipHeader LAS 1.2, point format 3, 34-byte records, 3000 points>"
    )
    assert repr(point) == (
        f"<vantorix.LasZipPoint X={point.X} Y={point.Y} Z={point.Z} "
        f"classification={point.classification}>"
    )
    # LAS 1.4 counts in its 64-bit field; formats 6 to 10 keep their class
    # in extended_classification.
    header, records = synthetic_las(7, 10)
    dll = LasZipDll()
    dll.open_reader(io.BytesIO(zip_with_laszipper(header + records)))
    dll.read_point()
    assert dll.header.number_of_point_records == 0
    assert repr(dll.header).endswith("point format 7, 36-byte records, 10 points>")
    assert f"classification={dll.point.extended_classification}>" in repr(dll.point)


@pytest.mark.parametrize("cls", [LasUnZipper, LasZipper, LasZipDll, LasZipHeader, LasZipPoint])
def test_special_methods_refuse_an_object_whose_init_has_not_run(cls):
    raw = cls.__new__(cls)
    assert repr(raw) == f"<vantorix.{cls.__name__} (not initialised)>"
    for name in ("__enter__", "__exit__"):
        if hasattr(cls, name):
            with pytest.raises(ValueError, match="not initialised"):
                getattr(raw, name)(*([None] * 3 if name == "__exit__" else []))


class _InitAgain(io.BytesIO):
    """Runs `again` at its first call of `method`: a second __init__ of the
    object whose constructor is calling this file object."""

    def __init__(self, data, method, again):
        super().__init__(data)
        self.again, self.method = again, method

    def _hook(self, name):
        again, self.again = self.again, None
        if name == self.method and again is not None:
            again()
        elif again is not None:
            self.again = again

    def read(self, n=-1):
        self._hook("read")
        return super().read(n)

    def write(self, b):
        self._hook("write")
        return super().write(b)


def init_inside_init(codec, way):
    """A second __init__ of a codec made while its first is still calling the
    file object (the first's last step registers the instance: two would
    abort the process at deallocation), then the object used and dropped."""
    cls = LasUnZipper if codec == "LasUnZipper" else LasZipper
    args = (lambda f: (f,)) if cls is LasUnZipper else (lambda f: (f, HEADER))
    method = "read" if cls is LasUnZipper else "write"
    o = cls.__new__(cls)

    def again():
        o.__init__(*args(io.BytesIO(LAZ)) if cls is LasUnZipper else args(io.BytesIO()))

    threads = []
    if way == "another thread":
        # The file object sleeps, letting the lock go, while the other
        # thread's __init__ runs to its end.
        def hook():
            threads.append(threading.Thread(target=again))
            threads[0].start()
            time.sleep(0.2)
    else:
        hook = again
    first = outcome(lambda: o.__init__(*args(_InitAgain(LAZ, method, hook))))
    for thread in threads:
        thread.join()
    if cls is LasUnZipper:
        out = bytearray(len(RECORDS))
        o.decompress_into(out)
        works = bytes(out) == RECORDS
    else:
        works = o.compress(RECORDS) == 0 and o.done() is None
    o = None
    gc.collect()
    return {"first": first, "works": works}


@pytest.mark.parametrize("way", ["file object", "another thread"])
@pytest.mark.parametrize("codec", ["LasUnZipper", "LasZipper"])
def test_an_init_run_inside_the_first_init_is_refused(codec, way):
    result = run_child(init_inside_init, codec, way)
    assert result["first"] == [
        "RuntimeError",
        f"vantorix.{codec}.__init__ ran again while this one was running (from the file "
        "object's methods or another thread): the object keeps what that __init__ built",
    ]
    assert result["works"]


# Arguments that each member accepts from an object of its own class, so
# that only `self` decides.
MEMBER_ARGUMENTS = {
    "__exit__": (None, None, None),
    "open_reader": ("/nonexistent/x.las",),
    "open_writer": ("/nonexistent/x.las", True),
    "set_header": (LasZipHeader(),),
    "set_point": (LasZipPoint(),),
    "set_point_type_and_size": (3, 34),
    "decompress_into": (bytearray(L),),
    "seek": (0,),
    "compress": (b"",),
}
CLASSES = [LasUnZipper, LasZipper, LasZipDll, LasZipHeader, LasZipPoint]


def foreign_selves(class_name):
    """Every method, special method and property accessor of the class,
    called through the class with objects of the other classes, an int,
    None and an instance whose __init__ has not run: [member, self, what
    happened] for each call, "ok" or the exception's type."""
    own = getattr(vantorix, class_name)
    made = {
        "LasUnZipper": lambda: LasUnZipper(io.BytesIO(LAS)),
        "LasZipper": lambda: LasZipper(io.BytesIO(), HEADER),
        "LasZipDll": LasZipDll,
        "LasZipHeader": LasZipHeader,
        "LasZipPoint": LasZipPoint,
    }
    selves = {"3": 3, "None": None, "uninitialised": own.__new__(own)}
    selves.update((name, make()) for name, make in made.items() if name != class_name)
    valid = made[class_name]()
    seen = []
    for member, attribute in vars(own).items():
        # The interpreter's own slot wrappers check self themselves.
        # (pybind11's own conduit checks its arguments itself.)
        if member in ("__new__", "__init__", "_pybind11_conduit_v1_") or (
            type(attribute).__name__ == "wrapper_descriptor"
        ):
            continue
        calls = []
        if isinstance(attribute, property):
            calls.append(("get", attribute.fget, ()))
            if attribute.fset is not None:
                calls.append(("set", attribute.fset, (getattr(valid, member),)))
        elif callable(attribute):
            calls.append(("call", getattr(own, member), MEMBER_ARGUMENTS.get(member, ())))
        for how, function, arguments in calls:
            for name, obj in selves.items():
                try:
                    function(obj, *arguments)
                    result = "ok"
                except Exception as e:
                    result = type(e).__name__
                seen.append([f"{member} ({how})", name, result])
    return seen


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_members_called_through_the_class_check_self(cls):
    # pybind11 takes None for a null `this`, and the special methods took
    # any object: a foreign self crashed or read another object's memory.
    seen = run_child(foreign_selves, cls.__name__)
    assert len(seen) > 10
    for member, self_name, result in seen:
        if self_name == "uninitialised":
            # repr never raises; everything else refuses the instance.
            expected = {"ok"} if member.startswith("__repr__") else {"ValueError"}
        else:
            expected = {"TypeError"}
        assert result in expected, (member, self_name, result)


def test_a_foreign_self_names_the_member_and_its_class():
    with pytest.raises(TypeError, match=r"__enter__\(\): incompatible function arguments"):
        LasZipDll.__enter__(3)
    with pytest.raises(TypeError, match="getter needs a vantorix.LasZipPoint as self, not int"):
        LasZipPoint.X.fget(3)
    with pytest.raises(
        TypeError, match="__repr__ needs a vantorix.LasUnZipper as self, not vantorix.LasZipPoint"
    ):
        LasUnZipper.__repr__(LasZipPoint())


@pytest.mark.parametrize(
    "make_name",
    [
        lambda p: p,
        lambda p: str(p),
        lambda p: os.fsencode(p),
        lambda p: bytearray(os.fsencode(p)),
    ],
    ids=["Path", "str", "bytes", "bytearray"],
)
def test_file_names_are_taken_as_open_takes_them(tmp_path, make_name):
    # A name that is not UTF-8, as a file system may hold.
    folder = tmp_path / os.fsdecode(b"d\xffir")
    folder.mkdir()
    written = folder / "out.laz"
    dll = LasZipDll()
    dll.set_header(LasUnZipper(io.BytesIO(LAS)).header)
    dll.open_writer(make_name(written), True)
    dll.close_writer()
    assert LasZipDll().open_reader(make_name(written)) is True
    with pytest.raises(LaszipError) as excinfo:
        LasZipDll().open_reader(make_name(folder / "missing.laz"))
    assert "d\\xffir" in str(excinfo.value)


class _Unseekable(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, b):
        return 0


def _pipe(files):
    process = subprocess.Popen(["cat"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    process.wait()
    return files.enter_context(process.stdout)


MISTAKES = [
    ("a path", lambda tmp, files: LasUnZipper(str(tmp / "in.laz")), AttributeError, "'rb')"),
    (
        "a Path to write",
        lambda tmp, files: LasZipper(tmp / "o.laz", HEADER),
        AttributeError,
        "'wb')",
    ),
    ("a pipe", lambda tmp, files: LasUnZipper(_pipe(files)), OSError, "io.BytesIO(stream.read())"),
    (
        "an unseekable stream",
        lambda tmp, files: LasUnZipper(io.BufferedReader(_Unseekable())),
        io.UnsupportedOperation,
        "must be seekable",
    ),
    (
        "a text file to read",
        lambda tmp, files: LasUnZipper(files.enter_context(open(tmp / "in.laz"))),
        LaszipError,
        "open in text mode; open the file in binary mode, open(name, 'rb')",
    ),
    (
        "a text file to write",
        lambda tmp, files: LasZipper(files.enter_context(open(tmp / "o.laz", "w")), HEADER),
        LaszipError,
        "open in text mode; open the file in binary mode, open(name, 'wb')",
    ),
    # Seekable, but open the other way: not told to make it seekable.
    (
        "a file opened 'rb' to write",
        lambda tmp, files: LasZipper(files.enter_context(open(tmp / "in.laz", "rb")), HEADER),
        LaszipError,
        "the file object is open for reading only; open the file for writing, open(name, 'wb')",
    ),
    (
        "a file opened 'wb' to read",
        lambda tmp, files: LasUnZipper(files.enter_context(open(tmp / "o.laz", "wb"))),
        LaszipError,
        "the file object is open for writing only; open the file for reading, open(name, 'rb')",
    ),
]


@pytest.mark.parametrize(
    "call, error, note", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES]
)
def test_common_mistakes_keep_their_exception_and_say_what_to_do(tmp_path, call, error, note):
    (tmp_path / "in.laz").write_bytes(LAZ)
    with contextlib.ExitStack() as files, pytest.raises(error) as excinfo:
        call(tmp_path, files)
    assert any(note in n for n in getattr(excinfo.value, "__notes__", [])), excinfo.value


# Every buffer argument: a wrong type is named, not echoed (pybind11 would
# print the repr of every argument, millions of characters for a long list).
BUFFER_ARGUMENTS = {
    "LasZipper.compress()": (lambda: LasZipper(io.BytesIO(), HEADER), "compress", "done"),
    "LasUnZipper.decompress_into()": (
        lambda: LasUnZipper(io.BytesIO(LAZ)),
        "decompress_into",
        "close",
    ),
}


@pytest.mark.parametrize("member", BUFFER_ARGUMENTS)
@pytest.mark.parametrize(
    "wrong", [[0] * 1_000_000, "x" * 1_000_000, None], ids=["list", "str", "None"]
)
def test_a_buffer_argument_of_the_wrong_type_is_named_not_echoed(member, wrong):
    make, method, finish = BUFFER_ARGUMENTS[member]
    o = make()
    with pytest.raises(TypeError) as excinfo:
        getattr(o, method)(wrong)
    getattr(o, finish)()
    assert str(excinfo.value) == (
        f"{member} takes a buffer of raw point records (bytes, bytearray, memoryview, a numpy "
        f"uint8 array), not {type(wrong).__name__}"
    )


@pytest.mark.parametrize("use", ["LasUnZipper", "LasZipDll", "LasZipper"])
def test_a_file_that_is_no_las_is_named_by_its_signature(use):
    png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
    calls = {
        "LasUnZipper": lambda: LasUnZipper(io.BytesIO(png)),
        "LasZipDll": lambda: LasZipDll().open_reader(io.BytesIO(png)),
        "LasZipper": lambda: LasZipper(io.BytesIO(), png),
    }
    with pytest.raises(LaszipError, match=r"^not a LAS or LAZ file: it begins with b'\\x89PNG'"):
        calls[use]()


@pytest.mark.parametrize(
    "make, name, value, takes",
    [
        (LasZipHeader, "point_data_record_length", 70000, "an int from 0 to 65535"),
        (LasZipHeader, "number_of_point_records", -1, "an int from 0 to 4294967295"),
        (LasZipHeader, "x_scale_factor", "0.01", "a number (float or int)"),
        (LasZipHeader, "system_identifier", 5, "a str or bytes of at most 32 bytes"),
        (LasZipPoint, "user_data", 256, "an int from 0 to 255"),
        (LasZipPoint, "X", 2**31, "an int from -2147483648 to 2147483647"),
        (
            LasZipPoint,
            "classification",
            2**31,
            "an int from -2147483648 to 2147483647, kept to its 5 low bits",
        ),
        (LasZipPoint, "scan_angle_rank", 5, "a one-character str"),
    ],
)
def test_a_refused_assignment_names_the_property(make, name, value, takes):
    record = make()
    before = getattr(record, name)
    with pytest.raises(TypeError, match="incompatible function arguments") as excinfo:
        setattr(record, name, value)
    assert excinfo.value.__notes__ == [
        f"vantorix.{make.__name__}.{name} takes {takes}, not {value!r}"
    ]
    assert getattr(record, name) == before


def test_a_path_to_a_real_file_is_not_mistaken_for_a_file_object(tmp_path):
    # os.PathLike selects the file-name overload; anything else without read()
    # is still a file object that fails.
    path = tmp_path / "in.las"
    path.write_bytes(LAS)
    assert LasZipDll().open_reader(pathlib.PurePosixPath(path)) is False
    with pytest.raises(AttributeError):
        LasZipDll().open_reader(object())
