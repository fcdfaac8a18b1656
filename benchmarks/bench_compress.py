"""Compression speed of LasZipper against LASzip alone.

Makes a LAS file of made-up points (point formats 3 and 7), compresses it
with benchmarks/native_compress (the same LASzip calls in C++, onto a file)
and with LasZipper onto a real file and into io.BytesIO, each in a process
of its own, and prints millions of points per second, the ratio of
LasZipper's speed to the native program's (one run each), the output's size
as a fraction of the LAS file's and each process's peak resident memory.

    PYTHONPATH=build/dev python benchmarks/bench_compress.py [--points N] [--formats 3 7]
        [--repeat K]

The native program is built with CMake into build/native when it is missing.
"""

import argparse
import io
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import native

ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH_BUILD = native.BUILD
NATIVE = BENCH_BUILD / "native_compress"


def build_native():
    native.build("native_compress")


def make_las(point_format, points, path):
    # The tests' made-up points: scan lines, a few returns, smooth colours.
    sys.path.insert(0, str(ROOT / "tests"))
    from helpers import synthetic_las

    header, records = synthetic_las(point_format, points, seed=point_format)
    with open(path, "wb") as f:
        f.write(header)
        f.write(records)


def run(command):
    """Runs a child; returns its standard output and its peak RSS in MiB.

    A child's peak starts from its parent's size at the fork, so the parent
    stays small: even the points are made in a child."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{command[0]} failed with status {child.returncode}")
    return output, usage.ru_maxrss / 1024


def child(las, target, out):
    """One LasZipper run in this process: prints points, seconds, CPU seconds,
    output size."""
    import vantorix

    data = las.read_bytes()
    offset = int.from_bytes(data[96:100], "little")
    record_length = int.from_bytes(data[105:107], "little")
    view = memoryview(data)
    header, records = bytes(view[:offset]), view[offset:]
    f = open(out, "wb+") if target == "file" else io.BytesIO()
    with f:
        start, cpu_start = time.perf_counter(), time.process_time()
        z = vantorix.LasZipper(f, header)
        z.compress(records)
        z.done()
        seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
        size = f.tell()
    print(len(records) // record_length, seconds, cpu, size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=5_000_000)
    parser.add_argument("--formats", type=int, nargs="+", default=[3, 7], choices=[3, 7])
    parser.add_argument(
        "--repeat",
        type=int,
        default=1,
        help="take the fastest of this many runs of each (default 1)",
    )
    parser.add_argument(
        "--child", nargs=3, metavar=("LAS", "TARGET", "OUT"), help=argparse.SUPPRESS
    )
    parser.add_argument(
        "--make", nargs=3, metavar=("FORMAT", "POINTS", "LAS"), help=argparse.SUPPRESS
    )
    args = parser.parse_args()
    if args.child:
        las, target, out = args.child
        child(pathlib.Path(las), target, out)
        return
    if args.make:
        point_format, points, las = args.make
        make_las(int(point_format), int(points), pathlib.Path(las))
        return

    build_native()
    import vantorix

    print(f"LASzip {'.'.join(map(str, vantorix.get_version()))}, {args.points:,} points")
    print(
        f"{'format':>6} {'run':<18} {'Mpts/s':>8} {'ratio':>6} {'CPU ratio':>9} {'size':>6} "
        f"{'peak MiB':>9}"
    )
    with tempfile.TemporaryDirectory(dir=BENCH_BUILD) as tmp:
        tmp = pathlib.Path(tmp)
        for point_format in args.formats:
            las = tmp / f"points{point_format}.las"
            run(
                [sys.executable, __file__, "--make", str(point_format), str(args.points), str(las)]
            )
            las_size = las.stat().st_size

            runs = [
                run([str(NATIVE), str(las), str(tmp / "native.laz")]) for _ in range(args.repeat)
            ]
            fields = [output.split() for output, _ in runs]
            points = int(fields[0][1])
            native_seconds = min(float(f[3]) for f in fields)
            native_cpu = min(float(f[5]) for f in fields)
            peak = max(p for _, p in runs)
            native_speed = points / native_seconds / 1e6
            size = (tmp / "native.laz").stat().st_size / las_size
            print(
                f"{point_format:>6} {'native (file)':<18} {native_speed:8.3f} {1:6.3f} {1:9.3f} "
                f"{size:6.3f} {peak:9.1f}"
            )

            for target in ("file", "BytesIO"):
                out = tmp / "zipper.laz"
                runs = [
                    run([sys.executable, __file__, "--child", str(las), target, str(out)])
                    for _ in range(args.repeat)
                ]
                fields = [output.split() for output, _ in runs]
                points, out_size = fields[0][0], fields[0][3]
                seconds = min(float(f[1]) for f in fields)
                cpu = min(float(f[2]) for f in fields)
                peak = max(p for _, p in runs)
                speed = int(points) / seconds / 1e6
                print(
                    f"{point_format:>6} {'LasZipper ' + target:<18} {speed:8.3f} "
                    f"{speed / native_speed:6.3f} {native_cpu / cpu:9.3f} "
                    f"{int(out_size) / las_size:6.3f} {peak:9.1f}"
                )
                if target == "file" and out.read_bytes() != (tmp / "native.laz").read_bytes():
                    raise SystemExit("LasZipper's output differs from the native program's")


if __name__ == "__main__":
    main()
