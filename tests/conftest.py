import faulthandler
import pathlib

import pytest

faulthandler.enable()

# Real files written by other software live beside the clone, never in it.
DATA_DIR = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"

LAS_FILES = [
    "simple.las",
    "simple1_3.las",
    "test1_4.las",
    "simple1_4.las",
    "1_4_w_evlr.las",
    "extrabytes.las",
]
LAZ_FILES = [
    "simple.laz",
    "autzen_trim.laz",
    "1_4_w_evlr.laz",
    "extra.laz",
    "append-bug.laz",
    "fullwave.laz",
]
# LAZ files whose points are also stored uncompressed by the same software.
TWINS = {"simple.laz": "simple.las", "1_4_w_evlr.laz": "1_4_w_evlr.las", "extra.laz": "extrabytes.las"}


def data_path(name):
    path = DATA_DIR / name
    if not path.is_file():
        pytest.skip(f"real data not available: {path} is absent (it sits beside a CI clone only)")
    return path


@pytest.fixture(params=LAS_FILES + LAZ_FILES)
def data_file(request):
    return data_path(request.param)


@pytest.fixture(params=LAZ_FILES)
def laz_file(request):
    return data_path(request.param)


# Point formats the made-up files use: 3 as LAS 1.2, 7 as LAS 1.4.
_SYNTHETIC = {
    3: (2, 227, [("X", "<i4"), ("Y", "<i4"), ("Z", "<i4"), ("intensity", "<u2"), ("returns", "u1"),
                 ("classification", "u1"), ("scan_angle_rank", "i1"), ("user_data", "u1"),
                 ("point_source_ID", "<u2"), ("gps_time", "<f8"), ("rgb", "<u2", 3)]),
    7: (4, 375, [("X", "<i4"), ("Y", "<i4"), ("Z", "<i4"), ("intensity", "<u2"), ("returns", "u1"),
                 ("flags", "u1"), ("classification", "u1"), ("user_data", "u1"),
                 ("scan_angle", "<i2"), ("point_source_ID", "<u2"), ("gps_time", "<f8"),
                 ("rgb", "<u2", 3)]),
}


def synthetic_las(point_format, count, seed=0):
    """(header bytes, raw records) of an uncompressed LAS file of made-up
    points: scan lines over a gently varying surface, one to three returns,
    the header's counts and bounds true to the records."""
    import struct

    import numpy as np

    minor, header_size, fields = _SYNTHETIC[point_format]
    rng = np.random.default_rng(seed)
    points = np.zeros(count, dtype=np.dtype(fields))
    along = np.arange(count)
    points["X"] = (along % 1000) * 25 + rng.integers(0, 5, count)
    points["Y"] = (along // 1000) * 30 + rng.integers(0, 5, count)
    points["Z"] = 10000 + (200 * np.sin(along / 700.0)).astype(np.int32) + rng.integers(0, 40, count)
    points["intensity"] = rng.integers(0, 1200, count)
    returns = rng.integers(1, 4, count)
    number = np.minimum(rng.integers(1, 4, count), returns)
    shift = 3 if point_format < 6 else 4
    points["returns"] = number | (returns << shift)
    points["classification"] = rng.choice([1, 2, 5, 6], count)
    points["point_source_ID"] = 7 + along // 250000
    points["gps_time"] = 1.0e8 + along * 1.0e-5
    colour = (30000 + 20000 * np.sin(along / 300.0)).astype(np.int64)
    points["rgb"] = colour[:, None] + np.arange(3) * 1000 + rng.integers(0, 256, (count, 3))
    if point_format < 6:
        points["scan_angle_rank"] = (along % 1000) // 40 - 12
    else:
        points["scan_angle"] = (along % 1000) * 6 - 3000

    scale, offset = 0.01, (400000.0, 5000000.0, 0.0)
    axes = [points[a] for a in "XYZ"]
    bounds = []
    for axis, base in zip(axes, offset):
        bounds += [scale * int(axis.max()) + base, scale * int(axis.min()) + base]
    by_return = [int(np.count_nonzero(number == r)) for r in range(1, 16)]

    header = bytearray(header_size)
    header[0:4] = b"LASF"
    struct.pack_into("<BB", header, 24, 1, minor)
    header[26:34] = b"vantorix"
    header[58:67] = b"synthetic"
    struct.pack_into("<HIIBH", header, 94, header_size, header_size, 0, point_format,
                     points.dtype.itemsize)
    legacy = point_format < 6
    struct.pack_into("<I5I", header, 107, count if legacy else 0,
                     *(by_return[:5] if legacy else [0] * 5))
    struct.pack_into("<3d3d6d", header, 131, scale, scale, scale, *offset, bounds[0], bounds[1],
                     bounds[2], bounds[3], bounds[4], bounds[5])
    if minor >= 4:
        struct.pack_into("<Q15Q", header, 247, count, *by_return)
    return bytes(header), points.tobytes()
