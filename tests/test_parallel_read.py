"""examples/parallel_read.py: one file decompressed by several processes into
one shared array delivers exactly what one LasUnZipper delivers; a failing or
interrupted read leaves no process and no shared memory behind; the Dask
paths (parallel_read.dask_array, many_tiles --scheduler) on a cluster of
their own."""

import io
import os
import pathlib
import random
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
from childrun import TIMEOUT
from helpers import MADE, MADE_LAS, MADE_LAZ, las_header_and_points

import vantorix
from vantorix import las as lasfmt

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import many_tiles  # noqa: E402
import parallel_read  # noqa: E402

LAYERED_SELECTION = (
    vantorix.DECOMPRESS_SELECTIVE_CHANNEL_RETURNS_XY
    | vantorix.DECOMPRESS_SELECTIVE_Z
    | vantorix.DECOMPRESS_SELECTIVE_GPS_TIME
)


def one_unzipper(path, selection=vantorix.DECOMPRESS_SELECTIVE_ALL):
    with open(path, "rb") as f, vantorix.LasUnZipper(f, selection) as unzipper:
        h = unzipper.header
        count = h.number_of_point_records or h.extended_number_of_point_records
        records = np.empty(count * h.point_data_record_length, np.uint8)
        unzipper.decompress_into(records)
    return records


@pytest.fixture
def one_chunk_shares(monkeypatch):
    """Shares of one chunk each, so that the small made files are split
    between the workers."""
    monkeypatch.setattr(parallel_read, "MIN_SHARE_POINTS", 1)


def laszip_vlr(data):
    info = lasfmt.read_header(bytes(data))
    for vlr, (start, end) in zip(info.vlrs, info.vlr_spans):
        if (vlr.user_id, vlr.record_id) == lasfmt.LASZIP_VLR:
            return start + 54, data[start + 54 : end]
    raise AssertionError("no LASzip VLR")


def variable_chunk_laz(las, lengths, make_laz, folder):
    """LAZ bytes of a LAS file in chunks of the given point counts, as a
    compressor of variable-size chunks writes them: every chunk compressed
    by LASzip on its own (make_laz, one chunk), the LASzip VLR set to
    variable chunks, and a chunk table of counts and sizes (written by
    lazrs, whose coder is LASzip's)."""
    import lazrs

    header, points = las_header_and_points(las)
    info = lasfmt.read_header(las)
    length = info.point_record_length
    assert sum(lengths) == info.point_count
    whole = folder / "whole.las"
    whole.write_bytes(las)
    subprocess.run([str(make_laz), str(whole), str(folder / "whole.laz"), "50000"], check=True)
    laz = (folder / "whole.laz").read_bytes()
    offset = lasfmt.read_header(laz).offset_to_point_data
    chunks, first = [], 0
    for n in lengths:
        part = bytearray(header)
        if struct.unpack_from("<I", part, 107)[0]:
            struct.pack_into("<I", part, 107, n)
        if info.version >= (1, 4):
            struct.pack_into("<Q", part, 247, n)
        piece = folder / "piece.las"
        piece.write_bytes(bytes(part) + points[first * length : (first + n) * length])
        subprocess.run([str(make_laz), str(piece), str(folder / "piece.laz"), str(n)], check=True)
        data = (folder / "piece.laz").read_bytes()
        (table,) = struct.unpack_from("<q", data, offset)
        chunks.append(data[offset + 8 : table])
        first += n
    vlr_at, vlr = laszip_vlr(laz)
    vlr = bytearray(vlr)
    struct.pack_into("<I", vlr, 12, parallel_read.VARIABLE_CHUNKS)
    out = bytearray(laz[:offset])
    out[vlr_at : vlr_at + len(vlr)] = vlr
    body = b"".join(chunks)
    out += struct.pack("<q", offset + 8 + len(body)) + body
    table = io.BytesIO()
    lazrs.write_chunk_table(
        table, [(n, len(c)) for n, c in zip(lengths, chunks)], lazrs.LazVlr(bytes(vlr))
    )
    return bytes(out + table.getvalue())


# --- the records ----------------------------------------------------------------------------


@pytest.mark.parametrize("name", MADE_LAZ + MADE_LAS)
def test_equal_to_one_unzipper(name, made_files, one_chunk_shares):
    if name not in made_files:
        pytest.skip(f"made file {name} needs fuzz/make_laz, which could not be built")
    path = made_files[name]
    records = parallel_read.read(path, workers=2)
    assert records.dtype == np.uint8
    assert np.array_equal(records, one_unzipper(path))


@pytest.mark.parametrize(
    "name", ["f7-las14-chunks250-evlrs.laz", "f9-las14-chunks500.laz", "f0-las12-chunks300.laz"]
)
def test_selection_passes_through(name, made_files, one_chunk_shares):
    if name not in made_files:
        pytest.skip(f"made file {name} needs fuzz/make_laz, which could not be built")
    path = made_files[name]
    records = parallel_read.read(path, workers=2, selection=LAYERED_SELECTION)
    assert np.array_equal(records, one_unzipper(path, LAYERED_SELECTION))
    if MADE[name.removesuffix(".laz")].point_format >= 6:
        # The selection took effect: the fields left out read differently.
        assert not np.array_equal(records, one_unzipper(path))


@pytest.mark.parametrize(
    "name,lengths",
    [
        ("f1-las12-variable", [600, 1, 299, 450, 150]),
        ("f8-las14-variable-extra3", [1000, 780, 3, 997, 1000]),
        ("f6-las14-default-evlrs", [1, 998, 1]),
    ],
)
@pytest.mark.parametrize("selection", ["all", "layered"])
def test_variable_chunks(name, lengths, selection, native_programs, tmp_path, one_chunk_shares):
    from helpers import made_las

    las = made_las(MADE[name])
    path = tmp_path / f"{name}-variable.laz"
    path.write_bytes(variable_chunk_laz(las, lengths, native_programs["make_laz"], tmp_path))
    assert parallel_read.layout(path).chunk_starts == tuple(
        sum(lengths[:i]) for i in range(len(lengths))
    )
    chosen = vantorix.DECOMPRESS_SELECTIVE_ALL if selection == "all" else LAYERED_SELECTION
    expected = one_unzipper(path, chosen)
    if selection == "all":
        # The assembled file holds the points of the LAS file.
        assert expected.tobytes() == las_header_and_points(las)[1]
    assert np.array_equal(parallel_read.read(path, workers=2, selection=chosen), expected)


def test_chunk_table_decoder_reads_what_lazrs_writes():
    import lazrs
    from helpers import made_las, zip_with_laszipper

    _, vlr = laszip_vlr(zip_with_laszipper(made_las(MADE["f3-las12-default"])))
    rng = random.Random(5)
    extremes = [(1, 1), (2**31 - 1, 2**32 - 1), (50000, 123456), (7, 2**31)]
    for variable in (True, False):
        payload = bytearray(vlr)
        struct.pack_into("<I", payload, 12, parallel_read.VARIABLE_CHUNKS if variable else 50000)
        for _ in range(20):
            entries = extremes + [
                (
                    rng.randint(1, 2 ** rng.randint(1, 31)),
                    rng.randint(1, 2 ** rng.randint(1, 32) - 1),
                )
                for _ in range(rng.randint(0, 200))
            ]
            rng.shuffle(entries)
            if not variable:
                entries = [(50000, size) for _, size in entries]
            out = io.BytesIO()
            lazrs.write_chunk_table(out, entries, lazrs.LazVlr(bytes(payload)))
            coded = out.getvalue()
            assert struct.unpack_from("<II", coded) == (0, len(entries))
            decoded = parallel_read._decode_chunk_table(coded[8:], len(entries), variable)
            assert decoded == [(n if variable else 0, size) for n, size in entries]


def test_files_read_here(made_files, tmp_path):
    """A file without a chunk table (its compressor stopped before it wrote
    one) and a file of one chunk are read in this process, and still whole."""
    name = "f3-las12-chunks10000.laz"
    if name not in made_files:
        pytest.skip(f"made file {name} needs fuzz/make_laz, which could not be built")
    data = bytearray(made_files[name].read_bytes())
    offset = lasfmt.read_header(bytes(data)).offset_to_point_data
    struct.pack_into("<q", data, offset, offset)
    untabled = tmp_path / "untabled.laz"
    untabled.write_bytes(data)
    assert parallel_read.layout(untabled).chunk_starts is None
    single = made_files["f3-las12-default.laz"]
    assert len(parallel_read.layout(single).chunk_starts) == 1
    for path in (untabled, single):
        assert np.array_equal(parallel_read.read(path, workers=2), one_unzipper(path))
    with pytest.raises(ValueError, match="workers must be at least 1"):
        parallel_read.read(single, workers=0)


# --- failures -------------------------------------------------------------------------------


def processes_in_group(pgid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == pgid:
                found.append((int(entry), fields[0]))
    return found


@pytest.fixture
def leaders(monkeypatch):
    """The process ids of the leader processes started by reads in this test."""
    started = []
    real = subprocess.Popen

    def popen(*args, **kwargs):
        process = real(*args, **kwargs)
        started.append(process.pid)
        return process

    monkeypatch.setattr(subprocess, "Popen", popen)
    return started


def shared_mappings():
    with open("/proc/self/maps") as f:
        return [line for line in f if "vantorix-parallel-read" in line]


def test_failing_worker(made_files, one_chunk_shares, leaders, tmp_path):
    """Damaged layer sizes in one chunk of a layered file: the worker that
    reads it fails, and the read raises its LaszipError."""
    name = "f7-las14-chunks250-evlrs.laz"
    if name not in made_files:
        pytest.skip(f"made file {name} needs fuzz/make_laz, which could not be built")
    data = bytearray(made_files[name].read_bytes())
    info = lasfmt.read_header(bytes(data))
    offset = info.offset_to_point_data
    (table,) = struct.unpack_from("<q", data, offset)
    chunks = struct.unpack_from("<I", data, table + 4)[0]
    sizes = [s for _, s in parallel_read._decode_chunk_table(data[table + 8 :], chunks, False)]
    damaged = offset + 8 + sum(sizes[:6])
    # After the chunk's first point and its point count: the layers' sizes.
    start = damaged + info.point_record_length + 4
    data[start : start + 8] = b"\xff" * 8
    path = tmp_path / "damaged.laz"
    path.write_bytes(data)
    shm_before = set(os.listdir("/dev/shm"))

    with pytest.raises(vantorix.LaszipError) as caught:
        parallel_read.read(path, workers=2)
    assert any("in a parallel_read worker" in note for note in caught.value.__notes__)
    (leader,) = leaders
    assert processes_in_group(leader) == []
    assert shared_mappings() == []
    # Named shared memory would show there (other runs may add theirs).
    assert [e for e in set(os.listdir("/dev/shm")) - shm_before if "vantorix" in e] == []
    # The same file through one LasUnZipper fails alike.
    with pytest.raises(vantorix.LaszipError):
        one_unzipper(path)


def test_ctrl_c_ends_the_read(chunked_laz):
    """SIGINT in the middle of a read, as Ctrl-C sends it: the command ends
    at once, and its leader and workers are gone."""
    laz = chunked_laz(3, 600_000, 2000, seed=4)
    command = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "parallel_read.py"), str(laz), "--workers", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    leader = None
    deadline = time.monotonic() + 60
    while leader is None and command.poll() is None and time.monotonic() < deadline:
        try:
            with open(f"/proc/{command.pid}/task/{command.pid}/children") as f:
                children = [int(pid) for pid in f.read().split()]
        except OSError:
            children = []
        # The leader, once it has forked its workers.
        for pid in children:
            if len(processes_in_group(pid)) >= 3:
                leader = pid
        time.sleep(0.005)
    assert leader is not None, "the read ended before its workers were seen"
    command.send_signal(signal.SIGINT)
    out, err = command.communicate(timeout=TIMEOUT)
    assert (command.returncode, out) == (130, b"")
    assert b"interrupted; every worker has ended" in err
    assert processes_in_group(leader) == []


# --- Dask -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as running:
        yield running


def test_dask_array(cluster, made_files):
    from dask.distributed import Client

    name = "f7-las14-chunks250-evlrs.laz"
    if name not in made_files:
        pytest.skip(f"made file {name} needs fuzz/make_laz, which could not be built")
    path = made_files[name]
    array = parallel_read.dask_array(path, selection=LAYERED_SELECTION, points_per_task=500)
    spec = MADE[name.removesuffix(".laz")]
    assert array.shape == (spec.count, spec.record_length)
    # Groups of whole chunks of 250 points.
    assert array.chunks[0] == (500, 500, 500, 500, 260)
    with Client(cluster):
        records = array.compute()
    assert np.array_equal(records.reshape(-1), one_unzipper(path, LAYERED_SELECTION))


def test_many_tiles_on_a_cluster(cluster, tmp_path, capsys):
    from helpers import synthetic_las

    src = tmp_path / "las"
    src.mkdir()
    for k in range(3):
        header, records = synthetic_las(3 if k % 2 else 7, 2500, seed=k)
        (src / f"tile{k}.las").write_bytes(header + records)
    dst = tmp_path / "laz"
    assert many_tiles.main([str(src), str(dst), "--scheduler", cluster.scheduler_address]) == 0
    assert "3 tiles, 7,500 points" in capsys.readouterr().out
    for k in range(3):
        las = (src / f"tile{k}.las").read_bytes()
        assert one_unzipper(dst / f"tile{k}.laz").tobytes() == las_header_and_points(las)[1]
