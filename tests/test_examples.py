"""Each example does its real job here, on small data, so none of them can rot."""

import io
import pathlib
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
from helpers import MADE, MADE_TWINS, TWINS, Made, both, las_header_and_points, made_las

import vantorix
import vantorix.convert as vconvert
from vantorix import las as lasfmt

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import convert  # noqa: E402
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
    assert lasfmt.point_dtype(point_format).itemsize == length
    assert lasfmt.point_dtype(point_format, 3)["extra_bytes"].shape == (3,)


def test_structured_records(small_las, capsys):
    header, points = structured_records.read_records(small_las)
    x, y, z = lasfmt.xyz(points, header).T
    assert len(points) == 5000
    assert header.mins[0] <= x.min() and x.max() <= header.maxs[0]
    assert header.mins[2] <= z.min() and z.max() <= header.maxs[2]
    raw = np.frombuffer(small_las.read_bytes()[227:], lasfmt.point_dtype(3))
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


@pytest.fixture
def field_las(tmp_path):
    """A square field of 20,000 points, west half ground, east half buildings,
    heights over a 10 m range and a few points 1 km up (a bird, a cloud)."""
    rng = np.random.default_rng(5)
    count = 20_000
    x, y = rng.random(count) * 100, rng.random(count) * 100
    z = 100 + x / 10 + rng.normal(0, 0.05, count)
    z[:8] = 1100
    points = np.zeros(count, lasfmt.point_dtype(3))
    points["X"], points["Y"], points["Z"] = (np.round(v * 100) for v in (x, y, z))
    points["classification"] = np.where(x < 50, 2, 6)
    points["return_bits"] = 0x09
    header = lasfmt.header_from_records(points, 3, scales=(0.01,) * 3, offsets=(0.0,) * 3)
    path = tmp_path / "field.las"
    path.write_bytes(header + points.tobytes())
    return path


def _inner_pixels(path):
    """RGB pixels of the middle of the picture, inside the cloud's footprint."""
    import matplotlib.image

    image = matplotlib.image.imread(path)[..., :3]
    h, w = image.shape[:2]
    return image[h // 5 : 4 * h // 5, w // 8 : w // 2].reshape(-1, 3), image[
        h // 5 : 4 * h // 5, w // 2 : 6 * w // 10
    ].reshape(-1, 3)


@pytest.mark.parametrize("size", [300, 900])
def test_render_png_is_readable(field_las, tmp_path, size):
    """The points cover the ground without gaps at any picture size, heights
    spread over saturated colours despite the outliers, and classes show in
    their ASPRS colours."""
    pytest.importorskip("matplotlib")
    import matplotlib.colors
    import render_png

    out = tmp_path / "height.png"
    render_png.render(field_las, out, by="height", size=size)
    west, _ = _inner_pixels(out)
    background = matplotlib.colors.to_rgb(render_png.BACKGROUND)
    assert np.mean(np.all(np.abs(west - background) < 0.02, axis=1)) < 0.02
    hsv = matplotlib.colors.rgb_to_hsv(west)
    assert np.median(hsv[:, 1]) > 0.5 and np.median(hsv[:, 2]) > 0.5
    # The west half spans half the height range: many distinct colours, not one.
    assert len(np.unique(np.round(west * 8), axis=0)) >= 6

    out = tmp_path / "class.png"
    render_png.render(field_las, out, by="class", size=size)
    west, east = _inner_pixels(out)
    for pixels, colour in ((west, "ground"), (east, "building")):
        rgb = matplotlib.colors.to_rgb(
            next(c for name, c in render_png.CLASS_COLOURS.values() if name == colour)
        )
        assert np.mean(np.all(np.abs(pixels - rgb) < 0.02, axis=1)) > 0.9, colour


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


# --- convert.py -------------------------------------------------------------------------------


def _las14_waveform_first_evlr(folder):
    """LAS 1.4 with wave packets whose waveform data packet record is the first
    of its EVLRs, as LAS 1.4 stores it: both pointers name the same byte."""
    data = bytearray(made_las(Made(9, 4, 700, chunk=300, waveform_data=160, evlrs=2, seed=30)))
    struct.pack_into("<I", data, 243, 3)
    path = folder / "waveform-first-evlr.las"
    path.write_bytes(data)
    return path


def _source(key, locate, tmp_path):
    if key == "own:waveform-first-evlr":
        return _las14_waveform_first_evlr(tmp_path)
    return locate(key)


# LAS 1.4 with EVLRs, LAS 1.3 with wave packets and waveform data after the points.
LAS_WITH_TAILS = both("1_4_w_evlr.las", "simple1_4.las", "simple1_3.las") + [
    "own:waveform-first-evlr"
]


def _tail_pointers(data):
    info = lasfmt.read_header(data)
    return {"waveform": info.waveform_start, "evlr": info.evlr_start if info.evlr_count else 0}


def _laz_records(data):
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    header = unzipper.header
    count = header.number_of_point_records or header.extended_number_of_point_records
    records = bytearray(count * header.point_data_record_length)
    unzipper.decompress_into(records)
    unzipper.close()
    return header, bytes(records)


def _check_tail_moved(before, after):
    """Each record the input's header points at is found at the output's
    pointer, with everything after it; what the input lacks stays 0."""
    old, new = _tail_pointers(before), _tail_pointers(after)
    for key, at in old.items():
        if at:
            assert new[key] > lasfmt.read_header(after).offset_to_point_data, key
            assert after[new[key] :] == before[at:], key
        else:
            assert new[key] == 0, key
    info = lasfmt.read_header(after)
    assert info.evlr_count == lasfmt.read_header(before).evlr_count


@pytest.mark.parametrize("key", LAS_WITH_TAILS)
def test_convert_las_to_laz_and_back(key, locate, tmp_path):
    """LAS to LAZ: the records, VLRs and tail are all in the LAZ file, and LAZ
    to LAS gives back the input past its header block. Batches of 333 points
    leave a short last batch everywhere."""
    src = _source(key, locate, tmp_path)
    data = src.read_bytes()
    head, points = las_header_and_points(data)
    info = lasfmt.read_header(data)

    summary = vconvert.convert(src, tmp_path / "out.laz", batch=333)
    laz = (tmp_path / "out.laz").read_bytes()
    assert vconvert.is_compressed(laz)
    header, records = _laz_records(laz)
    assert records == points
    _check_tail_moved(data, laz)
    assert header.start_of_waveform_data_packet_record == _tail_pointers(laz)["waveform"]
    if info.version >= (1, 4):
        assert header.number_of_extended_variable_length_records == info.evlr_count
        assert (
            header.start_of_first_extended_variable_length_record == (_tail_pointers(laz)["evlr"])
        )
    kept = [data[s:e] for s, e in lasfmt.read_header(head).vlr_spans]
    out = lasfmt.read_header(laz)
    assert [
        laz[s:e]
        for v, (s, e) in zip(out.vlrs, out.vlr_spans)
        if (v.user_id, v.record_id) != lasfmt.LASZIP_VLR
    ] == kept
    assert (summary.points, summary.vlrs, summary.evlrs) == (
        info.point_count,
        len(info.vlrs),
        info.evlr_count if info.evlr_start else 0,
    )
    assert (summary.waveform_start, summary.output_size) == (
        _tail_pointers(laz)["waveform"],
        len(laz),
    )
    wave, evlr = _tail_pointers(data).values()
    if evlr:  # the EVLRs run to the end of these files
        assert summary.evlr_bytes == len(data) - evlr
    if wave == evlr:  # the waveform data packet record is the first EVLR
        assert summary.waveform_bytes == 60 + struct.unpack_from("<Q", data, wave + 20)[0]
    elif wave:
        assert summary.waveform_bytes == (evlr if evlr > wave else len(data)) - wave

    back = vconvert.convert(tmp_path / "out.laz", tmp_path / "back.las", batch=333)
    las = (tmp_path / "back.las").read_bytes()
    assert not vconvert.is_compressed(las)
    # The same layout: VLRs, user bytes, points, EVLRs and waveform data where they were.
    assert las[info.header_size :] == data[info.header_size :]
    assert _tail_pointers(las) == _tail_pointers(data)
    assert back.output_size == len(data)


@pytest.mark.parametrize("key", LAS_WITH_TAILS)
def test_convert_las_to_laz_reads_in_lazrs(key, locate, tmp_path):
    """The LAZ file convert.py writes decodes in an independent codec to the
    input's records."""
    lazrs = pytest.importorskip(
        "lazrs", reason="lazrs (the independent Rust LAZ codec) is not installed"
    )
    src = _source(key, locate, tmp_path)
    _, points = las_header_and_points(src.read_bytes())
    vconvert.convert(src, tmp_path / "out.laz")
    laz = (tmp_path / "out.laz").read_bytes()
    header = lasfmt.read_header(laz)
    record_data = header.vlr(*lasfmt.LASZIP_VLR).data
    source = io.BytesIO(laz)
    source.seek(header.offset_to_point_data)
    records = bytearray(len(points))
    lazrs.LasZipDecompressor(source, record_data).decompress_many(records)
    assert bytes(records) == points


def _twin(key):
    kind, name = key.split(":", 1)
    return f"{kind}:{(TWINS if kind == 'real' else MADE_TWINS)[name]}"


@pytest.mark.parametrize("key", both("1_4_w_evlr.laz"))
def test_convert_laz_with_evlrs_to_las(key, locate, tmp_path):
    """LAZ to LAS on a LAZ file with EVLRs after its chunk table gives the
    LAS file the same points came from, EVLRs included."""
    src = locate(key)
    laz = src.read_bytes()
    twin = locate(_twin(key)).read_bytes()
    summary = vconvert.convert(src, tmp_path / "out.las", batch=333)
    las = (tmp_path / "out.las").read_bytes()
    assert not vconvert.is_compressed(las)
    _check_tail_moved(laz, las)
    info = lasfmt.read_header(las)
    assert info.offset_to_point_data == lasfmt.read_header(twin).offset_to_point_data
    assert las[info.header_size :] == twin[info.header_size :]
    _, records = las_header_and_points(las)
    assert records == _laz_records(laz)[1]
    assert (summary.evlrs, summary.evlr_start) == (info.evlr_count, info.evlr_start)
    assert summary.evlrs > 0


@pytest.mark.parametrize(
    "spec",
    [
        Made(6, 4, 300, seed=31),  # LAS 1.4 without EVLRs
        Made(1, 3, 300, seed=32),  # LAS 1.3 without waveform data
        Made(0, 2, 300, seed=33),  # LAS 1.2: no pointers at all
    ],
)
def test_convert_without_tail_leaves_pointers_zero(spec, tmp_path):
    src = tmp_path / "in.las"
    src.write_bytes(made_las(spec))
    summary = vconvert.convert(src, tmp_path / "out.laz")
    laz = (tmp_path / "out.laz").read_bytes()
    assert _tail_pointers(laz) == {"waveform": 0, "evlr": 0}
    assert (summary.evlrs, summary.waveform_bytes, summary.notes) == (0, 0, [])
    vconvert.convert(tmp_path / "out.laz", tmp_path / "back.las")
    assert (tmp_path / "back.las").read_bytes()[227:] == src.read_bytes()[227:]


def test_convert_drops_a_pointer_outside_the_file(tmp_path):
    """A waveform pointer past the end of the input is not followed: the
    output points nowhere and the summary says why."""
    data = bytearray(made_las(MADE["f4-las13-chunks400"]))
    struct.pack_into("<Q", data, 227, len(data) + 1000)
    src = tmp_path / "in.las"
    src.write_bytes(data)
    summary = vconvert.convert(src, tmp_path / "out.laz")
    assert _tail_pointers((tmp_path / "out.laz").read_bytes())["waveform"] == 0
    assert summary.waveform_bytes == 0
    assert any("not carried" in note for note in summary.notes)
    assert any("no header pointer reaches" in note for note in summary.notes)


def test_convert_cli(locate, tmp_path, capsys):
    src = locate("made:f6-las14-default-evlrs.las")
    assert convert.main([str(src), str(tmp_path / "out.laz")]) == 0
    out = capsys.readouterr().out
    assert "(LAS to LAZ, LAS 1.4)" in out
    assert "points       1,000 of point format 6, 30 bytes each" in out
    assert "EVLRs        2 carried (357 bytes)" in out
    assert convert.main([str(tmp_path / "out.laz"), str(tmp_path / "back.las")]) == 0
    assert "(LAZ to LAS, LAS 1.4)" in capsys.readouterr().out


def _damage_evlr_length(data):
    """The first EVLR claims 1 MB more than the file holds."""
    evlr = lasfmt.read_header(data).evlr_start
    struct.pack_into("<Q", data, evlr + 20, 1 << 20)


def _damage_point_count(data):
    """The header counts 100 points more than the file holds."""
    struct.pack_into("<Q", data, 247, struct.unpack_from("<Q", data, 247)[0] + 100)
    struct.pack_into("<QI", data, 235, 0, 0)


@pytest.mark.parametrize(
    "damage,message",
    [
        (_damage_evlr_length, "EVLR 1 of 2 runs past the end of the file"),
        (_damage_point_count, "counts 1,100 points of 30 bytes"),
    ],
)
def test_convert_refuses_a_damaged_las_file(damage, message, tmp_path, capsys):
    """Nothing is written from a file whose header promises more than it holds."""
    data = bytearray(made_las(MADE["f6-las14-default-evlrs"]))
    damage(data)
    src = tmp_path / "damaged.las"
    src.write_bytes(data)
    with pytest.raises(ValueError, match=message):
        vconvert.convert(src, tmp_path / "out.laz")
    assert convert.main([str(src), str(tmp_path / "out.laz")]) == 1
    assert message in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["damaged.las"]


@pytest.mark.parametrize(
    "name, cut",
    [("f3-las12-chunks10000.laz", 0.6), ("f7-las14-chunks250-evlrs.laz", 0.5)],
)
@pytest.mark.parametrize("batch", [1_000_000, 700])
def test_convert_keeps_the_intact_records_of_a_cut_laz_file(
    name, cut, batch, locate, tmp_path, capsys
):
    """What can be read is written, the message says what was lost, and the
    output is left unfinished: OUT.part, its signature zeroed, and no OUT."""
    whole = locate(f"made:{name}")
    with vantorix.LasUnZipper(io.BytesIO(whole.read_bytes())) as unzipper:
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        length = header.point_data_record_length
        records = bytearray(count * length)
        unzipper.decompress_into(records)
    data = whole.read_bytes()
    src = tmp_path / "cut.laz"
    src.write_bytes(data[: int(len(data) * cut)])
    dst = tmp_path / "out.las"
    with pytest.raises(vconvert.Incomplete) as incomplete:
        vconvert.convert(src, dst, batch=batch)
    kept = incomplete.value.kept
    assert 0 < kept < count and incomplete.value.count == count
    assert not dst.exists()
    part = (tmp_path / "out.las.part").read_bytes()
    assert part[:4] == bytes(4)
    offset = struct.unpack_from("<I", part, 96)[0]
    assert part[offset:] == records[: kept * length]
    assert convert.main([str(src), str(dst)]) == 3
    err = capsys.readouterr().err
    assert f"its {kept:,} intact records of {count:,} are in {dst}.part" in err
    assert f"{count - kept:,} records were lost" in err


@pytest.mark.parametrize(
    "name,target,message",
    [
        ("f6-las14-default-evlrs.las", "out.las", "converts to LAZ"),
        ("f6-las14-default-evlrs.laz", "out.LAZ", "converts to LAS"),
        ("f6-las14-default-evlrs.las", None, "is the input itself"),
    ],
)
def test_convert_refuses_a_contradicting_output(name, target, message, locate, tmp_path, capsys):
    """A wrong output name is refused before anything is written."""
    src = tmp_path / name
    src.write_bytes(locate(f"made:{name}").read_bytes())
    dst = src if target is None else tmp_path / target
    before = src.read_bytes()
    with pytest.raises(ValueError, match=message):
        vconvert.convert(src, dst)
    assert convert.main([str(src), str(dst)]) == 1
    assert message in capsys.readouterr().err
    assert src.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def _raised_on_a_chunk_end(laz, more):
    """LAZ bytes whose count states `more` records past the last chunk's end."""
    data = bytearray(laz)
    header = lasfmt.read_header(bytes(data))
    if header.version >= (1, 4):
        struct.pack_into("<Q", data, 247, header.point_count + more)
        struct.pack_into("<QI", data, 235, 0, 0)  # the EVLRs stay after the points, unnamed
    if header.legacy_point_count:
        struct.pack_into("<I", data, 107, header.point_count + more)
    return bytes(data)


@pytest.mark.parametrize("point_format,count,chunk", [(3, 30_000, 10_000), (7, 2000, 500)])
def test_convert_keeps_every_record_when_a_raised_count_ends_them_on_a_batch_boundary(
    point_format, count, chunk, chunked_laz, tmp_path, capsys
):
    """The intact records end where a chunk and a batch end: the failing
    batch has no intact record, and the seek back to its first one fails
    too (that record is past every chunk). All the records before it are
    kept."""
    whole = chunked_laz(point_format, count, chunk).read_bytes()
    src = tmp_path / "raised.laz"
    src.write_bytes(_raised_on_a_chunk_end(whole, chunk))
    dst = tmp_path / "out.las"
    with pytest.raises(vconvert.Incomplete) as incomplete:
        vconvert.convert(src, dst, batch=chunk)
    assert (incomplete.value.kept, incomplete.value.count) == (count, count + chunk)
    part = (tmp_path / "out.las.part").read_bytes()
    offset = struct.unpack_from("<I", part, 96)[0]
    assert part[offset:] == _laz_records(whole)[1]
    assert convert.main([str(src), str(dst)]) == 3
    assert f"its {count:,} intact records of {count + chunk:,}" in capsys.readouterr().err


# A program run by a fresh interpreter in an empty folder, PYTHONPATH cleared:
# a stock LocalCluster whose worker processes can import what is installed
# and nothing else, running examples/many_tiles.py --scheduler against it.
_CLUSTER_RUN = """
import importlib.util, runpy, sys
from dask.distributed import Client, LocalCluster

example, src, dst = sys.argv[1:4]
with LocalCluster(
    n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
) as cluster, Client(cluster) as client:
    found = client.run(
        lambda: [importlib.util.find_spec(m) is not None for m in ("many_tiles", "helpers")]
    )
    assert all(f == [False, False] for f in found.values()), found
    sys.argv = [example, src, dst, "--scheduler", cluster.scheduler_address]
    try:
        runpy.run_path(example, run_name="__main__")
    except SystemExit as done:
        sys.exit(done.code)
"""


def test_many_tiles_on_a_stock_cluster_keeps_vlrs_and_evlrs(tmp_path):
    """LAS 1.4 tiles with VLRs and EVLRs, compressed by the workers of a stock
    LocalCluster that have neither the examples nor the tests on their path:
    each LAZ tile holds the tile's records, VLRs and EVLRs."""
    pytest.importorskip("dask.distributed")
    from test_typing import CLEAN_ENV

    src, dst, empty = tmp_path / "las", tmp_path / "laz", tmp_path / "empty"
    for folder in (src, empty):
        folder.mkdir()
    specs = [Made(6, 4, 1500, vlrs=2, evlrs=2, seed=41), Made(7, 4, 900, evlrs=1, seed=42)]
    for k, spec in enumerate(specs):
        (src / f"tile{k}.las").write_bytes(made_las(spec))
    result = subprocess.run(
        [sys.executable, "-c", _CLUSTER_RUN, str(EXAMPLES / "many_tiles.py"), str(src), str(dst)],
        cwd=empty,
        env=CLEAN_ENV,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 tiles, 2,400 points" in result.stdout
    for k in range(len(specs)):
        data = (src / f"tile{k}.las").read_bytes()
        laz = (dst / f"tile{k}.laz").read_bytes()
        before, after = lasfmt.read_header(data), lasfmt.read_header(laz)
        assert after.vlrs[:-1] == before.vlrs and after.vlrs[-1].user_id == "laszip encoded"
        assert after.evlr_count == before.evlr_count > 0
        assert laz[after.evlr_start :] == data[before.evlr_start :]
        assert _laz_records(laz)[1] == las_header_and_points(data)[1]
    assert not list(dst.glob("*.part"))


def _readme_salvage_recipe():
    """The README's recipe for reading an imperfect file, as its text stands."""
    text = (EXAMPLES.parent / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    (recipe,) = [b for b in blocks if "unzipper.seek(done)" in b]
    return recipe


@pytest.mark.parametrize("damage", ["raised-count-on-a-batch-boundary", "cut"])
def test_the_readme_salvage_recipe_keeps_every_intact_record(damage, chunked_laz, capsys):
    """The recipe run as written, in batches of 10,000 records, on a file of
    30,000 in chunks of 10,000 whose count was raised to 40,000 (the intact
    end on a chunk's and a batch's end: the seek back fails), and on the same
    file cut short."""
    whole = chunked_laz(3, 30_000, 10_000).read_bytes()
    _, records = _laz_records(whole)
    length = 34
    data = (
        whole[: len(whole) * 2 // 3] if damage == "cut" else _raised_on_a_chunk_end(whole, 10_000)
    )
    recipe = re.sub(r"^batch = .*$", "batch = 10_000", _readme_salvage_recipe(), flags=re.M)
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    count = unzipper.header.number_of_point_records
    names = {"vantorix": vantorix, "unzipper": unzipper, "count": count, "length": length}
    names["records"] = np.zeros(count * length, np.uint8)  # as the README makes it
    exec(recipe, names)
    done = names["done"]
    assert "intact" in capsys.readouterr().out
    if damage != "cut":
        assert done == 30_000
    assert 0 < done <= 30_000
    assert names["records"][: done * length].tobytes() == records[: done * length]
    # Every intact record: the next one cannot be read.
    unzipper.seek(0)
    with pytest.raises(vantorix.LaszipError):
        unzipper.decompress_into(bytearray((done + 1) * length))


@pytest.mark.parametrize("cut", [30, 1])
def test_convert_keeps_the_points_of_a_laz_file_cut_inside_its_evlrs(cut, locate, tmp_path):
    """Every point is intact, the EVLRs after them are not: the points are
    written, the output is left unfinished (OUT.part, its signature zeroed)
    and the message says which EVLR is cut."""
    whole = locate("made:f6-las14-default-evlrs.laz").read_bytes()
    header = lasfmt.read_header(whole)
    data = whole[: header.evlr_start + cut] if cut > 1 else whole[:-cut]
    src = tmp_path / "cut.laz"
    src.write_bytes(data)
    with pytest.raises(vconvert.Incomplete, match="EVLR .* of 2") as incomplete:
        vconvert.convert(src, tmp_path / "out.las")
    assert incomplete.value.kept == incomplete.value.count == header.point_count
    part = (tmp_path / "out.las.part").read_bytes()
    assert part[:4] == bytes(4)
    offset = struct.unpack_from("<I", part, 96)[0]
    assert part[offset:] == _laz_records(whole)[1]


def test_the_readme_first_hour_on_one_machine_runs_as_written(tmp_path):
    """Each example of the README's first hour up to the web server, run alone in
    a fresh interpreter (its imports its own) on files named as the README
    names them; only the names the README says are the user's are given."""
    from helpers import zip_with_laszipper

    text = (EXAMPLES.parent / "README.md").read_text()
    section = text[text.index("## A first hour") : text.index("### A file on a web server")]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) >= 5, blocks
    (tmp_path / "tile.laz").write_bytes(zip_with_laszipper(made_las(Made(7, 4, 3000, seed=3))))
    (tmp_path / "big.laz").write_bytes(zip_with_laszipper(made_las(Made(3, 2, 120_000, seed=1))))
    cut = zip_with_laszipper(made_las(Made(3, 2, 120_000, seed=4)))
    (tmp_path / "cut.laz").write_bytes(cut[: len(cut) * 2 // 3])
    users = (
        "import numpy as _np\n"
        "xyz = _np.random.default_rng(1).uniform(0, 100, (1000, 3))\n"
        "scales, offsets, wkt = (0.01, 0.01, 0.01), (0.0, 0.0, 0.0), 'GEOGCS[]'\n"
    )
    for code in blocks:
        result = subprocess.run(
            [sys.executable, "-W", "error", "-c", (users if "# xyz:" in code else "") + code],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 0, code + result.stderr
    assert (tmp_path / "out.laz").read_bytes()[:4] == b"LASF"
