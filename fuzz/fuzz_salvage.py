"""Salvage campaign: imperfect LAS/LAZ files, what vantorix delivers beside LASzip alone.

    .venv/bin/python fuzz/fuzz_salvage.py --seed 1 [--data DIR] [--out fuzz-salvage] [--jobs 4]
    .venv/bin/python fuzz/fuzz_salvage.py --seed 1 --only 137     # replay one variant

Sources: the test suite's made files (helpers.MADE: every point format, LASzip's
default chunks, fixed chunks and variable chunks from fuzz/make_laz, the layered
formats 6 to 10, extra bytes, EVLRs after the chunk table) and the real files in
--data (default ../shared/data, those present). Variants of each, drawn from the
seed: cuts at random places in the point data and at the places that matter (inside
the header block and the VLRs, the chunk table's position, the first chunk, just before the chunk table, inside it,
inside the EVLRs, the last byte); the header's count raised and lowered (for a
LAS 1.4 header with two counts, both, and the legacy one alone); a cut with a
raised count; and unfinished outputs, the bytes a writer stopped before done()
leaves (LasZipper's output taken before done(), make_laz stopped part-way).
Variant i of a seed is the same on every run; --only i keeps its bytes in OUT.

For each variant, the records delivered are compared record by record with the
intact source's:

- LASzip alone: benchmarks/native_salvage opens the bytes by name
  (laszip_open_reader) and reads until laszip_read_point fails or LASzip's count
  is reached, turning each point into its raw record;
- vantorix, through an io.BytesIO: LasUnZipper read in batches, and after a
  failing batch, seek to its first record and read on one record at a time until
  the failure, and (in readers of their own) seek to records about the intact
  end, the header's last and one drawn from the bytes, then read on a few
  records one at a time; LasZipDll.open_reader with the file object and by name, read_point
  until it fails (X, Y, Z and intensity compared);
- vantorix.parallel.read by name, two workers, shares of one chunk: all or
  nothing, so it must deliver what LasUnZipper delivers when that reads every
  record the header states, and raise otherwise (never a made-up record).

A record is intact when it equals the source's record of the same index; every
other record delivered is made up. The report (also OUT/report.json) gives the
intact records delivered by each side over the campaign, the made-up ones, the
variants where vantorix delivered fewer intact records than LASzip alone, the
crashes, and what could not be recovered and why. The exit status is 1 when
vantorix delivered a made-up record or fewer intact records than LASzip alone,
or the parallel read was not all or nothing as LasUnZipper's read.
"""

import argparse
import collections
import concurrent.futures
import io
import json
import pathlib
import random
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "benchmarks"))

import helpers  # noqa: E402
from lasbytes import EXTENDED_COUNT, LEGACY_COUNT, Layout  # noqa: E402

DEFAULT_DATA = ROOT.parent / "shared" / "data"
BATCH = 1000
# Records read on after each seek of seek_then_read.
SEEK_READS = 3


# --- the reading side, in a child process -------------------------------------------------


def read_with_vantorix(path, out):
    """Writes what vantorix delivers from the file at `path` into `out`.*:
    LasUnZipper's raw records, LasZipDll's X, Y, Z and intensity (file object,
    file name); prints the messages that ended each as JSON."""
    import numpy as np
    import salvage_reader

    data = pathlib.Path(path).read_bytes()
    messages = {}
    records, messages["unzipper"] = salvage_reader.unzipper_records(data, BATCH)
    pathlib.Path(out + ".unzipper").write_bytes(records)
    pathlib.Path(out + ".seek").write_bytes(seek_then_read(data, len(records)))
    if (len(data) > 104 and data[104] & 0xC0) or b"laszip encoded" in data[:4096]:
        # Batches as long as the intact records LasUnZipper found: where the
        # file is imperfect, the intact end falls on convert's batch boundary.
        header = vantorix_header(data)
        intact = len(records) // header.point_record_length if header else 0
        records, messages["convert"] = convert_records(path, out, max(intact, 1))
        pathlib.Path(out + ".convert").write_bytes(records)
    from fileobjects import piped

    pipe = pathlib.Path(f"{out}.pipe")
    pipe.unlink(missing_ok=True)
    for kind, source in (
        ("dll_file_object", io.BytesIO(data)),
        ("dll_name", path),
        ("dll_named_pipe", piped(data, pipe)),
    ):
        points, messages[kind] = salvage_reader.dll_points(source, ("X", "Y", "Z", "intensity"))
        array = np.array(points, dtype=np.int64).reshape(-1, 4)
        pathlib.Path(out + "." + kind).write_bytes(array.astype("<i8").tobytes())
    import vantorix
    from vantorix.parallel import _read

    _read.MIN_SHARE_POINTS = 1
    try:
        parallel = vantorix.parallel.read(path, workers=2).tobytes()
        messages["parallel"] = ""
    except Exception as e:  # noqa: BLE001
        parallel = b""
        messages["parallel"] = f"{type(e).__name__}: {e}"
    pathlib.Path(out + ".parallel").write_bytes(parallel)
    print(json.dumps(messages))


def seek_then_read(data, intact_bytes):
    """LasUnZipper seeking to records about the intact end (the one before
    it, it, the one after, the header's last) and to one drawn from the
    bytes, each in a reader of its own, then reading on one record at a time
    until it fails or SEEK_READS records are read: each record delivered as
    its index (u64) and its bytes."""
    import vantorix

    out = bytearray()
    try:
        with vantorix.LasUnZipper(io.BytesIO(data)) as unzipper:
            header = unzipper.header
            count = header.number_of_point_records or header.extended_number_of_point_records
            length = header.point_data_record_length
    except Exception:  # noqa: BLE001 - no reader: nothing to seek in
        return b""
    if not length or not count:
        return b""
    intact = intact_bytes // length
    drawn = int.from_bytes(data[-8:].ljust(8, b"\0"), "little") % count
    for target in sorted({intact - 1, intact, intact + 1, count - 1, drawn}):
        if not 0 <= target < count:
            continue
        try:
            with vantorix.LasUnZipper(io.BytesIO(data)) as unzipper:
                unzipper.seek(target)
                one = bytearray(length)
                for index in range(target, min(count, target + SEEK_READS)):
                    unzipper.decompress_into(one)
                    out += struct.pack("<Q", index) + one
        except (vantorix.LaszipError, ValueError):
            pass
    return bytes(out)


def vantorix_header(data):
    from vantorix import las

    try:
        return las.read_header(data)
    except ValueError:
        return None


def convert_records(path, out, batch):
    """The records vantorix.convert.convert keeps from a LAZ file converted to
    LAS in batches of `batch` records, and the message that ended it, "" when
    the output was complete."""
    import vantorix.convert
    from vantorix import las

    target = out + ".convert.las"
    try:
        header = las.read_header(path)
        message, produced = "", target
        try:
            kept = vantorix.convert.convert(path, target, batch=batch).points
        except vantorix.convert.Incomplete as incomplete:
            message, produced, kept = f"Incomplete: {incomplete}", incomplete.part, incomplete.kept
    except Exception as e:  # noqa: BLE001 - the outcome is the report
        return b"", f"{type(e).__name__}: {e}"
    data = pathlib.Path(produced).read_bytes()
    offset = struct.unpack_from("<I", data, 96)[0]
    return data[offset : offset + kept * header.point_record_length], message


# --- sources --------------------------------------------------------------------------------


def made_sources(folder, make_laz):
    paths = helpers.write_made_files(folder, make_laz)
    return {f"made:{name}": path for name, path in sorted(paths.items())}


def real_sources(data_dir):
    found = {}
    for name in helpers.LAS_FILES + helpers.LAZ_FILES:
        path = pathlib.Path(data_dir) / name
        if path.is_file():
            found[f"real:{name}"] = path
    return found


def truth_records(path):
    """The intact file's raw records, through LasUnZipper."""
    import vantorix

    with open(path, "rb") as f:
        unzipper = vantorix.LasUnZipper(f)
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        length = header.point_data_record_length
        records = bytearray(count * length)
        unzipper.decompress_into(records)
    return bytes(records), length


# --- variants --------------------------------------------------------------------------------


def set_count(data, count, legacy=True, extended=True):
    out = bytearray(data)
    layout = Layout(data)
    (old,) = struct.unpack_from("<I", data, LEGACY_COUNT)
    if legacy and (old or data[104] & 0x3F < 6):
        struct.pack_into("<I", out, LEGACY_COUNT, min(count, 2**32 - 1))
    if extended and data[25] >= 4 and layout.header_size >= EXTENDED_COUNT + 8:
        struct.pack_into("<Q", out, EXTENDED_COUNT, count)
    return bytes(out)


def variants_of(key, path, count, rng, unfinished):
    """(name, bytes) of the variants of one source, drawn from `rng`."""
    data = path.read_bytes()
    layout = Layout(data)
    begin = layout.offset_to_point_data
    cuts = {rng.randrange(begin, len(data)) for _ in range(8)}
    named = {"before the points": begin, "the last byte": len(data) - 1}
    # Inside the header and the VLRs: refused by every reader, with the codec's
    # error (the parallel reader's planner once parsed such a header itself).
    named["inside the header block"] = 100
    if begin > layout.header_size + 20:
        named["inside the VLRs"] = layout.header_size + 20
    if layout.compressed:
        named["inside the chunk table's position"] = begin + 4
        named["inside the first chunk"] = begin + 8 + rng.randrange(1, 200)
    if layout.chunk_table is not None:
        named["just before the chunk table"] = layout.chunk_table
        named["inside the chunk table's header"] = layout.chunk_table + 3
        named["inside the chunk table"] = layout.chunk_table + 9
    if data[25] >= 4 and layout.header_size >= EXTENDED_COUNT + 8:
        (evlrs,) = struct.unpack_from("<Q", data, 235)
        if 0 < evlrs < len(data) - 1:
            named["inside the EVLRs"] = evlrs + 30
    out = []
    for where, at in sorted(named.items()):
        if 0 < at < len(data):
            out.append((f"cut {where} (byte {at})", data[:at]))
    for at in sorted(cuts - set(named.values())):
        out.append((f"cut at byte {at}", data[:at]))
    for name, n in [
        ("count +1", count + 1),
        ("count +1000", count + 1000),
        ("count x2", 2 * count),
        ("count -1", count - 1),
        (f"count lowered to {count // 3}", count // 3),
    ]:
        if n >= 0:
            out.append((name, set_count(data, n)))
    (legacy,) = struct.unpack_from("<I", data, LEGACY_COUNT)
    if legacy and data[25] >= 4:
        out.append(("legacy count lowered", set_count(data, count // 2, extended=False)))
        out.append(("legacy count raised", set_count(data, count + 7, extended=False)))
    at = rng.randrange(begin, len(data))
    out.append((f"cut at byte {at}, count +100", set_count(data[:at], count + 100)))
    out += [(name, made) for name, made in unfinished(key, path, count, rng)]
    return out


def unfinished_outputs(make_laz, scratch):
    """The unfinished outputs of a source: LasZipper's bytes before done()
    for the LAS twin of a default-chunk file, make_laz stopped part-way for
    the LAS twin of a fixed- or variable-chunk one."""
    import vantorix

    def unfinished(key, path, count, rng):
        if not key.startswith("made:") or not path.name.endswith(".laz"):
            return []
        spec = helpers.MADE[path.name[: -len(".laz")]]
        las = path.with_suffix(".las")
        out = []
        for k in sorted({rng.randrange(1, count) for _ in range(2)}):
            if spec.chunk is None:
                header, points = helpers.las_header_and_points(las.read_bytes())
                sink = io.BytesIO()
                zipper = vantorix.LasZipper(sink, header)
                zipper.compress(points[: k * spec.record_length])
                snapshot = sink.getvalue()
                # Given up, so that it warns of nothing when collected.
                zipper.__exit__(RuntimeError, RuntimeError("stopped"), None)
                out.append((f"unfinished LasZipper output, {k} records compressed", snapshot))
            elif make_laz is not None:
                target = scratch / f"unfinished-{path.stem}-{k}.laz"
                subprocess.run(
                    [str(make_laz), str(las), str(target), str(spec.chunk), str(k)],
                    check=True,
                    capture_output=True,
                )
                out.append(
                    (f"unfinished make_laz output, {k} records written", target.read_bytes())
                )
        return out

    return unfinished


# --- one variant -----------------------------------------------------------------------------


def intact_and_made_up(delivered, truth, length):
    """(intact, made up): records equal to the source's at the same index,
    and every other record delivered."""
    count = len(delivered) // length if length else 0
    intact = 0
    for i in range(count):
        if delivered[i * length : (i + 1) * length] == truth[i * length : (i + 1) * length]:
            intact += 1
    return intact, count - intact


def sought_intact_and_made_up(sought, truth, length):
    """(intact, made up) of seek_then_read's records, each after its index."""
    intact = made_up = 0
    step = 8 + length
    for at in range(0, len(sought) - step + 1, step):
        (index,) = struct.unpack_from("<Q", sought, at)
        record = sought[at + 8 : at + step]
        if record == truth[index * length : (index + 1) * length] and len(record) == length:
            intact += 1
        else:
            made_up += 1
    return intact, made_up


def fields_of(truth, length):
    import numpy as np

    rows = np.frombuffer(truth, np.uint8).reshape(-1, length)
    x, y, z = (rows[:, 4 * i : 4 * i + 4].copy().view("<i4").ravel() for i in range(3))
    intensity = rows[:, 12:14].copy().view("<u2").ravel()
    return np.stack([x, y, z, intensity], axis=1).astype(np.int64)


def run_variant(path, native, truth, length, truth_fields):
    import numpy as np

    result = {}
    out = str(path)
    child = subprocess.run(
        [str(native), out, out + ".native"], capture_output=True, text=True, timeout=300
    )
    delivered = pathlib.Path(out + ".native").read_bytes()
    result["native"] = dict(
        zip(("intact", "made_up"), intact_and_made_up(delivered, truth, length)),
        crashed=child.returncode != 0,
        message=child.stdout.strip().splitlines()[-1] if child.stdout.strip() else "",
    )
    child = subprocess.run(
        [sys.executable, __file__, "--child", out, out],
        capture_output=True,
        text=True,
        timeout=300,
    )
    messages = json.loads(child.stdout) if child.returncode == 0 else {}
    delivered = pathlib.Path(out + ".unzipper").read_bytes() if child.returncode == 0 else b""
    result["unzipper"] = dict(
        zip(("intact", "made_up"), intact_and_made_up(delivered, truth, length)),
        crashed=child.returncode != 0,
        message=messages.get("unzipper", child.stderr[-300:]),
    )
    sought = pathlib.Path(out + ".seek").read_bytes() if child.returncode == 0 else b""
    result["seek"] = dict(
        zip(("intact", "made_up"), sought_intact_and_made_up(sought, truth, length)),
        crashed=child.returncode != 0,
        message="",
    )
    if pathlib.Path(out + ".convert").exists():
        converted = pathlib.Path(out + ".convert").read_bytes()
        result["convert"] = dict(
            zip(("intact", "made_up"), intact_and_made_up(converted, truth, length)),
            crashed=False,
            message=messages.get("convert", ""),
        )
    parallel = pathlib.Path(out + ".parallel").read_bytes() if child.returncode == 0 else b""
    whole = child.returncode == 0 and messages.get("unzipper") == ""
    result["parallel"] = dict(
        zip(("intact", "made_up"), intact_and_made_up(parallel, truth, length)),
        crashed=child.returncode != 0,
        message=messages.get("parallel", ""),
        # All or nothing, as LasUnZipper reads the file whole or not, and a
        # failure raised as one of the library's errors, not a parser's.
        agrees=(parallel == delivered)
        if whole
        else messages.get("parallel", "").startswith(("LaszipError", "IncompleteFile")),
    )
    for kind in ("dll_file_object", "dll_name", "dll_named_pipe"):
        if child.returncode != 0:
            result[kind] = {"intact": 0, "made_up": 0, "crashed": True, "message": ""}
            continue
        got = np.frombuffer(pathlib.Path(f"{out}.{kind}").read_bytes(), "<i8").reshape(-1, 4)
        n = min(len(got), len(truth_fields))
        intact = int((got[:n] == truth_fields[:n]).all(axis=1).sum())
        result[kind] = {
            "intact": intact,
            "made_up": len(got) - intact,
            "crashed": False,
            "message": messages.get(kind, ""),
        }
    return result


# --- the campaign ----------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--data", default=str(DEFAULT_DATA))
    parser.add_argument("--out", default="fuzz-salvage")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--only", type=int, help="replay this variant alone, keeping its bytes")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        read_with_vantorix(*args.child)
        return 0

    import native

    native_salvage, make_laz = native.build("native_salvage", "make_laz")
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="fuzz-salvage-") as scratch_name:
        scratch = pathlib.Path(scratch_name)
        (scratch / "made").mkdir()
        sources = made_sources(scratch / "made", make_laz)
        sources.update(real_sources(args.data))
        unfinished = unfinished_outputs(make_laz, scratch)
        jobs = []
        truths = {}
        for key, path in sources.items():
            truth, length = truth_records(path)
            count = len(truth) // length
            truths[key] = (truth, length, fields_of(truth, length))
            rng = random.Random(f"{args.seed}:{key}")
            for name, data in variants_of(key, path, count, rng, unfinished):
                jobs.append((key, name, data))
        print(f"{len(sources)} sources, {len(jobs)} variants, seed {args.seed}", flush=True)
        chosen = range(len(jobs)) if args.only is None else [args.only]

        def one(index):
            key, name, data = jobs[index]
            suffix = pathlib.Path(key.split(":", 1)[1]).suffix
            path = scratch / f"variant-{index}{suffix}"
            path.write_bytes(data)
            if args.only is not None:
                (out / path.name).write_bytes(data)
            truth, length, fields = truths[key]
            return index, run_variant(path, native_salvage, truth, length, fields)

        results = {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for index, result in pool.map(one, chosen):
                results[index] = result

    totals = collections.Counter()
    fewer, made_up, crashes, unrecovered = [], [], [], collections.Counter()
    disagree = []
    for index, result in sorted(results.items()):
        key, name, _ = jobs[index]
        for side, r in result.items():
            totals[f"{side} intact"] += r["intact"]
            totals[f"{side} made up"] += r["made_up"]
            if r["crashed"]:
                totals[f"{side} crashed"] += 1
        label = f"{index}: {key}, {name}"
        native_intact = result["native"]["intact"]
        for side in ("unzipper", "dll_file_object", "dll_name", "dll_named_pipe"):
            if result[side]["made_up"]:
                made_up.append(f"{label}: {side} made up {result[side]['made_up']}")
            if result[side]["intact"] < native_intact:
                fewer.append(
                    f"{label}: {side} {result[side]['intact']} < LASzip alone {native_intact}"
                    f" ({result[side]['message'][:160]})"
                )
            if result[side]["crashed"]:
                crashes.append(f"{label}: {side}")
        if result["seek"]["made_up"]:
            made_up.append(f"{label}: seek then read made up {result['seek']['made_up']}")
        if result["seek"]["crashed"]:
            crashes.append(f"{label}: seek")
        if "convert" in result:  # LAZ to LAS keeps what the reader keeps
            convert = result["convert"]
            if convert["made_up"]:
                made_up.append(f"{label}: convert made up {convert['made_up']}")
            if convert["intact"] < result["unzipper"]["intact"]:
                fewer.append(
                    f"{label}: convert {convert['intact']} < LasUnZipper "
                    f"{result['unzipper']['intact']} ({convert['message'][:160]})"
                )
        parallel = result["parallel"]
        if parallel["made_up"]:
            made_up.append(f"{label}: parallel made up {parallel['made_up']}")
        if not parallel["agrees"]:
            disagree.append(f"{label}: parallel ({parallel['message'][:160]})")
        if parallel["crashed"]:
            crashes.append(f"{label}: parallel")
        if result["native"]["crashed"]:
            totals["native crashed variants"] += 1
        truth_count = len(truths[key][0]) // truths[key][1]
        if result["unzipper"]["intact"] < truth_count and "count" not in name.split(",")[-1]:
            reason = result["unzipper"]["message"]
            for cause in (
                "variable-size chunks",
                "gives layers of",
                "inside the chunk table's position",
                "the file ends at byte",
                "the point data ends at byte",
                "not a LAS or LAZ file",
                "variable-length record",
            ):
                if cause in reason:
                    unrecovered[cause] += 1
                    break
            else:
                unrecovered[reason[:100]] += 1

    report = {
        "seed": args.seed,
        "variants": len(results),
        "totals": dict(totals),
        "fewer_than_laszip_alone": fewer,
        "made_up": made_up,
        "parallel_disagrees": disagree,
        "crashes": crashes,
        "not_all_recovered_by_cause": dict(unrecovered),
    }
    (out / "report.json").write_text(json.dumps(report, indent=1))
    if args.only is not None:
        (out / "variant.json").write_text(json.dumps(results, indent=1))
    print(f"seed {args.seed}: {len(results)} variants")
    for side, label in [
        ("native", "LASzip alone, by name"),
        ("unzipper", "LasUnZipper, file object"),
        ("seek", "LasUnZipper, seek then read"),
        ("dll_file_object", "LasZipDll, file object"),
        ("dll_name", "LasZipDll, by name"),
        ("convert", "vantorix.convert, LAZ"),
        ("parallel", "vantorix.parallel.read"),
        ("dll_named_pipe", "LasZipDll, named pipe"),
    ]:
        print(
            f"  {label:26} intact {totals[side + ' intact']:>10}"
            f"  made up {totals[side + ' made up']:>6}  crashed {totals[side + ' crashed']:>3}"
        )
    print(
        f"  vantorix fewer than LASzip alone: {len(fewer)}; made up: {len(made_up)};"
        f" parallel read unlike LasUnZipper's: {len(disagree)}"
    )
    for line in fewer[:20] + made_up[:20] + disagree[:20] + crashes[:20]:
        print("   ", line)
    print("  records not all recovered (source records cut off or beyond the data), by cause:")
    for cause, n in unrecovered.most_common():
        print(f"    {n:5}  {cause}")
    return 1 if fewer or made_up or disagree or crashes else 0


if __name__ == "__main__":
    sys.exit(main())
