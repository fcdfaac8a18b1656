"""The array fields of the records, LasZipHeader's counts by return and
LasZipPoint's rgb and wave_packet: writable views into their record, never
copies, that keep the record alive and cannot be replaced."""

import gc
import weakref

import numpy as np
import pytest

from vantorix import LasZipHeader, LasZipPoint

ARRAYS = [
    (LasZipHeader, "number_of_points_by_return", np.uint32, 5),
    (LasZipHeader, "extended_number_of_points_by_return", np.uint64, 15),
    (LasZipPoint, "rgb", np.uint16, 4),
    (LasZipPoint, "wave_packet", np.uint8, 29),
]
IDS = [f"{owner.__name__}.{name}" for owner, name, _, _ in ARRAYS]


@pytest.mark.parametrize("owner, name, dtype, size", ARRAYS, ids=IDS)
def test_an_array_is_a_writable_view_of_its_record(owner, name, dtype, size):
    record = owner()
    first, second = getattr(record, name), getattr(record, name)
    assert first is not second and np.shares_memory(first, second)
    assert first.dtype == dtype and first.shape == (size,)
    assert first.flags.writeable and first.flags.c_contiguous and not first.flags.owndata
    top = np.iinfo(dtype).max
    first[size - 1] = top
    assert second[size - 1] == top and getattr(record, name)[size - 1] == top
    first[2] = 7
    assert getattr(record, name)[2] == 7
    with pytest.raises(AttributeError):
        setattr(record, name, np.zeros(size, dtype))
    with pytest.raises(AttributeError):
        setattr(record, name, first)


@pytest.mark.parametrize("owner, name, dtype, size", ARRAYS, ids=IDS)
def test_an_array_keeps_a_temporary_record_alive(owner, name, dtype, size):
    array = getattr(owner(), name)
    gc.collect()
    top = np.iinfo(dtype).max
    array[size - 1] = top
    assert array[size - 1] == top and array.sum() == top
    array[:] = np.arange(1, size + 1, dtype=dtype)
    assert list(array) == list(range(1, size + 1))


@pytest.mark.parametrize("owner, name, dtype, size", ARRAYS, ids=IDS)
def test_the_record_dies_with_its_last_array(owner, name, dtype, size):
    record = owner()
    alive = weakref.ref(record)
    array = getattr(record, name)
    del record
    gc.collect()
    assert alive() is not None
    array[size - 1] = 1
    assert getattr(alive(), name)[size - 1] == 1
    del array
    gc.collect()
    assert alive() is None
