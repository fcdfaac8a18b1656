"""The LASzip the wheel carries (scripts/build-laszip.sh: Debian's source, our speed
patches, clang with ThinLTO) gives what Debian's library gives: the same records, the same
failures on damaged files and the same LAZ bytes, on every made file and chunk layout and
on the real files.

Both libraries run in one test run without a second build of anything: the module and the
native programs are linked against Debian's liblaszip.so.8 with no run path, so a child
started with LD_LIBRARY_PATH naming the fast build's lib/ loads that build instead (the
children check which one they mapped). Each side runs in a child of its own and reports
digests; the test compares them.
"""

import hashlib
import json
import os
import subprocess
import sys
import textwrap

import pytest
from helpers import LAS_FILES, LAZ_FILES, MADE, data_path

import vantorix

# Run in a child: decodes and encodes the files named in the job, prints JSON digests.
CHILD = textwrap.dedent("""
    import hashlib, io, json, struct, sys
    import vantorix

    job = json.load(open(sys.argv[1]))
    with open("/proc/self/maps") as maps:
        loaded = sorted({line.split()[-1] for line in maps if "liblaszip" in line})
    out = {"loaded": loaded, "version": list(vantorix.get_version()), "results": {}}
    results = out["results"]

    def digest(data):
        return hashlib.sha256(data).hexdigest()

    def decode(data, batch, selection=None):
        # Whole batches until the end or the first failure: what was delivered and how it ended.
        delivered = hashlib.sha256()
        try:
            kwargs = {} if selection is None else {"decompression_selection": selection}
            with vantorix.LasUnZipper(io.BytesIO(data), **kwargs) as unzipper:
                h = unzipper.header
                count = h.number_of_point_records or h.extended_number_of_point_records
                length = h.point_data_record_length
                done = 0
                while done < count:
                    records = bytearray(min(batch, count - done) * length)
                    unzipper.decompress_into(records)
                    delivered.update(records)
                    done += len(records) // length
            ending = "complete"
        except Exception as error:
            ending = f"{type(error).__name__}: {error}"
        return f"{delivered.hexdigest()} {ending}"

    for name, path in job["decode"]:
        data = open(path, "rb").read()
        results[f"decode {name}"] = decode(data, 1 << 30)
        if data[104] & 0x3F >= 6:
            xyz = vantorix.DECOMPRESS_SELECTIVE_CHANNEL_RETURNS_XY | vantorix.DECOMPRESS_SELECTIVE_Z
            results[f"decode {name} xyz only"] = decode(data, 1 << 30, xyz)
        # Damaged: cut short at several places, and bytes of the point data changed.
        (offset,) = struct.unpack_from("<I", data, 96)
        for at in sorted({offset + 1, offset + 100, len(data) // 3, len(data) * 2 // 3, len(data) - 1}):
            if offset < at < len(data):
                results[f"decode {name} cut at {at}"] = decode(data[:at], 97)
        for at in (offset + 40, (offset + len(data)) // 2, len(data) - 20):
            if offset < at < len(data):
                damaged = bytearray(data)
                damaged[at] ^= 0x5A
                results[f"decode {name} byte {at} changed"] = decode(bytes(damaged), 97)

    for name, path in job["encode"]:
        data = open(path, "rb").read()
        (offset,) = struct.unpack_from("<I", data, 96)
        (length,) = struct.unpack_from("<H", data, 105)
        (legacy,) = struct.unpack_from("<I", data, 107)
        count = legacy or (struct.unpack_from("<Q", data, 247)[0] if data[25] >= 4 else 0)
        laz = io.BytesIO()
        try:
            zipper = vantorix.LasZipper(laz, data[:offset])
            zipper.compress(data[offset : offset + count * length])
            zipper.done()
            results[f"encode {name}"] = digest(laz.getvalue())
        except Exception as error:
            results[f"encode {name}"] = f"{type(error).__name__}: {error}"
    json.dump(out, sys.stdout)
""")


def _env(fast_lib):
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    if fast_lib is not None:
        env["LD_LIBRARY_PATH"] = str(fast_lib)
    return env


def _is_debian_library(path):
    return path.startswith(("/usr/lib/", "/lib/"))


def _run_child(job, fast_lib, tmp_path):
    job_file = tmp_path / "job.json"
    job_file.write_text(json.dumps(job))
    result = subprocess.run(
        [sys.executable, "-c", CHILD, str(job_file)],
        capture_output=True,
        text=True,
        timeout=600,
        env=_env(fast_lib),
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def _compare(job, fast_lib, tmp_path):
    debian = _run_child(job, None, tmp_path)
    fast = _run_child(job, fast_lib, tmp_path)
    if not (debian["loaded"] and all(_is_debian_library(p) for p in debian["loaded"])):
        pytest.skip(f"this vantorix does not load Debian's LASzip by default: {debian['loaded']}")
    assert fast["loaded"] and all(p.startswith(str(fast_lib)) for p in fast["loaded"])
    assert fast["version"] == debian["version"]
    differ = sorted(k for k in debian["results"] if debian["results"][k] != fast["results"].get(k))
    assert not differ, [(k, debian["results"][k], fast["results"].get(k)) for k in differ]
    assert debian["results"].keys() == fast["results"].keys()
    return debian["results"]


def _real_path(name):
    """The real file's path, or None where it is absent."""
    try:
        return data_path(name)
    except pytest.skip.Exception:
        return None


def _present(names):
    return [(name, str(path)) for name in names if (path := _real_path(name)) is not None]


def test_made_files_decode_and_encode_alike(made_files, fast_laszip, tmp_path):
    laz = sorted((n, str(p)) for n, p in made_files.items() if n.endswith(".laz"))
    las = sorted((n, str(p)) for n, p in made_files.items() if n.endswith(".las"))
    # Every point format, in every chunk layout the suite makes (make_laz's need the native programs).
    assert len(laz) == len(MADE), "the made files of fixed and variable chunks are missing"
    results = _compare({"decode": laz, "encode": las}, fast_laszip, tmp_path)
    assert all(results[f"decode {n}"].endswith(" complete") for n, _ in laz)
    assert all(len(results[f"encode {n}"]) == 64 for n, _ in las)


def test_real_files_decode_and_encode_alike(fast_laszip, tmp_path):
    laz, las = _present(LAZ_FILES), _present(LAS_FILES)
    if not laz + las:
        data_path(LAZ_FILES[0])  # skips, saying where the real files are looked for
    _compare({"decode": laz, "encode": las}, fast_laszip, tmp_path)


def _run_native(command, fast_lib):
    result = subprocess.run(
        [str(part) for part in command],
        capture_output=True,
        text=True,
        timeout=600,
        env=_env(fast_lib),
    )
    return result.returncode, result.stdout, result.stderr


def _native_loads(program, fast_lib):
    _, linked, _ = _run_native(["ldd", program], fast_lib)
    return [line.split("=>")[1].split()[0] for line in linked.splitlines() if "liblaszip" in line]


@pytest.fixture(scope="module")
def native_sides(native_programs, fast_laszip):
    """The native programs' loaded LASzip for each side; skips where the programs were not
    linked against Debian's library."""
    program = native_programs["native_salvage"]
    debian, fast = _native_loads(program, None), _native_loads(program, fast_laszip)
    if not (debian and all(_is_debian_library(p) for p in debian)):
        pytest.skip(f"the native programs do not load Debian's LASzip: {debian}")
    assert fast and all(p.startswith(str(fast_laszip)) for p in fast), fast
    return native_programs, fast_laszip


def test_make_laz_writes_the_same_bytes_in_every_chunk_layout(native_sides, made_files, tmp_path):
    """LASzip's own writer by file name (make_laz) at each made file's chunk size (LASzip's
    default of 50000 for the others), whole and stopped half-way (the unfinished output the
    salvage campaign reads)."""
    programs, fast_lib = native_sides
    for name, made in MADE.items():
        las = made_files[f"{name}.las"]
        chunk = made.chunk if made.chunk is not None else 50000
        for stop in ([], [made.count // 2]):
            outputs = []
            for side, lib in (("debian", None), ("fast", fast_lib)):
                out = tmp_path / f"{name}.{side}.laz"
                code, _, err = _run_native([programs["make_laz"], las, out, chunk, *stop], lib)
                outputs.append((code, out.read_bytes() if out.exists() else None))
            assert outputs[0] == outputs[1], f"{name} {stop}: the LAZ bytes differ"
            assert stop or outputs[0][0] == 0


def _salvage_cases(made_files, tmp_path):
    """(name, path) of LAZ files to read by name: the made ones, the real ones present, and
    each made one cut short and with a changed byte."""
    cases = sorted((n, p) for n, p in made_files.items() if n.endswith(".laz"))
    cases += [(n, p) for n in LAZ_FILES if (p := _real_path(n)) is not None]
    for name, path in list(cases[: len(made_files)]):
        data = path.read_bytes()
        for label, variant in (
            ("cut", data[: len(data) * 3 // 5]),
            (
                "changed",
                data[: len(data) // 2]
                + bytes([data[len(data) // 2] ^ 0x5A])
                + data[len(data) // 2 + 1 :],
            ),
        ):
            damaged = tmp_path / f"{label}-{name}"
            damaged.write_bytes(variant)
            cases.append((damaged.name, damaged))
    return cases


def test_reading_by_file_name_delivers_the_same_records(native_sides, made_files, tmp_path):
    """LASzip's reader by file name (its FILE stream, getc_unlocked in the fast build):
    native_salvage's records and its report of how the reading ended."""
    programs, fast_lib = native_sides
    for name, path in _salvage_cases(made_files, tmp_path):
        sides = []
        for side, lib in (("debian", None), ("fast", fast_lib)):
            records = tmp_path / f"{name}.{side}.records"
            code, out, err = _run_native([programs["native_salvage"], path, records], lib)
            sides.append((code, out, hashlib.sha256(records.read_bytes()).hexdigest()))
        assert sides[0] == sides[1], name


def test_get_version_reports_the_library_loaded(fast_laszip, tmp_path):
    """Under either library get_version is the loaded library's own laszip_get_version."""
    check = textwrap.dedent("""
        import ctypes, json, vantorix
        loaded = sorted({l.split()[-1] for l in open("/proc/self/maps") if "liblaszip" in l})
        lib = ctypes.CDLL(loaded[0])
        parts = [ctypes.c_uint8(), ctypes.c_uint8(), ctypes.c_uint16(), ctypes.c_uint32()]
        lib.laszip_get_version(*(ctypes.byref(p) for p in parts))
        print(json.dumps([loaded, list(vantorix.get_version()), [p.value for p in parts]]))
    """)
    for lib in (None, fast_laszip):
        result = subprocess.run(
            [sys.executable, "-c", check],
            capture_output=True,
            text=True,
            env=_env(lib),
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
        loaded, version, library = json.loads(result.stdout)
        assert len(loaded) == 1
        if lib is not None:
            assert loaded[0].startswith(str(lib))
        assert version == library
    assert vantorix.get_version() == tuple(version)
