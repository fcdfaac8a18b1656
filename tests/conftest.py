import faulthandler
import fcntl
import os
import pathlib
import shutil
import subprocess

import pytest
from helpers import (
    LAS_FILES,
    LAZ_FILES,
    MADE_LAS,
    MADE_LAZ,
    ROOT,
    Made,
    counterpart,
    find,
    made_las,
    synthetic_las,
    write_made_files,
)

faulthandler.enable()


@pytest.fixture(scope="session")
def native_programs(request, tmp_path_factory):
    """{name: path} of the native programs over LASzip alone (make_laz, native_salvage,
    native_compress, native_decompress), configured and built with CMake from
    benchmarks/CMakeLists.txt. The build tree stays in pytest's cache, so a
    rerun rebuilds only what changed and no test runs a stale program."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake to build the native programs of benchmarks/CMakeLists.txt")
    cache = getattr(request.config, "cache", None)
    if cache is not None:
        build = cache.mkdir("native-programs")
    else:
        build = tmp_path_factory.mktemp("native")
    # Another run of the suite in this clone may be building there too.
    with open(build / "build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for step in (
            [cmake, "-S", ROOT / "benchmarks", "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
            [cmake, "--build", build, "-j2"],
        ):
            result = subprocess.run([str(part) for part in step], capture_output=True, text=True)
            if result.returncode != 0:
                pytest.fail(f"{' '.join(map(str, step))} failed:\n{result.stdout}{result.stderr}")
    return {
        name: build / name
        for name in ("make_laz", "native_compress", "native_decompress", "native_salvage")
    }


@pytest.fixture(scope="session")
def fast_laszip():
    """lib/ of the fast LASzip the wheel carries, built by scripts/build-laszip.sh into
    build/laszip-fast (an unchanged build is reused). It skips where the machine cannot
    fetch or build it (the script's exit 77), except in CI, where the comparison must run."""
    script = ROOT / "scripts" / "build-laszip.sh"
    result = subprocess.run(["sh", str(script)], capture_output=True, text=True, timeout=1800)
    if result.returncode == 77 and os.environ.get("CI") != "true":
        pytest.skip(f"the fast LASzip cannot be built here: {result.stderr.strip()}")
    assert result.returncode == 0, result.stderr
    lib = pathlib.Path(result.stdout.strip().splitlines()[-1]) / "lib"
    assert (lib / "liblaszip.so.8").is_file()
    return lib


@pytest.fixture(scope="session")
def chunked_laz(native_programs, tmp_path_factory):
    """make(point_format, count, chunk, seed=0): the path of a LAZ file of
    helpers.synthetic_las points that make_laz writes in chunks of `chunk`
    points (helpers.VARIABLE_CHUNKS: chunks of varying sizes), made once per
    set of arguments. Point format 3 gives the pointwise compressor, 7 the
    layered one."""
    made = {}

    def make(point_format, count, chunk, seed=0):
        key = (point_format, count, chunk, seed)
        if key not in made:
            folder = tmp_path_factory.mktemp(f"laz{point_format}-chunks")
            header, records = synthetic_las(point_format, count, seed)
            (folder / "in.las").write_bytes(header + records)
            command = [native_programs["make_laz"], folder / "in.las", folder / "in.laz", chunk]
            subprocess.run([str(part) for part in command], check=True, capture_output=True)
            made[key] = folder / "in.laz"
        return made[key]

    return make


@pytest.fixture(scope="session")
def made_files(request, tmp_path_factory):
    """{file name: path} of the made file set (helpers.MADE), written once per
    run. The files of fixed and variable chunks need make_laz; without it
    only their LAS files and the LAZ files of the default chunk size exist."""
    try:
        make_laz = request.getfixturevalue("native_programs")["make_laz"]
    except pytest.skip.Exception:
        make_laz = None
    return write_made_files(tmp_path_factory.mktemp("made"), make_laz)


@pytest.fixture
def locate(request):
    """Turns a file key, "made:NAME" or "real:NAME", into the file's path; a
    real file that is absent skips the test, saying why."""
    return lambda key: find(request, key)


@pytest.fixture(params=["made", "real"])
def files(request, locate):
    """Finds a file by the name of a real one: in the "real" run that file,
    in the "made" run the made file that stands for it (helpers.counterpart)."""

    def files(real_name):
        if request.param == "real":
            return locate(f"real:{real_name}")
        return locate(f"made:{counterpart(real_name)}")

    return files


@pytest.fixture(
    params=[f"made:{n}" for n in MADE_LAS + MADE_LAZ]
    + [f"real:{n}" for n in LAS_FILES + LAZ_FILES]
)
def data_file(request, locate):
    return locate(request.param)


@pytest.fixture(params=[f"made:{n}" for n in MADE_LAZ] + [f"real:{n}" for n in LAZ_FILES])
def laz_file(request, locate):
    return locate(request.param)


@pytest.fixture(scope="session")
def las14_fixed(native_programs, tmp_path_factory):
    """Point format 3 in a LAS 1.4 header (both counts), 1000 points in
    chunks of 300: LAS and LAZ files."""
    folder = tmp_path_factory.mktemp("las14")
    las = folder / "in.las"
    las.write_bytes(made_las(Made(3, 4, 1000, seed=31)))
    laz = folder / "in.laz"
    subprocess.run([native_programs["make_laz"], las, laz, "300"], check=True)
    return {"las": las, "laz": laz}
