"""Instructions per point of decompress_into and compress, beside LASzip alone
and lazrs, counted by valgrind's callgrind.

Per point = (instructions on a file of 400,000 points - instructions on one of
200,000) / 200,000, so that start-up, opening and closing cancel out. Each
side does the job of benchmarks/bench_codecs.py (its --child and native
programs), every count is taken three times, and the spread of the three is
printed beside them: a count that moves by more than 1 % cannot guide work.

    .venv/bin/python benchmarks/bench_instructions.py            # ~6 min on 8 cores
    .venv/bin/python benchmarks/bench_instructions.py --runs 1 --formats 3
    .venv/bin/python benchmarks/bench_instructions.py --sides vantorix native lazrs   # Debian's LASzip alone

The sides marked "+fast" run the same programs on the LASzip the wheel carries
(scripts/build-laszip.sh, loaded through LD_LIBRARY_PATH), the others on the
one they were linked against (Debian's).

What made the read path's count move between runs, and is held still here:
- numpy's OpenBLAS threads. Importing numpy starts them, and they spin while
  they wait for work; valgrind runs one thread at a time, so how long they
  spin (and so the process's count) depends on its scheduling: two runs of
  the same read differed by 22 million instructions, all of them in
  blas_thread_server. The children import no numpy, and OPENBLAS_NUM_THREADS=1
  keeps any that do from starting threads.
- The destination's contents. decompress_into keeps the bytes it overwrites
  until the call succeeds (a failing call leaves the destination unchanged):
  a block of zeros only as a mark, any other block as a copy, about 30 to 60
  instructions more per point of format 3. The children write into fresh
  anonymous memory (mmap), which is zeros, as a new numpy array of this size
  is; memory that malloc recycles is not.
- Hash randomisation: PYTHONHASHSEED=0.
The file object's reads and allocation move nothing: with the above held, three
runs agree to the instruction.
"""

import argparse
import concurrent.futures
import os
import pathlib
import statistics
import sys
import tempfile

import bench_codecs
import native

SIZES = (200_000, 400_000)
SIDES = ("vantorix", "native", "lazrs", "vantorix+fast", "native+fast")
JOBS = ("decompress", "compress")


def make_files(folder, point_format):
    """{points: (LAZ path, LAS path)} for the two sizes."""
    files = {}
    for count in SIZES:
        sub = folder / f"f{point_format}-{count}"
        sub.mkdir()
        bench_codecs.run_child(
            [sys.executable, bench_codecs.__file__, "--make", str(point_format), str(count), sub]
        )
        stem = sub / f"synthetic{point_format}"
        files[count] = (stem.with_suffix(".laz"), stem.with_suffix(".las"))
    return files


def count(job, side, path, out):
    kind = side.split("+")[0]
    if kind == "native":
        toggle = "*direct_work*" if job == "decompress" else "*file_to_file*"
        return bench_codecs.callgrind(bench_codecs.native_command(job, path, out), toggle, side)
    child = bench_codecs.python_child(job, kind, path, out, "counted")
    return bench_codecs.callgrind(child, side=side)


# No thread of OpenBLAS in any child (bench_codecs.callgrind passes the environment on).
os.environ["OPENBLAS_NUM_THREADS"] = "1"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--formats", type=int, nargs="+", default=[3, 7])
    parser.add_argument("--jobs", nargs="+", default=list(JOBS), choices=JOBS)
    parser.add_argument("--sides", nargs="+", default=list(SIDES), choices=SIDES)
    parser.add_argument("--parallel", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    args = parser.parse_args()

    bench_codecs.ensure_requirements()
    bench_codecs.build_native()
    if any(side.endswith("+fast") for side in args.sides):
        bench_codecs.FAST_LIB = bench_codecs.build_fast_laszip()
        for side in ("native", "native+fast"):
            program = bench_codecs.NATIVE_DECOMPRESS
            bench_codecs.check_loaded(side, bench_codecs.native_loaded(program, side))
    native.BUILD.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=native.BUILD) as tmp:
        tmp = pathlib.Path(tmp)
        files = {f: make_files(tmp, f) for f in args.formats}
        tasks = [
            (job, f, side, size, run)
            for f in args.formats
            for job in args.jobs
            for side in args.sides
            for size in SIZES
            for run in range(args.runs)
        ]

        def one(task):
            job, f, side, size, run = task
            laz, las = files[f][size]
            out = tmp / f"out-{job}-{f}-{side}-{size}-{run}.laz"
            return count(job, side, laz if job == "decompress" else las, out)

        # Counts do not depend on the load.
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
            counts = dict(zip(tasks, pool.map(one, tasks)))

    print(
        f"instructions per point (callgrind): (count at {SIZES[1]:,} - count at {SIZES[0]:,}) "
        f"/ {SIZES[1] - SIZES[0]:,}, {args.runs} runs each"
    )
    head = f"{'job':<11} {'format':>6} {'side':<13} | {'runs':<26} | {'mean':>7} {'spread':>7}"
    print(head)
    print("-" * len(head))
    means = {}
    for f in args.formats:
        for job in args.jobs:
            for side in args.sides:
                per_point = [
                    (counts[(job, f, side, SIZES[1], r)] - counts[(job, f, side, SIZES[0], r)])
                    / (SIZES[1] - SIZES[0])
                    for r in range(args.runs)
                ]
                mean = statistics.fmean(per_point)
                spread = (max(per_point) - min(per_point)) / mean
                means[(job, f, side)] = mean
                runs = " ".join(f"{p:,.0f}" for p in per_point)
                print(f"{job:<11} {f:>6} {side:<13} | {runs:<26} | {mean:7,.0f} {spread:7.2%}")
    if "vantorix" in args.sides and "native" in args.sides:
        print("\nvantorix / LASzip alone (below 1 = fewer instructions than LASzip alone)")
        for f in args.formats:
            for job in args.jobs:
                ratio = means[(job, f, "vantorix")] / means[(job, f, "native")]
                extra = ""
                if "lazrs" in args.sides:
                    extra = (
                        f", / lazrs {means[(job, f, 'vantorix')] / means[(job, f, 'lazrs')]:.3f}"
                    )
                print(f"  {job:<11} format {f}: {ratio:.3f}{extra}")
    if {"vantorix", "vantorix+fast"} <= set(args.sides):
        print("\nthe wheel's LASzip / Debian's (below 1 = fewer instructions on the wheel's)")
        for f in args.formats:
            for job in args.jobs:
                line = f"  {job:<11} format {f}: vantorix "
                line += f"{means[(job, f, 'vantorix+fast')] / means[(job, f, 'vantorix')]:.3f}"
                if {"native", "native+fast"} <= set(args.sides):
                    ratio = means[(job, f, "native+fast")] / means[(job, f, "native")]
                    line += f", LASzip alone {ratio:.3f}"
                if "lazrs" in args.sides:
                    ratio = means[(job, f, "vantorix+fast")] / means[(job, f, "lazrs")]
                    line += f"; vantorix on the wheel's / lazrs {ratio:.3f}"
                print(line)


if __name__ == "__main__":
    sys.exit(main())
