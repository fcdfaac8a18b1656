"""Writing that loses or misstates points without a word: an output whose
header and points disagree, points that vanish, a file that append mode
rearranges. Each must raise, or give an output that reads back as exactly
the records given. The scenarios run in a child process (childrun), so a
fix that crashes instead fails one test."""

import pytest
from childrun import run_child


def assert_raised_or_round_trip(result, *types):
    """result: {"error": [type, message]} or {"records back": bool, ...}."""
    if "error" in result:
        if types:
            assert result["error"][0] in types, result
    else:
        assert result["records back"], result


# Compresses `records` through LasZipper with `header`, after `edit(zipper)`,
# then decompresses the output and compares.
ROUND_TRIP = """
def round_trip(header, records, edit=lambda zipper: None, file_object=None):
    result = {}
    f = io.BytesIO() if file_object is None else file_object
    try:
        result["stage"] = "construction"
        zipper = vantorix.LasZipper(f, header)
        edit(zipper)
        result["stage"] = "compress"
        zipper.compress(records)
        result["stage"] = "done"
        zipper.done()
        result["stage"] = "decompress"
        if file_object is not None:
            f.flush()
            f.seek(0)
        out = f.read() if file_object is not None else f.getvalue()
        u = vantorix.LasUnZipper(io.BytesIO(out))
        h = u.header
        result["count"] = [h.number_of_point_records, h.extended_number_of_point_records]
        back = decompressed(out)
        result["records back"] = back == records
        result["lengths"] = [len(back), len(records)]
    except Exception as e:
        result["error"] = [type(e).__name__, str(e)]
    return result
"""

RECORD_LENGTH_EDITED = (
    ROUND_TRIP
    + """
change = sys.argv[1]
header, records = synthetic_las(3, 1000)


def edit(zipper):
    h = zipper.header
    h.point_data_record_length = (h.point_data_record_length * 2 if change == "doubled"
                                  else h.point_data_record_length + 1)


report(round_trip(header, records, edit))
"""
)


@pytest.mark.parametrize("change", ["doubled", "plus 1"])
def test_zipper_record_length_written_after_construction(change):
    # compress() split the buffer by the edited length and the staging
    # reader parsed it by the original one: half the points vanished and
    # done() succeeded.
    assert_raised_or_round_trip(run_child(RECORD_LENGTH_EDITED, change))


# Point formats 6 to 10 in a LAS 1.2 or 1.3 header: LASzip counts them in the
# 64-bit counters only, which these versions do not have.
NEW_FORMAT_OLD_VERSION = (
    ROUND_TRIP
    + """
point_format, minor = int(sys.argv[1]), int(sys.argv[2])
count = 1000
header7, records7 = synthetic_las(7, count)
rows = [records7[i * 36 : (i + 1) * 36] for i in range(count)]
parts = {6: lambda r: r[:30], 7: lambda r: r, 8: lambda r: r + b"\\x07\\x00",
         9: lambda r: r[:30] + bytes(29), 10: lambda r: r + b"\\x07\\x00" + bytes(29)}
records = b"".join(parts[point_format](r) for r in rows)
length = len(records) // count
header_size = 227 if minor == 2 else 235
header = bytearray(header7[:227]) + bytes(header_size - 227)
struct.pack_into("<BB", header, 24, 1, minor)
struct.pack_into("<HIIBHI", header, 94, header_size, header_size, 0, point_format, length, count)
report(round_trip(bytes(header), records))
"""
)
NEW_FORMATS = [(f, minor) for minor in (2, 3) for f in (6, 7, 8, 9, 10)]


@pytest.mark.parametrize(
    "point_format, minor", NEW_FORMATS, ids=[f"format {f} in LAS 1.{m}" for f, m in NEW_FORMATS]
)
def test_zipper_point_formats_of_las_1_4_in_an_older_header(point_format, minor):
    result = run_child(NEW_FORMAT_OLD_VERSION, point_format, minor)
    if "error" not in result:
        assert result["count"] != [0, 0], "the output claims 0 points"
    assert_raised_or_round_trip(result)


APPEND_MODE = """
mode, path = sys.argv[1], sys.argv[2]
header, records = synthetic_las(3, 1000)
# Counts and bounds left for LASzip to complete at done(), as LasZipper allows.
header = lasbytes.patch(header, lasbytes.LEGACY_COUNT, "<6I", *([0] * 6))
result = {}
if mode == "O_APPEND descriptor":
    # The mode says "rb+"; only the descriptor's flags tell.
    f = open(os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT), "wb+")
elif mode == "FileIO":
    f = io.FileIO(path, "a")
else:
    f = open(path, mode)
with f:
    try:
        result["stage"] = "construction"
        zipper = vantorix.LasZipper(f, header)
        result["stage"] = "compress"
        zipper.compress(records)
        result["stage"] = "done"
        zipper.done()
        result["stage"] = "none"
    except Exception as e:
        result["error"] = [type(e).__name__, str(e)]
if "error" not in result:
    result["records back"] = outcome(lambda: decompressed(open(path, "rb").read()) == records)
report(result)
"""


@pytest.mark.parametrize("mode", ["ab", "ab+", "a+b", "O_APPEND descriptor", "FileIO"])
def test_zipper_refuses_a_file_in_append_mode(tmp_path, mode):
    # Every write lands at the end, so completing the header at close appends
    # it instead, and done() reports success. The file is new and empty, so
    # it stands at position 0.
    result = run_child(APPEND_MODE, mode, tmp_path / "out.laz")
    assert result.get("stage") == "construction" and "error" in result, result
    assert result["error"][0] == "ValueError", result


SHORT_RECORD_LENGTH = """
compress, path = sys.argv[1] == "True", sys.argv[2]
h = vantorix.LasZipHeader()
h.version_major, h.version_minor = 1, 2
h.header_size = h.offset_to_point_data = 227
h.point_data_format, h.point_data_record_length = 3, 20
h.x_scale_factor = h.y_scale_factor = h.z_scale_factor = 0.01
dll = vantorix.LasZipDll()
result = {"set_header": outcome(dll.set_header, h)}
if result["set_header"][0] == "ok":
    result["open_writer"] = outcome(dll.open_writer, path, compress)
    if result["open_writer"][0] == "ok":
        for i in range(10):
            dll.point.X = i
            dll.write_point()
        dll.close_writer()
        data = open(path, "rb").read()
        offset, = struct.unpack_from("<I", data, 96)
        stated, = struct.unpack_from("<H", data, 105)
        result["written"] = {"stated record length": stated,
                             "bytes after the header": len(data) - offset}
report(result)
"""


@pytest.mark.parametrize("compress", [False, True])
def test_dll_writer_refuses_a_record_length_shorter_than_the_point_format(tmp_path, compress):
    # Point format 3 needs 34 bytes; LASzip writes 34-byte records under a
    # header that states 20.
    result = run_child(SHORT_RECORD_LENGTH, compress, tmp_path / "out.la")
    refusal = result["set_header"] if result["set_header"][0] != "ok" else result["open_writer"]
    assert refusal[0] == "ValueError", result


# LASzip completes the header (counts, bounds, the chunk table's position)
# at close_writer by seeking back over it, which a pipe cannot do: the bytes
# through the pipe then state 0 points, and close_writer succeeds.
WRITER_ON_A_PIPE = """
compress, folder = sys.argv[1] == "True", sys.argv[2]
path = os.path.join(folder, "pipe")
os.mkfifo(path)
received = []


def drain():
    with open(path, "rb") as f:
        received.append(f.read())


reader = threading.Thread(target=drain, daemon=True)
reader.start()
h = vantorix.LasZipHeader()
h.version_major, h.version_minor = 1, 2
h.header_size = h.offset_to_point_data = 227
h.point_data_format, h.point_data_record_length = 3, 34
h.x_scale_factor = h.y_scale_factor = h.z_scale_factor = 0.01
dll = vantorix.LasZipDll()
dll.set_header(h)
result = {"open_writer": outcome(dll.open_writer, path, compress)}
if result["open_writer"][0] == "ok":
    def write_all():
        for i in range(100):
            dll.point.X = i
            dll.update_inventory()
            dll.write_point()
        dll.close_writer()
    result["writing"] = outcome(write_all)
    reader.join(20)
    if result["writing"][0] == "ok":
        data = received[0]
        result["records back"] = outcome(
            lambda: [struct.unpack_from("<i", r, 0)[0] for r in
                     (lambda b: [b[i:i + 34] for i in range(0, len(b), 34)])(decompressed(data))]
            == list(range(100)))
report(result)
"""


@pytest.mark.parametrize("compress", [False, True])
def test_dll_writer_on_a_named_pipe_raises_or_writes_every_point(tmp_path, compress):
    result = run_child(WRITER_ON_A_PIPE, compress, tmp_path, timeout=30)
    refusals = ("LaszipError", "ValueError", "OSError")
    if result["open_writer"][0] != "ok":
        assert result["open_writer"][0] in refusals, result
    elif result["writing"][0] != "ok":
        assert result["writing"][0] in refusals, result
    else:
        assert result["records back"] == ["ok", True], result
