"""Create/use/destroy cycles of every class, of failing constructions, of
failing calls and of failing opens and reopens on one LasZipDll, checked for
growth of resident memory, of open file descriptors and of the watched
reference counts (the file objects, the bytes under them):

    .venv/bin/python scripts/soak.py [--cycles N] [--warm-up N] [--data DIR] [SCENARIO ...]

Scenarios are those of tests/cycles.py and the opens and reopens below
(default: all), each run in a child process of its own, so that one that
crashes is reported and the others still run. Made files are used unless
--data DIR names a folder of real files (simple1_3.las, with 5 VLRs, and
simple.laz are then taken from it). Exits 1 when a reference count changed,
a file descriptor stayed open, resident memory grew by more than --tolerance
bytes (default 1 MiB) over a scenario's cycles (measured after its warm-up),
or a scenario's process died.
"""

import argparse
import atexit
import gc
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import cycles  # noqa: E402
import lasbytes  # noqa: E402
from cycles import _raises  # noqa: E402
from fileobjects import FailingOnSecondPass  # noqa: E402

import vantorix  # noqa: E402

DATA = None  # set by --data in the child


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def _with_vlrs(count):
    """A LAS file of made points with `count` VLRs (or simple1_3.las, which has 5)."""
    if DATA is not None and count == 5:
        return (pathlib.Path(DATA) / "simple1_3.las").read_bytes()
    block = b"".join(
        lasbytes.vlr(b"soak", 100 + i, bytes(range(i * 7 % 50))) for i in range(count)
    )
    return lasbytes.insert(cycles.LAS, len(cycles.HEADER), block, count)


def _folder():
    folder = tempfile.mkdtemp(prefix="vantorix-soak-")
    atexit.register(shutil.rmtree, folder, True)
    return pathlib.Path(folder)


# --- opens and reopens on one LasZipDll --------------------------------------------------------


def open_reader_of_no_las_file():
    folder = _folder()
    text = folder / "notes.txt"
    text.write_bytes(b"no LAS file here\n" * 40)
    short = folder / "short.las"
    short.write_bytes(cycles.LAS[:100])
    dll = vantorix.LasZipDll()

    def cycle():
        _raises(vantorix.LaszipError, dll.open_reader, str(text))
        _raises(vantorix.LaszipError, dll.open_reader, str(short))
        _raises(vantorix.LaszipError, dll.open_reader, str(folder / "absent.laz"))
        _raises(vantorix.LaszipError, dll.open_reader, str(folder))
        _raises(vantorix.LaszipError, dll.read_point)

    return cycle, [dll]


def reopen_reader_with_five_vlrs():
    folder = _folder()
    las = folder / "five.las"
    las.write_bytes(_with_vlrs(5))
    laz = folder / "five.laz"
    laz.write_bytes(cycles.zipped(*_split(_with_vlrs(5))))
    dll = vantorix.LasZipDll()

    def cycle():
        for path in (las, laz):
            dll.open_reader(str(path))
            assert dll.header.number_of_variable_length_records == 5
            for _ in range(10):
                dll.read_point()
            dll.close_reader()
        dll.open_reader(str(las))
        dll.close_reader()
        dll.close_reader()

    return cycle, [dll]


def _split(las):
    start = int.from_bytes(las[96:100], "little")
    return las[:start], las[start:]


def open_writer_that_fails():
    folder = _folder()
    source = folder / "five.las"
    source.write_bytes(_with_vlrs(5))
    dll = vantorix.LasZipDll()
    dll.open_reader(str(source))
    header = dll.header
    writer = vantorix.LasZipDll()
    writer.set_header(header)

    def cycle():
        _raises(vantorix.LaszipError, writer.open_writer, str(folder / "absent" / "out.laz"), True)
        _raises(ValueError, writer.open_writer, str(folder), False)
        _raises(vantorix.LaszipError, writer.write_point)
        writer.close_writer()
        fresh = vantorix.LasZipDll()
        _raises(vantorix.LaszipError, fresh.open_writer, str(folder / "absent" / "out.las"), False)

    return cycle, [dll, writer]


def update_inventory_without_writing():
    folder = _folder()
    source = folder / "five.las"
    source.write_bytes(_with_vlrs(5))
    reader = vantorix.LasZipDll()
    reader.open_reader(str(source))
    dll = vantorix.LasZipDll()

    def cycle():
        for handle in (dll, vantorix.LasZipDll(), reader):
            try:
                handle.update_inventory()
            except vantorix.LaszipError:
                pass
        point = vantorix.LasZipPoint()
        point.return_number = 1
        dll.set_point(point)
        try:
            dll.update_inventory()
        except vantorix.LaszipError:
            pass

    return cycle, [reader, dll]


def failing_zipper_constructions():
    header = cycles.HEADER
    five_header, _ = _split(_with_vlrs(5))

    def cycle():
        _raises(vantorix.LaszipError, vantorix.LasZipper, io.BytesIO(), b"no LAS header" * 30)
        _raises(vantorix.LaszipError, vantorix.LasZipper, io.BytesIO(), header[:150])
        _raises(vantorix.LaszipError, vantorix.LasZipper, io.BytesIO(), b"")
        _raises(TypeError, vantorix.LasZipper, io.BytesIO(), "text")
        _raises(
            vantorix.LaszipError,
            vantorix.LasZipper,
            cycles.FaultAt(b"", "write", 1, error=OSError),
            five_header,
        )
        _raises(
            vantorix.LaszipError,
            vantorix.LasZipper,
            cycles.FaultAt(b"", "tell", 2, error=OSError),
            five_header,
        )
        closed = io.BytesIO()
        closed.close()
        _raises(ValueError, vantorix.LasZipper, closed, header)

    return cycle, [header, five_header]


def zipper_on_header_cut_in_vlrs():
    # The header bytes end inside the third of five VLRs.
    five_header, _ = _split(_with_vlrs(5))
    cut = five_header[: len(cycles.HEADER) + 2 * 54 + 30]

    def cycle():
        _raises(vantorix.LaszipError, vantorix.LasZipper, io.BytesIO(), cut)

    return cycle, [cut]


def failing_opens_over_large_vlrs():
    # 40 VLRs of 60 KB; the file object fails inside the 21st VLR's payload
    # and, in turn, just after the last one.
    size, count = 60_000, 40
    block = b"".join(lasbytes.vlr(b"soak", i, bytes([i]) * size) for i in range(count))
    data = lasbytes.insert(cycles.LAS, len(cycles.HEADER), block, count)
    start = len(cycles.HEADER)
    places = [start + 20 * (54 + size) + 54 + size // 2, start + count * (54 + size) + 10]
    dll = vantorix.LasZipDll()

    def cycle():
        for at in places:
            _raises(vantorix.LaszipError, dll.open_reader, FailingOnSecondPass(data, at))

    return cycle, [data, dll]


def layered_reopens_by_name():
    # Point format 7 compresses in layers; by name such a file is read
    # through a stream buffer of ours with descriptors of its own.
    folder = _folder()
    laz = folder / "layered.laz"
    laz.write_bytes(cycles.LAZ)
    dll = vantorix.LasZipDll()

    def cycle():
        dll.open_reader(str(laz))
        for _ in range(10):
            dll.read_point()
        dll.close_reader()
        dll.open_reader(str(laz))
        dll.read_point()
        _raises(vantorix.LaszipError, dll.open_reader, str(laz))
        dll.close_reader()

    return cycle, [dll]


OPENS = {
    "open_reader of no LAS file, one LasZipDll": open_reader_of_no_las_file,
    "reopen reader with 5 VLRs, one LasZipDll": reopen_reader_with_five_vlrs,
    "open_writer that fails, one LasZipDll": open_writer_that_fails,
    "update_inventory on handles that never write": update_inventory_without_writing,
    "failing LasZipper constructions": failing_zipper_constructions,
    "LasZipper on header bytes cut inside a VLR": zipper_on_header_cut_in_vlrs,
    "failing opens over 40 VLRs of 60 KB, one LasZipDll": failing_opens_over_large_vlrs,
    "layered reopens by name, one LasZipDll": layered_reopens_by_name,
}
SCENARIOS = dict(cycles.SCENARIOS, **OPENS)


def soak(name, count, warm_up):
    cycle, watched = SCENARIOS[name]()
    for _ in range(warm_up):
        cycle()
    gc.collect()
    refs_before = [sys.getrefcount(o) for o in watched]
    rss_before = cycles.resident_bytes()
    fds_before = open_descriptors()
    started = time.process_time()
    for _ in range(count):
        cycle()
    seconds = time.process_time() - started
    gc.collect()
    return {
        "cycles": count,
        "rss_before": rss_before,
        "rss_after": cycles.resident_bytes(),
        "fds_before": fds_before,
        "fds_after": open_descriptors(),
        "refs_before": refs_before,
        "refs_after": [sys.getrefcount(o) for o in watched],
        "seconds": seconds,
    }


def child(args):
    global DATA
    DATA = args.data
    result = soak(args.child, args.cycles, args.warm_up)
    print(json.dumps(result), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=100_000)
    parser.add_argument("--warm-up", type=int, default=2_000)
    parser.add_argument("--tolerance", type=int, default=2**20)
    parser.add_argument("--data", help="folder of real LAS/LAZ files to use instead of made ones")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("scenarios", nargs="*", default=list(SCENARIOS))
    args = parser.parse_args()
    if args.child:
        child(args)
        return 0
    unknown = [s for s in args.scenarios if s not in SCENARIOS]
    if unknown:
        parser.error(f"unknown scenario {unknown[0]!r}; choose from: {', '.join(SCENARIOS)}")
    print(f"files: {'real ones from ' + args.data if args.data else 'made ones'}")

    failed = False
    # Under AddressSanitizer freed memory stays resident in its quarantine.
    judge_memory = not cycles.sanitized()
    print(
        f"{'scenario':46} {'cycles':>7} {'RSS before':>11} {'RSS after':>11} {'growth':>9}"
        f" {'fds':>9}  refcounts before -> after  {'s':>6}"
    )
    for name in args.scenarios:
        command = [
            sys.executable,
            __file__,
            "--child",
            name,
            "--cycles",
            str(args.cycles),
            "--warm-up",
            str(args.warm_up),
        ]
        if args.data:
            command += ["--data", args.data]
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            failed = True
            how = (
                f"killed by {signal.Signals(-done.returncode).name}"
                if done.returncode < 0
                else f"exit {done.returncode}"
            )
            last = done.stderr.strip().splitlines()[-1:] or [""]
            print(f"{name:46} FAILED: {how} {last[0]}", flush=True)
            continue
        r = json.loads(done.stdout.strip().splitlines()[-1])
        growth = r["rss_after"] - r["rss_before"]
        bad = (
            r["refs_after"] != r["refs_before"]
            or r["fds_after"] > r["fds_before"]
            or (judge_memory and growth > args.tolerance)
        )
        failed |= bad
        print(
            f"{name:46} {r['cycles']:7} {r['rss_before'] / 2**20:9.1f}Mi "
            f"{r['rss_after'] / 2**20:9.1f}Mi {growth / 2**10:+7.0f}Ki "
            f"{r['fds_before']:>4}->{r['fds_after']:<4} "
            f"{r['refs_before']} -> {r['refs_after']}  {r['seconds']:6.1f}"
            f"{'  FAILED' if bad else ''}",
            flush=True,
        )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
