"""The structure checks made before LASzip opens a reader: each refuses a
file that LASzip 3.5 would crash on, hang on or allocate gigabytes for, with
a message saying what is wrong, and none refuses a file LASzip reads.

Every file goes through LasUnZipper, LasZipDll.open_reader with a file
object and with a file name, in a child process: should a check go missing,
the crash it prevented ends the child, not the suite."""

import hashlib
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest
from helpers import synthetic_las
from lasbytes import (
    BYTE,
    GPSTIME11,
    HEADER_SIZE,
    OFFSET_TO_POINT_DATA,
    POINT10,
    POINTWISE,
    POINTWISE_CHUNKED,
    RECORD_LENGTH,
    Layout,
    insert,
    patch,
    vlr,
    with_items,
)

POINTS = 300
VARIABLE = 0xFFFFFFFF

# Reads a file in the three ways and prints what each gave: the records'
# bytes (as a hash) and the points' X values, or the exception.
CHILD = r"""
import hashlib, io, json, sys
import vantorix

path = sys.argv[1]
data = open(path, "rb").read()

def count(h):
    return h.number_of_point_records or h.extended_number_of_point_records

def unzipper():
    u = vantorix.LasUnZipper(io.BytesIO(data))
    h = u.header
    out = bytearray(count(h) * h.point_data_record_length)
    u.decompress_into(out)
    if count(h) > 1:
        u.seek(count(h) // 2)
        u.decompress_into(bytearray(h.point_data_record_length))
    return hashlib.sha256(out).hexdigest()

def dll(source):
    d = vantorix.LasZipDll()
    d.open_reader(source)
    xs = []
    for _ in range(count(d.header)):
        d.read_point()
        xs.append(d.point.X)
    return sum(xs)

results = {}
for name, run in [("LasUnZipper", unzipper), ("open_reader(file object)", lambda: dll(io.BytesIO(data))),
                  ("open_reader(name)", lambda: dll(path))]:
    try:
        results[name] = ["ok", run()]
    except Exception as e:
        results[name] = [type(e).__name__, str(e)]
print(json.dumps(results))
"""
ENTRIES = ["LasUnZipper", "open_reader(file object)", "open_reader(name)"]


def read_in_child(tmp_path, data):
    path = tmp_path / "input.laz"
    path.write_bytes(data)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        child = subprocess.run(
            [sys.executable, "-c", CHILD, str(path)],
            capture_output=True,
            text=True,
            env=env,
            timeout=60,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung reading the file")
    assert child.returncode == 0, (
        f"the child died (code {child.returncode}): {child.stderr[-2000:]}"
    )
    return json.loads(child.stdout)


@pytest.fixture(scope="session")
def make_laz(native_programs):
    return native_programs["make_laz"]


@pytest.fixture(scope="session")
def sources(make_laz, tmp_path_factory):
    """LAZ bytes and the true records, by name: point format 3 (pointwise
    compressor) and 7 (layered), chunks of 100 points or variable chunks."""
    folder = tmp_path_factory.mktemp("sources")
    made = {}
    for point_format in (3, 7):
        header, records = synthetic_las(point_format, POINTS, seed=point_format)
        las = folder / f"{point_format}.las"
        las.write_bytes(header + records)
        for chunks, chunk_size in [("fixed", 100), ("variable", VARIABLE)]:
            laz = folder / f"{point_format}-{chunks}.laz"
            subprocess.run([make_laz, las, laz, str(chunk_size)], check=True)
            made[f"{chunks}{point_format}"] = (laz.read_bytes(), records)
    return made


def pointer_at(data, value):
    return patch(data, Layout(data).offset_to_point_data, "<q", value)


def table_count(data, count):
    return patch(data, Layout(data).chunk_table + 4, "<I", count)


def vlrs_cut_short(data):
    two = vlr(b"vantorix", 1, bytes(100)) + vlr(b"vantorix", 2, bytes(100))
    grown = insert(data, Layout(data).header_size, two, vlrs=2)
    return grown[: Layout(data).header_size + 54 + 100 + 30]


def crowded_table(data):
    # A table header 4 bytes after the first chunk's start, its count 10.
    layout = Layout(data)
    start = layout.offset_to_point_data + 8
    return patch(pointer_at(data, start + 4), start + 4, "<II", 0, 10)


REFUSED = [
    (
        "fixed3",
        lambda d: patch(d, HEADER_SIZE, "<H", 226),
        "header_size is 226, less than the 227 bytes of a LAS header",
    ),
    (
        "fixed3",
        lambda d: patch(d, OFFSET_TO_POINT_DATA, "<I", 200),
        "offset_to_point_data is 200, less than header_size 227: the point data would start inside "
        "the header",
    ),
    ("fixed3", vlrs_cut_short, "the file ends inside variable-length record 2 of 3"),
    (
        "fixed3",
        lambda d: patch(d, Layout(d).vlrs[0][0] + 20, "<H", 46),
        "the LASzip VLR is 46 bytes long, but its 3 items make it 52",
    ),
    (
        "fixed3",
        lambda d: with_items(d, [(POINT10, 20, 2), (BYTE, 7, 2), (BYTE, 7, 2)]),
        "the LASzip VLR lists item type 0 twice",
    ),
    (
        "fixed7",
        lambda d: with_items(d, Layout(d).items, compressor=POINTWISE_CHUNKED),
        "the LASzip VLR lists item type 10, which needs the layered compressor 3, with compressor 2",
    ),
    (
        "variable7",
        lambda d: with_items(d, Layout(d).items, compressor=POINTWISE),
        "the LASzip VLR lists item type 10, which needs the layered compressor 3, with compressor 1",
    ),
    (
        "fixed3",
        lambda d: patch(
            with_items(d, [(POINT10, 20, 2), (GPSTIME11, 8, 2), (BYTE, 65534, 2)]),
            RECORD_LENGTH,
            "<H",
            26,
        ),
        "the LASzip VLR's items add up to 65562 bytes, but point_data_record_length is 26",
    ),
    (
        "fixed7",
        lambda d: patch(d, Layout(d).laszip_field("chunk_size"), "<I", 0),
        "the LASzip VLR gives a chunk size of 0 points",
    ),
    (
        "fixed3",
        lambda d: d[: Layout(d).offset_to_point_data + 4],
        "the file ends inside the chunk table's position, the 8 bytes at offset_to_point_data 333: "
        "no record is in the file",
    ),
    (
        "variable7",
        lambda d: d[: Layout(d).offset_to_point_data + 7],
        "the file ends inside the chunk table's position, the 8 bytes at offset_to_point_data 475: "
        "no record is in the file",
    ),
    ("variable7", lambda d: table_count(d, 0xFFFFFFFF), "the chunk table gives 4294967295 chunks"),
    (
        "variable3",
        lambda d: pointer_at(d, Layout(d).offset_to_point_data),
        "the chunk table is missing (the compressor was interrupted), and a file of variable-size "
        "chunks cannot be read without it",
    ),
    (
        "variable7",
        lambda d: pointer_at(d, 0),
        "no chunk table at position 0, and a file of variable-size chunks cannot be read without it",
    ),
    (
        "variable3",
        lambda d: pointer_at(d, -1) + struct.pack("<q", 1),
        "no chunk table at position 1, and a file of variable-size chunks cannot be read without it",
    ),
    (
        "variable3",
        lambda d: d[: Layout(d).chunk_table + 6],
        "no chunk table at position {table}, and a file of variable-size chunks cannot be read "
        "without it",
    ),
    (
        "variable7",
        lambda d: patch(d, Layout(d).chunk_table, "<I", 1),
        "no chunk table at position {table}, and a file of variable-size chunks cannot be read "
        "without it",
    ),
    ("variable7", lambda d: table_count(d, 0), "the chunk table gives 0 chunks for 300 points"),
    (
        # Decoding 301 entries LASzip reads past the file's end.
        "variable3",
        lambda d: table_count(d, POINTS + 1),
        "the file ends at byte {size}, inside the chunk table at position {table}, and a file of "
        "variable-size chunks cannot be read without it",
    ),
    (
        "variable3",
        crowded_table,
        "the chunk table gives 10 chunks, more than the 4 bytes before it hold",
    ),
]
REFUSED_IDS = [
    "header_size below 227",
    "point data inside the header",
    "file ends inside the VLRs",
    "LASzip VLR length",
    "duplicate item type",
    "POINT14 with compressor 2",
    "POINT14 with compressor 1",
    "item sizes wrap in 16 bits",
    "chunk size 0",
    "cut in the table position",
    "cut in the table position, variable",
    "count 0xFFFFFFFF, variable",
    "variable, table missing",
    "variable, table at 0",
    "variable, -1 to garbage",
    "variable, cut in the table header",
    "variable, table version 1",
    "variable, no chunks",
    "variable, more chunks than points",
    "variable, more chunks than bytes",
]


@pytest.mark.parametrize("source, mutate, message", REFUSED, ids=REFUSED_IDS)
def test_a_structure_laszip_cannot_handle_is_refused_before_it_opens(
    sources, tmp_path, source, mutate, message
):
    data, _ = sources[source]
    expected = message.format(table=Layout(data).chunk_table, size=len(mutate(data)))
    results = read_in_child(tmp_path, mutate(data))
    assert results == {entry: ["LaszipError", expected] for entry in ENTRIES}


def expected_results(records, point_format):
    x = np.frombuffer(
        records,
        dtype=np.dtype([("X", "<i4"), ("rest", f"V{ {3: 34, 7: 36}[point_format] - 4 }")]),
    )["X"]
    digest = hashlib.sha256(records).hexdigest()
    return {
        "LasUnZipper": ["ok", digest],
        "open_reader(file object)": ["ok", int(x.sum())],
        "open_reader(name)": ["ok", int(x.sum())],
    }


def cut_laszip_vlr(data):
    # offset_to_point_data inside the LASzip VLR: LASzip reads the VLR whole
    # all the same, and the points after it.
    layout = Layout(data)
    return patch(data, OFFSET_TO_POINT_DATA, "<I", layout.laszip + 19)


ACCEPTED = [
    ("fixed3", lambda d: d),
    ("variable3", lambda d: d),
    ("fixed7", lambda d: d),
    ("variable7", lambda d: d),
    # Fixed-size chunks: LASzip rebuilds a missing or unreadable table.
    ("fixed3", lambda d: pointer_at(d, Layout(d).offset_to_point_data)),
    ("fixed7", lambda d: pointer_at(d, 0)),
    ("fixed3", lambda d: table_count(d, 0)),
    ("fixed7", lambda d: d[: Layout(d).chunk_table]),
    ("variable3", cut_laszip_vlr),
    # A table whose count no chunks fit: read as the chunks are reached.
    ("fixed3", lambda d: table_count(d, 0xFFFFFFFF)),
    ("fixed7", lambda d: table_count(d, 2**31 - 1)),
    ("fixed3", lambda d: d[: Layout(d).chunk_table + 6]),
    ("fixed7", lambda d: d[:-1]),
]
ACCEPTED_IDS = [
    "fixed3",
    "variable3",
    "fixed7",
    "variable7",
    "fixed, table missing",
    "fixed, table at 0",
    "fixed, no chunks",
    "fixed, table cut off",
    "LASzip VLR cut by offset_to_point_data",
    "fixed, count 0xFFFFFFFF",
    "fixed, more chunks than points",
    "fixed, cut in the table header",
    "fixed, cut in the table",
]


@pytest.mark.parametrize("source, mutate", ACCEPTED, ids=ACCEPTED_IDS)
def test_a_structure_laszip_handles_is_left_to_it(sources, tmp_path, source, mutate):
    data, records = sources[source]
    results = read_in_child(tmp_path, mutate(data))
    # Through a stream as from a file name, LASzip shown an interrupted
    # compressor's table pointer tables the chunks as it reads them.
    assert results == expected_results(records, int(source[-1]))


def test_a_record_length_of_0_is_left_to_laszip(sources, tmp_path):
    data, _ = sources["fixed3"]
    results = read_in_child(tmp_path, patch(data, RECORD_LENGTH, "<H", 0))
    assert [results[entry][0] for entry in ENTRIES] == ["ok"] * 3


SEEKING = r"""
import io, sys
import vantorix

data = open(sys.argv[1], "rb").read()
unzipper = vantorix.LasUnZipper(io.BytesIO(data))
header = unzipper.header
count = header.number_of_point_records or header.extended_number_of_point_records
length = header.point_data_record_length
try:
    unzipper.decompress_into(bytearray(count * length))
except vantorix.LaszipError:
    pass
failures = 0
for index in (count // 2, 0, count - 1):
    try:
        unzipper.seek(index)
        unzipper.decompress_into(bytearray(length))
    except vantorix.LaszipError:
        failures += 1
print(failures)
"""


def test_a_seek_stops_at_damaged_points_instead_of_decoding_on(make_laz, tmp_path):
    # 16 zero bytes in the last chunk: LASzip's own seek to point 499 decoded
    # on past the failure from the chunk's start and divided by zero.
    header, records = synthetic_las(7, 500, seed=7)
    (tmp_path / "in.las").write_bytes(header + records)
    subprocess.run([make_laz, tmp_path / "in.las", tmp_path / "in.laz", "100"], check=True)
    data = bytearray((tmp_path / "in.laz").read_bytes())
    data[6318:6334] = bytes(16)
    # The seeks into the healthy chunks succeed, the one into the damaged chunk fails.
    assert seek_in_child(tmp_path, data) == 1


def seek_in_child(tmp_path, data):
    (tmp_path / "damaged.laz").write_bytes(data)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run(
        [sys.executable, "-c", SEEKING, str(tmp_path / "damaged.laz")],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert child.returncode == 0, f"the child died (code {child.returncode})"
    return int(child.stdout)


def test_a_seek_past_the_chunks_read_reads_on_itself_when_the_table_is_rebuilt(files, tmp_path):
    # The chunk table's position and the start of the first chunk zeroed:
    # LASzip rebuilds the table as it reads, and its seek into the second
    # chunk decoded on through the damaged first one and divided by zero.
    data = bytearray(files("autzen_trim.laz").read_bytes())
    offset = Layout(bytes(data)).offset_to_point_data
    data[offset : offset + 64] = bytes(64)
    # Every seek either succeeds or raises; the one into the damaged chunk raises.
    assert seek_in_child(tmp_path, bytes(data)) >= 1


def test_extra_bytes_that_the_point_format_does_not_leave_are_refused(files, tmp_path):
    # The codecs' writer handle would take 27 extra bytes into room for 4.
    data = patch(files("extra.laz").read_bytes(), 104, "<B", 0x80 | 4)
    message = (
        "point_data_format 4 leaves 4 extra bytes of the 61-byte record, but the LASzip "
        "VLR's items give 27"
    )
    assert read_in_child(tmp_path, data) == {entry: ["LaszipError", message] for entry in ENTRIES}
