"""Round trip through LASzip: compress point records to LAZ, decompress them
back, and check that every record comes back byte for byte.

    python examples/roundtrip.py                 # a synthetic terrain cloud
    python examples/roundtrip.py FILE.las|.laz   # a real file
    python examples/roundtrip.py --points 500000 # a smaller synthetic cloud
"""

import argparse
import io
import os
import sys
import time

import numpy as np
import numpy.typing as npt

import vantorix
from vantorix import las

BATCH = 1_000_000  # records per compress/decompress_into call


class Progress:
    """A one-line progress bar on stderr, shown only for long runs on a terminal."""

    def __init__(self, label: str, total: int) -> None:
        self.label, self.total, self.start = label, total, time.perf_counter()
        self.enabled = total > 2 * BATCH and sys.stderr.isatty()

    def update(self, done: int) -> None:
        if self.enabled:
            width = 30
            filled = int(width * done / self.total)
            rate = done / max(time.perf_counter() - self.start, 1e-9) / 1e6
            sys.stderr.write(
                f"\r{self.label:<11}[{'#' * filled}{'.' * (width - filled)}] "
                f"{done:>12,} pts {rate:6.2f} Mpts/s"
            )
            sys.stderr.flush()

    def close(self) -> None:
        if self.enabled:
            sys.stderr.write("\r" + " " * 79 + "\r")


def synthetic_cloud(count: int, seed: int = 1) -> tuple[bytes, npt.NDArray[np.uint8]]:
    """Terrain-like point format 3 records: rolling hills with noise, returns,
    classes, colour by height, increasing GPS time."""
    rng = np.random.default_rng(seed)
    # A scanner sweeps lines back and forth: neighbours in the file are
    # neighbours on the ground, which is what LAZ's predictors expect.
    per_line = 2000
    i = np.arange(count)
    line, along = i // per_line, i % per_line
    along = np.where(line % 2 == 0, along, per_line - 1 - along)
    x = along * 0.5 + rng.normal(0, 0.05, count)
    y = line * 0.5 + rng.normal(0, 0.05, count)
    z = (
        40 * np.sin(x / 97) * np.cos(y / 131)
        + 15 * np.sin((x + 2 * y) / 41)
        + rng.normal(0, 0.05, count)
        + 200
    )
    scale, offset = (0.01, 0.01, 0.01), (500000.0, 4000000.0, 0.0)
    dtype = las.point_dtype(3)
    rec = np.zeros(count, dtype)
    rec["X"] = np.round(x / scale[0]).astype(np.int32)
    rec["Y"] = np.round(y / scale[1]).astype(np.int32)
    rec["Z"] = np.round(z / scale[2]).astype(np.int32)
    number = rng.choice([1, 2, 3], count, p=[0.8, 0.15, 0.05])
    returns = np.minimum(number, rng.choice([1, 2, 3], count, p=[0.6, 0.3, 0.1]))
    rec["return_bits"] = returns | (number << 3)
    rec["classification"] = np.where(returns == number, 2, 5)
    rec["intensity"] = (1200 + 300 * np.sin(x / 23) + rng.normal(0, 40, count)).astype(np.uint16)
    rec["scan_angle_rank"] = np.round((along / per_line - 0.5) * 40).astype(np.int8)
    rec["point_source_id"] = 7
    rec["gps_time"] = 350000.0 + np.arange(count) * 1e-5
    shade = np.clip((z - z.min()) / max(np.ptp(z), 1e-9) * 65535, 0, 65535).astype(np.uint16)
    rec["red"], rec["green"], rec["blue"] = shade, 65535 - shade, shade // 2
    header = las.header_from_records(rec, 3, scales=scale, offsets=offset)
    return header, rec.view(np.uint8)


def read_file(path: str | os.PathLike[str]) -> tuple[bytes, npt.NDArray[np.uint8]]:
    """Header bytes (as an uncompressed LAS file has them) and raw records of a file."""
    with open(path, "rb") as f:
        head = las.read_header(f)  # puts f back at 0
        with vantorix.LasUnZipper(f) as unzipper:
            count = (
                unzipper.header.number_of_point_records
                or unzipper.header.extended_number_of_point_records
            )
            records = np.empty(count * unzipper.header.point_data_record_length, np.uint8)
            unzipper.decompress_into(records)
    return las.uncompressed_header(head), records


def compress(header: bytes, records: npt.NDArray[np.uint8], record_length: int) -> bytes:
    out = io.BytesIO()
    count = records.size // record_length
    bar = Progress("compress", count)
    step = BATCH * record_length
    with vantorix.LasZipper(out, header) as zipper:  # done() at the end of the block
        for start in range(0, records.size, step):
            zipper.compress(records[start : start + step])
            bar.update(min(count, (start + step) // record_length))
    bar.close()
    return out.getvalue()


def decompress(
    laz: bytes, count: int, record_length: int
) -> tuple[vantorix.LasZipHeader, npt.NDArray[np.uint8]]:
    records = np.empty(count * record_length, np.uint8)
    bar = Progress("decompress", count)
    step = BATCH * record_length
    with vantorix.LasUnZipper(io.BytesIO(laz)) as unzipper:
        for start in range(0, records.size, step):
            unzipper.decompress_into(records[start : start + step])
            bar.update(min(count, (start + step) // record_length))
    bar.close()
    return unzipper.header, records


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", help="a LAS or LAZ file (default: a synthetic cloud)")
    parser.add_argument(
        "--points", type=int, default=3_000_000, help="size of the synthetic cloud"
    )
    args = parser.parse_args(argv)

    major, minor, revision, build = vantorix.get_version()
    print(f"vantorix with LASzip {major}.{minor}.{revision} (build {build})")
    if args.file:
        header, records = read_file(args.file)
        source = args.file
    else:
        t = time.perf_counter()
        header, records = synthetic_cloud(args.points)
        source = f"synthetic terrain, made in {time.perf_counter() - t:.1f} s"
    info = las.read_header(header)
    length = info.point_record_length
    count = records.size // length
    las_size = len(header) + records.size
    print(f"input        {source}")
    print(f"points       {count:,} (point format {info.point_format}, {length} bytes each)")

    t0 = time.perf_counter()
    laz = compress(header, records, length)
    t1 = time.perf_counter()
    out_header, back = decompress(laz, count, length)
    t2 = time.perf_counter()

    same = np.array_equal(back, records)
    print(f"LAS size     {las_size / 1e6:10.2f} MB")
    print(
        f"LAZ size     {len(laz) / 1e6:10.2f} MB   ratio {las_size / len(laz):.2f} : 1 "
        f"({100 * len(laz) / las_size:.1f} % of LAS)"
    )
    print(f"compress     {count / (t1 - t0) / 1e6:10.2f} Mpts/s  ({t1 - t0:.2f} s)")
    print(f"decompress   {count / (t2 - t1) / 1e6:10.2f} Mpts/s  ({t2 - t1:.2f} s)")
    counted = out_header.number_of_point_records or out_header.extended_number_of_point_records
    print(
        f"header       {counted:,} points, x {out_header.min_x:.2f}..{out_header.max_x:.2f}, "
        f"z {out_header.min_z:.2f}..{out_header.max_z:.2f}"
    )
    print(f"records      {'identical' if same else 'DIFFERENT'} after the round trip")
    return 0 if same and counted == count else 1


if __name__ == "__main__":
    sys.exit(main())
