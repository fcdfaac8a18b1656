import ctypes
import ctypes.util
import glob
import os
import shutil
import subprocess
import sys
import textwrap
import types

import pytest
from childrun import TIMEOUT, run_child
from helpers import synthetic_las

import vantorix

CONSTANTS = {
    "DECOMPRESS_SELECTIVE_ALL": 4294967295,
    "DECOMPRESS_SELECTIVE_CHANNEL_RETURNS_XY": 0,
    "DECOMPRESS_SELECTIVE_Z": 1,
    "DECOMPRESS_SELECTIVE_CLASSIFICATION": 2,
    "DECOMPRESS_SELECTIVE_FLAGS": 4,
    "DECOMPRESS_SELECTIVE_INTENSITY": 8,
    "DECOMPRESS_SELECTIVE_SCAN_ANGLE": 16,
    "DECOMPRESS_SELECTIVE_USER_DATA": 32,
    "DECOMPRESS_SELECTIVE_POINT_SOURCE": 64,
    "DECOMPRESS_SELECTIVE_GPS_TIME": 128,
    "DECOMPRESS_SELECTIVE_RGB": 256,
    "DECOMPRESS_SELECTIVE_NIR": 512,
    "DECOMPRESS_SELECTIVE_WAVEPACKET": 1024,
    "DECOMPRESS_SELECTIVE_BYTE0": 65536,
    "DECOMPRESS_SELECTIVE_BYTE1": 131072,
    "DECOMPRESS_SELECTIVE_BYTE2": 262144,
    "DECOMPRESS_SELECTIVE_BYTE3": 524288,
    "DECOMPRESS_SELECTIVE_BYTE4": 1048576,
    "DECOMPRESS_SELECTIVE_BYTE5": 2097152,
    "DECOMPRESS_SELECTIVE_BYTE6": 4194304,
    "DECOMPRESS_SELECTIVE_BYTE7": 8388608,
    "DECOMPRESS_SELECTIVE_EXTRA_BYTES": 4294901760,
}
CLASSES = ["LasUnZipper", "LasZipper", "LasZipDll", "LasZipHeader", "LasZipPoint"]
# The import system's own, __path__ among them (the extension is a package's
# __init__); the Python submodules it binds once imported are not the extension's.
IMPORT_MACHINERY = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__path__",
}


def test_attributes_are_exactly_these_in_order():
    names = [
        n
        for n, v in vars(vantorix).items()
        if n not in IMPORT_MACHINERY and not isinstance(v, types.ModuleType)
    ]
    assert names == ["LaszipError", *CONSTANTS, *CLASSES, "get_version"]


def test_module_has_no_docstring_and_names_itself():
    assert vantorix.__name__ == "vantorix"
    assert vantorix.__doc__ is None
    for obj in (
        vantorix.LaszipError,
        vantorix.get_version,
        *(getattr(vantorix, c) for c in CLASSES),
    ):
        assert obj.__module__ == "vantorix"


@pytest.mark.parametrize("name,value", CONSTANTS.items())
def test_constant(name, value):
    constant = getattr(vantorix, name)
    assert type(constant) is int
    assert constant == value >= 0


def test_extra_bytes_selection_is_inside_all():
    all_, extra = vantorix.DECOMPRESS_SELECTIVE_ALL, vantorix.DECOMPRESS_SELECTIVE_EXTRA_BYTES
    assert all_ & extra == extra


def _library_version():
    path = ctypes.util.find_library("laszip")
    if path is None:
        pytest.skip("liblaszip not found by ctypes")
    lib = ctypes.CDLL(path)
    parts = [ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_uint16(), ctypes.c_uint32()]
    lib.laszip_get_version(*(ctypes.byref(p) for p in parts))
    return tuple(p.value for p in parts)


def test_get_version_is_the_linked_library():
    version = vantorix.get_version()
    assert type(version) is tuple and len(version) == 4
    assert all(type(v) is int and v >= 0 for v in version)
    assert version == _library_version()


@pytest.mark.parametrize(
    "args,kwargs", [((1,), {}), ((), {"x": 1})], ids=["positional", "keyword"]
)
def test_get_version_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        vantorix.get_version(*args, **kwargs)


def test_reimport_gives_the_cached_module():
    before = sys.modules.pop("vantorix")
    try:
        import vantorix as again

        assert again is before
        assert again.LaszipError is before.LaszipError
        assert again.LasZipHeader is before.LasZipHeader
    finally:
        sys.modules["vantorix"] = before


def test_laszip_error_is_a_plain_exception():
    err = vantorix.LaszipError
    assert err.__bases__ == (Exception,)
    assert not issubclass(err, RuntimeError)
    assert (err.__name__, err.__qualname__, err.__module__) == (
        "LaszipError",
        "LaszipError",
        "vantorix",
    )
    with pytest.raises(Exception, match="^boom$"):
        raise err("boom")


def _run(code, python=sys.executable):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [python, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=TIMEOUT,
    )


def test_isolated_subinterpreter_refuses_the_module():
    result = _run(
        """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=True)
        try:
            interpreters.run_string(interp, "import vantorix")
        except Exception as e:
            print("refused:", e)
        else:
            print("loaded")
        import vantorix
        print("main:", vantorix.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "refused:" in result.stdout and "ImportError" in result.stdout
    assert "does not support loading in subinterpreters" in result.stdout
    assert "main: vantorix" in result.stdout


# Legacy subinterpreters (sharing the main interpreter's GIL, with no check
# of the module's declaration): the two ways CPython 3.12 makes one.
SUBINTERPRETERS = {
    "_xxsubinterpreters": (
        "import _xxsubinterpreters as interpreters\n"
        "interp = interpreters.create(isolated=False)\n"
        "interpreters.run_string(interp, SUB)\n"
        "interpreters.destroy(interp)\n"
    ),
    "_testcapi": "import _testcapi\n_testcapi.run_in_subinterp(SUB)\n",
}

SUB = """
try:
    import vantorix
    print("sub: loaded", flush=True)
except ImportError as e:
    print("sub: refused:", e, flush=True)
"""

# The main interpreter's objects still work: type checks, the translator,
# numpy views, new objects.
USE = """
import io
def use():
    d = vantorix.LasZipDll()
    d.open_reader(io.BytesIO(LAS))
    d.read_point()
    assert d.point.X == X0, d.point.X
    assert d.point.rgb.shape == (4,)
    try:
        d.open_reader(io.BytesIO(LAS))
    except vantorix.LaszipError:
        pass
    u = vantorix.LasUnZipper(io.BytesIO(LAS))
    u.decompress_into(bytearray(100 * 34))
    print("main: works", flush=True)
"""


@pytest.mark.parametrize("first", ["main first", "subinterpreter first"])
@pytest.mark.parametrize("how", SUBINTERPRETERS)
def test_a_legacy_subinterpreter_is_refused_and_the_first_interpreter_keeps_working(how, first):
    pytest.importorskip(how, reason=f"this interpreter has no {how} to make a subinterpreter")
    header, records = synthetic_las(3, 100)
    prelude = (
        f"LAS = {header + records!r}\n"
        f"X0 = {int.from_bytes(records[:4], 'little', signed=True)}\n"
        f"SUB = {SUB!r}\n"
    )
    make = SUBINTERPRETERS[how]
    if first == "main first":
        body = f"import vantorix\n{USE}\nuse()\n{make}use()\n"
    else:
        body = (
            f"{make}{USE}\n"
            "try:\n"
            "    import vantorix\n"
            "    print('main: loaded', flush=True)\n"
            "except ImportError as e:\n"
            "    print('main: refused:', e, flush=True)\n"
        )
    result = _run(prelude + body)
    assert result.returncode == 0, result.stderr
    refused = "vantorix is loaded in another interpreter of this process already"
    lines = result.stdout.splitlines()
    if first == "main first":
        assert lines[0] == "main: works", result.stdout
        assert lines[1].startswith(f"sub: refused: {refused}"), result.stdout
        assert lines[2:] == ["main: works"], result.stdout
    else:
        assert lines[0] == "sub: loaded", result.stdout
        assert lines[1].startswith(f"main: refused: {refused}"), result.stdout


def _other_interpreter():
    for pattern in ("/root/.pyenv/versions/3.1[13]*/bin/python3.1[13]", "/usr/bin/python3.1[13]"):
        for path in sorted(glob.glob(pattern)):
            if os.access(path, os.X_OK):
                return path
    return shutil.which("python3.11") or shutil.which("python3.13")


def test_other_interpreter_version_is_refused(tmp_path):
    other = _other_interpreter()
    if other is None:
        pytest.skip("no Python other than 3.12 on this machine")
    # A plain .so suffix lets any CPython try the module; lazy binding lets it
    # reach the entry point's version check before any 3.12-only symbol is needed.
    shutil.copy(vantorix.__file__, tmp_path / "vantorix.so")
    result = subprocess.run(
        [
            other,
            "-c",
            textwrap.dedent(f"""
            import os, sys
            sys.setdlopenflags(os.RTLD_LAZY)
            sys.path.insert(0, {str(tmp_path)!r})
            try:
                import vantorix
            except ImportError as e:
                print(e)
            """),
        ],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    version = subprocess.run(
        [other, "-c", "import sys; print(sys.version)"], capture_output=True, text=True
    ).stdout.strip()
    assert result.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_numpy_loads_only_at_the_first_array_read():
    result = _run(
        """
        import sys
        import vantorix
        h = vantorix.LasZipHeader()
        h.version_major = 1
        print("numpy" in sys.modules)
        h.number_of_points_by_return
        print("numpy" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "True"]


def load_a_second_copy(name, folder):
    import importlib.util

    copy = os.path.join(folder, os.path.basename(vantorix.__file__))
    shutil.copy(vantorix.__file__, copy)
    try:
        spec = importlib.util.spec_from_file_location(name, copy)
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(other)
        loaded = "loaded"
    except ImportError as e:
        loaded = "ImportError: " + str(e)
    try:
        vantorix.LasZipDll().open_reader("/nonexistent")
        caught = "no exception"
    except vantorix.LaszipError:
        caught = "LaszipError"
    except Exception as e:
        caught = f"{type(e).__module__}.{type(e).__qualname__}, not the first copy's LaszipError"
    return {"loaded": loaded, "caught": caught}


@pytest.mark.parametrize("name", ["second.vantorix", "vantorix"])
def test_a_second_copy_of_the_module_keeps_the_first_copys_exception(tmp_path, name):
    # Under "second.vantorix" the copy's body runs, registers its exception
    # translator and then fails (its classes are registered already) with
    # ImportError; under "vantorix" it loads. Either way the first copy's
    # failures must stay the first copy's LaszipError. In a child: the copy
    # stays loaded.
    result = run_child(load_a_second_copy, name, tmp_path)
    assert result["caught"] == "LaszipError", result
