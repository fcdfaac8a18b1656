"""One-buffer decompress_into and compress beside LASzip alone and beside lazrs.

For every file, each side does the same job in a process of its own:

- decompress: the whole file into one buffer (anonymous memory, as numpy.empty).
  vantorix: LasUnZipper on open(..., "rb"), one decompress_into;
  native:   benchmarks/native_decompress's direct_work, LASzip's reader and a
            raw writer whose stream buffer is the destination memory;
  lazrs:    LasZipDecompressor(file object, LASzip VLR).decompress_many.
- compress: the LAS file's records, read into memory, into a LAZ file.
  vantorix: the file's bytes read, LasZipper(open(..., "wb+"), header),
            one compress, done();
  native:   benchmarks/native_compress file, LASzip reading the LAS file and
            writing the LAZ file itself;
  lazrs:    the same bytes, LasZipCompressor(...).compress_many, done().

Rounds are interleaved (every side of every job once per round, the order
turned each round), times are processor seconds of the child, best of the
rounds, and each side's peak resident memory is its process's VmHWM (its own
high-water mark: ru_maxrss would count the parent's size at the fork). Since
wall and processor time both swing on a busy machine, instructions are
counted too, under valgrind's callgrind, on smaller files: for the Python
sides, those of a whole child minus those of a child that stops just before
the work.

    .venv/bin/python benchmarks/bench_codecs.py                 # 2,000,000 points, ~6 min
    .venv/bin/python benchmarks/bench_codecs.py --quick         # 200,000 points, ~1.5 min
    .venv/bin/python benchmarks/bench_codecs.py --data DIR      # the LAZ files in DIR
    .venv/bin/python benchmarks/bench_codecs.py --no-instructions
    .venv/bin/python benchmarks/bench_codecs.py --no-fast        # Debian's LASzip alone

vantorix and the native loops run twice: with the LASzip they were linked
against (Debian's), and with the one the wheel carries (scripts/build-laszip.sh,
built into build/laszip-fast on first use), which the same binaries load
through LD_LIBRARY_PATH; the sides marked "+fast" (each child checks which
library it mapped).

By default the files are made here: synthetic points of formats 3 and 7,
compressed with LasZipper. lazrs is installed from benchmarks/requirements.txt with
pip on the first run; the native programs are built into build/native.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

import native

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH_BUILD = native.BUILD
NATIVE_DECOMPRESS = BENCH_BUILD / "native_decompress"
NATIVE_COMPRESS = BENCH_BUILD / "native_compress"
REQUIREMENTS = pathlib.Path(__file__).resolve().parent / "requirements.txt"
MIB = 1 << 20
# Memory a one-buffer call may use beyond the bytes it is given and makes.
SLACK = 32 * MIB
BASE_SIDES = ("vantorix", "native", "lazrs")
FAST_SIDES = ("vantorix+fast", "native+fast")
# The fast LASzip's lib/ when its sides run (set by main).
FAST_LIB = None


# --- setup ------------------------------------------------------------------


def ensure_requirements():
    try:
        import lazrs  # noqa: F401
    except ImportError:
        print(f"installing benchmarks/{REQUIREMENTS.name} ...", flush=True)
        subprocess.run(
            [sys.executable, "-m", "pip", "install", "-q", "-r", str(REQUIREMENTS)], check=True
        )


def build_native():
    native.build("native_decompress", "native_compress")


def build_fast_laszip():
    """lib/ of the wheel's LASzip, built by scripts/build-laszip.sh (reused when unchanged)."""
    result = subprocess.run(
        ["sh", str(ROOT / "scripts" / "build-laszip.sh")], capture_output=True, text=True
    )
    if result.returncode != 0:
        raise SystemExit(f"scripts/build-laszip.sh failed (--no-fast skips it):\n{result.stderr}")
    return pathlib.Path(result.stdout.strip().splitlines()[-1]) / "lib"


def side_env(side):
    """The environment of a side's process: a "+fast" side loads the fast LASzip."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    if side.endswith("+fast"):
        env["LD_LIBRARY_PATH"] = str(FAST_LIB)
    return env


def check_loaded(side, loaded):
    """Each side runs on the LASzip it names."""
    fast = FAST_LIB is not None and all(p.startswith(str(FAST_LIB)) for p in loaded)
    if not loaded or fast != side.endswith("+fast"):
        raise SystemExit(f"side {side} loaded the wrong LASzip: {loaded}")


def native_loaded(program, side):
    linked = run_child(["ldd", str(program)], env=side_env(side))
    return [line.split("=>")[1].split()[0] for line in linked.splitlines() if "liblaszip" in line]


# --- LAS/LAZ headers ----------------------------------------------------------

# Bytes of each point format's fixed part; the rest of a record is extra bytes.
BASE_LENGTH = {0: 20, 1: 28, 2: 26, 3: 34, 4: 57, 5: 63, 6: 30, 7: 36, 8: 38, 9: 59, 10: 67}


def header_info(data):
    """Fields of LAS/LAZ header bytes the jobs need, and the LASzip VLR's payload."""
    header_size = struct.unpack_from("<H", data, 94)[0]
    offset, vlr_count = struct.unpack_from("<II", data, 96)
    point_format = data[104] & 0x3F
    length, legacy = struct.unpack_from("<HI", data, 105)
    count = legacy
    if data[25] >= 4 and not legacy:
        count = struct.unpack_from("<Q", data, 247)[0]
    position, laszip_vlr, kept = header_size, None, []
    for _ in range(vlr_count):
        user_id = data[position + 2 : position + 18].rstrip(b"\0")
        record_id, size = struct.unpack_from("<HH", data, position + 18)
        end = position + 54 + size
        if (user_id, record_id) == (b"laszip encoded", 22204):
            laszip_vlr = bytes(data[position + 54 : end])
        else:
            kept.append(bytes(data[position:end]))
        position = end
    return {
        "offset": offset,
        "length": length,
        "count": count,
        "format": point_format,
        "extra": length - BASE_LENGTH[point_format],
        "laszip_vlr": laszip_vlr,
        "header_size": header_size,
        "kept_vlrs": kept,
        "vlr_end": position,
    }


def uncompressed_header(laz):
    """The bytes an uncompressed copy of a LAZ file starts with: the LASzip VLR
    dropped, the compression bits of the point format cleared."""
    info = header_info(laz)
    vlrs = b"".join(info["kept_vlrs"]) + bytes(laz[info["vlr_end"] : info["offset"]])
    head = bytearray(laz[: info["header_size"]])
    head[104] &= 0x3F
    struct.pack_into("<II", head, 96, info["header_size"] + len(vlrs), len(info["kept_vlrs"]))
    return bytes(head) + vlrs


# --- made files -----------------------------------------------------------------


def make_synthetic(point_format, count, folder):
    """Writes synthetic<F>.las and synthetic<F>.laz (through LasZipper)."""
    import vantorix

    sys.path.insert(0, str(ROOT / "tests"))
    from helpers import synthetic_las

    header, records = synthetic_las(point_format, count, seed=point_format)
    stem = folder / f"synthetic{point_format}"
    stem.with_suffix(".las").write_bytes(header + records)
    with open(stem.with_suffix(".laz"), "wb+") as out:
        zipper = vantorix.LasZipper(out, header)
        zipper.compress(records)
        zipper.done()


def make_las_twin(laz, las):
    """The uncompressed twin of a LAZ file, for the compression job."""
    import io

    import vantorix

    data = laz.read_bytes()
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    h = unzipper.header
    records = bytearray(
        (h.number_of_point_records or h.extended_number_of_point_records)
        * h.point_data_record_length
    )
    unzipper.decompress_into(records)
    las.write_bytes(uncompressed_header(data) + records)


# --- the children -------------------------------------------------------------


def resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(job, side, path, out, mode):
    """One job in this process; prints a JSON line of its figures. Mode
    "timed" also checksums the records; "counted" does the job alone and
    "dry" stops just before the work, for instruction counts. No numpy: the
    destination is anonymous memory, given pages as it is written, as
    numpy.empty's would be."""
    import mmap

    dry = mode == "dry"
    if side == "vantorix":
        import vantorix
    else:
        import lazrs
    base = resident_kib("VmRSS")
    start = time.process_time()
    digest = None
    if job == "decompress":
        with open(path, "rb") as f:
            if side == "vantorix":
                unzipper = vantorix.LasUnZipper(f)
                h = unzipper.header
                count = h.number_of_point_records or h.extended_number_of_point_records
                destination = mmap.mmap(-1, count * h.point_data_record_length)
                if not dry:
                    unzipper.decompress_into(destination)
                unzipper.close()
            else:
                head = f.read(100)
                info = header_info(head + f.read(header_info_size(head) - len(head)))
                f.seek(info["offset"])
                decompressor = lazrs.LasZipDecompressor(f, info["laszip_vlr"])
                destination = mmap.mmap(-1, info["count"] * info["length"])
                if not dry:
                    decompressor.decompress_many(destination)
        seconds = time.process_time() - start
        size = len(destination)
        if mode == "timed":
            digest = hashlib.blake2b(destination, digest_size=16).hexdigest()
    else:
        with open(path, "rb") as f:
            data = f.read()
        info = header_info(data)
        view = memoryview(data)
        records = view[info["offset"] : info["offset"] + info["count"] * info["length"]]
        with open(out, "wb+") as f:
            if side == "vantorix":
                zipper = vantorix.LasZipper(f, bytes(view[: info["offset"]]))
                if not dry:
                    zipper.compress(records)
                    zipper.done()
            else:
                f.write(view[: info["offset"]])
                vlr = lazrs.LazVlr.new_for_compression(info["format"], info["extra"])
                compressor = lazrs.LasZipCompressor(f, vlr)
                if not dry:
                    compressor.compress_many(records)
                    compressor.done()
            size = f.tell()
        seconds = time.process_time() - start
    with open("/proc/self/maps") as maps:
        loaded = sorted({line.split()[-1] for line in maps if "liblaszip" in line})
    print(
        json.dumps(
            {
                "laszip": loaded,
                "seconds": seconds,
                "peak_kib": resident_kib("VmHWM"),
                "base_kib": base,
                "bytes": size,
                "digest": digest,
            }
        )
    )


def header_info_size(head):
    """How many leading bytes hold the header and its VLRs."""
    return struct.unpack_from("<I", head, 96)[0]


def run_child(argv, env=None):
    result = subprocess.run(argv, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise SystemExit(
            f"{' '.join(map(str, argv))} failed ({result.returncode}):\n{result.stderr}"
        )
    return result.stdout


def python_child(job, side, path, out, mode="timed"):
    return [sys.executable, __file__, "--child", job, side, str(path), str(out), mode]


def native_command(job, path, out):
    if job == "decompress":
        return [str(NATIVE_DECOMPRESS), "run", str(path), "0", "1", "direct"]
    return [str(NATIVE_COMPRESS), "file", str(path), str(out)]


def run_side(job, side, path, out):
    """(processor seconds, peak KiB, KiB before the job, bytes made, digest)."""
    kind = side.split("+")[0]
    if kind != "native":
        figures = json.loads(run_child(python_child(job, kind, path, out), env=side_env(side)))
        if kind == "vantorix":
            check_loaded(side, figures["laszip"])
        return figures
    fields = {}
    for line in run_child(native_command(job, path, out), env=side_env(side)).splitlines():
        words = line.split()
        if job == "decompress":
            fields[words[0]] = float(words[1])
        else:
            fields.update(zip(words[::2], map(float, words[1::2])))
    seconds = fields["direct_work"] if job == "decompress" else fields["cpu"]
    return {
        "seconds": seconds,
        "peak_kib": fields["peak_kib"],
        "base_kib": 0,
        "bytes": None,
        "digest": None,
    }


# --- instruction counts -------------------------------------------------------


def callgrind(argv, toggle=None, side="native"):
    with tempfile.NamedTemporaryFile(dir=BENCH_BUILD) as out:
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out.name}"]
        if toggle:
            command.append(f"--toggle-collect={toggle}")
        env = dict(side_env(side), PYTHONHASHSEED="0")
        result = subprocess.run(
            command + [str(a) for a in argv], capture_output=True, text=True, env=env
        )
    if result.returncode != 0:
        raise SystemExit(f"callgrind of {argv} failed:\n{result.stderr[-2000:]}")
    for line in result.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    raise RuntimeError(result.stderr)


def count_instructions(job, side, path, out):
    kind = side.split("+")[0]
    if kind == "native":
        toggle = "*direct_work*" if job == "decompress" else "*file_to_file*"
        return callgrind(native_command(job, path, out), toggle, side)
    return callgrind(python_child(job, kind, path, out, "counted"), side=side) - callgrind(
        python_child(job, kind, path, out, "dry"), side=side
    )


# --- the report -----------------------------------------------------------------


def files_for(args, folder, count):
    """[(name, LAZ path, LAS path)] made here or taken from --data."""
    if args.data is not None and count == args.points:
        found = sorted(pathlib.Path(args.data).glob("*.laz"))
        if not found:
            raise SystemExit(f"no .laz files in {args.data}")
        files = []
        for laz in found:
            las = folder / (laz.stem + ".las")
            run_child([sys.executable, __file__, "--twin", str(laz), str(las)])
            files.append((laz.name, laz, las))
        return files
    files = []
    for point_format in (3, 7):
        run_child([sys.executable, __file__, "--make", str(point_format), str(count), str(folder)])
        stem = folder / f"synthetic{point_format}"
        files.append((stem.name, stem.with_suffix(".laz"), stem.with_suffix(".las")))
    return files


def verdict(ok):
    return "PASS" if ok else "FAIL"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--points",
        type=int,
        default=2_000_000,
        help="points of each made file (default 2,000,000)",
    )
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    parser.add_argument(
        "--data", type=pathlib.Path, help="a folder of LAZ files to use instead of made ones"
    )
    parser.add_argument(
        "--instruction-points",
        type=int,
        default=100_000,
        help="points of the made files instructions are counted on (default 100,000)",
    )
    parser.add_argument("--no-instructions", action="store_true")
    parser.add_argument(
        "--no-fast", action="store_true", help="leave out the sides on the wheel's fast LASzip"
    )
    parser.add_argument(
        "--quick", action="store_true", help="200,000 points, 2 rounds, instructions on 50,000"
    )
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--make", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--twin", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    if args.make:
        make_synthetic(int(args.make[0]), int(args.make[1]), pathlib.Path(args.make[2]))
        return
    if args.twin:
        make_las_twin(pathlib.Path(args.twin[0]), pathlib.Path(args.twin[1]))
        return
    if args.quick:
        args.points, args.rounds, args.instruction_points = 200_000, 2, 50_000

    ensure_requirements()
    build_native()
    global FAST_LIB
    sides = BASE_SIDES
    if not args.no_fast:
        FAST_LIB = build_fast_laszip()
        sides = BASE_SIDES + FAST_SIDES
        for side in ("native", "native+fast"):
            check_loaded(side, native_loaded(NATIVE_DECOMPRESS, side))
            check_loaded(side, native_loaded(NATIVE_COMPRESS, side))
        print(
            f"fast LASzip: {FAST_LIB} ({(FAST_LIB.parent / 'BUILD-INFO').read_text().splitlines()[2]})"
        )
    versions = run_child(
        [
            sys.executable,
            "-c",
            "import vantorix, lazrs, importlib.metadata as m;"
            "print(vantorix.__file__, '.'.join(map(str, vantorix.get_version())),"
            " m.version('lazrs'))",
        ]
    ).split()
    print(
        f"vantorix from {versions[0]}\nLASzip {versions[1]}, lazrs {versions[2]} "
        f"(single-threaded classes)"
    )
    BENCH_BUILD.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=BENCH_BUILD) as tmp:
        tmp = pathlib.Path(tmp)
        files = files_for(args, tmp, args.points)
        out = tmp / "out.laz"
        jobs = [
            (job, name, laz if job == "decompress" else las)
            for name, laz, las in files
            for job in ("decompress", "compress")
        ]
        best = {}
        for round_index in range(args.rounds):
            for job, name, path in jobs:
                # Turned each round, so that no side always runs first.
                turn = round_index % len(sides)
                order = sides[turn:] + sides[:turn]
                for side in order:
                    figures = run_side(job, side, path, out)
                    key = (job, name, side)
                    kept = best.setdefault(key, figures)
                    kept["seconds"] = min(kept["seconds"], figures["seconds"])
                    kept["peak_kib"] = max(kept["peak_kib"], figures["peak_kib"])
            print(f"round {round_index + 1} of {args.rounds} done", flush=True)

        instructions = {}
        if not args.no_instructions:
            small = tmp / "small"
            small.mkdir()
            small_files = files_for(args, small, args.instruction_points)
            tasks = [
                (job, name, side, laz if job == "decompress" else las)
                for name, laz, las in small_files
                for job in ("decompress", "compress")
                for side in sides
            ]
            # Counts do not depend on the load: two at a time, one per core.
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                counts = pool.map(
                    lambda t: count_instructions(
                        t[0], t[2], t[3], small / f"out-{t[0]}-{t[1]}-{t[2]}.laz"
                    ),
                    tasks,
                )
                for (job, name, side, _), count in zip(tasks, counts):
                    instructions[(job, name, side)] = count

        report(args, files, best, instructions, sides)


def short(side):
    """A side's name in a table's head: vtx, nat, lazrs; +f on the wheel's LASzip."""
    return side.replace("vantorix", "vtx").replace("native", "nat").replace("+fast", "+f")


def report(args, files, best, instructions, sides):
    fast = "vantorix+fast" in sides
    print(
        f"\n{args.rounds} interleaved rounds; processor seconds, best of the rounds; "
        f"peak = each process's VmHWM in MiB; growth = peak - resident size before the job"
        + ("; vtx = vantorix, nat = native, +f = on the wheel's LASzip" if fast else "")
    )
    # Ratios read like speed ratios: the other side's time over vantorix's.
    pairs = [("native", "vantorix"), ("lazrs", "vantorix")]
    if fast:
        pairs += [("native+fast", "vantorix+fast"), ("lazrs", "vantorix+fast")]
        pairs += [("vantorix", "vantorix+fast"), ("native", "native+fast")]
    goals = []
    for job in ("decompress", "compress"):
        title = (
            "decompress_into, one buffer for the whole file"
            if job == "decompress"
            else "compress, one buffer of the whole file's records, onto a file"
        )
        print(f"\n{title}")
        head = (
            f"{'file':<16} {'points':>9} | "
            + " ".join(f"{short(side):>8}" for side in sides)
            + " | "
            + " ".join(f"{short(a) + '/' + short(b):>11}" for a, b in pairs)
            + f" | {'peak vtx':>8} {'growth':>7} {'native':>7} {'lazrs':>7}"
        )
        print(head)
        print("-" * len(head))
        for name, laz, las in files:
            fig = {side: best[(job, name, side)] for side in sides}
            vtx, nat, rs = fig["vantorix"], fig["native"], fig["lazrs"]
            with open(laz if job == "decompress" else las, "rb") as f:
                head = f.read(100)
                info = header_info(head + f.read(header_info_size(head) - len(head)))
            points = info["count"]
            growth = (vtx["peak_kib"] - vtx["base_kib"]) * 1024

            def ratio(a, b, fig=fig):
                return fig[a]["seconds"] / fig[b]["seconds"]

            print(
                f"{name:<16} {points:>9} | "
                + " ".join(f"{fig[side]['seconds']:8.3f}" for side in sides)
                + " | "
                + " ".join(f"{ratio(a, b):11.3f}" for a, b in pairs)
                + f" | {vtx['peak_kib'] / 1024:8.0f} {growth / MIB:7.0f} "
                f"{nat['peak_kib'] / 1024:7.0f} {rs['peak_kib'] / 1024:7.0f}"
            )
            if job == "decompress":
                for side in ("vantorix", "vantorix+fast") if fast else ("vantorix",):
                    if fig[side]["digest"] != rs["digest"]:
                        raise SystemExit(f"{name}: {side} and lazrs decompressed different bytes")
                limit = vtx["bytes"] + SLACK
                goals.append(
                    (
                        growth <= limit,
                        f"{name}: decompress_into grows by "
                        f"{growth / MIB:.0f} MiB <= destination {vtx['bytes'] / MIB:.0f}"
                        f" + 32 MiB",
                    )
                )
                goals.append(
                    (
                        vtx["peak_kib"] <= 1.1 * rs["peak_kib"],
                        f"{name}: decompress_into"
                        f" peak {vtx['peak_kib'] / 1024:.0f} MiB <= 1.1 x lazrs's "
                        f"{rs['peak_kib'] / 1024:.0f} MiB",
                    )
                )
                goals.append(
                    (
                        ratio("native", "vantorix") >= 1.0,
                        f"{name}: decompress_into "
                        f"at {ratio('native', 'vantorix'):.3f} >= 1.0 x the native "
                        f"direct loop's speed (processor time)",
                    )
                )
                if fast:
                    goals.append(
                        (
                            ratio("lazrs", "vantorix+fast") >= 1.05,
                            f"{name}: decompress_into on the wheel's LASzip at "
                            f"{ratio('lazrs', 'vantorix+fast'):.3f} >= 1.05 x lazrs "
                            f"(processor time)",
                        )
                    )
            else:
                source = points * info["length"]
                limit = source + vtx["bytes"] + SLACK
                goals.append(
                    (
                        growth <= limit,
                        f"{name}: compress grows by {growth / MIB:.0f} MiB"
                        f" <= source {source / MIB:.0f} + output {vtx['bytes'] / MIB:.0f}"
                        f" + 32 MiB",
                    )
                )
                goals.append(
                    (
                        ratio("native", "vantorix") >= 0.97,
                        f"{name}: compress at "
                        f"{ratio('native', 'vantorix'):.3f} >= 0.97 x the native "
                        f"file-to-file loop's speed (processor time)",
                    )
                )
                if fast:
                    if fig["vantorix+fast"]["bytes"] != vtx["bytes"]:
                        raise SystemExit(
                            f"{name}: the two LASzip builds compressed to other sizes"
                        )
                    goals.append(
                        (
                            ratio("vantorix", "vantorix+fast") >= 0.97,
                            f"{name}: compress on the wheel's LASzip at "
                            f"{ratio('vantorix', 'vantorix+fast'):.3f} >= 0.97 x on "
                            f"Debian's (processor time: not slower, within the noise)",
                        )
                    )

    if instructions:
        print(
            f"\ninstructions (callgrind, millions), on made files of {args.instruction_points:,}"
            f" points; the ratios read like speed ratios (fewer instructions = faster)"
        )
        head = (
            f"{'job':<11} {'file':<12} | "
            + " ".join(f"{short(side):>8}" for side in sides)
            + " | "
            + " ".join(f"{short(a) + '/' + short(b):>11}" for a, b in pairs)
        )
        print(head)
        print("-" * len(head))
        for (job, name, side), count in instructions.items():
            if side != "vantorix":
                continue
            got = {s: instructions[(job, name, s)] for s in sides}
            print(
                f"{job:<11} {name:<12} | "
                + " ".join(f"{got[s] / 1e6:8.1f}" for s in sides)
                + " | "
                + " ".join(f"{got[a] / got[b]:11.3f}" for a, b in pairs)
            )
            nat = got["native"]
            goal = 1.0 if job == "decompress" else 0.97
            goals.append(
                (
                    nat / count >= goal,
                    f"{name}: {job} at {nat / count:.3f} >= {goal} x "
                    f"the native loop by instructions",
                )
            )
            if fast:
                goals.append(
                    (
                        got["vantorix"] / got["vantorix+fast"] >= 1.0,
                        f"{name}: {job} on the wheel's LASzip at "
                        f"{got['vantorix'] / got['vantorix+fast']:.3f} >= 1.0 x on Debian's "
                        f"by instructions",
                    )
                )

    print("\ngoals")
    for ok, text in goals:
        print(f"  {verdict(ok)}  {text}")


if __name__ == "__main__":
    main()
