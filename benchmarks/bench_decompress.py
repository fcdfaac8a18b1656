"""Throughput of LasUnZipper.decompress_into against LASzip alone.

Writes synthetic LAZ files (point formats 3 and 7) with the native program,
then times, best of --repeat runs interleaved so that a busy machine slows
all of them alike:

- vantorix: LasUnZipper on a Python file object (open(..., "rb")), filling
  one buffer for all points, and a reused buffer of 1M points per call;
- same-work: benchmarks/native_decompress.cpp doing what decompress_into
  does, per point and per batch, with no Python in between;
- decode-only: laszip_read_point alone, the library's limit.

Every timing is processor time of its own process (a busy machine stretches
wall time far more than the work), from opening the file to the last record;
each process's peak resident memory is reported.

    PYTHONPATH=build/dev python benchmarks/bench_decompress.py [--points N] [--repeat R]

With --instructions it counts instead, under valgrind's callgrind, the
instructions each loop executes on a smaller file: a figure that other work
on the machine cannot move. The vantorix count is that of a process doing
the whole job minus that of one that only opens the file.

The native program is built into build/native when it is missing.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import native

ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH_BUILD = native.BUILD
NATIVE = BENCH_BUILD / "native_decompress"
BATCH = 1_000_000


def build_native():
    native.build("native_decompress")


def run_measured(argv):
    """(stdout, peak resident MiB) of one child process."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{argv} exited with {process.returncode}")
    return out, usage.ru_maxrss / 1024


def native(path, batch):
    out, peak = run_measured([str(NATIVE), "run", str(path), str(batch), "1"])
    times = {line.split()[0]: float(line.split()[1]) for line in out.splitlines()}
    return times["same_work"], times["decode_only"], peak


def vantorix_child(path, batch):
    import vantorix

    start = time.process_time()
    with open(path, "rb") as f:
        if batch < 0:
            return
        unzipper = vantorix.LasUnZipper(f)
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        length = header.point_data_record_length
        if batch == 0:
            unzipper.decompress_into(bytearray(count * length))
        else:
            buffer = bytearray(min(batch, count) * length)
            view = memoryview(buffer)
            for done in range(0, count, batch):
                unzipper.decompress_into(view[: min(batch, count - done) * length])
    print(time.process_time() - start)


def vantorix_run(path, batch):
    out, peak = run_measured([sys.executable, __file__, "--child", str(path), str(batch)])
    return float(out), peak


def callgrind(argv, toggle=None):
    with tempfile.NamedTemporaryFile(dir=BENCH_BUILD) as out:
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out.name}"]
        if toggle:
            command.append(f"--toggle-collect={toggle}")
        result = subprocess.run(command + argv, capture_output=True, text=True, check=True)
    for line in result.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError(result.stderr)


def count_instructions(path, batch):
    child = [sys.executable, __file__, "--child", str(path)]
    vtx = callgrind(child + [str(batch)]) - callgrind(child + ["-1"])
    run = [str(NATIVE), "run", str(path), str(batch), "1"]
    return vtx, callgrind(run, "*same_work*"), callgrind(run, "*decode_only*")


def instructions_table(points):
    print(f"{points} points per file; instructions executed (millions)\n")
    header = (
        f"{'format':>6} {'mode':>12} | {'vantorix':>9} {'same-work':>9} {'decode':>9} | "
        f"{'vs same':>7} {'vs decode':>9}"
    )
    print(header)
    print("-" * len(header))
    batch = max(1, points // 4)
    with tempfile.TemporaryDirectory(dir=BENCH_BUILD) as tmp:
        for point_format in (3, 7):
            path = pathlib.Path(tmp) / f"synthetic{point_format}.laz"
            subprocess.run(
                [str(NATIVE), "write", str(path), str(point_format), str(points)], check=True
            )
            for label, size in (("one buffer", 0), (f"{batch} batches", batch)):
                vtx, same, decode = count_instructions(path, size)
                # Fewer instructions is faster: the ratios read like speed ratios.
                print(
                    f"{point_format:>6} {label:>12} | {vtx / 1e6:9.1f} {same / 1e6:9.1f} "
                    f"{decode / 1e6:9.1f} | {same / vtx:7.4f} {decode / vtx:9.4f}",
                    flush=True,
                )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, help="5000000, or 200000 with --instructions")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        vantorix_child(args.child[0], int(args.child[1]))
        return

    import vantorix

    build_native()
    if args.instructions:
        print(f"vantorix from {vantorix.__file__}")
        instructions_table(args.points or 200_000)
        return
    args.points = args.points or 5_000_000
    print(
        f"vantorix from {vantorix.__file__}, LASzip {'.'.join(map(str, vantorix.get_version()))}"
    )
    print(
        f"{args.points} points per file, best of {args.repeat}; Mpts/s (processor time) and peak resident MiB\n"
    )
    header = (
        f"{'format':>6} {'mode':>10} | {'vantorix':>8} {'same-work':>9} {'decode':>7} | "
        f"{'vs same':>7} {'vs decode':>9} | {'peak vtx':>8} {'peak nat':>8}"
    )
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory(dir=BENCH_BUILD) as tmp:
        for point_format in (3, 7):
            path = pathlib.Path(tmp) / f"synthetic{point_format}.laz"
            subprocess.run(
                [str(NATIVE), "write", str(path), str(point_format), str(args.points)], check=True
            )
            for label, batch in (("one buffer", 0), ("1M batches", BATCH)):
                best = {"vtx": float("inf"), "same": float("inf"), "decode": float("inf")}
                peak = {"vtx": 0.0, "nat": 0.0}
                for _ in range(args.repeat):
                    same, decode, native_peak = native(path, batch)
                    vtx, vtx_peak = vantorix_run(path, batch)
                    best["vtx"] = min(best["vtx"], vtx)
                    best["same"] = min(best["same"], same)
                    best["decode"] = min(best["decode"], decode)
                    peak["vtx"] = max(peak["vtx"], vtx_peak)
                    peak["nat"] = max(peak["nat"], native_peak)
                rate = {k: args.points / v / 1e6 for k, v in best.items()}
                print(
                    f"{point_format:>6} {label:>10} | {rate['vtx']:8.2f} {rate['same']:9.2f} "
                    f"{rate['decode']:7.2f} | {rate['vtx'] / rate['same']:7.3f} "
                    f"{rate['vtx'] / rate['decode']:9.3f} | {peak['vtx']:8.0f} {peak['nat']:8.0f}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
