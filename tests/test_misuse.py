"""Call sequences that misuse the objects (wrong header bytes, edited header
records, long or odd file names, calls from inside a file object's methods
or from a second thread, objects whose __init__ never ran, damaged counts
and chunks): each must end in a Python exception or in the right data,
never in a crash, an abort or a hang. Every scenario runs in a child
process (childrun.run_child), so that one crash fails one test."""

import os
import shutil
import subprocess

import pytest

from childrun import TESTS, run_child

ROOT = os.path.dirname(TESTS)
ERRORS = ("LaszipError", "ValueError", "RuntimeError", "TypeError", "MemoryError", "OSError",
          "OverflowError")


def assert_raised(result, *types):
    """result is outcome()'s list: an exception of one of the types (any
    Exception subclass when none are given)."""
    assert result[0] != "ok", f"no exception: the call returned {result[1]!r}"
    if types:
        assert result[0] in types, f"raised {result[0]}: {result[1]}, expected one of {types}"


# --- LasZipper: header bytes it must refuse --------------------------------------------------

ZIP_COMPRESSED_HEADER = """
point_format, records_kind = int(sys.argv[1]), sys.argv[2]
laz, header, records = laz_of(point_format, 1000)
compressed_header = laz[:struct.unpack_from("<I", laz, 96)[0]]
if records_kind == "zeros":
    records = bytes(len(records))
result = {"stage": None}
try:
    result["stage"] = "construction"
    zipper = vantorix.LasZipper(io.BytesIO(), compressed_header)
    result["stage"] = "compress"
    zipper.compress(records)
    result["stage"] = "done"
    zipper.done()
    result["stage"] = "none"
except Exception as e:
    result["error"] = [type(e).__name__, str(e)]
report(result)
"""


@pytest.mark.parametrize("records_kind", ["synthetic", "zeros"])
@pytest.mark.parametrize("point_format", [3, 7])
def test_zipper_refuses_the_header_bytes_of_a_compressed_file(point_format, records_kind):
    # The bytes before the points of a LAZ file: bit 7 of the point format set
    # and the LASzip VLR. The staging reader then decodes the raw records as
    # compressed data (zeros decode "successfully" into other points).
    result = run_child(ZIP_COMPRESSED_HEADER, point_format, records_kind)
    assert result["stage"] in ("construction", "compress"), result
    assert result["error"][0] == "LaszipError", result


ZIP_CUT_VLR = """
header, records = synthetic_las(3, 100)
two = lasbytes.vlr(b"vantorix", 1, bytes(300)) + lasbytes.vlr(b"vantorix", 2, bytes(300))
full = lasbytes.insert(header, 227, two, vlrs=2)
# offset_to_point_data still says where the points would start.
cut = full[: int(sys.argv[1])]
report(outcome(lambda: vantorix.LasZipper(io.BytesIO(), cut) and None))
"""


@pytest.mark.parametrize("end", [240, 227 + 54 + 100, 227 + 354 + 20, 227 + 354 + 54 + 100],
                         ids=["first VLR's header", "first payload", "second VLR's header",
                              "second payload"])
def test_zipper_refuses_header_bytes_that_end_inside_a_vlr(end):
    # The records LASzip has not read are left uninitialised and freed.
    assert_raised(run_child(ZIP_CUT_VLR, end), "LaszipError")


# Field edits of LasZipper's header bytes (a point format 3 header with two
# VLRs of 100 bytes). Each must end in an exception somewhere between the
# constructor and the decompression of the output, or in a round trip that
# gives back every record given.
ZIP_FIELD = """
edit = sys.argv[1]
header, records = synthetic_las(3, 200)
two = lasbytes.vlr(b"vantorix", 1, bytes(100)) + lasbytes.vlr(b"vantorix", 2, bytes(100))
base = lasbytes.insert(header, 227, two, vlrs=2)
first_vlr = 227
fields = {
    "header_size": ("<H", lasbytes.HEADER_SIZE),
    "offset_to_point_data": ("<I", lasbytes.OFFSET_TO_POINT_DATA),
    "vlr_count": ("<I", lasbytes.NUMBER_OF_VLRS),
    "point_format": ("<B", lasbytes.POINT_FORMAT),
    "record_length": ("<H", lasbytes.RECORD_LENGTH),
    "vlr_length": ("<H", first_vlr + 20),
}
name, value = edit.split("=")
fmt, offset = fields[name]
data = lasbytes.patch(base, offset, fmt, int(value))
length = struct.unpack_from("<H", data, lasbytes.RECORD_LENGTH)[0]
given = records if length == 0 else (records * (1 + length // 34))[: 200 * length]
result = {"stage": None}
try:
    result["stage"] = "construction"
    f = io.BytesIO()
    zipper = vantorix.LasZipper(f, data)
    result["stage"] = "compress"
    zipper.compress(given)
    result["stage"] = "done"
    zipper.done()
    result["stage"] = "decompress"
    back = decompressed(f.getvalue())
    result["stage"] = "none"
    result["round trip"] = back == given
    result["records"] = [len(back), len(given)]
except Exception as e:
    result["error"] = [type(e).__name__, str(e)]
report(result)
"""
ZIP_EDITS = (["header_size=0", "header_size=226", "header_size=375", "header_size=65535",
              "offset_to_point_data=200", "offset_to_point_data=0", "vlr_count=3",
              "vlr_count=1000", "vlr_count=4294967295", "vlr_length=65535", "vlr_length=400"]
             + [f"point_format={f}" for f in list(range(11)) + [11, 127, 131]]
             + ["record_length=0", "record_length=20", "record_length=1", "record_length=65535"])


@pytest.mark.parametrize("edit", ZIP_EDITS)
def test_zipper_header_field_edits_raise_or_round_trip(edit):
    result = run_child(ZIP_FIELD, edit)
    if "error" not in result:
        assert result["round trip"], result
    else:
        assert result["error"][0] in ERRORS, result


# --- LasZipDll: edited headers handed to set_header and open_writer -------------------------

SET_HEADER_RAISED_COUNT = """
source, raise_to = sys.argv[1], sys.argv[2]
laz, header, records = laz_of(3, 100)
vlrs = lasbytes.vlr(b"vantorix", 1, bytes(40)) * 2
las = lasbytes.insert(header + records, 227, vlrs, vlrs=2)
if source == "LasUnZipper":
    owner = vantorix.LasUnZipper(io.BytesIO(las))
else:
    owner = vantorix.LasZipper(io.BytesIO(), las[: struct.unpack_from("<I", las, 96)[0]])
h = owner.header
h.number_of_variable_length_records = (h.number_of_variable_length_records + 5
                                       if raise_to == "+5" else int(raise_to))
report(outcome(lambda: vantorix.LasZipDll().set_header(h)))
"""


@pytest.mark.parametrize("raise_to", ["+5", "1000"])
@pytest.mark.parametrize("source", ["LasUnZipper", "LasZipper"])
def test_set_header_refuses_a_codec_header_whose_vlr_count_was_raised(source, raise_to):
    # LASzip copies as many VLRs as the count says out of a list that holds 2.
    assert_raised(run_child(SET_HEADER_RAISED_COUNT, source, raise_to), "ValueError")


HEADER_SIZE_RAISED = """
case, compress, out = sys.argv[1], sys.argv[2] == "True", sys.argv[3]
dll = vantorix.LasZipDll()
given = b""
if case == "no user data":
    h = vantorix.LasZipHeader()
    h.version_major, h.version_minor = 1, 2
    h.header_size = h.offset_to_point_data = 227
    h.point_data_format, h.point_data_record_length = 3, 34
    h.x_scale_factor = h.y_scale_factor = h.z_scale_factor = 0.01
    dll.set_header(h)
else:
    # A LAS file with 8 bytes of user data after its 227-byte header.
    header, records = synthetic_las(3, 10)
    given = b"USERDATA"
    las = bytearray(header + given + records)
    struct.pack_into("<HI", las, 94, 235, 235)
    path = out + ".in.las"
    open(path, "wb").write(las)
    dll.open_reader(path)
    dll.close_reader()
h = dll.header
h.header_size = 400
h.offset_to_point_data = 400
result = {"open_writer": outcome(lambda: dll.open_writer(out, compress))}
if result["open_writer"][0] == "ok":
    dll.close_writer()
    written = open(out, "rb").read()
    result["user data"] = written[227:400].hex()
    result["expected"] = (given + bytes(173 - len(given))).hex()
report(result)
"""


@pytest.mark.parametrize("compress", [False, True])
@pytest.mark.parametrize("case", ["no user data", "8 bytes of user data"])
def test_open_writer_with_header_size_beyond_the_user_data(tmp_path, case, compress):
    # LASzip writes header_size - 227 bytes from user_data_in_header: from a
    # null pointer, or past the end of the 8 bytes it read (heap memory,
    # which the child fills with a non-zero byte).
    result = run_child(HEADER_SIZE_RAISED, case, compress, tmp_path / "out.laz")
    if result["open_writer"][0] != "ok":
        assert_raised(result["open_writer"], "ValueError")
    else:
        assert result["user data"] == result["expected"], "heap memory in the output"


LONG_NAME = """
side, length, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
dll = vantorix.LasZipDll()
name = os.path.join(folder, "missing", "a" * length + ".laz")
if side == "reader":
    report(outcome(dll.open_reader, name))
else:
    h = vantorix.LasZipHeader()
    h.version_major, h.version_minor = 1, 2
    h.header_size = h.offset_to_point_data = 227
    h.point_data_format, h.point_data_record_length = 3, 34
    h.x_scale_factor = h.y_scale_factor = h.z_scale_factor = 0.01
    dll.set_header(h)
    report(outcome(dll.open_writer, name, True))
"""


@pytest.mark.parametrize("length", [1000, 1500, 3000])
@pytest.mark.parametrize("side", ["reader", "writer"])
def test_long_file_name_that_cannot_be_opened(tmp_path, side, length):
    # LASzip formats its "cannot open file" text into a fixed buffer.
    assert_raised(run_child(LONG_NAME, side, length, tmp_path), "LaszipError")
