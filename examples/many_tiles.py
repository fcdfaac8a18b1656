"""Compress a folder of LAS tiles into LAZ, one worker process per core.

    python examples/many_tiles.py IN_DIR OUT_DIR [--workers N] [--dask]

vantorix holds the interpreter lock while LASzip works, so parallelism comes
from processes: each worker compresses whole tiles with its own LasZipper.
With --dask the same function runs as Dask tasks (pip install ".[dask]"),
which scales on to a cluster with a distributed scheduler.
"""

import argparse
import concurrent.futures
import os
import pathlib
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lasformat  # noqa: E402

import vantorix  # noqa: E402

CHUNK = 1 << 24  # bytes of records per compress() call: bounded memory per worker


def compress_tile(src, dst):
    """Compresses one LAS file into a LAZ file; returns (points, LAS bytes, LAZ bytes)."""
    with open(src, "rb") as f:
        head = f.read(375)
        info = lasformat.HeaderInfo(head)
        f.seek(0)
        header = f.read(info.offset_to_point_data)
        length = info.record_length
        step = CHUNK // length * length
        tmp = pathlib.Path(str(dst) + ".part")
        with (
            open(tmp, "wb+") as out,
            vantorix.LasZipper(out, lasformat.uncompressed_header(header)) as zipper,
        ):
            left = info.count * length
            while left:
                chunk = f.read(min(step, left))
                if not chunk:
                    raise ValueError(f"{src}: file ends {left // length} points early")
                zipper.compress(chunk)
                left -= len(chunk)
        tmp.replace(dst)  # a tile appears only once it is complete
    return info.count, os.path.getsize(src), os.path.getsize(dst)


def tiles(in_dir, out_dir):
    out_dir.mkdir(parents=True, exist_ok=True)
    return [(p, out_dir / (p.stem + ".laz")) for p in sorted(in_dir.glob("*.las"))]


def run_processes(jobs, workers):
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(compress_tile, *zip(*jobs))) if jobs else []


def run_dask(jobs, workers):
    import dask

    tasks = [dask.delayed(compress_tile)(src, dst) for src, dst in jobs]
    return list(dask.compute(*tasks, scheduler="processes", num_workers=workers))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("in_dir", type=pathlib.Path)
    parser.add_argument("out_dir", type=pathlib.Path)
    parser.add_argument("--workers", type=int, default=os.cpu_count())
    parser.add_argument("--dask", action="store_true", help="run the tiles as Dask tasks")
    args = parser.parse_args(argv)
    jobs = tiles(args.in_dir, args.out_dir)
    t = time.perf_counter()
    results = (run_dask if args.dask else run_processes)(jobs, args.workers)
    elapsed = time.perf_counter() - t
    points = sum(r[0] for r in results)
    las = sum(r[1] for r in results)
    laz = sum(r[2] for r in results)
    print(
        f"{len(jobs)} tiles, {points:,} points, {las / 1e6:.1f} MB -> {laz / 1e6:.1f} MB "
        f"in {elapsed:.2f} s with {args.workers} {'Dask ' if args.dask else ''}workers"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
