"""Objects made, used and dropped many times over leave nothing behind: no
growth of the process's memory, no reference to the file objects, whatever
failed on the way. The long campaign is scripts/soak.py."""

import contextlib
import gc
import io
import struct
import weakref

import cycles
import pytest
from fileobjects import FaultAt

import vantorix

SANITIZED = cycles.sanitized()


@pytest.mark.parametrize("name", list(cycles.SCENARIOS))
def test_cycles_leave_no_growth(name):
    result = cycles.soak(name, cycles=2000, warm_up=300)
    assert result["refs_after"] == result["refs_before"]
    if not SANITIZED:
        # A handle or staging buffer left behind per cycle is kilobytes.
        assert result["rss_after"] - result["rss_before"] < 2 * 2**20, result


def failed_unzipper(source):
    unzipper = vantorix.LasUnZipper(source)
    # Back to the chunk's start: the chunk table was read at opening.
    unzipper.decompress_into(bytearray(10 * cycles.LENGTH))
    source.k = source.counts["seek"] + 1
    with pytest.raises(vantorix.LaszipError):
        unzipper.seek(5)
    return unzipper


def failed_dll(source):
    dll = vantorix.LasZipDll()
    dll.open_reader(source)
    source.k = source.counts["read"] + 1
    with pytest.raises(vantorix.LaszipError):
        for _ in range(cycles.POINTS):
            dll.read_point()
    return dll


def failed_zipper(source):
    zipper = vantorix.LasZipper(source, cycles.HEADER)
    source.k = source.counts["write"] + 1
    with pytest.raises(vantorix.LaszipError):
        zipper.compress(cycles.RECORDS)
        zipper.done()
    return zipper


@pytest.mark.parametrize(
    "fail, data, method",
    [
        (failed_unzipper, cycles.LAZ, "seek"),
        (failed_dll, cycles.LAS, "read"),
        (failed_zipper, b"", "write"),
    ],
    ids=["LasUnZipper", "LasZipDll", "LasZipper"],
)
def test_an_object_dropped_after_its_file_object_failed_is_collected(fail, data, method):
    # The kept exception's traceback reaches back to the frame that holds
    # the object: a cycle only the collector can break.
    source = FaultAt(data, method, 0, error=OSError)
    owner = fail(source)
    source_ref, owner_ref = weakref.ref(source), weakref.ref(owner)
    del source, owner
    gc.collect()
    assert source_ref() is None
    assert owner_ref() is None


def with_vlrs(header, count):
    """LAS header bytes with `count` VLRs of 10 bytes each after the header."""
    header_size, offset = struct.unpack_from("<HI", header, 94)
    vlrs = b"".join(
        struct.pack("<H16sHH32s", 0, b"vantorix", 1000 + i, 10, b"test record") + bytes(10)
        for i in range(count)
    )
    head = bytearray(header[:header_size])
    struct.pack_into("<II", head, 96, offset + len(vlrs), count)
    return bytes(head) + vlrs + header[header_size:]


VLR_HEADER = with_vlrs(cycles.HEADER, 3)
VLR_LAZ = cycles.zipped(VLR_HEADER, cycles.RECORDS)


def unzipper_header():
    unzipper = vantorix.LasUnZipper(io.BytesIO(VLR_LAZ))
    return unzipper, unzipper.header


def zipper_header():
    zipper = vantorix.LasZipper(io.BytesIO(), VLR_HEADER)
    return zipper, zipper.header


def dll_header():
    dll = vantorix.LasZipDll()
    dll.open_reader(io.BytesIO(VLR_LAZ))
    return dll, dll.header


@pytest.mark.parametrize(
    "make",
    [unzipper_header, zipper_header, dll_header],
    ids=["LasUnZipper", "LasZipper", "LasZipDll"],
)
@pytest.mark.parametrize("finish", [None, "close"])
def test_a_rewritten_vlr_count_is_not_what_the_library_frees_by(make, finish):
    # LASzip frees a handle's VLRs entry by entry up to the header's count.
    owner, header = make()
    assert header.number_of_variable_length_records == 3
    header.number_of_variable_length_records = 0xFFFFFFFF
    assert header.number_of_variable_length_records == 0xFFFFFFFF
    if finish is not None:
        finishing = {"LasUnZipper": "close", "LasZipper": "done", "LasZipDll": "close_reader"}
        getattr(owner, finishing[type(owner).__name__])()
    unfinished = finish is None and type(owner).__name__ == "LasZipper"
    with pytest.warns(ResourceWarning) if unfinished else contextlib.nullcontext():
        del owner, header
        gc.collect()
