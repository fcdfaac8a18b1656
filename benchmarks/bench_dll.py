"""Points per second through LasZipDll.read_point, beside LasUnZipper on the same file.

    PYTHONPATH=build/dev python benchmarks/bench_dll.py [--points N] [--file PATH] [--repeat K]
    .venv/bin/python benchmarks/bench_dll.py --micro      # the cost of one call, ~1 min

--micro takes the cost of a call apart instead: read_point() alone, the
reads of point.X, Y and Z alone (each minus an empty loop of as many turns),
and LASzip's own laszip_read_point per point on the same file
(benchmarks/native_decompress's decode-only loop, built into build/native), so
that what read_point adds to LASzip's work shows as the difference. It also
times one field write of a LasZipDll's point (point.intensity = n) with that
LasZipDll alone and with 10,000 live ones beside it: a record finds its
handle (to refuse writes while the handle is inside a call) by one lookup,
so the two figures must match. (Natively a field write is one store.)

The synthetic LAZ file (point format 3) is written once through LasZipDll's own
writer and kept in the temporary directory for later runs. Both read the file's
bytes from an io.BytesIO. Timings are processor time of this process (a busy
machine stretches wall time far more than the work), best of --repeat runs
taken in turns so that a busy spell slows all of them alike.
"""

import argparse
import io
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

from vantorix import LasUnZipper, LasZipDll, LasZipHeader


def write_synthetic(path, count):
    rng = np.random.default_rng(5)
    x = (np.arange(count) * 13 + rng.integers(0, 50, count)).tolist()
    y = (np.cumsum(rng.integers(-20, 21, count)) + 1_000_000).tolist()
    z = (np.cumsum(rng.integers(-3, 4, count)) + 50_000).tolist()
    intensity = rng.integers(0, 4096, count).tolist()
    returns = rng.integers(1, 4, count).tolist()
    classes = rng.choice([1, 2, 2, 2, 5, 6], count).tolist()
    gps = (np.arange(count) * 1e-5 + 250_000.0).tolist()

    header = LasZipHeader()
    header.version_major, header.version_minor = 1, 2
    header.header_size = header.offset_to_point_data = 227
    header.point_data_format, header.point_data_record_length = 3, 34
    header.x_scale_factor = header.y_scale_factor = header.z_scale_factor = 0.01
    header.system_identifier = "vantorix benchmark"
    dll = LasZipDll()
    dll.set_header(header)
    dll.open_writer(str(path), True)
    point = dll.point
    for i in range(count):
        point.X, point.Y, point.Z = x[i], y[i], z[i]
        point.intensity = intensity[i]
        point.return_number = point.number_of_returns = returns[i]
        point.classification = classes[i]
        point.gps_time = gps[i]
        point.rgb[:3] = (i & 0xFFFF, (i >> 4) & 0xFFFF, 3000)
        dll.write_point()
        dll.update_inventory()
    dll.close_writer()


def read_with_dll(data, count):
    dll = LasZipDll()
    dll.open_reader(io.BytesIO(data))
    point = dll.point
    read_point = dll.read_point
    total = 0
    start = time.process_time()
    for _ in range(count):
        read_point()
        total += point.X + point.Y + point.Z
    elapsed = time.process_time() - start
    dll.close_reader()
    return elapsed, total


def read_with_dll_refetching_point(data, count):
    dll = LasZipDll()
    dll.open_reader(io.BytesIO(data))
    total = 0
    start = time.process_time()
    for _ in range(count):
        dll.read_point()
        point = dll.point
        total += point.X + point.Y + point.Z
    elapsed = time.process_time() - start
    dll.close_reader()
    return elapsed, total


def read_with_unzipper(data, count):
    unzipper = LasUnZipper(io.BytesIO(data))
    length = unzipper.header.point_data_record_length
    batch = 1 << 16
    buffer = bytearray(batch * length)
    total = 0
    start = time.process_time()
    done = 0
    while done < count:
        n = min(batch, count - done)
        view = memoryview(buffer)[: n * length]
        unzipper.decompress_into(view)
        records = np.frombuffer(view, np.uint8).reshape(n, length)
        total += int(records[:, :12].copy().view("<i4").sum(dtype=np.int64))
        done += n
    elapsed = time.process_time() - start
    unzipper.close()
    return elapsed, total


def loop_only(count):
    start = time.process_time()
    for _ in range(count):
        pass
    return time.process_time() - start


def read_point_only(data, count):
    dll = LasZipDll()
    dll.open_reader(io.BytesIO(data))
    read_point = dll.read_point
    start = time.process_time()
    for _ in range(count):
        read_point()
    elapsed = time.process_time() - start
    dll.close_reader()
    return elapsed


def fields_only(data, count):
    dll = LasZipDll()
    dll.open_reader(io.BytesIO(data))
    dll.read_point()
    point = dll.point
    start = time.process_time()
    for _ in range(count):
        point.X
        point.Y
        point.Z
    return time.process_time() - start


def field_writes(count, live):
    """Processor seconds of `count` writes of point.intensity of a
    LasZipDll's point, with `live` LasZipDll objects alive in all."""
    # Made first: a search of the live handles from the newest finds it last.
    point = LasZipDll().point
    others = [LasZipDll() for _ in range(live - 1)]
    values = [i & 0xFFFF for i in range(1000)]
    start = time.process_time()
    for _ in range(count // 1000):
        for v in values:
            point.intensity = v
    elapsed = time.process_time() - start
    del others
    return elapsed


def laszip_alone(path):
    """Processor seconds of LASzip's own laszip_read_point over the file."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import native as native_programs

    (native,) = native_programs.build("native_decompress")
    out = subprocess.run(
        [str(native), "run", str(path), "0", "3", "decode"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return float(out.split("decode_only")[1].split()[0])


def micro(path, data, count, repeat):
    best = {
        "loop": float("inf"),
        "read": float("inf"),
        "fields": float("inf"),
        "laszip": float("inf"),
        "write 1": float("inf"),
        "write 10000": float("inf"),
    }
    writes = 1_000_000
    for _ in range(repeat):
        best["write 1"] = min(best["write 1"], field_writes(writes, 1))
        best["write 10000"] = min(best["write 10000"], field_writes(writes, 10_000))
        best["loop"] = min(best["loop"], loop_only(count))
        best["read"] = min(best["read"], read_point_only(data, count))
        best["fields"] = min(best["fields"], fields_only(data, count))
        best["laszip"] = min(best["laszip"], laszip_alone(path))
    us = {k: v / count * 1e6 for k, v in best.items()}
    read = us["read"] - us["loop"]
    print(f"per point, best of {repeat} (processor time, microseconds):")
    print(f"  read_point()                      {read:7.3f}")
    print(f"  LASzip's laszip_read_point alone  {us['laszip']:7.3f}")
    print(f"  read_point's own cost             {read - us['laszip']:7.3f}")
    print(f"  point.X, point.Y, point.Z         {us['fields'] - us['loop']:7.3f}")
    loop = best["loop"] / count * 1e6
    alone = best["write 1"] / writes * 1e6 - loop
    crowded = best["write 10000"] / writes * 1e6 - loop
    print("one field write, point.intensity = n (microseconds):")
    print(f"  1 live LasZipDll                  {alone:7.3f}")
    print(f"  10,000 live LasZipDll             {crowded:7.3f}  (ratio {crowded / alone:.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=3_000_000)
    parser.add_argument("--file", type=pathlib.Path)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--micro",
        action="store_true",
        help="the cost of one read_point() and of the X, Y, Z reads",
    )
    args = parser.parse_args()

    path = args.file or pathlib.Path(tempfile.gettempdir()) / f"vantorix-bench-{args.points}.laz"
    if not path.exists():
        print(f"writing {args.points} points to {path} ...", flush=True)
        write_synthetic(path, args.points)
    data = path.read_bytes()
    probe = LasZipDll()
    probe.open_reader(io.BytesIO(data))
    count = probe.header.number_of_point_records or probe.header.extended_number_of_point_records
    del probe
    print(f"{path.name}: {count} points, {len(data) / 2**20:.1f} MiB")
    if args.micro:
        micro(path, data, count, args.repeat)
        return

    runs = [
        ("LasZipDll.read_point + point.X/Y/Z", read_with_dll),
        ("  the same, fetching dll.point each time", read_with_dll_refetching_point),
        ("LasUnZipper.decompress_into", read_with_unzipper),
    ]
    best = {name: float("inf") for name, _ in runs}
    for _ in range(args.repeat):
        for name, run in runs:
            best[name] = min(best[name], run(data, count)[0])
    results = {}
    for name, _ in runs:
        results[name] = count / best[name]
        print(
            f"{name:44s} {count / best[name] / 1e6:8.3f} M points/s  (best of {args.repeat}: "
            f"{best[name]:.2f} s)"
        )
    dll_rate = results["LasZipDll.read_point + point.X/Y/Z"]
    print(
        f"ratio LasZipDll / LasUnZipper: {dll_rate / results['LasUnZipper.decompress_into']:.3f}"
    )


if __name__ == "__main__":
    main()
