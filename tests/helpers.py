"""What the tests share besides fixtures: the real files beside the clone,
made-up LAS points, and the set of LAS/LAZ files the suite makes itself.

The real files were written by other software; a fresh clone does not have
them. They are read from ../shared/data beside the clone, or from the folder
that the environment variable VANTORIX_TEST_DATA names (a copy of your own:
the names in LAS_FILES and LAZ_FILES; tests whose file is absent there skip,
saying so). The made files cover the same ground (every point format, LAS 1.2 to
1.4 headers, fixed and variable chunks, extra bytes, EVLRs, waveform packets)
and are written by LASzip itself: by vantorix's LasZipper, or at a chosen
chunk size by the native program fuzz/make_laz.cpp.
"""

import dataclasses
import io
import os
import pathlib
import struct

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

# --- real files -----------------------------------------------------------------------------

# Real files written by other software live beside the clone, never in it.
DATA_DIR = pathlib.Path(os.environ.get("VANTORIX_TEST_DATA") or ROOT.parent / "shared" / "data")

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
TWINS = {
    "simple.laz": "simple.las",
    "1_4_w_evlr.laz": "1_4_w_evlr.las",
    "extra.laz": "extrabytes.las",
}


def data_path(name):
    path = DATA_DIR / name
    if not path.is_file():
        pytest.skip(
            f"real data not available: {path} is absent (the real files sit in ../shared/data "
            "beside a CI clone, or in the folder that VANTORIX_TEST_DATA names)"
        )
    return path


# --- made-up points of formats 3 and 7 --------------------------------------------------------

# Point formats the made-up files use: 3 as LAS 1.2, 7 as LAS 1.4.
_SYNTHETIC = {
    3: (
        2,
        227,
        [
            ("X", "<i4"),
            ("Y", "<i4"),
            ("Z", "<i4"),
            ("intensity", "<u2"),
            ("returns", "u1"),
            ("classification", "u1"),
            ("scan_angle_rank", "i1"),
            ("user_data", "u1"),
            ("point_source_ID", "<u2"),
            ("gps_time", "<f8"),
            ("rgb", "<u2", 3),
        ],
    ),
    7: (
        4,
        375,
        [
            ("X", "<i4"),
            ("Y", "<i4"),
            ("Z", "<i4"),
            ("intensity", "<u2"),
            ("returns", "u1"),
            ("flags", "u1"),
            ("classification", "u1"),
            ("user_data", "u1"),
            ("scan_angle", "<i2"),
            ("point_source_ID", "<u2"),
            ("gps_time", "<f8"),
            ("rgb", "<u2", 3),
        ],
    ),
}


def synthetic_las(point_format, count, seed=0):
    """(header bytes, raw records) of an uncompressed LAS file of made-up
    points: scan lines over a gently varying surface, one to three returns,
    the header's counts and bounds true to the records."""
    minor, header_size, fields = _SYNTHETIC[point_format]
    rng = np.random.default_rng(seed)
    points = np.zeros(count, dtype=np.dtype(fields))
    along = np.arange(count)
    points["X"] = (along % 1000) * 25 + rng.integers(0, 5, count)
    points["Y"] = (along // 1000) * 30 + rng.integers(0, 5, count)
    points["Z"] = (
        10000 + (200 * np.sin(along / 700.0)).astype(np.int32) + rng.integers(0, 40, count)
    )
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
    struct.pack_into(
        "<HIIBH", header, 94, header_size, header_size, 0, point_format, points.dtype.itemsize
    )
    legacy = point_format < 6
    struct.pack_into(
        "<I5I", header, 107, count if legacy else 0, *(by_return[:5] if legacy else [0] * 5)
    )
    struct.pack_into(
        "<3d3d6d",
        header,
        131,
        scale,
        scale,
        scale,
        *offset,
        bounds[0],
        bounds[1],
        bounds[2],
        bounds[3],
        bounds[4],
        bounds[5],
    )
    if minor >= 4:
        struct.pack_into("<Q15Q", header, 247, count, *by_return)
    return bytes(header), points.tobytes()


# --- the made file set ----------------------------------------------------------------------

VARIABLE_CHUNKS = 0xFFFFFFFF
HEADER_SIZES = {2: 227, 3: 235, 4: 375}
# Each point format's own record length, without extra bytes.
FORMAT_SIZES = [20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67]
GPS = {1, 3, 4, 5, 6, 7, 8, 9, 10}
RGB = {2, 3, 5, 7, 8, 10}
NIR = {8, 10}
WAVE = {4, 5, 9, 10}


@dataclasses.dataclass(frozen=True)
class Made:
    """One made LAS file and its LAZ twin: `chunk` None leaves the chunk size
    to LasZipper (LASzip's default of 50000 points), a number has make_laz
    write chunks of that many points, VARIABLE_CHUNKS variable-size chunks."""

    point_format: int
    minor: int
    count: int
    chunk: int | None = None
    extra_bytes: int = 0
    vlrs: int = 0  # VLRs besides the extra-bytes and waveform descriptors
    evlrs: int = 0
    gap: int = 0  # bytes between the VLRs and the points
    waveform_data: int = 0  # LAS 1.3 waveform data stored after the points
    seed: int = 0

    @property
    def chunking(self):
        if self.chunk is None:
            return "default"
        return "variable" if self.chunk == VARIABLE_CHUNKS else f"chunks{self.chunk}"

    @property
    def record_length(self):
        return FORMAT_SIZES[self.point_format] + self.extra_bytes


MADE = {
    "f0-las12-chunks300": Made(0, 2, 1000, chunk=300, seed=10),
    "f1-las12-variable": Made(1, 2, 1500, chunk=VARIABLE_CHUNKS, seed=11),
    "f2-las12-default": Made(2, 2, 2000, vlrs=1, seed=12),
    # Like simple.laz: point format 3 of LAS 1.2, 1065 points in one chunk.
    "f3-las12-default": Made(3, 2, 1065, seed=13),
    # Like autzen_trim.laz: three chunks, the last one short.
    "f3-las12-chunks10000": Made(3, 2, 27000, chunk=10000, seed=14),
    # Like simple1_3.las: waveform packets, bytes between VLRs and points, waveform data after.
    "f4-las13-chunks400": Made(4, 3, 999, chunk=400, gap=2, waveform_data=160, seed=15),
    "f5-las13-variable": Made(5, 3, 1200, chunk=VARIABLE_CHUNKS, seed=16),
    # Like 1_4_w_evlr.laz: point format 6, the 64-bit count only, EVLRs.
    "f6-las14-default-evlrs": Made(6, 4, 1000, evlrs=2, seed=17),
    "f7-las14-chunks250-evlrs": Made(7, 4, 2260, chunk=250, evlrs=1, seed=18),
    # Like append-bug.laz: RGB and NIR, 3 extra bytes, 4 VLRs.
    "f8-las14-variable-extra3": Made(
        8, 4, 3780, chunk=VARIABLE_CHUNKS, extra_bytes=3, vlrs=3, seed=19
    ),
    "f9-las14-chunks500": Made(9, 4, 1200, chunk=500, extra_bytes=2, evlrs=1, seed=20),
    # Like fullwave.laz: wave packets with RGB and NIR, one chunk.
    "f10-las14-default": Made(10, 4, 1075, seed=21),
    # Like extra.laz: point format 3 in a LAS 1.4 header with 27 extra bytes.
    "f3-las14-default-extra27": Made(3, 4, 1065, extra_bytes=27, seed=22),
}
# The made file that stands for each real file in tests written around the
# real one: the same point format, record length, extra bytes and VLR count.
COUNTERPARTS = {
    "simple.las": "f3-las12-default.las",
    "simple.laz": "f3-las12-default.laz",
    "autzen_trim.laz": "f3-las12-chunks10000.laz",
    "1_4_w_evlr.las": "f6-las14-default-evlrs.las",
    "1_4_w_evlr.laz": "f6-las14-default-evlrs.laz",
    "extrabytes.las": "f3-las14-default-extra27.las",
    "extra.laz": "f3-las14-default-extra27.laz",
    "append-bug.laz": "f8-las14-variable-extra3.laz",
    "fullwave.laz": "f10-las14-default.laz",
    "simple1_3.las": "f4-las13-chunks400.las",
    "test1_4.las": "f6-las14-default-evlrs.las",
    "simple1_4.las": "f7-las14-chunks250-evlrs.las",
}
MADE_LAS = [f"{name}.las" for name in MADE]
MADE_LAZ = [f"{name}.laz" for name in MADE]
MADE_TWINS = {f"{name}.laz": f"{name}.las" for name in MADE}


def counterpart(real_name):
    return COUNTERPARTS[real_name]


def find(request, key):
    """The path of a file by its key, "made:NAME" or "real:NAME", for any
    fixture or test: a real file that is absent skips, saying why."""
    kind, name = key.split(":", 1)
    if kind == "real":
        return data_path(name)
    paths = request.getfixturevalue("made_files")
    if name not in paths:
        pytest.skip(f"made file {name} needs fuzz/make_laz, which could not be built")
    return paths[name]


def both(*real_names):
    """File keys for a parametrization: each real file and the made file
    that stands for it."""
    return [key for name in real_names for key in (f"made:{counterpart(name)}", f"real:{name}")]


def _vlr(user_id, record_id, payload):
    return (
        struct.pack("<H16sHH32s", 0, user_id, record_id, len(payload), b"made by the tests")
        + payload
    )


def _evlr(user_id, record_id, payload):
    return (
        struct.pack("<H16sHQ32s", 0, user_id, record_id, len(payload), b"made by the tests")
        + payload
    )


def made_records(spec):
    """The raw records of a made file: scan lines over a surface, one to
    five returns, every field of the point format varying from point to
    point."""
    f, count = spec.point_format, spec.count
    rng = np.random.default_rng(spec.seed)
    rows = np.zeros((count, spec.record_length), np.uint8)

    def put(offset, values, dtype):
        values = np.asarray(values).astype(dtype)
        rows[:, offset : offset + values.dtype.itemsize * (values.size // count)] = values.reshape(
            count, -1
        ).view(np.uint8)

    along = np.arange(count)
    put(0, (along % 400) * 25 + rng.integers(0, 5, count), "<i4")
    put(4, (along // 400) * 30 + rng.integers(0, 5, count), "<i4")
    surface = (300 * np.sin(along / 90.0)).astype(np.int32)
    put(8, 10000 + surface + rng.integers(0, 40, count), "<i4")
    put(12, rng.integers(0, 3000, count), "<u2")
    returns = rng.integers(1, 6, count)
    number = np.minimum(rng.integers(1, 6, count), returns)
    direction, edge = along // 400 % 2, (along % 400 == 399).astype(np.int64)
    if f < 6:
        rows[:, 14] = number | returns << 3 | direction << 6 | edge << 7
        flags = rng.choice([0, 32, 64, 128], count, p=[0.9, 0.04, 0.03, 0.03])
        rows[:, 15] = rng.choice([1, 2, 5, 6, 9], count) | flags
        put(16, (along % 400) // 10 - 20, "i1")
        rows[:, 17] = rng.integers(0, 256, count)
        put(18, 3 + along // 500, "<u2")
        cursor = 20
    else:
        rows[:, 14] = number | returns << 4
        channel = rng.integers(0, 4, count)
        flags = rng.choice([0, 1, 2, 4, 8], count, p=[0.8, 0.05, 0.05, 0.05, 0.05])
        rows[:, 15] = flags | channel << 4 | direction << 6 | edge << 7
        rows[:, 16] = rng.choice([1, 2, 5, 6, 9, 40, 200], count)
        rows[:, 17] = rng.integers(0, 256, count)
        put(18, (along % 400) * 15 - 3000, "<i2")
        put(20, 3 + along // 500, "<u2")
        cursor = 22
    if f in GPS:
        put(cursor, 2.5e8 + along * 1.3e-5 + rng.random(count) * 1e-6, "<f8")
        cursor += 8
    if f in RGB:
        channels = 4 if f in NIR else 3
        colour = (30000 + 20000 * np.sin(along / 70.0)).astype(np.int64)
        noise = rng.integers(0, 256, (count, channels))
        put(cursor, colour[:, None] + np.arange(channels) * 1000 + noise, "<u2")
        cursor += 2 * channels
    if f in WAVE:
        rows[:, cursor] = 1 + along % 2
        put(cursor + 1, 60 + along * 160, "<u8")
        put(cursor + 9, np.full(count, 160), "<u4")
        put(cursor + 13, rng.random(count) * 5000, "<f4")
        put(cursor + 17, rng.normal(0, 1e-4, (count, 3)), "<f4")
        cursor += 29
    assert cursor == FORMAT_SIZES[f]
    if spec.extra_bytes:
        rows[:, cursor:] = rng.integers(0, 256, (count, spec.extra_bytes))
    return rows


def made_las(spec):
    """The bytes of a made LAS file: its header true to its records."""
    f, minor, count = spec.point_format, spec.minor, spec.count
    rows = made_records(spec)
    vlrs = []
    if spec.extra_bytes:
        # One descriptor of undocumented extra bytes: data type 0, options the byte count.
        descriptor = bytearray(192)
        struct.pack_into("<2sBB32s", descriptor, 0, b"", 0, spec.extra_bytes, b"made extra bytes")
        vlrs.append(_vlr(b"LASF_Spec", 4, bytes(descriptor)))
    if f in WAVE:
        for index in (1, 2):
            # bits per sample, compression, samples, temporal spacing (ps), gain, offset
            descriptor = struct.pack("<BBIIdd", 8, 0, 160, 1000, 0.5, 1.0)
            vlrs.append(_vlr(b"LASF_Spec", 99 + index, descriptor))
    for k in range(spec.vlrs):
        vlrs.append(_vlr(b"vantorix tests", 1000 + k, bytes(range(k, k + 40))))
    header_size = HEADER_SIZES[minor]
    offset = header_size + sum(map(len, vlrs)) + spec.gap

    x, y, z = (rows[:, 4 * i : 4 * i + 4].copy().view("<i4").ravel() for i in range(3))
    number = rows[:, 14] & (0x07 if f < 6 else 0x0F)
    by_return = [int(np.count_nonzero(number == r)) for r in range(1, 16)]
    scale, origin = (0.01, 0.01, 0.001), (600000.0, 5100000.0, -50.0)
    bounds = []
    for axis, s, o in zip((x, y, z), scale, origin):
        bounds += [s * int(axis.max()) + o, s * int(axis.min()) + o]

    header = bytearray(header_size)
    header[0:4] = b"LASF"
    legacy = f < 6
    # GPS time as adjusted standard time, waveform data inside the file, WKT.
    encoding = (
        (1 if f in GPS else 0)
        | (2 if spec.waveform_data else 0)
        | (16 if minor >= 4 and not legacy else 0)
    )
    struct.pack_into("<HH", header, 4, 42, encoding)
    struct.pack_into("<BB", header, 24, 1, minor)
    header[26:40] = b"vantorix tests"
    header[58:77] = b"vantorix test suite"
    struct.pack_into("<HH", header, 90, 200, 2026)
    struct.pack_into("<HIIBH", header, 94, header_size, offset, len(vlrs), f, spec.record_length)
    struct.pack_into(
        "<I5I", header, 107, count if legacy else 0, *(by_return[:5] if legacy else [0] * 5)
    )
    struct.pack_into("<3d3d6d", header, 131, *scale, *origin, *bounds)
    points = rows.tobytes()
    after = b""
    if spec.waveform_data:
        struct.pack_into("<Q", header, 227, offset + len(points))
        after += _evlr(b"LASF_Spec", 65535, bytes(range(256))[: spec.waveform_data])
    if minor >= 4:
        evlrs = b"".join(
            _evlr(b"vantorix tests", 2000 + k, bytes([k]) * (100 + 37 * k))
            for k in range(spec.evlrs)
        )
        if spec.evlrs:
            struct.pack_into("<QI", header, 235, offset + len(points), spec.evlrs)
        after += evlrs
        struct.pack_into("<Q15Q", header, 247, count, *by_return)
    gap = bytes(range(0xA0, 0xA0 + spec.gap))
    return bytes(header) + b"".join(vlrs) + gap + points + after


def las_header_and_points(data):
    """(the bytes before the points, the points) of an uncompressed LAS file."""
    (offset,) = struct.unpack_from("<I", data, 96)
    (length,) = struct.unpack_from("<H", data, 105)
    (legacy,) = struct.unpack_from("<I", data, 107)
    extended = struct.unpack_from("<Q", data, 247)[0] if data[25] >= 4 else 0
    return data[:offset], data[offset : offset + (legacy or extended) * length]


def with_evlrs_of(laz, las):
    """The LAZ bytes with the EVLRs of its LAS twin appended, as a writer
    appends them after the compressed points (LASzip's own writer copies the
    header's EVLR position but never the EVLRs)."""
    if las[25] < 4 or not struct.unpack_from("<I", las, 243)[0]:
        return laz
    start, count = struct.unpack_from("<QI", las, 235)
    out = bytearray(laz + las[start:])
    struct.pack_into("<QI", out, 235, len(laz), count)
    return bytes(out)


def zip_with_laszipper(las):
    """LAZ bytes of a LAS file through LasZipper."""
    import vantorix

    header, points = las_header_and_points(las)
    out = io.BytesIO()
    zipper = vantorix.LasZipper(out, header)
    zipper.compress(points)
    zipper.done()
    return out.getvalue()


def write_made_files(folder, make_laz=None):
    """Writes every made LAS file and its LAZ twin into `folder`; returns
    {file name: path}. Without make_laz only the files of LASzip's default
    chunk size get a LAZ twin."""
    import subprocess

    paths = {}
    for name, spec in MADE.items():
        las = folder / f"{name}.las"
        las.write_bytes(made_las(spec))
        paths[las.name] = las
        laz = folder / f"{name}.laz"
        if spec.chunk is None:
            laz.write_bytes(zip_with_laszipper(las.read_bytes()))
        elif make_laz is not None:
            subprocess.run(
                [str(make_laz), str(las), str(laz), str(spec.chunk)],
                check=True,
                capture_output=True,
            )
        else:
            continue
        laz.write_bytes(with_evlrs_of(laz.read_bytes(), las.read_bytes()))
        paths[laz.name] = laz
    return paths
