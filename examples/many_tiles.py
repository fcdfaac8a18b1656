"""Compress a folder of LAS tiles into LAZ, one worker process per core.

    python examples/many_tiles.py IN_DIR OUT_DIR [--workers N] [--dask]
    python examples/many_tiles.py IN_DIR OUT_DIR --scheduler ADDRESS

vantorix holds the interpreter lock while LASzip works, so parallelism comes
from processes: each worker compresses whole tiles with its own LasZipper,
carrying their VLRs, EVLRs and waveform data (vantorix.convert.convert).
With --dask the same function runs as Dask tasks on this machine
(pip install ".[dask]"); with --scheduler it runs on the Dask cluster whose
scheduler listens at ADDRESS (dask.distributed, for example
"tcp://10.0.0.5:8786"), one task per tile, so every worker must see IN_DIR
and OUT_DIR at the same paths (a shared file system). The workers need
vantorix installed, and nothing else: not this file.
"""

import argparse
import concurrent.futures
import os
import pathlib
import sys
import time
from collections.abc import Sequence
from typing import Any

from vantorix.convert import Summary, convert

# The workers run vantorix.convert.convert itself: a function of the installed
# package, which a worker process (a process pool's or a Dask cluster's)
# imports by name with nothing of this folder on its sys.path. It carries the
# VLRs, the EVLRs and the waveform data of each tile, and renames a tile's
# output into place only when it is complete.


Jobs = list[tuple[pathlib.Path, pathlib.Path]]


def tiles(in_dir: pathlib.Path, out_dir: pathlib.Path) -> Jobs:
    out_dir.mkdir(parents=True, exist_ok=True)
    return [(p, out_dir / (p.stem + ".laz")) for p in sorted(in_dir.glob("*.las"))]


def run_processes(jobs: Jobs, workers: int) -> list[Summary]:
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(convert, *zip(*jobs))) if jobs else []


def run_dask(jobs: Jobs, workers: int) -> list[Summary]:
    import dask.base
    from dask.delayed import delayed

    # Dask's compute carries no types.
    compute: Any = dask.base.compute
    tasks = [delayed(convert)(src, dst) for src, dst in jobs]
    return list(compute(*tasks, scheduler="processes", num_workers=workers))


def run_cluster(jobs: Jobs, address: str) -> list[Summary]:
    """One task per tile on the cluster at `address`; the results come back
    in the order of the tiles."""
    from dask.distributed import Client

    connect: Any = Client
    with connect(address) as client:
        futures = client.map(
            convert, [src for src, _ in jobs], [dst for _, dst in jobs], pure=False
        )
        results: list[Summary] = client.gather(futures)
    return results


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("in_dir", type=pathlib.Path)
    parser.add_argument("out_dir", type=pathlib.Path)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--dask", action="store_true", help="run the tiles as Dask tasks")
    parser.add_argument(
        "--scheduler", metavar="ADDRESS", help="run the tiles on the Dask cluster at ADDRESS"
    )
    args = parser.parse_args(argv)
    jobs = tiles(args.in_dir, args.out_dir)
    t = time.perf_counter()
    if args.scheduler:
        results = run_cluster(jobs, args.scheduler) if jobs else []
    else:
        results = (run_dask if args.dask else run_processes)(jobs, args.workers)
    elapsed = time.perf_counter() - t
    where = f"the cluster at {args.scheduler}" if args.scheduler else f"{args.workers} workers"
    points = sum(r.points for r in results)
    las = sum(r.input_size for r in results)
    laz = sum(r.output_size for r in results)
    print(
        f"{len(jobs)} tiles, {points:,} points, {las / 1e6:.1f} MB -> {laz / 1e6:.1f} MB "
        f"in {elapsed:.2f} s with {'Dask ' if args.dask else ''}{where}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
