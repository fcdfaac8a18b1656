import numpy as np
import pytest
from childrun import UNUSABLE, assert_raised, bare_outcome, run_child

from vantorix import LasZipHeader

U8, U16, U32, U64 = 2**8 - 1, 2**16 - 1, 2**32 - 1, 2**64 - 1

INT_FIELDS = {
    "file_source_ID": U16,
    "global_encoding": U16,
    "project_ID_GUID_data_1": U32,
    "project_ID_GUID_data_2": U16,
    "project_ID_GUID_data_3": U16,
    "version_major": U8,
    "version_minor": U8,
    "file_creation_day": U16,
    "file_creation_year": U16,
    "header_size": U16,
    "offset_to_point_data": U32,
    "number_of_variable_length_records": U32,
    "point_data_format": U8,
    "point_data_record_length": U16,
    "number_of_point_records": U32,
    "start_of_waveform_data_packet_record": U64,
    "start_of_first_extended_variable_length_record": U64,
    "number_of_extended_variable_length_records": U32,
    "extended_number_of_point_records": U64,
}
FLOAT_FIELDS = [
    "x_scale_factor",
    "y_scale_factor",
    "z_scale_factor",
    "x_offset",
    "y_offset",
    "z_offset",
    "max_x",
    "min_x",
    "max_y",
    "min_y",
    "max_z",
    "min_z",
]
TEXT_FIELDS = {"project_ID_GUID_data_4": 8, "system_identifier": 32, "generating_software": 32}
ARRAYS = {
    "number_of_points_by_return": (np.uint32, 5),
    "extended_number_of_points_by_return": (np.uint64, 15),
}

PROPERTY_ORDER = [
    "file_source_ID",
    "global_encoding",
    "project_ID_GUID_data_1",
    "project_ID_GUID_data_2",
    "project_ID_GUID_data_3",
    "project_ID_GUID_data_4",
    "version_major",
    "version_minor",
    "system_identifier",
    "generating_software",
    "file_creation_day",
    "file_creation_year",
    "header_size",
    "offset_to_point_data",
    "number_of_variable_length_records",
    "point_data_format",
    "point_data_record_length",
    "number_of_point_records",
    "number_of_points_by_return",
    *FLOAT_FIELDS,
    "start_of_waveform_data_packet_record",
    "start_of_first_extended_variable_length_record",
    "number_of_extended_variable_length_records",
    "extended_number_of_point_records",
    "extended_number_of_points_by_return",
]


def test_properties_in_record_order():
    props = [n for n, v in vars(LasZipHeader).items() if isinstance(v, property)]
    assert props == PROPERTY_ORDER


def test_fresh_header_is_zeroed():
    h = LasZipHeader()
    for name in INT_FIELDS:
        assert getattr(h, name) == 0, name
    for name in FLOAT_FIELDS:
        value = getattr(h, name)
        assert type(value) is float and value == 0.0, name
    for name, size in TEXT_FIELDS.items():
        assert getattr(h, name) == "\0" * size, name
    for name, (dtype, n) in ARRAYS.items():
        a = getattr(h, name)
        assert a.dtype == dtype and a.shape == (n,) and not a.any(), name


@pytest.mark.parametrize("name,top", INT_FIELDS.items())
def test_integer_range(name, top):
    h = LasZipHeader()
    setattr(h, name, top)
    assert getattr(h, name) == top
    for bad in (top + 1, -1, 1.0, "1", None):
        with pytest.raises(TypeError):
            setattr(h, name, bad)
        assert getattr(h, name) == top


def test_integer_setter_takes_index_objects():
    h = LasZipHeader()
    h.point_data_format = np.uint8(7)
    assert h.point_data_format == 7


@pytest.mark.parametrize("name", FLOAT_FIELDS)
def test_float_fields(name):
    h = LasZipHeader()
    setattr(h, name, 1)
    assert getattr(h, name) == 1.0 and type(getattr(h, name)) is float
    setattr(h, name, 0.001)
    assert getattr(h, name) == 0.001
    for bad in ("1", None, object()):
        with pytest.raises(TypeError):
            setattr(h, name, bad)
        assert getattr(h, name) == 0.001


@pytest.mark.parametrize("name", ["system_identifier", "generating_software"])
@pytest.mark.parametrize(
    "value,stored",
    [
        ("A" * 32, "A" * 32),
        ("ABC", "ABC" + "\0" * 29),
        ("", "\0" * 32),
        ("\u00e9" * 16, "\u00e9" * 16),
        (b"bytes", "bytes" + "\0" * 27),
        (bytearray(b"ba"), "ba" + "\0" * 30),
    ],
    ids=["full", "short", "empty", "utf8-32-bytes", "bytes", "bytearray"],
)
def test_padded_text(name, value, stored):
    h = LasZipHeader()
    setattr(h, name, "X" * 32)  # old bytes must be cleared
    setattr(h, name, value)
    assert getattr(h, name) == stored


@pytest.mark.parametrize("name", ["system_identifier", "generating_software"])
@pytest.mark.parametrize(
    "value", ["A" * 33, "\u00e9" * 17, b"B" * 33], ids=["33-ascii", "34-utf8", "33-bytes"]
)
def test_padded_text_too_long(name, value):
    h = LasZipHeader()
    setattr(h, name, "keep")
    with pytest.raises(ValueError, match=f"^{name} cannot exceed 32 bytes$"):
        setattr(h, name, value)
    assert getattr(h, name) == "keep" + "\0" * 28


@pytest.mark.parametrize("name", TEXT_FIELDS)
@pytest.mark.parametrize(
    "bad", [None, 1, 1.5, memoryview(b"x")], ids=["None", "int", "float", "memoryview"]
)
def test_text_wrong_type(name, bad):
    with pytest.raises(TypeError):
        setattr(LasZipHeader(), name, bad)


def test_guid_data_4_is_exactly_eight_bytes():
    h = LasZipHeader()
    h.project_ID_GUID_data_4 = bytes(range(8))
    assert h.project_ID_GUID_data_4 == "".join(map(chr, range(8)))
    for bad in (b"1234567", b"123456789", "", "\u00e9" * 4 + "x"):
        with pytest.raises(ValueError, match="^project_ID_GUID_data_4 must be 8 bytes long$"):
            h.project_ID_GUID_data_4 = bad
    assert h.project_ID_GUID_data_4 == "".join(map(chr, range(8)))


def test_text_that_is_not_utf8_raises_on_read():
    h = LasZipHeader()
    h.project_ID_GUID_data_4 = b"\xff" + b"\0" * 7
    with pytest.raises(UnicodeDecodeError):
        h.project_ID_GUID_data_4
    h.generating_software = b"ok\xc3"
    with pytest.raises(UnicodeDecodeError):
        h.generating_software


def test_no_arguments_and_no_new_attributes():
    with pytest.raises(TypeError):
        LasZipHeader(1)
    with pytest.raises(AttributeError):
        LasZipHeader().not_a_field = 1


def uninitialised_header_size():
    return bare_outcome(LasZipHeader, lambda h: h.header_size)


def test_a_header_whose_init_never_ran_raises():
    # In a child: a crash there fails this test alone.
    assert_raised(run_child(uninitialised_header_size), *UNUSABLE)
