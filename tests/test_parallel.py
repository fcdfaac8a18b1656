"""vantorix.parallel: one file decompressed by several processes into one shared
array delivers exactly what one LasUnZipper delivers, from a path, a file
opener or a web server (a real nginx); imperfect files end as LasUnZipper
ends them; a failing or interrupted read leaves no process and no shared
memory behind; dask_array on a stock cluster whose workers see only what is
installed."""

import functools
import io
import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from childrun import TIMEOUT, assert_every_interrupt_ends_clean, each_call_interrupted, run_child
from helpers import MADE, MADE_LAS, MADE_LAZ, synthetic_las, variable_chunk_laz
from lasbytes import LEGACY_COUNT, Layout, with_count
from webserver import Nginx, find_nginx

import vantorix
import vantorix.parallel
import vantorix.parallel.__main__
from vantorix.parallel import _http, _read, _workers

LAYERED_SELECTION = (
    vantorix.DECOMPRESS_SELECTIVE_CHANNEL_RETURNS_XY
    | vantorix.DECOMPRESS_SELECTIVE_Z
    | vantorix.DECOMPRESS_SELECTIVE_GPS_TIME
)


def one_unzipper(path_or_bytes, selection=vantorix.DECOMPRESS_SELECTIVE_ALL):
    if isinstance(path_or_bytes, bytes):
        f = io.BytesIO(path_or_bytes)
    else:
        f = open(path_or_bytes, "rb")
    with f, vantorix.LasUnZipper(f, selection) as unzipper:
        h = unzipper.header
        count = h.extended_number_of_point_records or h.number_of_point_records
        records = np.empty(count * h.point_data_record_length, np.uint8)
        unzipper.decompress_into(records)
    return records


def one_unzipper_failure(path):
    """The message of the LaszipError that reading the whole count in batches
    with one LasUnZipper ends in (a raised count may be far beyond memory)."""
    with open(path, "rb") as f, vantorix.LasUnZipper(f) as unzipper:
        h = unzipper.header
        count = h.extended_number_of_point_records or h.number_of_point_records
        batch = bytearray(1000 * h.point_data_record_length)
        try:
            for first in range(0, count, 1000):
                unzipper.decompress_into(
                    memoryview(batch)[: min(1000, count - first) * h.point_data_record_length]
                )
        except vantorix.LaszipError as error:
            return str(error)
    raise AssertionError(f"{path} reads whole")


@pytest.fixture
def one_chunk_shares(monkeypatch):
    """Shares of one chunk each, so that the small made files are split
    between the workers."""
    monkeypatch.setattr(_read, "MIN_SHARE_POINTS", 1)


def made(made_files, name):
    if name not in made_files:
        pytest.skip(f"made file {name} needs fuzz/make_laz, which could not be built")
    return made_files[name]


@pytest.fixture(scope="module")
def web_folder(tmp_path_factory):
    return tmp_path_factory.mktemp("served")


@pytest.fixture(scope="module")
def server(web_folder):
    if find_nginx() is None:
        pytest.skip("no nginx (Debian's nginx-light, which ./setup.sh test installs)")
    with Nginx(web_folder) as running:
        yield running


def serve(server, web_folder, path, name=None):
    """The URL of a copy of `path` (a path or bytes) in the served folder."""
    data = path if isinstance(path, bytes) else path.read_bytes()
    name = name or (path.name if not isinstance(path, bytes) else "data.laz")
    (web_folder / name).write_bytes(data)
    return server.url(name)


def Opener(path):
    """A picklable callable that opens the file anew, as fsspec's would (and
    that the workers can unpickle: not one of this test module's)."""
    return functools.partial(open, str(path), "rb")


SOURCES = ["path", "opener", "url"]


def source_of(kind, path, request):
    if kind == "path":
        return path
    if kind == "opener":
        return Opener(path)
    server = request.getfixturevalue("server")
    return serve(server, request.getfixturevalue("web_folder"), path)


# --- the records ----------------------------------------------------------------------------


@pytest.mark.parametrize("name", MADE_LAZ + MADE_LAS)
def test_equal_to_one_unzipper(name, made_files, one_chunk_shares):
    path = made(made_files, name)
    records = vantorix.parallel.read(path, workers=2)
    assert records.dtype == np.uint8
    assert np.array_equal(records, one_unzipper(path))


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize(
    "name",
    [
        "f7-las14-chunks250-evlrs.laz",
        "f3-las12-chunks10000.laz",
        "f0-las12-chunks300.laz",
        "f6-las14-default-evlrs.las",
    ],
)
def test_every_source(kind, name, made_files, one_chunk_shares, request):
    path = made(made_files, name)
    records = vantorix.parallel.read(source_of(kind, path, request), workers=3)
    assert np.array_equal(records, one_unzipper(path))


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize(
    "name", ["f7-las14-chunks250-evlrs.laz", "f9-las14-chunks500.laz", "f0-las12-chunks300.laz"]
)
def test_selection_passes_through(kind, name, made_files, one_chunk_shares, request):
    path = made(made_files, name)
    source = source_of(kind, path, request)
    records = vantorix.parallel.read(source, workers=2, selection=LAYERED_SELECTION)
    assert np.array_equal(records, one_unzipper(path, LAYERED_SELECTION))
    if MADE[name.removesuffix(".laz")].point_format >= 6:
        # The selection took effect: the fields left out read differently.
        assert not np.array_equal(records, one_unzipper(path))


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize(
    "point_format,sizes", [(3, [600, 1, 299, 450, 150]), (3, [1000, 780, 3, 997, 1000])]
)
def test_variable_chunks(kind, point_format, sizes, tmp_path, one_chunk_shares, request):
    data, records = variable_chunk_laz(point_format, sizes, seed=point_format)
    path = tmp_path / f"variable{point_format}.laz"
    path.write_bytes(data)
    got = vantorix.parallel.read(source_of(kind, path, request), workers=3)
    assert got.tobytes() == records


def test_files_of_one_chunk_or_none_found(made_files, tmp_path, one_chunk_shares):
    """A file without a chunk table (its compressor stopped before it wrote
    one) and a file of one chunk are still read whole."""
    data = bytearray(made(made_files, "f3-las12-chunks10000.laz").read_bytes())
    offset = Layout(data).offset_to_point_data
    struct.pack_into("<q", data, offset, offset)
    untabled = tmp_path / "untabled.laz"
    untabled.write_bytes(data)
    single = made_files["f3-las12-default.laz"]
    for path in (untabled, single):
        assert np.array_equal(vantorix.parallel.read(path, workers=2), one_unzipper(path))
    with pytest.raises(ValueError, match="workers must be at least 1"):
        vantorix.parallel.read(single, workers=0)


def test_an_empty_file_of_points(tmp_path):
    header, _ = synthetic_las(3, 1)
    las = bytearray(header)
    struct.pack_into("<I", las, LEGACY_COUNT, 0)
    path = tmp_path / "none.las"
    path.write_bytes(las)
    records = vantorix.parallel.read(path, workers=2)
    assert records.dtype == np.uint8 and len(records) == 0


def test_the_chunks_found_over_http_are_those_of_the_table(made_files, server, web_folder):
    """The chunk starts the leader's seeks show are the chunk table's, as an
    independent reader (lazrs) decodes it."""
    path = made(made_files, "f7-las14-chunks250-evlrs.laz")
    data = path.read_bytes()
    layout = Layout(data)
    expected = [layout.offset_to_point_data + 8]
    for size in chunk_sizes(data)[:-1]:
        expected.append(expected[-1] + size)
    http = _http.HttpFile(serve(server, web_folder, path))
    with http, vantorix.LasUnZipper(http) as unzipper:
        count = unzipper.header.extended_number_of_point_records
        starts = http.chunk_starts(unzipper, layout.offset_to_point_data, count, 250)
    assert starts == expected


# --- imperfect files ------------------------------------------------------------------------


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize(
    "name",
    ["f6-las14-default-evlrs.las", "f7-las14-chunks250-evlrs.laz", "f3-las12-chunks10000.laz"],
)
@pytest.mark.parametrize("more", [1, 1000, 2**31])
def test_a_count_above_the_records_fails_as_one_unzipper_does(
    kind, name, more, made_files, tmp_path, one_chunk_shares, request
):
    """Never the EVLRs, the chunk table or made-up points as records: the
    read raises LasUnZipper's own LaszipError where the records end."""
    original = made(made_files, name)
    count = len(one_unzipper(original)) // Layout(original.read_bytes()).record_length
    path = tmp_path / f"raised-{name}"
    path.write_bytes(with_count(original.read_bytes(), count + more))
    one_unzipper_failure(path)
    with pytest.raises(vantorix.LaszipError) as caught:
        vantorix.parallel.read(source_of(kind, path, request), workers=2)
    assert str(caught.value) in share_failures(path)


def share_failures(path):
    """What one LasUnZipper raises reading the file whole, or reading each
    share of one chunk (or one record) that it cannot read whole: where the
    data ends, or that the share's first record is not in the file."""
    whole = {one_unzipper_failure(path)}
    try:
        plan, shares = _read._plan(path, vantorix.DECOMPRESS_SELECTIVE_ALL, 1)
    except vantorix.LaszipError as error:
        # More points than the chunk table holds: found by a seek to the last chunk.
        return whole | {str(error)}
    os.close(plan.fd)
    step = plan.chunk_points or 1
    found = set()
    for first in range(0, plan.reach, step):
        records = bytearray(min(step, plan.reach - first) * plan.record_length)
        # Each share by a reader of its own, as a worker of its own may read it.
        with open(path, "rb") as f, vantorix.LasUnZipper(f) as unzipper:
            try:
                unzipper.seek(first - 1 if first and step == 1 else first)
                if first and step == 1:
                    unzipper.decompress_into(bytearray(plan.record_length))
                unzipper.decompress_into(records)
            except vantorix.LaszipError as error:
                found.add(str(error))
    assert found
    return whole | found


@pytest.mark.parametrize("kind", ["las", "laz"])
@pytest.mark.parametrize("legacy, extended", [(500, 1000), (1007, 1000), (1000, 400)])
def test_las14_counts_that_disagree_are_read_as_one_unzipper_reads_them(
    las14_fixed, kind, legacy, extended, tmp_path, one_chunk_shares
):
    data = las14_fixed[kind].read_bytes()
    data = with_count(with_count(data, legacy, extended=False), extended, legacy=False)
    path = tmp_path / f"disagree.{kind}"
    path.write_bytes(data)
    expected = one_unzipper(path)
    assert len(expected) == 1000 * 34
    assert np.array_equal(vantorix.parallel.read(path, workers=3), expected)
    if _has_dask():
        array = vantorix.parallel.dask_array(path, points_per_task=300)
        assert array.shape == (1000, 34)
        assert np.array_equal(array.compute(scheduler="synchronous").reshape(-1), expected)


def _has_dask():
    try:
        import dask.array  # noqa: F401
    except ImportError:
        return False
    return True


def test_a_cut_file_fails_as_one_unzipper_does(made_files, tmp_path, one_chunk_shares):
    data = made(made_files, "f3-las12-chunks10000.laz").read_bytes()
    path = tmp_path / "cut.laz"
    path.write_bytes(data[: len(data) * 2 // 3])
    with pytest.raises(vantorix.LaszipError) as alone:
        one_unzipper(path)
    with pytest.raises(vantorix.LaszipError) as caught:
        vantorix.parallel.read(path, workers=3)
    assert str(caught.value) == str(alone.value)


@pytest.mark.parametrize("past", [0, 1, 5])
def test_a_seek_to_the_record_past_the_point_data_then_a_read_fails(made_files, past):
    """An uncompressed LAS 1.4 file whose count was raised: a seek to a record
    at or past the end of the point data reads none of the EVLR bytes after
    it, and fails as reading on from the record before does."""
    data = made(made_files, "f6-las14-default-evlrs.las").read_bytes()
    length = Layout(data).record_length
    count = len(one_unzipper(data)) // length
    raised = with_count(data, count + 10)
    with vantorix.LasUnZipper(io.BytesIO(raised)) as unzipper:
        unzipper.seek(count - 1)
        unzipper.decompress_into(bytearray(length))
        with pytest.raises(vantorix.LaszipError) as read_on:
            unzipper.decompress_into(bytearray(length))
    with vantorix.LasUnZipper(io.BytesIO(raised)) as unzipper:
        # (Past the end the seek itself raises, as after a read found it.)
        with pytest.raises(vantorix.LaszipError) as sought:
            unzipper.seek(count + past)
            unzipper.decompress_into(bytearray(length))
        # Seeking back, the intact records are still there.
        unzipper.seek(count - 1)
        last = bytearray(length)
        unzipper.decompress_into(last)
    assert str(sought.value) == str(read_on.value)
    assert sought.value.intact_records == count
    assert bytes(last) == one_unzipper(data)[-length:].tobytes()


# --- the file under the workers -------------------------------------------------------------


def test_a_path_replaced_before_the_workers_open_it(made_files, tmp_path, monkeypatch):
    """The workers read the file the read was planned on, whatever is at its
    name by then."""
    first = made(made_files, "f3-las12-chunks10000.laz")
    other = made(made_files, "f7-las14-chunks250-evlrs.laz")
    path = tmp_path / "moving.laz"
    path.write_bytes(first.read_bytes())
    real = _workers.run_shares

    def replace_then_run(*args, **kwargs):
        (tmp_path / "next.laz").write_bytes(other.read_bytes())
        os.replace(tmp_path / "next.laz", path)
        return real(*args, **kwargs)

    monkeypatch.setattr(_workers, "run_shares", replace_then_run)
    assert np.array_equal(vantorix.parallel.read(path, workers=2), one_unzipper(first))


@pytest.mark.parametrize("kind", ["path", "opener"])
def test_a_file_changed_in_place_before_the_workers_open_it(
    kind, made_files, tmp_path, monkeypatch
):
    path = tmp_path / "growing.laz"
    path.write_bytes(made(made_files, "f3-las12-chunks10000.laz").read_bytes())
    real = _workers.run_shares

    def append_then_run(*args, **kwargs):
        with open(path, "ab") as f:
            f.write(b"more")
        return real(*args, **kwargs)

    monkeypatch.setattr(_workers, "run_shares", append_then_run)
    with pytest.raises(vantorix.parallel.SourceChanged):
        vantorix.parallel.read(path if kind == "path" else Opener(path), workers=2)


@pytest.mark.parametrize("change", ["size", "points"])
def test_a_dask_task_that_finds_another_file_closes_what_it_opened(made_files, tmp_path, change):
    # A Dask worker goes on after the task's exception: nothing of it stays open.
    path = tmp_path / "changing.laz"
    original = made(made_files, "f3-las12-chunks10000.laz").read_bytes()
    path.write_bytes(original)
    opened = []

    def opener():
        f = open(path, "rb")  # noqa: SIM115 - the reader closes it
        opened.append(f)
        return f

    plan, _ = vantorix.parallel._read._plan(opener, vantorix.DECOMPRESS_SELECTIVE_ALL, 1)
    if change == "size":
        path.write_bytes(original + b"more")
    else:
        # The same header and size, other points: the count the reader finds
        # differs (the chunk table's) from the one planned on.
        plan.count += 1
    with pytest.raises(vantorix.parallel.SourceChanged):
        vantorix.parallel._read._read_group(plan, 0, 10)
    assert len(opened) == 2 and all(f.closed for f in opened)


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


def children():
    """The process ids of this process's children (nginx's among them)."""
    found = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            found.update(int(pid) for pid in f.read().split())
    return found


@pytest.fixture(params=["forked here", "clean leader"])
def leaders(request, monkeypatch):
    """The reads of the test fork their workers from this process, or from a
    leader process started for them; yields the ids of the leaders started,
    and afterwards checks that no process the reads started is left."""
    started = []
    if request.param == "clean leader":
        monkeypatch.setattr(_workers, "_may_fork_here", lambda: False)
        real = subprocess.Popen

        def popen(*args, **kwargs):
            process = real(*args, **kwargs)
            started.append(process.pid)
            return process

        monkeypatch.setattr(subprocess, "Popen", popen)
    before = children()
    yield started
    for leader in started:
        assert processes_in_group(leader) == []
    assert children() - before == set()


def shared_mappings():
    with open("/proc/self/maps") as f:
        return [line for line in f if "vantorix-parallel-read" in line]


def shm_entries():
    return {e for e in os.listdir("/dev/shm") if "vantorix" in e}


def assert_nothing_left(leaders, shm_before):
    # (The processes are checked when the test ends, by the leaders fixture.)
    assert shared_mappings() == []
    # Named shared memory would show there (other runs may add theirs).
    assert shm_entries() - shm_before == set()


def chunk_sizes(data):
    """The byte size of every chunk, as lazrs reads the chunk table."""
    import lazrs

    layout = Layout(data)
    vlr = lazrs.LazVlr(bytes(data[layout.laszip : layout.laszip + 34 + 6 * len(layout.items)]))
    source = io.BytesIO(bytes(data))
    source.seek(layout.offset_to_point_data)
    return [size for _, size in lazrs.read_chunk_table(source, vlr)]


def damaged_layers(path, tmp_path):
    """The file with the layer sizes of its 7th chunk damaged."""
    data = bytearray(path.read_bytes())
    layout = Layout(data)
    sizes = chunk_sizes(data)
    damaged = layout.offset_to_point_data + 8 + sum(sizes[:6])
    # After the chunk's first point and its point count: the layers' sizes.
    start = damaged + layout.record_length + 4
    data[start : start + 8] = b"\xff" * 8
    out = tmp_path / "damaged.laz"
    out.write_bytes(data)
    return out


@pytest.mark.parametrize("kind", SOURCES)
def test_failing_worker(kind, made_files, one_chunk_shares, leaders, tmp_path, request):
    """Damaged layer sizes in one chunk of a layered file: the worker that
    reads it fails, and the read raises its LaszipError."""
    path = damaged_layers(made(made_files, "f7-las14-chunks250-evlrs.laz"), tmp_path)
    source = source_of(kind, path, request)
    shm_before = shm_entries()
    with pytest.raises(vantorix.LaszipError) as caught:
        vantorix.parallel.read(source, workers=2)
    assert any("in a vantorix.parallel worker" in note for note in caught.value.__notes__)
    assert_nothing_left(leaders, shm_before)
    # The same file through one LasUnZipper fails alike.
    with pytest.raises(vantorix.LaszipError):
        one_unzipper(path)


def test_a_worker_killed(leaders, monkeypatch):
    # The leader imports the worker's target from this folder.
    monkeypatch.setenv("PYTHONPATH", os.path.dirname(os.path.abspath(__file__)))
    shm_before = shm_entries()
    with pytest.raises(_workers.WorkerExited, match="ended before finishing its shares"):
        _workers.run_shares(
            "test_parallel:_killed_worker",
            None,
            [(0, 1), (1, 1)],
            2,
            _workers.SharedMemory(1, "vantorix-parallel-read"),
        )
    assert_nothing_left(leaders, shm_before)


def _killed_worker(payload, memory):
    os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize("fork_here", [True, False], ids=["forked here", "clean leader"])
def test_ctrl_c_ends_the_read(chunked_laz, fork_here, tmp_path):
    """SIGINT in the middle of a read, as Ctrl-C sends it: the command ends
    at once, and every process it started is gone."""
    laz = chunked_laz(3, 600_000, 2000, seed=4)
    # A Python thread running keeps the read from forking its workers here.
    program = "import sys, threading, vantorix.parallel._read as r\n"
    if not fork_here:
        program += "threading.Thread(target=threading.Event().wait, daemon=True).start()\n"
    program += "sys.exit(r.main(sys.argv[1:]))\n"
    command = subprocess.Popen(
        [sys.executable, "-c", program, str(laz), "--workers", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    started = set()
    deadline = time.monotonic() + 60
    # Both workers, once they run (forked here: the command's children; else
    # the leader's, in its group).
    while command.poll() is None and time.monotonic() < deadline:
        started = set(descendants(command.pid))
        if len(started) >= (2 if fork_here else 3):
            break
        time.sleep(0.005)
    assert len(started) >= 2, "the read ended before its workers were seen"
    command.send_signal(signal.SIGINT)
    out, err = command.communicate(timeout=TIMEOUT)
    assert (command.returncode, out) == (130, b""), err.decode()[-3000:]
    assert b"interrupted; every worker has ended" in err
    assert [pid for pid in started if os.path.exists(f"/proc/{pid}")] == []


CALLS_OF_A_READ = ["open", "memfd_create", "pipe", "close", "fork", "read", "write"]


@pytest.mark.parametrize("call", [*CALLS_OF_A_READ, "waitpid", "waitid"])
@pytest.mark.parametrize("fork_here", [True, False], ids=["forked here", "clean leader"])
def test_ctrl_c_right_after_any_call_of_a_read_ends_it_with_nothing_left(
    call, fork_here, tmp_path
):
    """A SIGINT raised just after each such call a read makes in turn (a
    Ctrl-C landing there): every run ends in KeyboardInterrupt, with no
    process, descriptor, blocked signal or replaced handler left behind."""
    path = tmp_path / "shares.las"
    header, records = synthetic_las(3, 20_000, seed=5)
    path.write_bytes(header + records)
    runs = run_child(_read_interrupted_after_each_call, path, call, fork_here)
    assert_every_interrupt_ends_clean(runs)
    # (The leader forks the workers and reaps them; this process does not.)
    if fork_here or call not in ("fork", "waitid"):
        assert len(runs) > 1, "the read made no such call"


def _read_interrupted_after_each_call(path, call, fork_here):
    """Child: each_call_interrupted of a read of 16 shares on 2 workers."""
    if not fork_here:
        _workers._may_fork_here = lambda: False
    return each_call_interrupted(call, lambda: vantorix.parallel.read(path, workers=2))


def _raised_by_ctrl_c(error, cause):
    error.__cause__ = cause
    return error


@pytest.mark.parametrize(
    "error, code",
    [
        (KeyboardInterrupt(), 130),
        # numpy's report of its import cut short by Ctrl-C.
        (_raised_by_ctrl_c(ImportError("numpy C-extensions failed"), KeyboardInterrupt()), 130),
        (_raised_by_ctrl_c(OSError(9, "Bad file descriptor"), KeyboardInterrupt()), 130),
        (OSError(2, "No such file or directory"), 1),
        (ValueError("workers must be at least 1"), 1),
    ],
    ids=["interrupt", "import cut short", "clean-up after it", "no file", "bad argument"],
)
def test_the_command_ends_as_ctrl_c_when_ctrl_c_caused_the_error(error, code, monkeypatch, capsys):
    def read(*args):
        raise error

    monkeypatch.setattr(_read, "_read", read)
    assert _read.main(["FILE"]) == code
    said = "interrupted; every worker has ended" if code == 130 else str(error)
    assert capsys.readouterr().err == f"vantorix.parallel: {said}\n"


def test_the_command_lets_an_unrelated_import_error_through(monkeypatch):
    def read(*args):
        raise ImportError("no module named dask")

    monkeypatch.setattr(_read, "_read", read)
    with pytest.raises(ImportError, match="dask"):
        _read.main(["FILE"])


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    more = [int(c) for c in f.read().split()]
                    found.extend(more)
                    todo.extend(more)
        except OSError:
            pass
    return found


def test_the_command(made_files, capsys):
    path = made(made_files, "f3-las12-chunks10000.laz")
    assert vantorix.parallel._read.main([str(path), "--workers", "2"]) == 0
    out = capsys.readouterr().out
    assert f"{len(one_unzipper(path)):,} bytes of records in" in out
    assert vantorix.parallel._read.main([str(path) + ".missing"]) == 1
    assert "No such file or directory" in capsys.readouterr().err


@pytest.mark.parametrize("command", [["FILE"], ["write", "FILE", "OUT.laz"]])
def test_the_commands_refuse_no_workers_as_a_usage_error(command, capsys):
    with pytest.raises(SystemExit) as exited:
        vantorix.parallel.__main__.main([*command, "--workers", "0"])
    assert exited.value.code == 2
    assert "--workers must be at least 1" in capsys.readouterr().err


@pytest.mark.parametrize("data", [b"", b"LASF" + bytes(96)], ids=["empty", "100-bytes"])
def test_a_file_too_short_gets_laszippers_error(tmp_path, capsys, data):
    path = tmp_path / "short.las"
    path.write_bytes(data)
    with pytest.raises(vantorix.LaszipError) as expected:
        vantorix.LasUnZipper(io.BytesIO(data))
    with pytest.raises(vantorix.LaszipError) as raised:
        vantorix.parallel.read(path, workers=2)
    assert str(raised.value) == str(expected.value)
    assert vantorix.parallel._read.main([str(path)]) == 1
    assert capsys.readouterr().err == f"vantorix.parallel: {expected.value}\n"


def test_the_command_draws_its_progress_on_a_terminal(made_files):
    import pty

    path = made(made_files, "f3-las12-chunks10000.laz")
    main, terminal = pty.openpty()
    try:
        result = subprocess.run(
            [sys.executable, "-m", "vantorix.parallel", str(path), "--workers", "2"],
            stdout=terminal,
            stderr=subprocess.PIPE,
            timeout=TIMEOUT,
        )
        os.close(terminal)
        terminal = -1
        out = b""
        while True:
            try:
                part = os.read(main, 65536)
            except OSError:  # the terminal's other end closed
                break
            if not part:
                break
            out += part
    finally:
        os.close(main)
        if terminal >= 0:
            os.close(terminal)
    assert result.returncode == 0, result.stderr
    assert b"reading [##############################] 100.0%" in out
    assert b"bytes of records in" in out


# --- over HTTP ------------------------------------------------------------------------------


def big_laz(tmp_path_factory_or_path, count=300_000):
    from helpers import zip_with_laszipper

    header, records = synthetic_las(3, count, seed=9)
    return zip_with_laszipper(header + records)


@pytest.fixture(scope="module")
def big(web_folder):
    """A LAZ file of LASzip's default chunks, served."""
    path = web_folder / "big.laz"
    path.write_bytes(big_laz(None))
    return path


def test_every_byte_is_fetched_once(server, big):
    before = server.bytes_served("big.laz")
    records = vantorix.parallel.read(server.url("big.laz"), workers=4)
    assert np.array_equal(records, one_unzipper(big))
    assert server.bytes_served("big.laz") - before == big.stat().st_size


def test_a_part_fetches_only_its_chunks(server, big):
    pytest.importorskip("dask.array")
    array = vantorix.parallel.dask_array(server.url("big.laz"), points_per_task=50_000)
    before = server.bytes_served("big.laz")
    part = array[100_000:150_000].compute(scheduler="synchronous")
    assert np.array_equal(part.reshape(-1), one_unzipper(big)[100_000 * 34 : 150_000 * 34])
    # One chunk of six, and nothing the leader fetched.
    fetched = server.bytes_served("big.laz") - before
    assert 0 < fetched < big.stat().st_size / 5


@pytest.mark.parametrize(
    "location,error,message",
    [
        ("", FileNotFoundError, r"HTTP 404 Not Found"),
        ("norange", _http.HttpError, r"the server ignores range requests"),
    ],
)
def test_a_server_that_cannot_serve(server, big, location, error, message, leaders):
    name = "missing.laz" if error is FileNotFoundError else "big.laz"
    start = time.monotonic()
    with pytest.raises(error, match=message):
        vantorix.parallel.read(server.url(name, location), workers=2)
    assert time.monotonic() - start < 10
    assert leaders == []  # found by the leader, before any worker


def test_a_server_that_stops_serving_after_planning(web_folder, big, leaders, monkeypatch):
    """The server gone when the workers ask: each worker's exception ends the
    read."""
    if find_nginx() is None:
        pytest.skip("no nginx")
    shm_before = shm_entries()
    with Nginx(web_folder) as own:
        url = own.url("big.laz")
        real = _workers.run_shares

        def stop_then_run(*args, **kwargs):
            own.stop()
            return real(*args, **kwargs)

        monkeypatch.setattr(_workers, "run_shares", stop_then_run)
        with pytest.raises(vantorix.LaszipError, match="the file object failed") as caught:
            vantorix.parallel.read(url, workers=2)
    assert isinstance(caught.value.__cause__, _http.HttpError)
    assert "127.0.0.1" in str(caught.value.__cause__)
    assert_nothing_left(leaders, shm_before)


def test_a_connection_cut_mid_chunk(web_folder, leaders):
    """nginx ended while the workers' chunks arrive slowly: the read ends
    within seconds with the cut named."""
    if find_nginx() is None:
        pytest.skip("no nginx")
    path = web_folder / "cut.laz"
    path.write_bytes(big_laz(None, 600_000))
    shm_before = shm_entries()
    with Nginx(web_folder, slow_rate=100_000) as own:
        timer = threading.Timer(1.5, own.stop)
        timer.start()
        start = time.monotonic()
        try:
            with pytest.raises(vantorix.LaszipError, match="the file object failed") as caught:
                vantorix.parallel.read(own.url("cut.laz", "slow"), workers=2)
        finally:
            timer.cancel()
        assert time.monotonic() - start < 15
    assert isinstance(caught.value.__cause__, _http.HttpError)
    assert re.search(
        r"the connection was cut after \d+ of the \d+ bytes", str(caught.value.__cause__)
    )
    assert_nothing_left(leaders, shm_before)


# --- Dask -----------------------------------------------------------------------------------

CLUSTER_CHILD = """
import sys
import numpy as np
import vantorix, vantorix.parallel
from dask.distributed import Client, LocalCluster

path, expected_path, selection = sys.argv[1], sys.argv[2], int(sys.argv[3])
with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
    with Client(cluster) as client:
        # Nothing of the test suite on the workers' path.
        paths = client.run(lambda: [p for p in sys.path if "tests" in p or "examples" in p])
        assert all(not p for p in paths.values()), paths
        array = vantorix.parallel.dask_array(path, selection=selection, points_per_task=500)
        assert array.chunks[0] == (500, 500, 500, 500, 260), array.chunks
        records = array.compute()
expected = np.fromfile(expected_path, np.uint8)
assert np.array_equal(records.reshape(-1), expected)
print("ok", array.shape)
"""


def test_dask_array_on_a_stock_cluster(made_files, tmp_path):
    pytest.importorskip("dask.distributed")
    path = made(made_files, "f7-las14-chunks250-evlrs.laz")
    expected = tmp_path / "expected.bin"
    one_unzipper(path, LAYERED_SELECTION).tofile(expected)
    empty = tmp_path / "empty"
    empty.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            textwrap.dedent(CLUSTER_CHILD),
            str(path),
            str(expected),
            str(LAYERED_SELECTION),
        ],
        cwd=empty,
        env=env,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert result.returncode == 0, result.stderr
    spec = MADE["f7-las14-chunks250-evlrs"]
    assert f"ok ({spec.count}, {spec.record_length})" in result.stdout


def test_the_package_exports_its_functions_and_errors():
    import vantorix.parallel as parallel

    assert {"read", "dask_array", "write"} <= set(parallel.__all__)
    for name in parallel.__all__:
        assert getattr(parallel, name).__module__.startswith("vantorix.parallel"), name
    assert issubclass(parallel.WorkerExited, OSError)
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        parallel.nothing  # noqa: B018
