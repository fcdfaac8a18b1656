"""One big LAZ file on several cores: vantorix.parallel.read beside lazrs's
ParLasZipDecompressor and beside LASzip alone on threads, on the same file.

For each point format (3 and 7) a synthetic file of 20 million points is made
with LasZipper (LASzip's default chunks of 50,000 points). Every side
decompresses the whole file into one buffer, in a process of its own, with
1, 2, 4, 8 and all cores:

- vantorix: vantorix.parallel.read(file, workers=N), worker processes forked
  from a leader started inside the call, the records in shared memory;
- lazrs:    ParLasZipDecompressor(file object, LASzip VLR).decompress_many
            into numpy.empty, on a Rayon pool of N threads (RAYON_NUM_THREADS);
- native:   benchmarks/native_parallel, N threads of LASzip alone taking
            shares of one chunk from a counter, the records put straight into
            one buffer (no Python at all).

Times are wall seconds of the work inside the child (opening included,
interpreter start-up not), best of the interleaved rounds; the order of
the sides turns every round. Peak memory is that of the side's whole
process tree: the sum of the proportional set sizes (Pss, so that pages the
processes share count once) of the child and its descendants, sampled every
20 ms, largest of the rounds. The records of the sides are compared by digest.

    .venv/bin/python benchmarks/bench_parallel.py               # ~25 min on 15 cores
    .venv/bin/python benchmarks/bench_parallel.py --points 2000000 --rounds 1
    .venv/bin/python benchmarks/bench_parallel.py --keep DIR    # make the files once, in DIR
    .venv/bin/python benchmarks/bench_parallel.py --http        # also over HTTP (a local nginx)

With --http the same files are also read with all cores from a local nginx
(tests/webserver.py) by range requests, interleaved with the local read:
the time beside the local read's, and the bytes nginx served (its access
log) beside the file's size.
    .venv/bin/python benchmarks/bench_parallel.py --no-fast     # Debian's LASzip alone

vantorix and the native program also run on the LASzip the wheel carries
(scripts/build-laszip.sh, loaded through LD_LIBRARY_PATH): the sides marked
"+fast"; the others run on the one they were linked against (Debian's).
"""

import argparse
import hashlib
import json
import os
import pathlib
import sys
import time

import bench_codecs
import measure
import native

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIDES = ("vantorix", "lazrs", "native")
FAST_SIDES = ("vantorix+fast", "native+fast")
MIB = 1 << 20


# --- the children -------------------------------------------------------------------


def child(side, path, workers, digest):
    """Runs one side in this process; prints a JSON line of its figures."""
    import numpy as np

    start = time.perf_counter()
    if side in ("vantorix", "http"):
        import vantorix.parallel

        records = vantorix.parallel.read(path, workers)
    else:
        import lazrs

        with open(path, "rb") as f:
            head = f.read(375)
            info = bench_codecs.header_info(head + f.read(bench_codecs.header_info_size(head)))
            f.seek(info["offset"])
            decompressor = lazrs.ParLasZipDecompressor(f, info["laszip_vlr"])
            records = np.empty(info["count"] * info["length"], np.uint8)
            decompressor.decompress_many(records)
    seconds = time.perf_counter() - start
    text = hashlib.blake2b(records, digest_size=16).hexdigest() if digest else None
    with open("/proc/self/maps") as maps:
        loaded = sorted({line.split()[-1] for line in maps if "liblaszip" in line})
    print(
        json.dumps({"seconds": seconds, "bytes": len(records), "digest": text, "laszip": loaded})
    )


def run_side(side, path, workers, digest, chunk_points):
    env = dict(bench_codecs.side_env(side), RAYON_NUM_THREADS=str(workers))
    env["OPENBLAS_NUM_THREADS"] = "1"
    kind, side = side, side.split("+")[0]
    if side == "native":
        program = native.BUILD / "native_parallel"
        out, peak = measure.run_measured(
            [str(program), str(path), str(workers), str(chunk_points)], env
        )
        fields = dict(line.split(maxsplit=1) for line in out.splitlines())
        return {"seconds": float(fields["seconds"].split()[0]), "peak_kib": peak, "digest": None}
    argv = [sys.executable, __file__, "--child", side, str(path), str(workers)]
    if digest:
        argv.append("--digest")
    out, peak = measure.run_measured(argv, env)
    figures = json.loads(out.splitlines()[-1])
    figures["peak_kib"] = peak
    if side == "vantorix" and figures["laszip"]:
        bench_codecs.check_loaded(kind, figures["laszip"])
    return figures


# --- the report ---------------------------------------------------------------------


def chunk_points(path):
    from vantorix.parallel import _read

    with open(path, "rb") as f:
        _, chunk, compressed = _read._header_facts(_read._read_head(f))
    if not compressed or chunk in (0, 0xFFFFFFFF):
        raise SystemExit(f"{path} is not a LAZ file of fixed-size chunks")
    return chunk


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=20_000_000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--formats", type=int, nargs="+", default=[3, 7])
    parser.add_argument(
        "--workers", type=int, nargs="+", help="worker counts (default 1 2 4 8 and all cores)"
    )
    parser.add_argument("--keep", type=pathlib.Path, help="make the files here, once")
    parser.add_argument("--http", action="store_true", help="also read over HTTP from nginx")
    parser.add_argument(
        "--no-fast", action="store_true", help="leave out the sides on the wheel's fast LASzip"
    )
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--digest", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]), args.digest)
        return
    cores = os.cpu_count() or 1
    counts = args.workers or measure.worker_counts(cores)

    bench_codecs.ensure_requirements()
    native.build("native_parallel")
    sides = SIDES
    if not args.no_fast:
        bench_codecs.FAST_LIB = bench_codecs.build_fast_laszip()
        sides = SIDES + FAST_SIDES
        program = native.BUILD / "native_parallel"
        for side in ("native", "native+fast"):
            bench_codecs.check_loaded(side, bench_codecs.native_loaded(program, side))
    folder = args.keep or native.BUILD / f"parallel-{os.getpid()}"
    folder.mkdir(parents=True, exist_ok=True)
    files = {}
    for f in args.formats:
        path = folder / f"synthetic{f}-{args.points}.laz"
        if not path.is_file():
            print(f"making {path.name} ...", flush=True)
            sub = folder / f"make{f}"
            sub.mkdir(exist_ok=True)
            bench_codecs.run_child(
                [sys.executable, bench_codecs.__file__, "--make", str(f), str(args.points), sub]
            )
            (sub / f"synthetic{f}.laz").rename(path)
            (sub / f"synthetic{f}.las").unlink()
            sub.rmdir()
        files[f] = path
    print(
        f"{cores} cores; each side in a process of its own; wall seconds, best of "
        f"{args.rounds} interleaved rounds; peak = summed Pss of the side's processes",
        flush=True,
    )

    best = {}
    try:
        for round_index in range(args.rounds):
            for f, path in files.items():
                points = chunk_points(path)
                for n in counts:
                    turn = round_index % len(sides)
                    for side in sides[turn:] + sides[:turn]:
                        figures = run_side(side, path, n, round_index == 0, points)
                        measure.keep_best(best, (f, n, side), figures)
            print(f"round {round_index + 1} of {args.rounds} done", flush=True)
        if args.http:
            http = over_http(files, counts[-1], args.rounds)
    finally:
        if args.keep is None:
            for path in files.values():
                path.unlink(missing_ok=True)
            folder.rmdir()
    report(files, counts, best, sides)
    if args.http:
        report_http(files, counts[-1], http)


def over_http(files, workers, rounds):
    """{format: (local seconds, HTTP seconds, bytes served per read)}, best of
    `rounds` interleaved rounds of each, with all cores."""
    sys.path.insert(0, str(ROOT / "tests"))
    from webserver import Nginx, find_nginx

    if find_nginx() is None:
        raise SystemExit("--http needs nginx (Debian's nginx-light)")
    results = {}
    folder = next(iter(files.values())).parent
    with Nginx(folder) as server:
        for f, path in files.items():
            local, remote, served = [], [], []
            for _ in range(rounds):
                local.append(run_side("vantorix", path, workers, False, 0)["seconds"])
                before = server.bytes_served(path.name)
                remote.append(
                    run_side("http", server.url(path.name), workers, False, 0)["seconds"]
                )
                served.append(server.bytes_served(path.name) - before)
            results[f] = (min(local), min(remote), max(served))
    return results


def report_http(files, workers, http):
    print(f"\nover HTTP from a local nginx, {workers} workers")
    head = f"{'format':>6} | {'local':>6} {'HTTP':>6} | {'local/HTTP':>10} | {'served/file':>11}"
    print(head)
    print("-" * len(head))
    goals = []
    for f, path in files.items():
        local, remote, served = http[f]
        size = path.stat().st_size
        print(
            f"{f:>6} | {local:6.2f} {remote:6.2f} | {local / remote:10.2f} | {served / size:11.4f}"
        )
        goals.append(
            (
                local / remote >= 0.8,
                f"format {f}: HTTP at {local / remote:.2f} >= 0.8 x the local read",
            )
        )
        goals.append(
            (served <= size, f"format {f}: {served:,} bytes served <= the file's {size:,}")
        )
    measure.print_goals(goals, "goals over HTTP")


def report(files, counts, best, sides):
    goals = []
    fast = "vantorix+fast" in sides
    python_sides = [s for s in sides if not s.startswith("native")]
    for f in files:
        vtx_digest = best[(f, counts[0], "vantorix")]["digest"]
        if any(best[(f, n, s)]["digest"] != vtx_digest for n in counts for s in python_sides):
            raise SystemExit(f"format {f}: the sides decompressed different records")
        size = best[(f, counts[0], "vantorix")]["bytes"]
        print(f"\npoint format {f}, {size / MIB:.0f} MiB of records")
        head = (
            f"{'workers':>7} | {'vantorix':>8} {'lazrs':>8} {'native':>8} | "
            f"{'vs lazrs':>8} {'vs native':>9} | {'peak vtx':>8} {'lazrs':>7} {'native':>7}"
        )
        print(head)
        print("-" * len(head))
        for n in counts:
            vtx, rs, nat = (best[(f, n, side)] for side in SIDES)
            print(
                f"{n:>7} | {vtx['seconds']:8.2f} {rs['seconds']:8.2f} {nat['seconds']:8.2f} | "
                f"{rs['seconds'] / vtx['seconds']:8.2f} {nat['seconds'] / vtx['seconds']:9.2f} | "
                f"{vtx['peak_kib'] / 1024:8.0f} {rs['peak_kib'] / 1024:7.0f} "
                f"{nat['peak_kib'] / 1024:7.0f}"
            )
        if fast:
            print(f"\npoint format {f} on the wheel's LASzip (+fast)")
            head = (
                f"{'workers':>7} | {'vtx+fast':>8} {'lazrs':>8} {'nat+fast':>8} | "
                f"{'vs lazrs':>8} {'vs native':>9} {'vs vtx':>7} | {'peak vtx':>8}"
            )
            print(head)
            print("-" * len(head))
            for n in counts:
                vf, rs, nf = (best[(f, n, s)] for s in ("vantorix+fast", "lazrs", "native+fast"))
                vtx = best[(f, n, "vantorix")]
                print(
                    f"{n:>7} | {vf['seconds']:8.2f} {rs['seconds']:8.2f} {nf['seconds']:8.2f} | "
                    f"{rs['seconds'] / vf['seconds']:8.2f} {nf['seconds'] / vf['seconds']:9.2f} "
                    f"{vtx['seconds'] / vf['seconds']:7.2f} | {vf['peak_kib'] / 1024:8.0f}"
                )
            vf, rs = best[(f, counts[-1], "vantorix+fast")], best[(f, counts[-1], "lazrs")]
            goals.append(
                (
                    rs["seconds"] / vf["seconds"] >= 1.15,
                    f"format {f}, {counts[-1]} workers, on the wheel's LASzip: "
                    f"{rs['seconds'] / vf['seconds']:.2f} >= 1.15 x lazrs's parallel decoder",
                )
            )
        vtx, rs = best[(f, counts[-1], "vantorix")], best[(f, counts[-1], "lazrs")]
        label = f"format {f}, {counts[-1]} workers"
        nat = best[(f, counts[-1], "native")]
        goals += measure.lazrs_goals(label, vtx, rs, "decoder")
        goals.append(
            (
                vtx["seconds"] <= 1.03 * nat["seconds"],
                f"{label}: {vtx['seconds']:.2f} s within 3 % of LASzip "
                f"alone on {counts[-1]} threads ({nat['seconds']:.2f} s)",
            )
        )
    measure.print_goals(goals)


if __name__ == "__main__":
    main()
