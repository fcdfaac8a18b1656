"""vantorix.las: record dtypes, headers read and built, scaled coordinates.

The dtypes are checked against what LASzip itself reads from the records
(LasZipDll's point fields), the headers against what LasZipper and LasZipDll
accept and what LASzip reads back from them."""

import io
import struct

import numpy as np
import pytest
from helpers import FORMAT_SIZES, LAS_FILES, LAZ_FILES, MADE, MADE_LAS, MADE_LAZ, MADE_TWINS, TWINS

import vantorix
from vantorix import las

ALL_FORMATS = range(11)


def filled(point_format, extra_bytes=0, count=50, seed=0):
    """Records whose every field holds values unlike its neighbours', each
    inside its field's LAS range."""
    rng = np.random.default_rng(seed)
    points = np.zeros(count, las.point_dtype(point_format, extra_bytes))
    for name in points.dtype.names:
        field = points[name]
        if field.dtype.kind == "f":
            points[name] = rng.random(field.shape) * 1000
        else:
            info = np.iinfo(field.dtype)
            points[name] = rng.integers(max(info.min, -100), min(info.max, 30_000), field.shape)
    extended = point_format >= 6
    number = rng.integers(1, 16 if extended else 6, count)
    ret = np.minimum(number, rng.integers(1, 16 if extended else 6, count))
    points["return_bits"] = ret | (number << (4 if extended else 3))
    if not extended:
        points["scan_angle_rank"] = rng.integers(-90, 91, count)
    else:
        points["scan_angle"] = rng.integers(-30_000, 30_001, count)
    return points


def zipped(header, points):
    out = io.BytesIO()
    with vantorix.LasZipper(out, header) as zipper:
        zipper.compress(points.view(np.uint8))
    return out.getvalue()


@pytest.mark.parametrize("point_format", ALL_FORMATS)
def test_dtype_sizes(point_format):
    assert las.point_dtype(point_format).itemsize == FORMAT_SIZES[point_format]
    with_extra = las.point_dtype(point_format, 5)
    assert with_extra.itemsize == FORMAT_SIZES[point_format] + 5
    assert with_extra.names[-1] == "extra_bytes" and with_extra["extra_bytes"].shape == (5,)
    assert with_extra.fields["extra_bytes"][1] == FORMAT_SIZES[point_format]


@pytest.mark.parametrize("point_format,extra_bytes", [(11, 0), (-1, 0), (3, -1), (3, 65_535)])
def test_dtype_refuses_what_las_has_not(point_format, extra_bytes):
    with pytest.raises(ValueError):
        las.point_dtype(point_format, extra_bytes)


@pytest.mark.parametrize("extra_bytes", [0, 3])
@pytest.mark.parametrize("point_format", ALL_FORMATS)
def test_fields_are_where_laszip_reads_them(point_format, extra_bytes):
    """Every named field is the value LASzip reads for that point field from
    the compressed records, and the records come back byte for byte."""
    points = filled(point_format, extra_bytes, seed=point_format)
    laz = zipped(las.header_from_records(points, point_format), points)
    with vantorix.LasUnZipper(io.BytesIO(laz)) as unzipper:
        back = np.empty(len(points), las.point_dtype(point_format, extra_bytes))
        unzipper.decompress_into(back.view(np.uint8))
    assert back.tobytes() == points.tobytes()

    extended = point_format >= 6
    names = set(points.dtype.names)
    dll = vantorix.LasZipDll()
    dll.open_reader(io.BytesIO(laz))
    p = dll.point
    for i in range(len(points)):
        dll.read_point()
        q = points[i]
        assert (p.X, p.Y, p.Z, p.intensity) == (q["X"], q["Y"], q["Z"], q["intensity"])
        assert (p.user_data, p.point_source_ID) == (q["user_data"], q["point_source_id"])
        if extended:
            assert p.extended_return_number == las.return_number(points)[i]
            assert p.extended_number_of_returns == las.number_of_returns(points)[i]
            assert p.extended_classification == las.classification(points)[i]
            assert p.extended_scanner_channel == las.scanner_channel(points)[i]
            assert p.extended_classification_flags == q["flag_bits"] & 0x0F
            assert p.extended_scan_angle == q["scan_angle"]
        else:
            assert p.return_number == las.return_number(points)[i]
            assert p.number_of_returns == las.number_of_returns(points)[i]
            assert p.classification == las.classification(points)[i]
            assert p.synthetic_flag == (q["classification"] >> 5) & 1
            assert p.withheld_flag == q["classification"] >> 7
            # LasZipPoint gives the signed byte as a one-character string.
            assert ord(p.scan_angle_rank) == q["scan_angle_rank"].item() & 0xFF
        assert (
            p.scan_direction_flag == (q["return_bits" if not extended else "flag_bits"] >> 6) & 1
        )
        if "gps_time" in names:
            assert p.gps_time == q["gps_time"]
        if "red" in names:
            assert list(p.rgb[:3]) == [q["red"], q["green"], q["blue"]]
        if "nir" in names:
            assert p.rgb[3] == q["nir"]
        if "wavepacket_index" in names:
            wave = struct.unpack("<BQIffff", bytes(p.wave_packet))
            assert wave == tuple(
                q[n].item()
                for n in (
                    "wavepacket_index",
                    "wavepacket_offset",
                    "wavepacket_size",
                    "return_point_wave_location",
                    "x_t",
                    "y_t",
                    "z_t",
                )
            )
        if extra_bytes:
            assert bytes(p.extra_bytes) == q["extra_bytes"].tobytes()
    dll.close_reader()


@pytest.mark.parametrize(
    "point_format,version,count,legacy",
    [
        (3, None, 1000, 1000),  # LAS 1.2
        (3, (1, 4), 1000, 1000),  # formats 0 to 5 in LAS 1.4 keep the legacy count too
        (6, None, 1000, 0),  # formats 6 to 10: the 64-bit count alone
        (1, None, 2**32 + 5, 0),  # past 32 bits: LAS 1.4, the legacy count 0
    ],
)
def test_las14_counts(point_format, version, count, legacy):
    head = las.header_bytes(point_format, count, version=version, points_by_return=[count - 7, 7])
    header = las.read_header(head)
    expected_version = version or ((1, 4) if point_format >= 6 or count > 2**32 else (1, 2))
    assert header.version == expected_version
    assert (header.legacy_point_count, header.point_count) == (legacy, count)
    assert header.extended_point_count == (count if expected_version >= (1, 4) else 0)
    assert header.points_by_return[:2] == (
        (count - 7, 7) if legacy or expected_version >= (1, 4) else (0, 0)
    )
    assert struct.unpack_from("<5I", head, 111) == (
        (count - 7, 7, 0, 0, 0) if legacy else (0,) * 5
    )
    assert len(head) == header.offset_to_point_data == {(1, 2): 227, (1, 4): 375}[expected_version]


@pytest.mark.parametrize("point_format", [3, 7])
def test_header_from_records_is_what_laszip_counts(point_format):
    """Count, bounds and counts by return from the records agree with those
    LASzip writes from the points it compressed."""
    points = filled(point_format, seed=4)
    head = las.header_from_records(points, point_format, scales=(0.001, 0.01, 0.1))
    mine = las.read_header(head)
    written = las.read_header(zipped(head, points))
    assert written.point_count == mine.point_count == len(points)
    assert written.points_by_return == mine.points_by_return
    np.testing.assert_allclose(written.mins, mine.mins)
    np.testing.assert_allclose(written.maxs, mine.maxs)
    coords = las.xyz(points, mine)
    np.testing.assert_allclose(coords.min(axis=0), mine.mins)
    assert mine.scales == (0.001, 0.01, 0.1)


def test_header_bytes_with_vlrs_and_extra_bytes_in_laszipper():
    """User VLRs come through LasZipper as given, and the Extra Bytes VLR
    describing the extra bytes is added once."""
    vlr = las.Vlr("vantorix test", 7, b"\x01\x02payload", "a test record")
    points = filled(8, 4, seed=2)
    head = las.header_from_records(points, 8, vlrs=[vlr])
    written = las.read_header(zipped(head, points))
    assert [(v.user_id, v.record_id) for v in written.vlrs] == [
        ("vantorix test", 7),
        ("LASF_Spec", 4),
        las.LASZIP_VLR,
    ]
    assert written.vlrs[0] == vlr
    (descriptor,) = struct.iter_unpack("<2sBB32s156s", written.vlrs[1].data)
    assert descriptor[1:3] == (0, 4)  # undocumented bytes, four of them
    assert written.extra_bytes == 4 and written.dtype == points.dtype
    assert written.laszip_chunk_size == 50_000 and written.compressed


def test_laszip_header_writes_through_laszipdll(tmp_path):
    """The same header as a LasZipHeader opens LasZipDll's writer; what it
    writes reads back as the records."""
    points = filled(7, seed=3)
    header = las.read_header(las.header_from_records(points, 7, offsets=(10.0, 20.0, 30.0)))
    out = tmp_path / "out.laz"
    with vantorix.LasZipDll() as dll:
        dll.set_header(las.laszip_header(header))
        dll.open_writer(str(out), True)
        p = vantorix.LasZipPoint()
        for q in points:
            p.X, p.Y, p.Z, p.intensity = int(q["X"]), int(q["Y"]), int(q["Z"]), int(q["intensity"])
            p.extended_point_type = 1
            p.extended_return_number = int(q["return_bits"] & 0x0F)
            p.extended_number_of_returns = int(q["return_bits"] >> 4)
            p.gps_time = float(q["gps_time"])
            dll.set_point(p)
            dll.write_point()
            dll.update_inventory()
    written = las.read_header(out)
    assert (written.version, written.point_format, written.point_count) == ((1, 4), 7, len(points))
    assert written.offsets == (10.0, 20.0, 30.0)
    with open(out, "rb") as f, vantorix.LasUnZipper(f) as unzipper:
        back = np.empty(len(points), written.dtype)
        unzipper.decompress_into(back.view(np.uint8))
    assert np.array_equal(back["X"], points["X"]) and np.array_equal(
        back["gps_time"], points["gps_time"]
    )


def test_laszip_header_refuses_vlrs():
    head = las.header_bytes(3, vlrs=[las.Vlr("someone", 1, b"x")])
    with pytest.raises(ValueError, match="no VLRs"):
        las.laszip_header(head)


def _as_laszip_reads_it(path):
    with vantorix.LasZipDll() as dll:
        dll.open_reader(str(path))
        h = dll.header
        return {
            "version": (h.version_major, h.version_minor),
            "point_format": h.point_data_format,
            "point_record_length": h.point_data_record_length,
            "scales": (h.x_scale_factor, h.y_scale_factor, h.z_scale_factor),
            "offsets": (h.x_offset, h.y_offset, h.z_offset),
            "mins": (h.min_x, h.min_y, h.min_z),
            "maxs": (h.max_x, h.max_y, h.max_z),
            "point_count": h.extended_number_of_point_records or h.number_of_point_records,
            "global_encoding": h.global_encoding,
            "evlr_count": h.number_of_extended_variable_length_records,
            # LASzip hides its own VLR from a LAZ file's header record.
            "uncompressed_offset_to_point_data": h.offset_to_point_data,
        }


FILES = [f"made:{n}" for n in MADE_LAS + MADE_LAZ] + [f"real:{n}" for n in LAS_FILES + LAZ_FILES]


@pytest.mark.parametrize("key", FILES)
def test_read_header_states_what_laszip_reads(key, locate):
    path = locate(key)
    header = las.read_header(path)
    expected = _as_laszip_reads_it(path)
    offset = las.read_header(las.uncompressed_header(header)).offset_to_point_data
    assert offset == expected.pop("uncompressed_offset_to_point_data")
    assert {k: getattr(header, k) for k in expected} == expected
    assert header.compressed == path.name.endswith(".laz")
    assert header.dtype.itemsize == header.point_record_length
    # Bytes, a path and a file object state the same; the file object is put back at 0.
    data = path.read_bytes()
    assert las.read_header(data) == header
    with open(path, "rb") as f:
        assert las.read_header(f) == header and f.tell() == 0


@pytest.mark.parametrize("name", sorted(MADE))
def test_laszip_chunk_size_of_made_files(name, locate):
    spec = MADE[name]
    header = las.read_header(locate(f"made:{name}.laz"))
    assert header.laszip_chunk_size == (spec.chunk or 50_000)
    assert las.read_header(locate(f"made:{name}.las")).laszip_chunk_size is None


@pytest.mark.parametrize("key", [f"made:{n}" for n in MADE_TWINS] + [f"real:{n}" for n in TWINS])
def test_uncompressed_header_of_a_laz_file_is_its_las_twins(key, locate):
    """The bytes before the points of a LAZ file, rewritten for the same file
    stored uncompressed, are those of the LAS file it was compressed from,
    past the fields LASzip rewrites (header block up to byte 227)."""
    kind, name = key.split(":")
    laz = locate(key)
    twin = locate(f"{kind}:{(MADE_TWINS if kind == 'made' else TWINS)[name]}")
    las_header = las.read_header(twin)
    rewritten = las.uncompressed_header(
        las.read_header(laz),
        waveform_start=las_header.waveform_start,
        evlr_start=las_header.evlr_start,
    )
    assert rewritten[227:] == las_header.raw[227:]
    assert las.read_header(rewritten).vlrs == las_header.vlrs


@pytest.mark.parametrize(
    "data,message",
    [
        (b"", "not a LAS or LAZ file"),
        (b"\x89PNG\r\n" + bytes(300), "not a LAS or LAZ file: it begins with b'\\\\x89PNG'"),
        (b"LASF" + bytes(96), "inside its header block"),
    ],
)
def test_read_header_refuses_what_is_no_header(data, message):
    with pytest.raises(ValueError, match=message):
        las.read_header(data)


def test_read_header_refuses_vlrs_past_the_points():
    head = bytearray(las.header_bytes(3, vlrs=[las.Vlr("someone", 1, b"12345678")]))
    struct.pack_into("<I", head, 100, 3)  # three VLRs stated, one there
    with pytest.raises(ValueError, match="states 3 VLRs, but VLR 1 does not fit"):
        las.read_header(bytes(head))
    cut = las.header_bytes(3, vlrs=[las.Vlr("someone", 1, b"12345678")])[:-3]
    with pytest.raises(ValueError, match="before its points"):
        las.read_header(cut)


def test_xyz_from_raw_records_and_a_laszip_header():
    points = filled(3, seed=6)
    header = las.read_header(
        las.header_from_records(points, 3, scales=(0.5, 0.25, 0.125), offsets=(1.0, 2.0, 3.0))
    )
    expected = np.column_stack(
        [points[c] * s + o for c, s, o in zip("XYZ", (0.5, 0.25, 0.125), (1.0, 2.0, 3.0))]
    )
    assert np.array_equal(las.xyz(points, header), expected)
    assert np.array_equal(las.xyz(points.view(np.uint8), header), expected)
    assert np.array_equal(las.xyz(points, las.laszip_header(header)), expected)
    with pytest.raises(TypeError, match="need the header"):
        las.xyz(points.view(np.uint8))


def test_header_builder_refuses_what_las_cannot_state():
    with pytest.raises(ValueError, match="needs LAS 1.4"):
        las.header_bytes(6, version=(1, 2))
    with pytest.raises(ValueError, match="64-bit count"):
        las.header_bytes(3, 2**32, version=(1, 3))
    with pytest.raises(ValueError, match="longer than its 16 bytes"):
        las.header_bytes(3, vlrs=[las.Vlr("a user id too long", 1, b"")])
    with pytest.raises(ValueError, match="not point format 3"):
        las.header_from_records(filled(2), 3)


def _records_of(path):
    with open(path, "rb") as f, vantorix.LasUnZipper(f) as unzipper:
        h = unzipper.header
        records = bytearray(
            (h.extended_number_of_point_records or h.number_of_point_records)
            * h.point_data_record_length
        )
        unzipper.decompress_into(records)
    return bytes(records)


@pytest.mark.parametrize(
    "key",
    ["made:f3-las12-chunks10000.laz", "made:f8-las14-variable-extra3.laz", "real:simple.laz"],
)
def test_read_points_from_a_name_or_a_file_object(key, locate):
    path = locate(key)
    records = _records_of(path)
    header, points = las.read_points(path)
    assert points.dtype == header.dtype and points.tobytes() == records
    length = header.point_record_length
    with open(path, "rb") as f:
        _, some = las.read_points(f, 1000, 50)
    assert some.tobytes() == records[1000 * length : 1050 * length]
    _, none = las.read_points(path, len(points))
    assert len(none) == 0
    with pytest.raises(ValueError, match="outside the file"):
        las.read_points(path, len(points) + 1)
    with pytest.raises(ValueError, match="run past"):
        las.read_points(path, 10, len(points))


def _raise_count(data, count):
    out = bytearray(data)
    struct.pack_into("<I", out, 107, count)
    return bytes(out)


@pytest.mark.parametrize("damage", ["cut", "count raised past a chunk's end", "cut, from 20,000"])
def test_read_points_keeps_every_intact_record(damage, chunked_laz):
    """An imperfect file raises IncompleteFile, a LaszipError, carrying every
    intact record: also where they end on the end of a chunk and of a batch,
    where the seek back fails too."""
    whole = chunked_laz(3, 30_000, 10_000).read_bytes()
    records = las.read_points(io.BytesIO(whole))[1]
    start = 20_000 if "from" in damage else 0
    data = _raise_count(whole, 40_000) if "raised" in damage else whole[: len(whole) * 2 // 3]
    with pytest.raises(las.IncompleteFile) as incomplete:
        las.read_points(io.BytesIO(data), start)
    error = incomplete.value
    assert isinstance(error, vantorix.LaszipError) and "intact" in str(error)
    intact = (
        30_000
        if "raised" in damage
        else int(str(error).split("records 0 to ")[1].split(" ")[0]) + 1
    )
    assert error.count == (40_000 if "raised" in damage else 30_000) - start
    assert len(error.points) == max(intact - start, 0)
    assert error.points.tobytes() == records[start:intact].tobytes()
    assert error.header.point_count == (40_000 if "raised" in damage else 30_000)


def test_read_header_from_a_stream_of_short_reads_stops_at_the_points(locate):
    """A file object that returns a few bytes per read and cannot seek (a
    socket, a response) gives the same header, and is left at the first point."""
    path = locate("made:f8-las14-variable-extra3.laz")
    data = path.read_bytes()

    class Trickle(io.RawIOBase):
        def __init__(self):
            self.at = 0

        def readable(self):
            return True

        def read(self, n=-1):
            piece = data[self.at : self.at + min(n, 7)]
            self.at += len(piece)
            return piece

    stream = Trickle()
    header = las.read_header(stream)
    assert header == las.read_header(data)
    assert stream.at == header.offset_to_point_data
