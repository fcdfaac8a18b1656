"""Distinct objects used from several threads at once give the bytes each
gives alone. The file objects release the interpreter lock at every call, so
the threads take turns in the middle of each other's library calls."""

import sys
import threading

import pytest
from fileobjects import Yielding
from helpers import synthetic_las

import vantorix

HEADER, RECORDS = synthetic_las(7, 3000)
LENGTH = len(RECORDS) // 3000


def compress():
    f = Yielding()
    zipper = vantorix.LasZipper(f, HEADER)
    third = len(RECORDS) // 3 // LENGTH * LENGTH
    for start in range(0, len(RECORDS), third):
        zipper.compress(RECORDS[start : start + third])
    zipper.done()
    return f.getvalue()


LAZ = compress()


def decompress():
    unzipper = vantorix.LasUnZipper(Yielding(LAZ))
    records = bytearray(len(RECORDS))
    unzipper.decompress_into(records)
    unzipper.seek(1234)
    some = bytearray(10 * LENGTH)
    unzipper.decompress_into(some)
    unzipper.close()
    return bytes(records + some)


def read_points():
    dll = vantorix.LasZipDll()
    dll.open_reader(Yielding(LAZ))
    point, fields = dll.point, []
    for _ in range(3000):
        dll.read_point()
        fields.append(
            (point.X, point.Y, point.Z, point.intensity, point.gps_time, tuple(point.rgb))
        )
    dll.close_reader()
    return fields


def records_by_hand():
    header, point = vantorix.LasZipHeader(), vantorix.LasZipPoint()
    dll = vantorix.LasZipDll()
    results = []
    for i in range(300):
        header.point_data_format, header.point_data_record_length = 3, 34
        header.system_identifier = f"thread {i}"
        point.X, point.gps_time = i, i / 4
        point.rgb[:] = (i, i + 1, i + 2, i + 3)
        dll.set_point(point)
        results.append(
            (header.system_identifier, dll.point.X, dll.point.gps_time, tuple(dll.point.rgb))
        )
    return results


WORK = [compress, decompress, read_points, records_by_hand]


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_distinct_objects_in_threads_give_what_they_give_alone(fast_switching):
    alone = {work: work() for work in WORK}
    jobs = WORK * 3
    barrier = threading.Barrier(len(jobs))
    results, errors = [None] * len(jobs), []

    def run(i, work):
        try:
            barrier.wait()
            results[i] = [work() for _ in range(2)]
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i, work)) for i, work in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for work, result in zip(jobs, results):
        assert result == [alone[work]] * 2, work.__name__
