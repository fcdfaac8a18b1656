"""Create/use/destroy cycles of every class, of failing constructions and of
failing calls, watched for growth of the process's memory and of reference
counts. Shared by the soak command (scripts/soak.py) and its short version in
the default suite (test_cycles.py).

Each scenario is made once from small synthetic files: it returns the cycle
(a function that makes its objects, uses them and lets them go) and the
objects whose reference counts must not change (the file object reused by
every cycle, or the bytes under a file object made afresh each cycle).
"""

import ctypes
import gc
import io
import os
import sys
import time

import numpy as np
from fileobjects import FaultAt
from helpers import synthetic_las

import vantorix

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
POINTS = 400


def sanitized():
    """Whether AddressSanitizer's runtime is loaded: its quarantine keeps
    freed memory resident, so resident memory tells nothing there."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def _trim():
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def resident_bytes():
    # Freed memory goes back to the system first, so that what is counted is
    # what is still allocated, not how the allocator's arenas happen to lie.
    _trim()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def zipped(header, records):
    out = io.BytesIO()
    zipper = vantorix.LasZipper(out, header)
    zipper.compress(records)
    zipper.done()
    return out.getvalue()


HEADER, RECORDS = synthetic_las(7, POINTS)
LAZ = zipped(HEADER, RECORDS)
LAS = HEADER + RECORDS
LENGTH = len(RECORDS) // POINTS


def _raises(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError(f"{call!r} did not raise {error.__name__}")


# --- each class, used and destroyed --------------------------------------------


def las_unzipper():
    f = io.BytesIO(LAZ)

    def cycle():
        f.seek(0)
        unzipper = vantorix.LasUnZipper(f)
        header = unzipper.header
        records = bytearray(100 * LENGTH)
        unzipper.decompress_into(records)
        unzipper.seek(POINTS - 1)
        unzipper.decompress_into(memoryview(records)[:LENGTH])
        assert header.extended_number_of_points_by_return[0] >= 0
        unzipper.close()

    return cycle, [f]


def las_zipper():
    out = io.BytesIO()

    def cycle():
        out.seek(0)
        out.truncate()
        zipper = vantorix.LasZipper(out, HEADER)
        zipper.compress(RECORDS)
        assert zipper.header.point_data_record_length == LENGTH
        zipper.done()

    return cycle, [out, HEADER, RECORDS]


def las_zip_dll():
    f = io.BytesIO(LAZ)

    def cycle():
        f.seek(0)
        dll = vantorix.LasZipDll()
        dll.open_reader(f)
        point, header = dll.point, dll.header
        for _ in range(50):
            dll.read_point()
            assert point.rgb[0] >= 0
        assert header.number_of_points_by_return.shape == (5,)
        dll.get_warning()
        dll.close_reader()

    return cycle, [f]


def las_zip_header():
    def cycle():
        header = vantorix.LasZipHeader()
        header.system_identifier = "soak"
        header.number_of_points_by_return[:] = 3
        header.extended_number_of_points_by_return[1] = 4
        header.point_data_format = 3
        header.point_data_record_length = 34
        assert header.system_identifier.startswith("soak")
        vantorix.LasZipDll().set_header(header)

    return cycle, []


def las_zip_point():
    def cycle():
        point = vantorix.LasZipPoint()
        point.X, point.gps_time = 5, 1.5
        point.rgb[:] = 7
        point.wave_packet[0] = 1
        _raises(ValueError, getattr, point, "extra_bytes")
        dll = vantorix.LasZipDll()
        dll.set_point(point)
        assert dll.point.X == 5

    return cycle, []


# --- failing constructions -------------------------------------------------------


def construction_on_no_las_file():
    f = io.BytesIO(b"no LAS file here " * 40)

    def cycle():
        f.seek(0)
        _raises(vantorix.LaszipError, vantorix.LasUnZipper, f)
        f.seek(0)
        _raises(vantorix.LaszipError, vantorix.LasZipDll().open_reader, f)
        _raises(vantorix.LaszipError, vantorix.LasZipper, io.BytesIO(), b"no LAS header" * 30)

    return cycle, [f]


def construction_refused_before_the_library():
    f = io.BytesIO(LAZ)

    def cycle():
        f.seek(5)
        _raises(ValueError, vantorix.LasUnZipper, f)
        _raises(AttributeError, vantorix.LasUnZipper, object())
        _raises(TypeError, vantorix.LasUnZipper, f, -1)
        _raises(AttributeError, vantorix.LasZipper, object(), HEADER)
        _raises(TypeError, vantorix.LasZipper, f, bytearray(HEADER))

    return cycle, [f, HEADER]


def construction_on_failing_file_objects():
    # The file objects are made afresh and raise a new exception each time;
    # the bytes under them show whether any of them is kept.
    def cycle():
        _raises(vantorix.LaszipError, vantorix.LasUnZipper, FaultAt(LAZ, "read", 1, error=OSError))
        _raises(OSError, vantorix.LasUnZipper, FaultAt(LAZ, "tell", 1, error=OSError))
        dll = vantorix.LasZipDll()
        _raises(vantorix.LaszipError, dll.open_reader, FaultAt(LAZ, "seek", 1, error=OSError))
        _raises(
            vantorix.LaszipError,
            vantorix.LasZipper,
            FaultAt(LAZ, "tell", 2, error=OSError),
            HEADER,
        )

    return cycle, [LAZ, HEADER]


# --- failing calls ---------------------------------------------------------------


def refused_calls():
    f = io.BytesIO(LAZ)
    square = np.zeros((2, 2), np.uint8)

    def cycle():
        f.seek(0)
        unzipper = vantorix.LasUnZipper(f)
        _raises(ValueError, unzipper.decompress_into, square)
        _raises(ValueError, unzipper.decompress_into, bytearray((POINTS + 1) * LENGTH))
        _raises(ValueError, unzipper.decompress_into, bytes(LENGTH))
        _raises(ValueError, unzipper.seek, POINTS + 1)
        _raises(TypeError, unzipper.decompress_into, [1, 2])
        unzipper.close()
        _raises(ValueError, unzipper.seek, 0)
        header = vantorix.LasZipHeader()
        _raises(ValueError, setattr, header, "system_identifier", "x" * 40)
        dll = vantorix.LasZipDll()
        _raises(vantorix.LaszipError, dll.read_point)
        _raises(TypeError, dll.set_point_type_and_size, 300, 1)
        _raises(TypeError, dll.set_header, None)
        _raises(vantorix.LaszipError, dll.open_reader, "/nonexistent/file.laz")

    return cycle, [f, square]


def calls_on_failing_file_objects():
    def cycle():
        # The next call of the file object's method after opening fails, once:
        # the seek back to the chunk's start (the chunk table is read at opening).
        source = FaultAt(LAZ, "seek", 0, error=OSError)
        unzipper = vantorix.LasUnZipper(source)
        unzipper.decompress_into(bytearray(10 * LENGTH))
        source.k = source.counts["seek"] + 1
        _raises(vantorix.LaszipError, unzipper.seek, 5)
        unzipper.seek(0)
        unzipper.decompress_into(bytearray(POINTS * LENGTH))

        source = FaultAt(LAS, "read", 0, error=OSError)
        dll = vantorix.LasZipDll()
        dll.open_reader(source)
        source.k = source.counts["read"] + 1
        try:
            for _ in range(POINTS):
                dll.read_point()
        except vantorix.LaszipError:
            pass
        else:
            raise AssertionError("read_point did not raise")
        dll.close_reader()

        zipper = vantorix.LasZipper(FaultAt(b"", "write", 3, error=OSError), HEADER)
        try:
            zipper.compress(RECORDS)
        except vantorix.LaszipError:
            pass
        _raises(vantorix.LaszipError, zipper.done)
        _raises(vantorix.LaszipError, zipper.done)

    return cycle, [LAZ, LAS, HEADER, RECORDS]


SCENARIOS = {
    "LasUnZipper": las_unzipper,
    "LasZipper": las_zipper,
    "LasZipDll": las_zip_dll,
    "LasZipHeader": las_zip_header,
    "LasZipPoint": las_zip_point,
    "construction on no LAS file": construction_on_no_las_file,
    "construction refused before the library": construction_refused_before_the_library,
    "construction on failing file objects": construction_on_failing_file_objects,
    "refused calls": refused_calls,
    "calls on failing file objects": calls_on_failing_file_objects,
}


def soak(name, cycles, warm_up):
    """Runs `warm_up` cycles, then `cycles` more; returns a dict with the
    resident memory and the watched reference counts before and after."""
    cycle, watched = SCENARIOS[name]()
    for _ in range(warm_up):
        cycle()
    gc.collect()
    refs_before = [sys.getrefcount(o) for o in watched]
    rss_before = resident_bytes()
    started = time.process_time()
    for _ in range(cycles):
        cycle()
    seconds = time.process_time() - started
    gc.collect()
    rss_after = resident_bytes()
    refs_after = [sys.getrefcount(o) for o in watched]
    return {
        "cycles": cycles,
        "rss_before": rss_before,
        "rss_after": rss_after,
        "refs_before": refs_before,
        "refs_after": refs_after,
        "seconds": seconds,
    }
