"""Each example does its real job here, on small data, so none of them can rot."""

import io
import pathlib
import sys

import numpy as np
import pytest
from helpers import both

import vantorix

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import lasformat  # noqa: E402
import many_tiles  # noqa: E402
import roundtrip  # noqa: E402
import structured_records  # noqa: E402


@pytest.fixture
def small_las(tmp_path):
    header, records = roundtrip.synthetic_cloud(5000, seed=3)
    path = tmp_path / "small.las"
    path.write_bytes(header + records.tobytes())
    return path


def test_roundtrip_synthetic(capsys):
    assert roundtrip.main(["--points", "30000"]) == 0
    out = capsys.readouterr().out
    assert "points       30,000 (point format 3, 34 bytes each)" in out
    assert "records      identical after the round trip" in out


@pytest.mark.parametrize("name", both("simple.laz", "simple1_4.las", "extra.laz"))
def test_roundtrip_file(name, locate, capsys):
    assert roundtrip.main([str(locate(name))]) == 0
    assert "identical" in capsys.readouterr().out


def test_synthetic_cloud_is_a_valid_las_file(small_las):
    with open(small_las, "rb") as f:
        dll = vantorix.LasZipDll()
        assert dll.open_reader(f) is False
        h = dll.header
        assert (h.point_data_format, h.point_data_record_length, h.number_of_point_records) == (
            3,
            34,
            5000,
        )
        dll.read_point()
        assert h.min_z <= dll.point.Z * h.z_scale_factor + h.z_offset <= h.max_z
        dll.close_reader()


@pytest.mark.parametrize(
    "point_format,length",
    [(f, n) for f, n in enumerate([20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67])],
)
def test_dtype_sizes_match_the_point_formats(point_format, length):
    assert lasformat.point_dtype(point_format).itemsize == length
    assert lasformat.point_dtype(point_format, length + 3)["extra_bytes"].shape == (3,)


def test_structured_records(small_las, capsys):
    header, points = structured_records.read_records(small_las)
    x, y, z = structured_records.coordinates(header, points)
    assert len(points) == 5000
    assert header.min_x <= x.min() and x.max() <= header.max_x
    assert header.min_z <= z.min() and z.max() <= header.max_z
    raw = np.frombuffer(small_las.read_bytes()[227:], lasformat.point_dtype(3))
    assert np.array_equal(points, raw)
    assert structured_records.main([str(small_las)]) == 0
    assert "5,000 points of format 3" in capsys.readouterr().out


def test_structured_records_extra_bytes(files):
    header, points = structured_records.read_records(files("extra.laz"))
    assert points.dtype["extra_bytes"].shape == (27,)
    assert len(points) == 1065


def test_render_png(small_las, tmp_path):
    pytest.importorskip("matplotlib")
    import render_png

    out = tmp_path / "top.png"
    assert render_png.render(small_las, out, by="class", size=128) == 5000
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def _tile_folder(tmp_path, n=3):
    src = tmp_path / "las"
    src.mkdir()
    for i in range(n):
        header, records = roundtrip.synthetic_cloud(2000 + 500 * i, seed=i)
        (src / f"tile{i}.las").write_bytes(header + records.tobytes())
    return src


def _check_tiles(src, dst):
    for las in sorted(src.glob("*.las")):
        laz = dst / (las.stem + ".laz")
        data = las.read_bytes()
        unzipper = vantorix.LasUnZipper(io.BytesIO(laz.read_bytes()))
        back = bytearray(len(data) - 227)
        unzipper.decompress_into(back)
        assert bytes(back) == data[227:]
    assert not list(dst.glob("*.part"))


def test_many_tiles_with_processes(tmp_path, capsys):
    src = _tile_folder(tmp_path)
    assert many_tiles.main([str(src), str(tmp_path / "laz"), "--workers", "2"]) == 0
    assert "3 tiles, 7,500 points" in capsys.readouterr().out
    _check_tiles(src, tmp_path / "laz")


def test_many_tiles_with_dask(tmp_path):
    pytest.importorskip("dask")
    src = _tile_folder(tmp_path, 2)
    assert many_tiles.main([str(src), str(tmp_path / "laz"), "--workers", "2", "--dask"]) == 0
    _check_tiles(src, tmp_path / "laz")
