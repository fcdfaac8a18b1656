import numpy as np
import pytest
from childrun import UNUSABLE, assert_raised, bare_outcome, run_child

from vantorix import LasZipPoint

PROPERTIES = [
    "X",
    "Y",
    "Z",
    "intensity",
    "return_number",
    "number_of_returns",
    "scan_direction_flag",
    "edge_of_flight_line",
    "classification",
    "synthetic_flag",
    "keypoint_flag",
    "withheld_flag",
    "scan_angle_rank",
    "user_data",
    "point_source_ID",
    "extended_scan_angle",
    "extended_point_type",
    "extended_scanner_channel",
    "extended_classification_flags",
    "extended_classification",
    "extended_return_number",
    "extended_number_of_returns",
    "gps_time",
    "rgb",
    "wave_packet",
    "extra_bytes",
]

PLAIN = [
    ("X", -(2**31), 2**31 - 1),
    ("Y", -(2**31), 2**31 - 1),
    ("Z", -(2**31), 2**31 - 1),
    ("intensity", 0, 2**16 - 1),
    ("user_data", 0, 255),
    ("point_source_ID", 0, 2**16 - 1),
    ("extended_scan_angle", -(2**15), 2**15 - 1),
]

# Packed fields by the byte they share, lowest bits first, with their widths.
PACKED_BYTES = [
    [
        ("return_number", 3),
        ("number_of_returns", 3),
        ("scan_direction_flag", 1),
        ("edge_of_flight_line", 1),
    ],
    [("classification", 5), ("synthetic_flag", 1), ("keypoint_flag", 1), ("withheld_flag", 1)],
    [
        ("extended_point_type", 2),
        ("extended_scanner_channel", 2),
        ("extended_classification_flags", 4),
    ],
    [("extended_classification", 8)],
    [("extended_return_number", 4), ("extended_number_of_returns", 4)],
]
PACKED = [field for group in PACKED_BYTES for field in group]

NO_EXTRA_BYTES = (
    "this point has no extra bytes: only the point of a LasZipDll whose point "
    "format carries extra bytes has them"
)


class Index:
    """Not an int, but converts like one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_properties_in_order():
    names = [name for name, value in vars(LasZipPoint).items() if isinstance(value, property)]
    assert names == PROPERTIES


def test_fresh_point_is_zeroed():
    p = LasZipPoint()
    for name, _, _ in PLAIN:
        assert getattr(p, name) == 0
    for name, _ in PACKED:
        assert getattr(p, name) == 0
    assert p.gps_time == 0.0 and type(p.gps_time) is float
    assert p.scan_angle_rank == "\x00"
    for name, dtype, size in [("rgb", np.uint16, 4), ("wave_packet", np.uint8, 29)]:
        array = getattr(p, name)
        assert array.dtype == dtype and array.shape == (size,)
        assert not array.any()
    with pytest.raises(ValueError, match=f"^{NO_EXTRA_BYTES}$"):
        p.extra_bytes


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        LasZipPoint(1)


def test_no_new_attributes():
    with pytest.raises(AttributeError):
        LasZipPoint().colour = 1


@pytest.mark.parametrize("name, low, high", PLAIN, ids=[p[0] for p in PLAIN])
def test_plain_integer_range(name, low, high):
    p = LasZipPoint()
    for value in (low, high, Index(high)):
        setattr(p, name, value)
        assert getattr(p, name) == value.__index__()
    setattr(p, name, 1)
    for bad in (low - 1, high + 1, 1.0, "1", None):
        with pytest.raises(TypeError):
            setattr(p, name, bad)
        assert getattr(p, name) == 1


@pytest.mark.parametrize("name, width", PACKED, ids=[p[0] for p in PACKED])
def test_packed_field_keeps_low_bits(name, width):
    p = LasZipPoint()
    mask = (1 << width) - 1
    for value in (0, 1, mask, mask + 1, 9, -1, 300, 2**31 - 1, -(2**31), Index(-2)):
        setattr(p, name, value)
        assert getattr(p, name) == value.__index__() & mask
    setattr(p, name, 1)
    for bad in (2**31, -(2**31) - 1, 1.0, "1", None):
        with pytest.raises(TypeError):
            setattr(p, name, bad)
        assert getattr(p, name) == 1


@pytest.mark.parametrize(
    "name, value, stored",
    [
        ("return_number", 9, 1),
        ("return_number", -1, 7),
        ("return_number", 8, 0),
        ("withheld_flag", 2, 0),
        ("extended_classification", 300, 44),
        ("extended_classification", -1, 255),
        ("classification", 2**31 - 1, 31),
    ],
)
def test_packed_examples(name, value, stored):
    p = LasZipPoint()
    setattr(p, name, value)
    assert getattr(p, name) == stored


@pytest.mark.parametrize("group", PACKED_BYTES, ids=lambda g: g[0][0])
def test_packed_neighbours_untouched(group):
    p = LasZipPoint()
    for name, _ in group:
        for other, _ in group:
            setattr(p, other, -1)
        setattr(p, name, 0)
        for other, other_width in group:
            assert getattr(p, other) == (0 if other == name else (1 << other_width) - 1)
        # Writing a wide value into one field spills nothing into the others.
        for other, _ in group:
            setattr(p, other, 0)
        setattr(p, name, -1)
        for other, other_width in group:
            assert getattr(p, other) == ((1 << other_width) - 1 if other == name else 0)


def test_return_number_survives_number_of_returns():
    p = LasZipPoint()
    p.return_number = 5
    p.number_of_returns = 3
    assert (p.return_number, p.number_of_returns) == (5, 3)


def test_user_data_refuses_what_extended_classification_cuts():
    p = LasZipPoint()
    with pytest.raises(TypeError):
        p.user_data = 256
    p.extended_classification = 256
    assert p.extended_classification == 0


@pytest.mark.parametrize(
    "value, read_back",
    [
        ("\xa6", "\xa6"),  # an angle of -90
        ("Z", "Z"),  # +90
        ("\x00", "\x00"),
        ("\xff", "\xff"),  # -1
        ("\x80", "\x80"),
        (b"\xff", "\xff"),
        (bytearray(b"\x01"), "\x01"),
        ("\u00e9".encode(), "\u00e9"),  # two UTF-8 bytes of one code point up to U+00FF
        (b"\xc3\xbf", "\xff"),
    ],
)
def test_scan_angle_rank_conversions(value, read_back):
    p = LasZipPoint()
    p.scan_angle_rank = value
    assert p.scan_angle_rank == read_back
    assert type(p.scan_angle_rank) is str


@pytest.mark.parametrize(
    "value, message",
    [
        (None, "Cannot convert None to a character"),
        ("", "Cannot convert empty string to a character"),
        (b"", "Cannot convert empty string to a character"),
        ("\u0100", r"Character code point not in range\(0x100\)"),
        ("\u20ac", r"Character code point not in range\(0x100\)"),
        ("\U0001f600", r"Character code point not in range\(0x100\)"),
        (b"\xc4\x80", r"Character code point not in range\(0x100\)"),
        ("ab", "Expected a character, but multi-character string found"),
        ("a\u00e9", "Expected a character, but multi-character string found"),
        ("\u00e9a", "Expected a character, but multi-character string found"),
        (b"ab", "Expected a character, but multi-character string found"),
        ("abcde", "Expected a character, but multi-character string found"),
    ],
)
def test_scan_angle_rank_refusals(value, message):
    p = LasZipPoint()
    p.scan_angle_rank = "Z"
    with pytest.raises(ValueError, match=f"^{message}$"):
        p.scan_angle_rank = value
    assert p.scan_angle_rank == "Z"


@pytest.mark.parametrize("value", [90, 1.0, [b"a"]])
def test_scan_angle_rank_wrong_type(value):
    p = LasZipPoint()
    with pytest.raises(TypeError):
        p.scan_angle_rank = value
    assert p.scan_angle_rank == "\x00"


def test_gps_time():
    p = LasZipPoint()
    p.gps_time = 3
    assert p.gps_time == 3.0 and type(p.gps_time) is float
    p.gps_time = np.float32(0.5)
    assert p.gps_time == 0.5
    for bad in ("1.5", None, object()):
        with pytest.raises(TypeError):
            p.gps_time = bad
        assert p.gps_time == 0.5


def test_extra_bytes_cannot_be_assigned():
    with pytest.raises(AttributeError):
        LasZipPoint().extra_bytes = np.zeros(3, np.uint8)


def uninitialised_x():
    return bare_outcome(LasZipPoint, lambda p: p.X)


def test_a_point_whose_init_never_ran_raises():
    # In a child: a crash there fails this test alone.
    assert_raised(run_child(uninitialised_x), *UNUSABLE)
