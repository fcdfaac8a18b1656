"""The made file set is what the tests take it for: each LAZ file has the
chunking, items, VLRs and EVLRs its entry in helpers.MADE asks for, and the
set together covers what the real files cover and more."""

import math
import struct

import pytest
from helpers import FORMAT_SIZES, MADE, VARIABLE_CHUNKS, WAVE, made_las, write_made_files
from lasbytes import (
    BYTE,
    BYTE14,
    LAYERED_CHUNKED,
    POINTWISE_CHUNKED,
    VLR_HEADER,
    WAVEPACKET13,
    WAVEPACKET14,
    Layout,
)

EVLR_HEADER = struct.Struct("<H16sHQ32s")


def evlrs(data):
    """(user id, record id, payload) of every EVLR, found from the header."""
    start, count = struct.unpack_from("<QI", data, 235)
    if count == 0:
        return []
    found = []
    for _ in range(count):
        _, user, record, length, _ = EVLR_HEADER.unpack_from(data, start)
        payload_start = start + EVLR_HEADER.size
        found.append((user.rstrip(b"\0"), record, data[payload_start : payload_start + length]))
        start = payload_start + length
    assert start == len(data), "the EVLRs end where the file ends"
    return found


@pytest.mark.parametrize("name", MADE)
def test_the_las_file_is_laid_out_as_its_entry_says(name, made_files):
    spec = MADE[name]
    data = made_files[f"{name}.las"].read_bytes()
    layout = Layout(data)
    assert (data[24], data[25]) == (1, spec.minor)
    assert data[104] == spec.point_format and layout.record_length == spec.record_length
    users = [(user, record) for _, user, record, _ in layout.vlrs]
    expected = [(b"LASF_Spec", 4)] * bool(spec.extra_bytes)
    expected += [(b"LASF_Spec", 100), (b"LASF_Spec", 101)] * (spec.point_format in WAVE)
    expected += [(b"vantorix tests", 1000 + k) for k in range(spec.vlrs)]
    assert users == expected
    last = layout.vlrs[-1] if layout.vlrs else None
    vlr_end = last[0] + VLR_HEADER.size + last[3] if last else layout.header_size
    assert layout.offset_to_point_data - vlr_end == spec.gap
    if spec.minor >= 4:
        assert [(user, record) for user, record, _ in evlrs(data)] == [
            (b"vantorix tests", 2000 + k) for k in range(spec.evlrs)
        ]
    if spec.waveform_data:
        (start,) = struct.unpack_from("<Q", data, 227)
        assert len(data) - start == 60 + spec.waveform_data


@pytest.mark.parametrize("name", MADE)
def test_the_laz_file_has_the_chunks_items_and_evlrs_its_entry_asks_for(name, made_files):
    spec = MADE[name]
    if f"{name}.laz" not in made_files:
        pytest.skip(f"made file {name}.laz needs fuzz/make_laz, which could not be built")
    data = made_files[f"{name}.laz"].read_bytes()
    layout = Layout(data)
    assert data[104] == 0x80 | spec.point_format and data[25] == spec.minor
    assert layout.compressor == (LAYERED_CHUNKED if spec.point_format >= 6 else POINTWISE_CHUNKED)
    chunk = 50000 if spec.chunk is None else spec.chunk
    assert layout.chunk_size == chunk
    chunks = 1 if chunk == VARIABLE_CHUNKS else math.ceil(spec.count / chunk)
    assert struct.unpack_from("<I", data, layout.chunk_table + 4)[0] == chunks
    types = {item[0]: item[1] for item in layout.items}
    if spec.point_format in WAVE:
        assert (WAVEPACKET14 if spec.point_format >= 6 else WAVEPACKET13) in types
    if spec.extra_bytes:
        assert types[BYTE14 if spec.point_format >= 6 else BYTE] == spec.extra_bytes
    assert sum(types.values()) == FORMAT_SIZES[spec.point_format] + spec.extra_bytes
    if spec.minor >= 4:
        las = made_files[f"{name}.las"].read_bytes()
        assert evlrs(data) == evlrs(las)


def test_the_set_covers_every_format_version_and_chunking():
    specs = MADE.values()
    assert {s.point_format for s in specs} == set(range(11))
    assert {s.minor for s in specs} == {2, 3, 4}
    assert {s.chunking.rstrip("0123456789") for s in specs} == {"default", "chunks", "variable"}
    # Chunked files of several chunks, the last one short.
    assert any(s.chunk not in (None, VARIABLE_CHUNKS) and s.count % s.chunk for s in specs)
    assert {s.point_format for s in specs if s.point_format in WAVE} == WAVE
    assert any(s.extra_bytes and s.point_format < 6 for s in specs)
    assert any(s.extra_bytes and s.point_format >= 6 for s in specs)
    assert any(s.evlrs for s in specs) and any(s.waveform_data for s in specs)


def test_the_set_is_the_same_every_run(made_files, native_programs, tmp_path):
    again = write_made_files(tmp_path, native_programs["make_laz"])
    assert sorted(again) == sorted(made_files)
    for name, path in again.items():
        assert path.read_bytes() == made_files[name].read_bytes(), name
    assert made_las(MADE["f3-las12-default"]) == made_files["f3-las12-default.las"].read_bytes()
