"""Type checkers find vantorix's types once the package is installed, and use them.

Each checker runs in a child process from an empty folder with a clean environment, so
what it finds is what an installed vantorix offers a user's project: the package's inline types
beside the module, not the repository's copy.
"""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

# Nothing of the test run's own set-up (a sanitizer build on PYTHONPATH, preloaded
# runtimes) reaches the checkers: they see the installed package only.
CLEAN_ENV = {
    k: v
    for k, v in os.environ.items()
    if k not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC", "MYPYPATH")
}
# Where the interpreter finds vantorix when nothing is added to its path.
_FIND = (
    "import importlib.util, pathlib; spec = importlib.util.find_spec('vantorix'); "
    "print(pathlib.Path(spec.origin).parent if spec and spec.origin else '')"
)
_SITE = subprocess.run(
    [sys.executable, "-c", _FIND], env=CLEAN_ENV, capture_output=True, text=True
).stdout.strip()
INSTALLED_STUB = pathlib.Path(_SITE or "/nonexistent") / "__init__.pyi"

USES_EVERY_NAME = '''
"""Every class, constant and function of vantorix, used as its users do."""

import io
import pathlib
import tempfile
from typing import BinaryIO, assert_type

import numpy as np
import numpy.typing as npt

import vantorix


def compress(header_bytes: bytes, records: bytes) -> io.BytesIO:
    out = io.BytesIO()
    zipper = vantorix.LasZipper(out, header_bytes)
    assert_type(zipper.header, vantorix.LasZipHeader)
    assert_type(zipper.compress(records), int)
    zipper.done()
    return out


def decompress(laz: io.BytesIO) -> npt.NDArray[np.uint8]:
    selection = vantorix.DECOMPRESS_SELECTIVE_CHANNEL_RETURNS_XY | vantorix.DECOMPRESS_SELECTIVE_Z
    unzipper = vantorix.LasUnZipper(laz, selection)
    header = unzipper.header
    count: int = header.number_of_point_records or header.extended_number_of_point_records
    records = np.empty(count * header.point_data_record_length, np.uint8)
    unzipper.decompress_into(records)
    unzipper.seek(0)
    unzipper.close()
    return records


def call_by_call(laz: io.BytesIO, path: str) -> float:
    dll = vantorix.LasZipDll()
    assert_type(dll.open_reader(laz), bool)
    h = dll.header
    p = dll.point
    dll.read_point()
    x: float = p.X * h.x_scale_factor + h.x_offset
    assert_type(p.rgb, npt.NDArray[np.uint16])
    assert_type(h.number_of_points_by_return, npt.NDArray[np.uint32])
    warning: str | None = dll.get_warning()
    dll.close_reader()

    writer = vantorix.LasZipDll()
    header = vantorix.LasZipHeader()
    header.point_data_format = 3
    header.generating_software = "typing check"
    writer.set_header(header)
    writer.set_point_type_and_size(3, 34)
    writer.open_writer(path, True)
    point = vantorix.LasZipPoint()
    point.classification = 2
    point.gps_time = 1.5
    writer.set_point(point)
    writer.write_point()
    writer.update_inventory()
    writer.close_writer()
    return x if warning is None else 0.0


def with_blocks(laz: io.BytesIO, header_bytes: bytes, path: pathlib.Path) -> str:
    with vantorix.LasUnZipper(laz) as unzipper:
        assert_type(unzipper, vantorix.LasUnZipper)
    with vantorix.LasZipper(io.BytesIO(), header_bytes) as zipper:
        assert_type(zipper, vantorix.LasZipper)
    with vantorix.LasZipDll() as dll:
        assert_type(dll.open_reader(path), bool)
    return repr(unzipper) + repr(zipper) + repr(dll) + repr(dll.header) + repr(dll.point)


class Chunked:
    """A file object of the user's own: read, seek and tell are all LASzip needs."""

    def __init__(self, data: bytes) -> None:
        self.data = io.BytesIO(data)

    def read(self, n: int = -1) -> bytes:
        return self.data.read(n)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self.data.seek(offset, whence)

    def tell(self) -> int:
        return self.data.tell()


def file_objects(path: pathlib.Path, laz: bytes, header_bytes: bytes, out: BinaryIO) -> None:
    with open(path, "rb") as f, vantorix.LasUnZipper(f) as unzipper:
        unzipper.seek(0)
    vantorix.LasUnZipper(Chunked(laz)).close()
    with tempfile.TemporaryFile() as spool, vantorix.LasZipper(spool, header_bytes):
        pass
    with vantorix.LasZipper(out, header_bytes), vantorix.LasZipDll() as dll:
        dll.open_reader(Chunked(laz))
        dll.point.scan_angle_rank = b"\\xff"


def version() -> str:
    major, minor, revision, build = vantorix.get_version()
    return f"{major}.{minor}.{revision} ({build})"


def guarded(laz: io.BytesIO) -> str | None:
    try:
        vantorix.LasUnZipper(laz)
    except vantorix.LaszipError as error:
        assert_type(error, vantorix.LaszipError)
        return str(error.__cause__)
    return None
'''

# Each line marked `# E:` is wrong by the stub alone; nothing else in it is.
MISUSES = """
import io
import pathlib

import vantorix

text: str = vantorix.LasZipper(io.BytesIO(), b"").header  # E: a header is no str
vantorix.LasZipper(io.BytesIO(), "header bytes as text")  # E: the header is bytes
vantorix.LasUnZipper(io.BytesIO()).seek("10")  # E: a point index is an int
major: str = vantorix.get_version()[0]  # E: the version holds ints
vantorix.LasZipDll().open_writer("out.laz")  # E: compress is not optional
vantorix.LasUnZipper(io.BytesIO()).decompress_into(42)  # E: an int is no buffer
vantorix.LasUnZipper("tile.laz")  # E: a file name where a file object is wanted
vantorix.LasUnZipper(open("tile.laz"))  # E: a file in text mode reads str
vantorix.LasZipDll().open_reader(3.5)  # E: neither a file name nor a file object
vantorix.LasZipper(pathlib.Path("out.laz"), b"")  # E: a path is no file object
vantorix.LasZipper(io.BytesIO(), bytearray(b"LASF"))  # E: the header is bytes
vantorix.LasZipPoint().scan_angle_rank = None  # E: the field takes one character
"""


def _mypy(folder, *scripts):
    return [
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--no-error-summary",
        "--cache-dir",
        str(folder / ".mypy_cache"),
        *scripts,
    ]


def _pyright(folder, script):
    if importlib.util.find_spec("basedpyright") is None:
        pytest.skip("basedpyright is not installed (it comes with the test extra)")
    (folder / "pyrightconfig.json").write_text('{"typeCheckingMode": "standard"}')
    return [sys.executable, "-m", "basedpyright", "--pythonpath", sys.executable, script]


# A checker's error line: "file:line: error: ..." (mypy), "file:line:col - error: ..." (pyright).
CHECKERS = {
    "mypy": (_mypy, re.compile(r"^\S*?\.py:(\d+): error:", re.MULTILINE)),
    "basedpyright": (_pyright, re.compile(r"\.py:(\d+):\d+ - error:", re.MULTILINE)),
}


def _check(checker, folder, source):
    if not INSTALLED_STUB.is_file():
        pytest.skip(f"vantorix is not installed as a package here ({INSTALLED_STUB} is absent)")
    command, error_line = CHECKERS[checker]
    script = folder / "script.py"
    script.write_text(source)
    result = subprocess.run(
        command(folder, script.name),
        cwd=folder,
        env=CLEAN_ENV,
        capture_output=True,
        text=True,
        timeout=600,
    )
    output = result.stdout + result.stderr
    return result.returncode, output, sorted({int(n) for n in error_line.findall(output)})


@pytest.mark.parametrize("checker", CHECKERS)
def test_checker_finds_the_installed_types(checker, tmp_path):
    returncode, output, errors = _check(checker, tmp_path, USES_EVERY_NAME)
    assert (returncode, errors) == (0, []), output


@pytest.mark.parametrize("checker", CHECKERS)
def test_checker_flags_what_the_stub_forbids(checker, tmp_path):
    marked = [n for n, line in enumerate(MISUSES.splitlines(), 1) if "# E:" in line]
    returncode, output, errors = _check(checker, tmp_path, MISUSES)
    assert returncode != 0 and errors == marked, output
    # Flagged from the stub's types, not because the module was not found at all.
    assert "LasZipHeader" in output and "import-not-found" not in output, output
    assert "could not be resolved" not in output, output


EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def test_examples_pass_mypy_strict(tmp_path):
    """The examples are code that users copy: they pass mypy --strict against the
    installed types, as a user's own strict project would check them."""
    if not INSTALLED_STUB.is_file():
        pytest.skip(f"vantorix is not installed as a package here ({INSTALLED_STUB} is absent)")
    untyped = set()
    if importlib.util.find_spec("matplotlib") is None:
        untyped.add("render_png.py")  # its types come with matplotlib (the plot extra)
    scripts = [str(p) for p in sorted(EXAMPLES.glob("*.py")) if p.name not in untyped]
    result = subprocess.run(
        _mypy(tmp_path, *scripts),
        cwd=tmp_path,
        env=CLEAN_ENV,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_library_modules_pass_mypy_strict(tmp_path):
    """The pure-Python modules installed with the extension, every one of them
    (those added later too), are typed as strictly as the examples that use them."""
    if not INSTALLED_STUB.is_file():
        pytest.skip(f"vantorix is not installed as a package here ({INSTALLED_STUB} is absent)")
    package = INSTALLED_STUB.parent
    modules = sorted(
        ".".join(("vantorix", *path.relative_to(package).with_suffix("").parts)).removesuffix(
            ".__init__"
        )
        for path in package.rglob("*.py")
    )
    assert {"vantorix.las", "vantorix.parallel._write"} <= set(modules), modules
    command = _mypy(tmp_path, *(f"-m={module}" for module in modules))
    result = subprocess.run(
        command, cwd=tmp_path, env=CLEAN_ENV, capture_output=True, text=True, timeout=600
    )
    assert result.returncode == 0, result.stdout + result.stderr
