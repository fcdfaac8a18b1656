"""Bad-file campaign: damaged variants of LAS/LAZ files read through vantorix.

    .venv/bin/python fuzz/fuzz_files.py --seed 1 --count 10000 --out fuzz-out [--data DIR]

Variants are made from synthetic files (point formats 3 and 7, uncompressed
and compressed with chunks of 100 points and with variable chunks, four of
them in a file of format 3 when lazrs is there to write it; and large
records, extra bytes up to the format's limit of 65,535 bytes a record, in
chunks of a quarter of the points) and, with --data DIR, from the real files
in DIR (those present): truncated inside each region,
bits flipped and bytes overwritten in the header, the VLRs, the LASzip VLR,
the chunk table's position, the point data, the chunk table and the EVLRs,
fields set to 0, to extremes and to other fields' values, a few of these at
once. Variant i of seed s is the same on every run (`--only i` replays it).

Each variant goes through LasUnZipper (construction, decompress_into of every
point, seeks, a seek after a failure), LasZipDll (open_reader by file
object, by file name and by the name of a named pipe, read_point for every
point), both again through a file object whose reads return random short
chunks, through one whose bytes change after the structure checks read them
(a byte of the header, the VLRs or the chunk table's position) and through
one that holds the variant after 64 other bytes and stands there (a variant whose result there differs from the one through whole
reads, records or exception type, whose result through the pipe differs from
the one by name, or that is not refused at byte 64, is counted wrong and kept
in OUT/wrong), LasZipper (the
variant's bytes before its first point as the header, its records
compressed, done()) and LasZipDll writers (a writer given the header of a
reader open on the variant by set_header, or a fresh LasZipHeader holding
the variant's header fields, then open_writer to a file, write_point for
every point and close_writer) in one of a pool of
long-lived worker processes; a worker that dies or overruns the time-out is
counted as a crash or a hang, its variant kept as a repro in OUT/crashes or
OUT/hangs, and the worker replaced. The report (also OUT/report.json) gives
variants tried, clean results, exceptions by type, crashes by signal, hangs,
wrong results and the time taken.
"""

import argparse
import collections
import contextlib
import io
import json
import os
import pathlib
import random
import resource
import selectors
import shutil
import signal
import struct
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import helpers  # noqa: E402
import lasbytes  # noqa: E402
from lasbytes import Layout  # noqa: E402

DEFAULT_DATA = ROOT.parent / "shared" / "data"
# The real files the test suite knows, where --data has them.
REAL = helpers.LAS_FILES + helpers.LAZ_FILES
SYNTHETIC_POINTS = 500
# Points read per entry point at most: a count damaged upwards is followed
# this far, which is past the end of every source.
POINT_CAP = 200_000
BATCH = 10_000


# --- the worker --------------------------------------------------------------------------------


def _count(header):
    return header.number_of_point_records or header.extended_number_of_point_records


class ShortReads(io.BytesIO):
    """Returns a random number of bytes, 1 to the number asked, from each
    read (the sizes seeded, so that a variant reads alike on every run)."""

    def __init__(self, data, seed):
        super().__init__(data)
        self._rng = random.Random(seed)
        # Reads of a few bytes at most only over small files: a read call for
        # every 4 bytes of megabytes takes seconds.
        self._most = self._rng.choice(
            [7, 100, 1000, 8191] if len(data) < 1 << 20 else [1000, 8191]
        )

    def read(self, n=-1):
        if n is None or n < 0:
            return super().read()
        return super().read(self._rng.randint(1, max(1, min(n, self._most))))


def _unzipper(data, source=None):
    """A digest of the records delivered and of the seeks' records."""
    import hashlib

    import vantorix

    digest = hashlib.sha256()
    unzipper = vantorix.LasUnZipper(io.BytesIO(data) if source is None else source)
    header = unzipper.header
    length = header.point_data_record_length
    total = min(_count(header), POINT_CAP)
    first = None
    if length:
        # Batches of at most 16 MB, whatever the record length.
        batch = max(1, min(BATCH, (16 << 20) // length))
        buffer = bytearray(min(total, batch) * length)
        try:
            done = 0
            while done < total:
                n = min(batch, total - done)
                unzipper.decompress_into(memoryview(buffer)[: n * length])
                digest.update(memoryview(buffer)[: n * length])
                done += n
        except Exception as e:  # the seeks below still run: they recover a failed reader
            first = e
    for index in (total // 2, 0, total - 1, total):
        try:
            unzipper.seek(index)
            if index < total:
                one = bytearray(length)
                unzipper.decompress_into(one)
                digest.update(one)
        except Exception as e:
            first = first or e
    unzipper.close()
    if first is not None:
        raise first
    return digest.hexdigest()


def _dll(source):
    """A digest of the points' coordinates."""
    import hashlib

    import vantorix

    dll = vantorix.LasZipDll()
    dll.open_reader(source)
    point = dll.point
    xs = []
    for _ in range(min(_count(dll.header), POINT_CAP)):
        dll.read_point()
        xs.append((point.X, point.Y, point.Z))
    dll.close_reader()
    return hashlib.sha256(repr(xs).encode()).hexdigest()


def _inside_a_larger_file(data):
    f = io.BytesIO(bytes(64) + data)
    f.seek(64)
    return f


def _changed_after_checks(data, seed):
    """A file object that holds the variant while the structure checks read
    it, and from LASzip's first pass on the variant with a byte of its header
    or VLRs, or of its chunk table's position, changed."""
    from fileobjects import ChangingAfterChecks

    rng = random.Random(f"{seed}:changed")
    then = bytearray(data)
    if then:
        try:
            head = Layout(data).offset_to_point_data + 8
        except (struct.error, IndexError, ValueError):
            # (A header too damaged to follow: its first 227 bytes.)
            head = 227
        then[rng.randrange(min(len(then), head))] ^= 1 << rng.randrange(8)
    return ChangingAfterChecks(data, bytes(then))


def _zipper(data):
    import vantorix

    start = (
        struct.unpack_from("<I", data, lasbytes.OFFSET_TO_POINT_DATA)[0]
        if len(data) >= 100
        else len(data)
    )
    out = io.BytesIO()
    zipper = vantorix.LasZipper(out, data[:start])
    length = zipper.header.point_data_record_length
    if length:
        records = data[start:]
        records = records[
            : min(len(records) // length, POINT_CAP, max(1, (1 << 20) // length)) * length
        ]
        zipper.compress(records)
    zipper.done()


# Header fields a LasZipHeader takes from the variant's bytes: (name, offset, format).
HEADER_FIELDS = [
    ("file_source_ID", 4, "<H"),
    ("global_encoding", 6, "<H"),
    ("version_major", 24, "<B"),
    ("version_minor", 25, "<B"),
    ("header_size", 94, "<H"),
    ("offset_to_point_data", 96, "<I"),
    ("point_data_format", 104, "<B"),
    ("point_data_record_length", 105, "<H"),
    ("number_of_point_records", 107, "<I"),
    ("x_scale_factor", 131, "<d"),
    ("y_scale_factor", 139, "<d"),
    ("z_scale_factor", 147, "<d"),
    ("x_offset", 155, "<d"),
    ("y_offset", 163, "<d"),
    ("z_offset", 171, "<d"),
    ("start_of_waveform_data_packet_record", 227, "<Q"),
    ("start_of_first_extended_variable_length_record", 235, "<Q"),
    ("number_of_extended_variable_length_records", 243, "<I"),
    ("extended_number_of_point_records", 247, "<Q"),
]
WRITE_CAP = 5_000
# And at most this many bytes of records: 5,000 records of 64 KB take LASzip's
# compressor minutes, which the time-out would count as a hang.
WRITE_BYTES = 1 << 20


def _dll_writer(data, target, from_reader):
    import vantorix

    writer = vantorix.LasZipDll()
    reader = None
    if from_reader:
        reader = vantorix.LasZipDll()
        reader.open_reader(io.BytesIO(data))
        writer.set_header(reader.header)
        count = _count(reader.header)
    else:
        header = vantorix.LasZipHeader()
        for name, offset, fmt in HEADER_FIELDS:
            if offset + struct.calcsize(fmt) <= len(data):
                (value,) = struct.unpack_from(fmt, data, offset)
                if name == "point_data_format":
                    value &= 0x3F
                setattr(header, name, value)
        writer.set_header(header)
        count = _count(header)
    writer.open_writer(target, bool(len(data) & 1))
    # At most WRITE_CAP points and WRITE_BYTES of records: LASzip compresses a
    # record of 65,535 bytes in a tenth of a second or more.
    length = max(1, writer.header.point_data_record_length)
    for _ in range(min(count, WRITE_CAP, max(1, WRITE_BYTES // length))):
        if reader is not None:
            reader.read_point()
            writer.set_point(reader.point)
        writer.update_inventory()
        writer.write_point()
    writer.close_writer()
    if reader is not None:
        reader.close_reader()


def worker():
    # LASzip's allocations from damaged counts fail here rather than take the
    # machine's memory; freed memory is scribbled over, so that a use after
    # free shows.
    limit = 8 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    from fileobjects import piped

    import vantorix  # noqa: F401

    for number, line in enumerate(sys.stdin):
        path, seed = line.rstrip("\n").rsplit(" ", 1)
        data = pathlib.Path(path).read_bytes()
        results = {}
        answers = {}
        target = path + ".written"
        for name, run, args in [
            ("LasUnZipper", _unzipper, (data,)),
            ("LasUnZipper(short reads)", _unzipper, (data, ShortReads(data, seed))),
            ("LasZipDll(file object)", _dll, (io.BytesIO(data),)),
            ("LasZipDll(file object, short reads)", _dll, (ShortReads(data, seed),)),
            ("LasZipDll(name)", _dll, (path,)),
            ("LasZipDll(named pipe)", _dll, (piped(data, f"{path}.pipe{number}"),)),
            ("LasZipDll(file object at 64)", _dll, (_inside_a_larger_file(data),)),
            (
                "LasUnZipper(changed after the checks)",
                _unzipper,
                (b"", _changed_after_checks(data, seed)),
            ),
            ("LasZipDll(changed after the checks)", _dll, (_changed_after_checks(data, seed),)),
            ("LasUnZipper(file object at 64)", _unzipper, (b"", _inside_a_larger_file(data))),
            ("LasZipper(header bytes)", _zipper, (data,)),
            ("LasZipDll writer(set_header of a reader)", _dll_writer, (data, target, True)),
            ("LasZipDll writer(edited LasZipHeader)", _dll_writer, (data, target, False)),
        ]:
            # Where a crash happened, for the campaign to report.
            pathlib.Path(path + ".at").write_text(name)
            try:
                answers[name] = run(*args)
                results[name] = "ok"
            except Exception as e:
                results[name] = answers[name] = type(e).__name__
        # Reads of any size must give what whole reads give.
        wrong = [
            name
            for name, whole in [
                ("LasUnZipper(short reads)", "LasUnZipper"),
                ("LasZipDll(file object, short reads)", "LasZipDll(file object)"),
            ]
            if answers[name] != answers[whole]
        ]
        # A pipe is read as the file by name; a file object not at 0 is refused.
        if answers["LasZipDll(named pipe)"] != answers["LasZipDll(name)"]:
            wrong.append("LasZipDll(named pipe)")
        for name in ("LasZipDll(file object at 64)", "LasUnZipper(file object at 64)"):
            if answers[name] != "ValueError":
                wrong.append(name)
            else:
                # The refusal expected: no exception of the variant's.
                del results[name]
        with contextlib.suppress(FileNotFoundError):
            os.unlink(f"{path}.pipe{number}")
        sys.stdout.write(json.dumps({"results": results, "wrong": wrong}) + "\n")
        sys.stdout.flush()


# --- sources -----------------------------------------------------------------------------------


def synthetic_sources(out):
    from helpers import synthetic_las

    folder = out / "sources"
    folder.mkdir(parents=True, exist_ok=True)
    program = folder / "make_laz"
    compiler = shutil.which("c++") or shutil.which("g++")
    if not program.exists() and compiler:
        subprocess.run(
            [
                compiler,
                "-O2",
                "-std=c++17",
                str(ROOT / "fuzz" / "make_laz.cpp"),
                "-o",
                str(program),
                "-llaszip",
            ],
            check=True,
        )
    sources = {}
    for point_format in (3, 7):
        header, records = synthetic_las(point_format, SYNTHETIC_POINTS, seed=point_format)
        las = folder / f"synthetic{point_format}.las"
        las.write_bytes(header + records)
        sources[las.name] = las.read_bytes()
        if not program.exists():
            continue
        for name, chunk_size in [("fixed", 100), ("variable", lasbytes.VARIABLE_CHUNKS)]:
            laz = folder / f"synthetic{point_format}-{name}.laz"
            subprocess.run([program, las, laz, str(chunk_size)], check=True)
            sources[laz.name] = laz.read_bytes()
    # Variable-size chunks, several of them (LASzip's C API writes one):
    # seeks then go through LASzip's own chunk table.
    try:
        from helpers import variable_chunk_laz

        laz, _ = variable_chunk_laz(3, [150, 1, 200, 149], seed=3)
        (folder / "synthetic3-variable-4chunks.laz").write_bytes(laz)
        sources["synthetic3-variable-4chunks.laz"] = laz
    except ImportError:  # lazrs writes them
        pass
    for point_format, extra in LARGE_RECORDS:
        header, records, count = large_records(point_format, extra)
        las = folder / f"synthetic{point_format}-extra{extra}.las"
        las.write_bytes(header + records)
        sources[las.name] = las.read_bytes()
        if not program.exists():
            continue
        laz = folder / f"synthetic{point_format}-extra{extra}-fixed.laz"
        subprocess.run([program, las, laz, str(max(1, count // 4))], check=True)
        sources[laz.name] = laz.read_bytes()
    return sources


# (point format, extra bytes a record): a layered record's every extra byte
# is a layer of its own, whose size opens each chunk; the largest are the
# format's limit, 65,535 bytes a record.
LARGE_RECORDS = [(7, 900), (7, 1700), (7, 65535 - 36), (3, 65535 - 34)]


def large_records(point_format, extra):
    """Header bytes, raw records and count of synthetic points with `extra`
    undescribed extra bytes each (LASzip takes them as one BYTE item), about
    512 KB of records (at least 8 records)."""
    from helpers import FORMAT_SIZES, synthetic_las

    size = FORMAT_SIZES[point_format]
    count = max(8, min(SYNTHETIC_POINTS, 512_000 // (size + extra)))
    header, records = synthetic_las(point_format, count, seed=extra)
    rng = random.Random(f"extra:{point_format}:{extra}")
    records = b"".join(
        records[i * size : (i + 1) * size] + rng.randbytes(extra) for i in range(count)
    )
    return lasbytes.patch(header, lasbytes.RECORD_LENGTH, "<H", size + extra), records, count


def all_sources(out, data):
    sources = {}
    if data is not None:
        folder = pathlib.Path(data)
        sources = {
            name: (folder / name).read_bytes() for name in REAL if (folder / name).is_file()
        }
    sources.update(synthetic_sources(out))
    return sources


# --- variants ----------------------------------------------------------------------------------


def regions(data):
    """Named byte ranges of a file, as far as its own offsets can be followed."""
    if len(data) < 227:
        return {"header": (0, len(data))}
    layout = Layout(data)
    size = len(data)
    clip = lambda a, b: (max(0, min(a, size)), max(0, min(b, size)))  # noqa: E731
    found = {"header": clip(0, layout.header_size), "tail": clip(size - 64, size)}
    if layout.vlrs:
        found["vlrs"] = clip(layout.header_size, layout.offset_to_point_data)
    if layout.laszip is not None:
        found["laszip vlr"] = clip(layout.laszip - 54, layout.laszip + 34 + 6 * len(layout.items))
    points = layout.offset_to_point_data
    end = size
    evlr_start = 0
    if layout.header_size >= lasbytes.EXTENDED_COUNT + 8 and size >= lasbytes.EVLR_START + 8:
        (evlr_start,) = struct.unpack_from("<Q", data, lasbytes.EVLR_START)
        if points < evlr_start < size:
            found["evlrs"] = clip(evlr_start, size)
            end = evlr_start
    if layout.chunk_table is not None:
        found["chunk table position"] = clip(points, points + 8)
        points += 8
        if points < layout.chunk_table < size:
            found["chunk table"] = clip(
                layout.chunk_table, end if layout.chunk_table < end else size
            )
            end = min(end, layout.chunk_table)
    found["points"] = clip(points, end)
    return {name: r for name, r in found.items() if r[1] > r[0]}


def fields(data):
    """(name, offset, struct format) of the fields worth setting."""
    if len(data) < 227:
        return []
    layout = Layout(data)
    out = [
        ("header_size", lasbytes.HEADER_SIZE, "<H"),
        ("offset_to_point_data", lasbytes.OFFSET_TO_POINT_DATA, "<I"),
        ("number_of_variable_length_records", lasbytes.NUMBER_OF_VLRS, "<I"),
        ("point_data_format", lasbytes.POINT_FORMAT, "<B"),
        ("point_data_record_length", lasbytes.RECORD_LENGTH, "<H"),
        ("number_of_point_records", lasbytes.LEGACY_COUNT, "<I"),
    ]
    if layout.header_size >= 375 and len(data) >= 375:
        out += [
            ("start_of_first_evlr", lasbytes.EVLR_START, "<Q"),
            ("number_of_evlrs", lasbytes.EVLR_COUNT, "<I"),
            ("extended_number_of_point_records", lasbytes.EXTENDED_COUNT, "<Q"),
        ]
    for i, (start, _, _, _) in enumerate(layout.vlrs):
        out += [(f"vlr{i}.record_id", start + 18, "<H"), (f"vlr{i}.length", start + 20, "<H")]
    if layout.laszip is not None:
        for name, fmt in [
            ("compressor", "<H"),
            ("coder", "<H"),
            ("major", "<B"),
            ("options", "<I"),
            ("chunk_size", "<I"),
            ("special_evlr_count", "<q"),
            ("item_count", "<H"),
        ]:
            out.append((f"laszip.{name}", layout.laszip_field(name), fmt))
        for i in range(len(layout.items)):
            at = layout.item(i)
            out += [
                (f"item{i}.type", at, "<H"),
                (f"item{i}.size", at + 2, "<H"),
                (f"item{i}.version", at + 4, "<H"),
            ]
    if layout.chunk_table is not None:
        out.append(("chunk table position", layout.offset_to_point_data, "<q"))
        out += [
            ("chunk table version", layout.chunk_table, "<I"),
            ("number_chunks", layout.chunk_table + 4, "<I"),
        ]
    return [f for f in out if f[1] + struct.calcsize(f[2]) <= len(data)]


def interesting(rng, fmt, current, data, others):
    bits = struct.calcsize(fmt) * 8
    signed = fmt[-1].islower() and fmt[-1] not in "BHIQ"
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    size = len(data)
    choices = [
        0,
        1,
        2,
        high,
        high - 1,
        high // 2,
        current + 1,
        current - 1,
        current + rng.randint(-64, 64),
        current * 2,
        rng.randint(low, high),
        size,
        size - 8,
        size + 1,
        rng.choice(others),
    ]
    if signed:
        choices += [-1, low, -8]
    return max(low, min(high, rng.choice(choices)))


def mutate_once(rng, data, log):
    kind = rng.choice(["truncate", "flip", "overwrite", "field", "field", "zero", "pad"])
    if kind == "pad":
        # Zeros after the data, which a raised count would have decoded.
        n = rng.choice([8, 100, 4096, 65536])
        log.append(f"{n} zeros appended")
        return data + bytes(n)
    named = regions(data)
    if kind == "field":
        available = fields(data)
        if available:
            name, offset, fmt = rng.choice(available)
            (current,) = struct.unpack_from(fmt, data, offset)
            others = [struct.unpack_from(f, data, o)[0] for _, o, f in available]
            value = interesting(rng, fmt, current, data, others)
            log.append(f"{name} {current} -> {value}")
            return lasbytes.patch(data, offset, fmt, value)
        kind = "flip"
    region = rng.choice(sorted(named))
    start, end = named[region]
    if kind == "truncate":
        at = rng.randint(start, end)
        log.append(f"cut at {at} ({region})")
        return data[:at]
    out = bytearray(data)
    if kind == "flip":
        for _ in range(rng.choice([1, 1, 2, 4, 8])):
            at = rng.randrange(start, end)
            out[at] ^= 1 << rng.randrange(8)
        log.append(f"bits flipped in {region}")
    else:
        at = rng.randrange(start, end)
        n = min(rng.choice([1, 2, 4, 8, 16, 64]), len(out) - at)
        fill = bytes(n) if kind == "zero" else bytes(rng.getrandbits(8) for _ in range(n))
        out[at : at + n] = fill
        log.append(f"{kind} {n} bytes at {at} ({region})")
    return bytes(out)


def variant(seed, index, sources):
    rng = random.Random(f"{seed}:{index}")
    name = rng.choice(sorted(sources))
    data = sources[name]
    log = []
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        if len(data) < 8:
            break
        data = mutate_once(rng, data, log)
    return name, data, log


# --- the pool ----------------------------------------------------------------------------------


class Worker:
    def __init__(self, number, out):
        self.path = out / "work" / f"worker{number}.bin"
        self.path.parent.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, MALLOC_PERTURB_="165")
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--worker"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env=env,
            text=True,
            bufsize=1,
        )

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait()


def campaign(args):
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    if args.data is None:
        print("sources: made files only (--data DIR adds the real files in DIR)", flush=True)
    sources = all_sources(out, args.data)
    print(f"sources: {', '.join(sorted(sources))}", flush=True)
    indices = [args.only] if args.only is not None else range(args.count)
    workers = [Worker(i, out) for i in range(args.workers)]
    tally = collections.Counter()
    exceptions = collections.Counter()
    crashes = collections.Counter()
    crashes_at = collections.Counter()
    kept = []
    started = time.monotonic()
    pending = iter(indices)
    selector = selectors.DefaultSelector()
    busy = {}

    def submit(w):
        index = next(pending, None)
        if index is None:
            return
        name, data, log = variant(args.seed, index, sources)
        w.path.write_bytes(data)
        w.process.stdin.write(f"{w.path} {args.seed}:{index}\n")
        w.process.stdin.flush()
        busy[w] = (index, name, data, log, time.monotonic())
        selector.register(w.process.stdout, selectors.EVENT_READ, w)

    def keep(kind, index, name, data, log, what):
        folder = out / kind
        folder.mkdir(exist_ok=True)
        repro = folder / f"{index:06d}-{pathlib.Path(name).stem}.bin"
        repro.write_bytes(data)
        record = {
            "kind": kind,
            "index": index,
            "seed": args.seed,
            "source": name,
            "mutations": log,
            "what": what,
            "repro": str(repro),
        }
        kept.append(record)
        print(
            f"  {kind}: variant {index} of {name} ({'; '.join(log)}): {what} -> {repro}",
            flush=True,
        )

    for w in workers:
        submit(w)
    done = 0
    while busy:
        now = time.monotonic()
        deadline = min(start for *_, start in busy.values()) + args.timeout
        events = selector.select(max(0.0, deadline - now))
        finished = []
        for key, _ in events:
            w = key.data
            line = w.process.stdout.readline()
            index, name, data, log, _ = busy[w]
            if line:
                answer = json.loads(line)
                results = answer["results"]
                outcome = set(results.values())
                if outcome == {"ok"}:
                    tally["clean"] += 1
                for result in results.values():
                    if result != "ok":
                        exceptions[result] += 1
                if answer["wrong"]:
                    tally["wrong"] += 1
                    keep("wrong", index, name, data, log, "differs: " + ", ".join(answer["wrong"]))
                finished.append((w, False))
            else:
                code = w.process.wait()
                what = signal.Signals(-code).name if code < 0 else f"exit {code}"
                at = pathlib.Path(str(w.path) + ".at")
                if at.exists():
                    what += f" in {at.read_text()}"
                crashes[what.split(" in ")[0]] += 1
                crashes_at[what] += 1
                tally["crashes"] += 1
                keep("crashes", index, name, data, log, what)
                finished.append((w, True))
        now = time.monotonic()
        for w, (index, name, data, log, start) in list(busy.items()):
            if now - start > args.timeout and all(w is not f for f, _ in finished):
                w.process.kill()
                w.process.wait()
                tally["hangs"] += 1
                at = pathlib.Path(str(w.path) + ".at")
                keep(
                    "hangs",
                    index,
                    name,
                    data,
                    log,
                    f"no answer in {args.timeout} s"
                    + (f" in {at.read_text()}" if at.exists() else ""),
                )
                finished.append((w, True))
        for w, dead in finished:
            selector.unregister(w.process.stdout)
            del busy[w]
            done += 1
            if done % 1000 == 0:
                print(f"{done} variants, {time.monotonic() - started:.0f} s", flush=True)
            if dead:
                number = workers.index(w)
                workers[number] = w = Worker(number, out)
            submit(w)
    for w in workers:
        w.stop()
    elapsed = time.monotonic() - started
    report = {
        "seed": args.seed,
        "variants": done,
        "clean": tally["clean"],
        "exceptions by type (one per entry point that raised)": dict(exceptions.most_common()),
        "crashes": dict(crashes),
        "crashes by entry point": dict(crashes_at.most_common()),
        "hangs": tally["hangs"],
        "wrong": tally["wrong"],
        "seconds": round(elapsed, 1),
        "workers": args.workers,
        "sources": sorted(sources),
        "kept": kept,
    }
    (out / "report.json").write_text(json.dumps(report, indent=2) + "\n")
    print(json.dumps({k: v for k, v in report.items() if k not in ("kept", "sources")}, indent=2))
    return 1 if kept else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--out", default="fuzz-out")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds per variant")
    parser.add_argument("--only", type=int, help="run this variant alone")
    parser.add_argument(
        "--data", help=f"folder of real LAS/LAZ files to add (e.g. {DEFAULT_DATA})"
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker()
        return 0
    return campaign(args)


if __name__ == "__main__":
    sys.exit(main())
