"""The native programs over LASzip alone (benchmarks/CMakeLists.txt, a project
that needs neither Python nor pybind11), built into build/native on first use
and again when their sources change."""

import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "native"


def build(*targets):
    """Builds the named programs and returns their paths."""
    if not (BUILD / "CMakeCache.txt").is_file():
        print(f"building the native programs into {BUILD.relative_to(ROOT)} ...", flush=True)
        subprocess.run(
            [
                "cmake",
                "-S",
                str(ROOT / "benchmarks"),
                "-B",
                str(BUILD),
                "-DCMAKE_BUILD_TYPE=Release",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    subprocess.run(
        ["cmake", "--build", str(BUILD), "-j2", "--target", *targets],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return [BUILD / target for target in targets]
