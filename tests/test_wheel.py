"""The packages vantorix builds work where they are meant to: the wheel on a machine
without LASzip, a `pip install .` against a LASzip in a prefix of its own without
LD_LIBRARY_PATH.

"A machine without LASzip" is this one with the system's LASzip hidden: a private mount
namespace (unshare -m, as root; or -rm where user namespaces are allowed) in which
/dev/null is bound over every liblaszip file, so the loader finds them empty.
"""

import glob
import hashlib
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import zipfile

import pytest

import vantorix

ROOT = pathlib.Path(__file__).resolve().parents[1]
SYSTEM_LIBRARY_DIR = pathlib.Path("/usr/lib") / sysconfig.get_config_var("MULTIARCH")

# Run by a fresh interpreter in the masked namespace: first hide the system's LASzip and
# prove it hidden, then import vantorix and round-trip made-up points through LASzip.
MASKED_CHECK = textwrap.dedent("""
    import ctypes
    import io
    import struct
    import subprocess
    import sys

    for path in sys.argv[2:]:
        mount = subprocess.run(["mount", "--bind", "/dev/null", path], capture_output=True)
        if mount.returncode != 0:
            print("cannot mount:", mount.stderr.decode().strip())
            sys.exit(77)
    for name in ["liblaszip.so.8", "liblaszip.so", *sys.argv[2:]]:
        try:
            ctypes.CDLL(name)
        except OSError as error:
            print("hidden:", error)
        else:
            sys.exit(f"{name} still loads")

    import numpy as np
    import vantorix

    print("vantorix:", vantorix.__file__)
    print("LASzip:", vantorix.get_version())
    with open("/proc/self/maps") as maps:
        mapped = {line.split()[-1] for line in maps}
    loaded = sorted(p for p in mapped if p.rpartition("/")[2].startswith("liblaszip"))
    print("loaded:", *loaded)
    assert loaded and all(path.startswith(sys.argv[1]) for path in loaded), loaded

    # LAS 1.2, point format 1: the header LASzip is given, counts and bounds left zero.
    count, length = 500, 28
    header = struct.pack(
        "<4sHHIHH8sBB32s32sHHHIIBHI5I3d3d6d", b"LASF", 0, 0, 0, 0, 0, b"", 1, 2,
        b"vantorix", b"wheel check", 1, 2026, 227, 227, 0, 1, length, 0, 0, 0, 0, 0, 0,
        0.01, 0.01, 0.01, 0.0, 0.0, 0.0, 0, 0, 0, 0, 0, 0)
    assert len(header) == 227
    dtype = np.dtype([("X", "<i4"), ("Y", "<i4"), ("Z", "<i4"), ("intensity", "<u2"),
                      ("returns", "u1"), ("classification", "u1"), ("scan_angle", "i1"),
                      ("user_data", "u1"), ("point_source_ID", "<u2"), ("gps_time", "<f8")])
    assert dtype.itemsize == length
    points = np.zeros(count, dtype)
    along = np.arange(count)
    points["X"], points["Y"], points["Z"] = along * 7 % 1000, along // 10, 500 + along % 37
    points["intensity"], points["returns"] = along % 900, 0b1001
    points["classification"], points["gps_time"] = 2, 1000.0 + along * 0.001
    records = points.tobytes()

    laz = io.BytesIO()
    zipper = vantorix.LasZipper(laz, header)
    zipper.compress(records)
    zipper.done()
    laz.seek(0)
    unzipper = vantorix.LasUnZipper(laz)
    assert unzipper.header.number_of_point_records == count
    out = bytearray(len(records))
    unzipper.decompress_into(out)
    unzipper.close()
    assert bytes(out) == records, "decompressed records differ"
    print(f"round trip: {count} points, {len(records)} bytes as {laz.getbuffer().nbytes} LAZ bytes")
""")


def _clean_env(**extra):
    """The environment without what a sanitizer run puts in it: the children run the
    packages under test, not the test run's own build."""
    drop = ("PYTHONPATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONMALLOC")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(extra)
    return env


def _run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=1800, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def _system_laszip_files():
    names = glob.glob(str(SYSTEM_LIBRARY_DIR / "liblaszip*.so*"))
    return sorted({os.path.realpath(name) for name in names})


@pytest.fixture(scope="module")
def masked_namespace():
    """The command prefix of a private mount namespace, or a skip saying why none."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare (util-linux) is not installed")
    if not _system_laszip_files():
        pytest.skip(f"no system LASzip in {SYSTEM_LIBRARY_DIR} to hide")
    reasons = []
    for prefix in (
        ["unshare", "-m", "--propagation", "private"],
        ["unshare", "-rm", "--propagation", "private"],
    ):
        probe = subprocess.run(
            [*prefix, "mount", "--bind", "/dev/null", "/dev/null"], capture_output=True, text=True
        )
        if probe.returncode == 0:
            return prefix
        reasons.append(f"{' '.join(prefix)}: {probe.stderr.strip()}")
    pytest.skip("no private mount namespace with mount rights here: " + "; ".join(reasons))


def _run_masked(masked_namespace, python, library_dir, env, tmp_path):
    check = tmp_path / "masked_check.py"
    check.write_text(MASKED_CHECK)
    command = [
        *masked_namespace,
        str(python),
        str(check),
        str(library_dir),
        *_system_laszip_files(),
    ]
    result = subprocess.run(
        command, capture_output=True, text=True, timeout=600, env=env, cwd=tmp_path
    )
    if result.returncode == 77:
        pytest.skip(f"cannot hide the system LASzip: {result.stdout.strip()}")
    print(result.stdout)
    assert result.returncode == 0, f"{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def carried_laszip(request):
    """ "fast" where the wheel carries the LASzip of scripts/build-laszip.sh, as by default;
    "found" (the LASzip found here) where this machine cannot build that one."""
    try:
        request.getfixturevalue("fast_laszip")
    except pytest.skip.Exception:
        return "found"
    return "fast"


@pytest.fixture(scope="module")
def wheel(tmp_path_factory, carried_laszip):
    """The wheel the README's command builds."""
    out = tmp_path_factory.mktemp("dist")
    stdout = _run(
        ["sh", str(ROOT / "scripts" / "build-wheel.sh"), str(out)],
        cwd=ROOT,
        env=_clean_env(PYTHON=sys.executable, LASZIP=carried_laszip),
    )
    return pathlib.Path(stdout.strip().splitlines()[-1])


def _extension_in(names):
    """The extension among a wheel's names: the package's __init__ or a top-level module."""
    return [n for n in names if re.fullmatch(r"vantorix(/__init__)?\.cpython-[^/]*\.so", n)]


def _exports_and_code(shared_object, tmp_path):
    """The names a shared object exports (demangled) and the bytes of its .text."""
    listed = _run(["nm", "-DC", "--defined-only", str(shared_object)])
    exports = sorted(line.split(maxsplit=2)[-1] for line in listed.splitlines() if line.strip())
    code = tmp_path / f"{shared_object.name}.text"
    _run(
        [
            "objcopy",
            "-O",
            "binary",
            f"--dump-section=.text={code}",
            str(shared_object),
            "/dev/null",
        ]
    )
    return exports, code.read_bytes()


def test_wheel_carries_the_fast_laszip(wheel, fast_laszip, tmp_path):
    """By default the wheel carries scripts/build-laszip.sh's LASzip: the one library that
    exports only the C API (laszip_*), its machine code unchanged by the repair."""
    names = zipfile.ZipFile(wheel).namelist()
    (bundled,) = [n for n in names if n.startswith("vantorix.libs/liblaszip")]
    carried = pathlib.Path(zipfile.ZipFile(wheel).extract(bundled, tmp_path / "wheel"))
    exports, code = _exports_and_code(carried, tmp_path)
    assert exports and all(name.startswith("laszip_") for name in exports), exports
    assert (exports, code) == _exports_and_code(
        (fast_laszip / "liblaszip.so.8").resolve(), tmp_path
    )


def test_wheel_carries_laszip_its_licence_and_the_stub(wheel):
    assert wheel.name.startswith("vantorix-0.1.0-cp312-cp312-manylinux_")
    names = zipfile.ZipFile(wheel).namelist()
    bundled = [n for n in names if n.startswith("vantorix.libs/liblaszip")]
    assert len(bundled) == 1, names
    assert len(_extension_in(names)) == 1, names
    assert {"vantorix/__init__.pyi", "vantorix/py.typed", "vantorix/las.py"} <= set(names)
    licence = zipfile.ZipFile(wheel).read("vantorix-0.1.0.dist-info/licenses/LASzip-copyright")
    # Debian's copyright file for the library, or the licence file named at build time.
    assert b"LASzip" in licence and b"License" in licence
    record = zipfile.ZipFile(wheel).read("vantorix-0.1.0.dist-info/RECORD").decode()
    assert all(name in record for name in names)


def test_wheel_works_without_a_system_laszip(wheel, masked_namespace, tmp_path):
    venv = tmp_path / "venv"
    _run([sys.executable, "-m", "venv", str(venv)], env=_clean_env())
    python = venv / "bin" / "python"
    _run([str(python), "-m", "pip", "install", "-q", str(wheel)], env=_clean_env())
    site = _run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"])
    output = _run_masked(
        masked_namespace,
        python,
        pathlib.Path(site.strip()) / "vantorix.libs",
        _clean_env(),
        tmp_path,
    )
    assert "round trip: 500 points" in output


def _runpath(shared_object):
    dynamic = _run(["readelf", "-d", str(shared_object)])
    return [
        line.split("[", 1)[1].rstrip("]")
        for line in dynamic.splitlines()
        if "(RUNPATH)" in line or "(RPATH)" in line
    ]


def test_a_module_built_against_the_system_laszip_records_no_run_path():
    linked = _run(["ldd", vantorix.__file__])
    laszip = [
        line.split("=>")[1].split()[0]
        for line in linked.splitlines()
        if "liblaszip" in line and "=>" in line
    ]
    if not laszip or not laszip[0].startswith(("/usr/lib", "/lib")):
        pytest.skip(f"this vantorix was not built against a system LASzip: {laszip}")
    assert _runpath(vantorix.__file__) == []


def test_install_against_a_laszip_in_its_own_prefix_imports_without_library_path(
    masked_namespace, tmp_path
):
    """`CMAKE_PREFIX_PATH=PREFIX pip install .` with a LASzip only in PREFIX (built as the
    wheel that pip installs, unpacked): the module records PREFIX/lib as its run path and
    loads LASzip from there with the system's LASzip hidden."""
    # Outside the source tree, where a user's prefix is (CMake records no run path for a
    # library inside the project), and fixed for this clone, so that the build tree (whose
    # compile lines name it) stays valid from run to run.
    clone = hashlib.sha256(str(ROOT.resolve()).encode()).hexdigest()[:12]
    prefix = pathlib.Path(tempfile.gettempdir()) / f"vantorix-prefix-test-{clone}"
    shutil.rmtree(prefix, ignore_errors=True)
    (prefix / "include").mkdir(parents=True)
    shutil.copytree("/usr/include/laszip", prefix / "include" / "laszip")
    (prefix / "lib").mkdir()
    library = next(pathlib.Path(n) for n in _system_laszip_files() if "laszip_api" not in n)
    shutil.copy2(library, prefix / "lib")
    (prefix / "lib" / "liblaszip.so.8").symlink_to(library.name)
    (prefix / "lib" / "liblaszip.so").symlink_to("liblaszip.so.8")
    out = tmp_path / "wheel"
    # Without isolation when the build requirements are here (the dev extra), so that the
    # build tree stays valid from run to run.
    have_backend = importlib.util.find_spec("scikit_build_core") and importlib.util.find_spec(
        "pybind11"
    )
    isolation = ["--no-build-isolation"] if have_backend else []
    env = _clean_env(CMAKE_PREFIX_PATH=str(prefix), CMAKE_BUILD_PARALLEL_LEVEL="2")
    build = ["--config-settings=build-dir=build/prefix-test", "-w", str(out), str(ROOT)]
    _run(
        [sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", *isolation, *build],
        cwd=ROOT,
        env=env,
    )
    site = tmp_path / "site"
    with zipfile.ZipFile(next(out.glob("vantorix-*.whl"))) as built:
        built.extractall(site)
        module = site / _extension_in(built.namelist())[0]
    assert _runpath(module) == [str((prefix / "lib").resolve())]
    output = _run_masked(
        masked_namespace,
        sys.executable,
        prefix / "lib",
        _clean_env(PYTHONPATH=str(site)),
        tmp_path,
    )
    assert f"vantorix: {module}" in output
