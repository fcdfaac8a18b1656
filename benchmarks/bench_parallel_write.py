"""One big LAZ file written on several cores: vantorix.parallel.write beside lazrs's
ParLasZipCompressor and beside LASzip alone, on the same records.

For each point format (3 and 7) a LAS file of 20 million made-up points is
made. Every side maps it (or, with --source memory, reads it into memory) and
compresses the records into a LAZ file, in a process of its own, with 1, 2, 4,
8 and all cores:

- vantorix: vantorix.parallel.write(path, header, records, workers=N): forked
  workers that compress LASzip's chunks with LasZipper, the leader writing them;
- lazrs:    ParLasZipCompressor(file, LazVlr).compress_many(records), on a
            Rayon pool of N threads (RAYON_NUM_THREADS), after a header of the
            same length;
- native:   benchmarks/native_compress, LASzip alone on one core, LAS file to
            LAZ file (it has no parallel writer): the same figure in every row.

A mapping of the file is what the command line and examples/convert.py give
vantorix's workers: a fork does not copy the page tables of a shared file
mapping, while records in the caller's own memory cost about 20 ms a worker
for 650 MB (the kernel copies a page-table entry for every page).

Times are wall seconds of the work inside the child (the reading of the LAS
file not included; its pages are in the page cache), best of the interleaved rounds. Peak memory is that of the
side's whole process tree: the sum of the proportional set sizes (Pss, so that
pages the processes share count once) of the child and its descendants,
sampled every 20 ms, largest of the rounds. vantorix's file is checked to be
byte for byte LASzip's.

    .venv/bin/python benchmarks/bench_parallel_write.py               # ~10 min on 15 cores
    .venv/bin/python benchmarks/bench_parallel_write.py --points 2000000 --rounds 1
"""

import argparse
import json
import mmap
import os
import pathlib
import subprocess
import sys
import time

import bench_compress
import measure
import native

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIDES = ("vantorix", "lazrs")
MIB = 1 << 20


# --- the children -------------------------------------------------------------------


def child(side, las, workers, out, source):
    """Runs one side in this process; prints a JSON line of its figures."""
    if source == "mmap":
        with open(las, "rb") as f:
            data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        data.madvise(mmap.MADV_WILLNEED)
    else:
        data = pathlib.Path(las).read_bytes()
    offset = int.from_bytes(data[96:100], "little")
    point_format, length = data[104], int.from_bytes(data[105:107], "little")
    view = memoryview(data)
    header, records = bytes(view[:offset]), view[offset:]
    start = time.perf_counter()
    if side == "vantorix":
        import vantorix.parallel

        vantorix.parallel.write(out, header, records, workers=workers)
    else:
        import lazrs

        base = {0: 20, 1: 28, 2: 26, 3: 34, 6: 30, 7: 36, 8: 38}[point_format]
        vlr = lazrs.LazVlr.new_for_compression(point_format, length - base)
        with open(out, "wb") as f:
            # The header's place, as LASzip's header with its VLR takes it.
            f.write(bytes(offset + 54 + len(vlr.record_data())))
            compressor = lazrs.ParLasZipCompressor(f, vlr)
            compressor.compress_many(records)
            compressor.done()
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "size": os.path.getsize(out)}))


def run_side(side, las, workers, out, source):
    env = dict(os.environ, RAYON_NUM_THREADS=str(workers), OPENBLAS_NUM_THREADS="1")
    argv = [sys.executable, __file__, "--child", side, str(las), str(workers), str(out), source]
    text, peak = measure.run_measured(argv, env)
    figures = json.loads(text.splitlines()[-1])
    figures["peak_kib"] = peak
    return figures


def run_native(las, out):
    program = native.BUILD / "native_compress"
    text, peak = measure.run_measured([str(program), str(las), str(out)])
    fields = dict(line.split(maxsplit=1) for line in text.splitlines())
    seconds = float(fields["points"].split()[2])
    return {"seconds": seconds, "peak_kib": peak, "size": os.path.getsize(out)}


# --- the report ---------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=20_000_000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--formats", type=int, nargs="+", default=[3, 7], choices=[3, 7])
    parser.add_argument(
        "--workers", type=int, nargs="+", help="worker counts (default 1 2 4 8 and all cores)"
    )
    parser.add_argument(
        "--source",
        choices=["mmap", "memory"],
        default="mmap",
        help="the records as a mapping of the LAS file (default), or read into memory",
    )
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--make", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        side, las, workers, out, source = args.child
        child(side, las, int(workers), out, source)
        return
    if args.make:
        bench_compress.make_las(int(args.make[0]), int(args.make[1]), pathlib.Path(args.make[2]))
        return
    cores = os.cpu_count() or 1
    counts = args.workers or measure.worker_counts(cores)

    native.build("native_compress")
    folder = native.BUILD / f"parallel-write-{os.getpid()}"
    folder.mkdir(parents=True, exist_ok=True)
    best = {}
    try:
        files = {}
        for f in args.formats:
            path = folder / f"synthetic{f}.las"
            print(f"making {path.name} ({args.points:,} points) ...", flush=True)
            subprocess.run(
                [sys.executable, __file__, "--make", str(f), str(args.points), str(path)],
                check=True,
            )
            files[f] = path
        print(
            f"{cores} cores; each side in a process of its own; wall seconds, best of "
            f"{args.rounds} interleaved rounds; peak = summed Pss of the side's processes; "
            f"records from {'a mapping of the LAS file' if args.source == 'mmap' else 'memory'}",
            flush=True,
        )
        for round_index in range(args.rounds):
            for f, las in files.items():
                reference = folder / f"native{f}.laz"
                figures = run_native(las, reference)
                measure.keep_best(best, (f, "native"), figures)
                for n in counts:
                    turn = round_index % len(SIDES)
                    for side in SIDES[turn:] + SIDES[:turn]:
                        out = folder / f"{side}.laz"
                        figures = run_side(side, las, n, out, args.source)
                        if side == "vantorix" and out.read_bytes() != reference.read_bytes():
                            raise SystemExit(
                                f"format {f}, {n} workers: vantorix's file differs from LASzip's"
                            )
                        out.unlink()
                        measure.keep_best(best, (f, n, side), figures)
            print(f"round {round_index + 1} of {args.rounds} done", flush=True)
        sizes = {f: las.stat().st_size for f, las in files.items()}
    finally:
        for path in folder.iterdir():
            path.unlink()
        folder.rmdir()
    report(sizes, counts, best)


def report(sizes, counts, best):
    goals = []
    for f, size in sizes.items():
        nat = best[(f, "native")]
        print(
            f"\npoint format {f}, {size / MIB:.0f} MiB of LAS; LASzip alone on one core: "
            f"{nat['seconds']:.2f} s, peak {nat['peak_kib'] / 1024:.0f} MiB; "
            f"LAZ {nat['size'] / size:.3f} of the LAS file (lazrs "
            f"{best[(f, counts[-1], 'lazrs')]['size'] / size:.3f})"
        )
        head = (
            f"{'workers':>7} | {'vantorix':>8} {'lazrs':>8} | {'vs lazrs':>8} "
            f"{'vs LASzip':>9} | {'peak vtx':>8} {'lazrs':>7}"
        )
        print(head)
        print("-" * len(head))
        for n in counts:
            vtx, rs = best[(f, n, "vantorix")], best[(f, n, "lazrs")]
            print(
                f"{n:>7} | {vtx['seconds']:8.2f} {rs['seconds']:8.2f} | "
                f"{rs['seconds'] / vtx['seconds']:8.2f} {nat['seconds'] / vtx['seconds']:9.2f} | "
                f"{vtx['peak_kib'] / 1024:8.0f} {rs['peak_kib'] / 1024:7.0f}"
            )
        vtx, rs = best[(f, counts[-1], "vantorix")], best[(f, counts[-1], "lazrs")]
        goals += measure.lazrs_goals(f"format {f}, {counts[-1]} workers", vtx, rs, "compressor")
    measure.print_goals(goals)


if __name__ == "__main__":
    main()
