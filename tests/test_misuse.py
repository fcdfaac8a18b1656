"""Call sequences that misuse the objects (wrong header bytes, edited header
records, long or odd file names, calls from inside a file object's methods
or from a second thread, objects whose __init__ never ran, damaged counts
and chunks): each must end in a Python exception or in the right data,
never in a crash, an abort or a hang. Every scenario runs in a child
process (childrun.run_child), so that one crash fails one test."""

import subprocess

import cycles
import pytest
from childrun import run_child
from helpers import synthetic_las

# AddressSanitizer's quarantine keeps freed memory resident: memory is not
# judged under it.
SANITIZED = cycles.sanitized()

ERRORS = (
    "LaszipError",
    "ValueError",
    "RuntimeError",
    "TypeError",
    "MemoryError",
    "OSError",
    "OverflowError",
)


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


@pytest.mark.parametrize(
    "end",
    [240, 227 + 54 + 100, 227 + 354 + 20, 227 + 354 + 54 + 100],
    ids=["first VLR's header", "first payload", "second VLR's header", "second payload"],
)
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
ZIP_EDITS = (
    [
        "header_size=0",
        "header_size=226",
        "header_size=375",
        "header_size=65535",
        "offset_to_point_data=200",
        "offset_to_point_data=0",
        "vlr_count=3",
        "vlr_count=1000",
        "vlr_count=4294967295",
        "vlr_length=65535",
        "vlr_length=400",
    ]
    + [f"point_format={f}" for f in list(range(11)) + [11, 127, 131]]
    + ["record_length=0", "record_length=20", "record_length=1", "record_length=65535"]
)


@pytest.mark.parametrize("edit", ZIP_EDITS)
def test_zipper_header_field_edits_raise_or_round_trip(edit):
    result = run_child(ZIP_FIELD, edit)
    if edit == "record_length=0" and "error" not in result:
        # Records of no bytes: compress() takes none and says so by design,
        # and the output is a valid file of no points.
        assert result["records"][0] == 0, result
    elif "error" not in result:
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
if case in ("no user data", "made with header_size 400"):
    h = vantorix.LasZipHeader()
    h.version_major, h.version_minor = 1, 2
    h.header_size = h.offset_to_point_data = 227 if case == "no user data" else 400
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
@pytest.mark.parametrize(
    "case", ["no user data", "made with header_size 400", "8 bytes of user data"]
)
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


# --- calls made from inside a call on the same object ------------------------------------------

# A file object that makes one call on the object reading or writing
# through it, from inside its own read() or write(), once armed.
REENTRY = """
outer_name, inner_name = sys.argv[1], sys.argv[2]
laz, header, records = laz_of(3, 5000)
length = 34
inner = []


class Hooked(io.BytesIO):
    armed = None

    def _fire(self):
        call, self.armed = self.armed, None
        if call is not None:
            inner.append(outcome(call))

    def read(self, n=-1):
        self._fire()
        return super().read(512 if n < 0 else min(n, 512))

    def write(self, b):
        self._fire()
        return super().write(b)


result = {}
if outer_name.startswith("LasUnZipper"):
    f = Hooked(laz)
    u = vantorix.LasUnZipper(f)
    f.armed = {"close": u.close,
               "decompress_into": lambda: u.decompress_into(bytearray(10 * length)),
               "seek": lambda: u.seek(10)}[inner_name]
    if outer_name == "LasUnZipper.decompress_into":
        out = bytearray(len(records))
        result["outer"] = outcome(u.decompress_into, out)
        result["data right"] = bytes(out) == records
    else:
        out = bytearray(length)
        result["outer"] = outcome(lambda: (u.seek(4000), u.decompress_into(out)) and None)
        result["data right"] = bytes(out) == records[4000 * length : 4001 * length]
elif outer_name.startswith("LasZipDll"):
    f = Hooked(laz)
    dll = vantorix.LasZipDll()
    inner_call = {"close_reader": dll.close_reader, "read_point": dll.read_point}[inner_name]
    xs = []
    def read_all():
        for i in range(5000):
            dll.read_point()
            xs.append(dll.point.X)
    if outer_name == "LasZipDll.open_reader":
        f.armed = inner_call
        result["outer"] = outcome(lambda: (dll.open_reader(f), read_all()) and None)
    else:
        dll.open_reader(f)
        f.armed = inner_call
        result["outer"] = outcome(read_all)
    expected = list(struct.unpack_from("<i", records, i * length)[0] for i in range(5000))
    result["data right"] = xs == expected
else:
    f = Hooked()
    z = vantorix.LasZipper(f, header)
    inner_call = {"done": z.done,
                  "compress": lambda: z.compress(records[: 10 * length])}[inner_name]
    if outer_name == "LasZipper.compress":
        f.armed = inner_call
        result["outer"] = outcome(lambda: (z.compress(records), z.done()) and None)
    else:
        z.compress(records)
        f.armed = inner_call
        result["outer"] = outcome(z.done)
    result["data right"] = (result["outer"][0] == "ok"
                            and outcome(decompressed, f.getvalue()) == ["ok", records])
result["inner"] = inner
report(result)
"""
REENTRIES = [
    ("LasUnZipper.decompress_into", "close"),
    ("LasUnZipper.decompress_into", "decompress_into"),
    ("LasUnZipper.decompress_into", "seek"),
    ("LasUnZipper.seek", "close"),
    ("LasUnZipper.seek", "decompress_into"),
    ("LasZipDll.open_reader", "close_reader"),
    ("LasZipDll.open_reader", "read_point"),
    ("LasZipDll.read_point", "close_reader"),
    ("LasZipDll.read_point", "read_point"),
    ("LasZipper.compress", "done"),
    ("LasZipper.compress", "compress"),
    ("LasZipper.done", "done"),
    ("LasZipper.done", "compress"),
]


@pytest.mark.parametrize("outer, inner", REENTRIES, ids=[f"{o} calls {i}" for o, i in REENTRIES])
def test_a_call_from_inside_the_file_object_raises_runtime_error(outer, inner):
    result = run_child(REENTRY, outer, inner)
    assert len(result["inner"]) == 1, result
    assert_raised(result["inner"][0], "RuntimeError")
    # The outer call may finish or fail; when it finishes, its data is right.
    if result["outer"][0] == "ok":
        assert result["data right"], result
    else:
        assert result["outer"][0] in ERRORS, result


# Two threads on one object: the first thread's file object, inside its
# call, lets go of the interpreter lock and waits until the second thread
# has made its call on the same object.
TWO_THREADS = """
kind, second_name = sys.argv[1], sys.argv[2]
laz, header, records = laz_of(3, 5000)
length = 34
inside, second_done = threading.Event(), threading.Event()


class Waiting(io.BytesIO):
    armed = False

    def _wait(self):
        if self.armed:
            self.armed = False
            inside.set()
            second_done.wait(10)

    def read(self, n=-1):
        self._wait()
        return super().read(512 if n < 0 else min(n, 512))

    def write(self, b):
        self._wait()
        return super().write(b)


f = Waiting(laz if kind != "LasZipper" else b"")
first_buffer = bytearray(2000 * length)
if kind == "LasUnZipper":
    target = vantorix.LasUnZipper(f)
    first = lambda: target.decompress_into(first_buffer)
    second = {"decompress_into": lambda: target.decompress_into(bytearray(10 * length)),
              "seek": lambda: target.seek(100), "close": lambda: target.close()}[second_name]
elif kind == "LasZipper":
    target = vantorix.LasZipper(f, header)
    first = lambda: (target.compress(records), target.done()) and None
    second = {"compress": lambda: target.compress(records[: 10 * length]),
              "done": lambda: target.done()}[second_name]
else:
    target = vantorix.LasZipDll()
    target.open_reader(f)
    xs = []
    def first():
        for _ in range(2000):
            target.read_point()
            xs.append(target.point.X)
    second = {"read_point": lambda: target.read_point(),
              "close_reader": lambda: target.close_reader()}[second_name]
outcomes = {}


def run_second():
    inside.wait(10)
    outcomes["second"] = outcome(second)
    second_done.set()


thread = threading.Thread(target=run_second)
thread.start()
f.armed = True
outcomes["first"] = outcome(first)
second_done.set()
thread.join()
result = {"outcomes": outcomes, "second ran inside": inside.is_set()}
if outcomes["first"][0] == "ok":
    if kind == "LasUnZipper":
        result["first right"] = bytes(first_buffer) == records[: 2000 * length]
    elif kind == "LasZipper":
        result["first right"] = outcome(decompressed, f.getvalue()) == ["ok", records]
    else:
        result["first right"] = xs == [struct.unpack_from("<i", records, i * length)[0]
                                       for i in range(2000)]
report(result)
"""
THREAD_CALLS = [
    ("LasUnZipper", "decompress_into"),
    ("LasUnZipper", "seek"),
    ("LasUnZipper", "close"),
    ("LasZipper", "compress"),
    ("LasZipper", "done"),
    ("LasZipDll", "read_point"),
    ("LasZipDll", "close_reader"),
]
THREAD_FIRST = {
    "LasUnZipper": "decompress_into",
    "LasZipper": "compress",
    "LasZipDll": "read_point",
}


@pytest.mark.parametrize(
    "kind, second",
    THREAD_CALLS,
    ids=[f"{k}.{THREAD_FIRST[k]} and {s} in a second thread" for k, s in THREAD_CALLS],
)
def test_a_second_thread_on_the_same_object_gets_runtime_error(kind, second):
    result = run_child(TWO_THREADS, kind, second)
    assert result["second ran inside"], result
    assert_raised(result["outcomes"]["second"], "RuntimeError")
    # The first thread's call may finish or fail; when it finishes, its data
    # is right.
    if result["outcomes"]["first"][0] == "ok":
        assert result["first right"], result
    else:
        assert result["outcomes"]["first"][0] in ERRORS, result


# --- objects whose __init__ never ran or has not finished --------------------------------------

UNINITIALISED = """
call = {
    "LasZipDll.header": lambda: vantorix.LasZipDll.__new__(vantorix.LasZipDll).header,
    "LasZipDll.point": lambda: vantorix.LasZipDll.__new__(vantorix.LasZipDll).point,
    "LasZipDll.read_point": lambda: vantorix.LasZipDll.__new__(vantorix.LasZipDll).read_point(),
    "LasZipDll.open_reader": lambda: vantorix.LasZipDll.__new__(vantorix.LasZipDll).open_reader(
        "/nonexistent"),
    "LasZipPoint.X": lambda: vantorix.LasZipPoint.__new__(vantorix.LasZipPoint).X,
    "LasZipHeader.header_size": lambda: vantorix.LasZipHeader.__new__(
        vantorix.LasZipHeader).header_size,
    "LasUnZipper.decompress_into": lambda: vantorix.LasUnZipper.__new__(
        vantorix.LasUnZipper).decompress_into(bytearray(100)),
    "LasUnZipper.header": lambda: vantorix.LasUnZipper.__new__(vantorix.LasUnZipper).header,
    "LasZipper.done": lambda: vantorix.LasZipper.__new__(vantorix.LasZipper).done(),
    "LasZipper.compress": lambda: vantorix.LasZipper.__new__(vantorix.LasZipper).compress(
        bytes(340)),
}[sys.argv[1]]
result = outcome(call)
gc.collect()
report(result if result[0] != "ok" else ["ok", repr(result[1])])
"""
UNINITIALISED_CALLS = [
    "LasZipDll.header",
    "LasZipDll.point",
    "LasZipDll.read_point",
    "LasZipDll.open_reader",
    "LasZipPoint.X",
    "LasZipHeader.header_size",
    "LasUnZipper.decompress_into",
    "LasUnZipper.header",
    "LasZipper.done",
    "LasZipper.compress",
]


@pytest.mark.parametrize("call", UNINITIALISED_CALLS)
def test_an_object_whose_init_never_ran_raises(call):
    assert_raised(run_child(UNINITIALISED, call), "TypeError", "ValueError", "RuntimeError")


HALF_BUILT = """
kind = sys.argv[1]
laz, header, records = laz_of(3, 300)
seen = []


def peek():
    for o in gc.get_objects():
        if type(o) is vantorix.LasUnZipper:
            seen.append([outcome(lambda: o.header.point_data_record_length),
                         outcome(lambda: o.decompress_into(bytearray(34))),
                         outcome(lambda: o.seek(1)),
                         outcome(lambda: o.close())])
        elif type(o) is vantorix.LasZipper:
            seen.append([outcome(lambda: o.header.point_data_record_length),
                         outcome(lambda: o.compress(records)),
                         outcome(lambda: o.done())])


class Peeking(io.BytesIO):
    def read(self, n=-1):
        peek()
        return super().read(n)

    def write(self, b):
        peek()
        return super().write(b)

    def tell(self):
        peek()
        return super().tell()


if kind == "LasUnZipper":
    built = outcome(lambda: vantorix.LasUnZipper(Peeking(laz)) and None)
else:
    # A VLR larger than the output buffer, so that the header is written
    # while the object is made.
    big = lasbytes.insert(header, 227, lasbytes.vlr(b"vantorix", 1, bytes(3000)), vlrs=1)
    built = outcome(lambda: vantorix.LasZipper(Peeking(), big) and None)
report({"seen": seen, "built": built})
"""


@pytest.mark.parametrize("kind", ["LasUnZipper", "LasZipper"])
def test_a_half_built_object_reached_from_the_file_object_raises(kind):
    result = run_child(HALF_BUILT, kind)
    assert result["seen"], "the file object never saw the object under construction"
    for calls in result["seen"]:
        for call in calls:
            assert_raised(call, "TypeError", "ValueError", "RuntimeError")


REINIT = """
which = sys.argv[1]
header, records = synthetic_las(3, 100)
other_header, other_records = synthetic_las(7, 50)
def make():
    if which == "LasUnZipper":
        return vantorix.LasUnZipper(io.BytesIO(header + records))
    if which == "LasZipper":
        return vantorix.LasZipper(io.BytesIO(), header)
    return vantorix.LasZipDll()
def again(o):
    if which == "LasUnZipper":
        o.__init__(io.BytesIO(other_header + other_records))
    elif which == "LasZipper":
        o.__init__(io.BytesIO(), other_header)
    else:
        o.__init__()
o = make()
kept = o.header
first = outcome(again, o)
# The object still works, on what it was made with or what it was made
# again with, and the header taken before says the same as its header now.
if which == "LasUnZipper":
    out = bytearray(o.header.number_of_point_records * o.header.point_data_record_length
                    or 50 * 36)
    works = outcome(lambda: o.decompress_into(out) or bytes(out) in (records, other_records))
elif which == "LasZipper":
    works = outcome(lambda: o.compress(records if o.header.point_data_format == 3
                                       else other_records) == 0)
else:
    works = outcome(lambda: o.open_reader(io.BytesIO(header + records)) or True)
same = kept.point_data_record_length == o.header.point_data_record_length
del o, kept
gc.collect()
before = rss_kib()
for _ in range(20000):
    o = make()
    try:
        again(o)
    except (TypeError, ValueError, RuntimeError):
        pass
del o
gc.collect()
report({"first": first, "works": works, "same": same, "growth KiB": rss_kib() - before})
"""


@pytest.mark.parametrize("which", ["LasUnZipper", "LasZipper", "LasZipDll"])
def test_init_called_again_on_a_live_object(which):
    # pybind11 ignores a second __init__ on a constructed object today: the
    # object keeps its handles, none leaks. A fix may raise instead.
    result = run_child(REINIT, which)
    if result["first"][0] != "ok":
        assert_raised(result["first"], "TypeError", "ValueError", "RuntimeError")
    assert result["works"] == ["ok", True], result
    assert result["same"], result
    if not SANITIZED:
        assert result["growth KiB"] < 2048, result


# --- damaged chunks, counts and sizes ----------------------------------------------------------


@pytest.fixture(scope="session")
def make_laz(native_programs):
    return native_programs["make_laz"]


# A LAZ file of 5000 points in chunks of 500 (point format 3), its chunk
# table's count set to 0 so that LASzip rebuilds the table as it reads
# without a word, and 16 bytes zeroed in chunk 4 (points 2000 to 2499).
# Seeks into chunks LASzip has not reached make it decode on through the
# damaged chunk (SIGFPE, or a wrong point delivered). The points sought lie
# in healthy chunks, so each must come back right unless the seek raises.
REBUILT_TABLE = """
laz_path, order = sys.argv[1], sys.argv[2]
header, records = synthetic_las(3, 5000, seed=3)
laz = open(laz_path, "rb").read()
layout = lasbytes.Layout(laz)
data = bytearray(lasbytes.patch(laz, layout.chunk_table + 4, "<I", 0))
# A chunk opens with its first point raw (20 bytes of POINT10, then GPSTIME11
# and RGB12).
damage = laz.find(records[2000 * 34 : 2000 * 34 + 20]) + 100
assert damage > 100
data[damage : damage + 16] = bytes(16)
u = vantorix.LasUnZipper(io.BytesIO(bytes(data)))
steps = []
if order == "after a failed read":
    steps.append(["read all", outcome(u.decompress_into, bytearray(len(records)))])
for index in (3000, 0, 4999, 1000):
    one = bytearray(34)
    result = outcome(lambda: (u.seek(index), u.decompress_into(one)) and None)
    if result[0] == "ok":
        result = ["ok", bytes(one) == records[index * 34 : (index + 1) * 34]]
    steps.append([index, result])
report(steps)
"""


@pytest.fixture(scope="module")
def fixed_chunks_laz(make_laz, tmp_path_factory):

    folder = tmp_path_factory.mktemp("fixed_chunks")
    header, records = synthetic_las(3, 5000, seed=3)
    (folder / "in.las").write_bytes(header + records)
    subprocess.run([make_laz, folder / "in.las", folder / "in.laz", "500"], check=True)
    return folder / "in.laz"


@pytest.mark.parametrize("order", ["fresh", "after a failed read"])
def test_seek_past_damage_in_a_silently_rebuilt_chunk_table(fixed_chunks_laz, order):
    steps = run_child(REBUILT_TABLE, fixed_chunks_laz, order)
    for step, result in steps:
        # Each seek either raises or delivers the right point.
        assert result == ["ok", True] or result[0] in ERRORS, (step, result, steps)


# A layered chunk states the byte count of each of its layers; LASzip
# allocates that many bytes before it finds the file too short, and adds the
# counts up in 32 bits. (The child's malloc fills what it allocates, so an
# allocation shows in its peak memory; without that it stays virtual.)
LAYER_SIZES = """
laz_path, chunk, case, path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
header, records = synthetic_las(7, 5000, seed=7)
laz = open(laz_path, "rb").read()
# A layered chunk opens with its first point raw (36 bytes), then its point
# count and the layers' byte counts.
first = laz.find(records[chunk * 500 * 36 : (chunk * 500 + 1) * 36])
assert first > 0
layers = first + 36 + 4
if case == "layer size":
    data = lasbytes.patch(laz, layers, "<I", 0xA0000000)
else:
    # The 256-byte sum is allocated, and the first layer's count of bytes
    # read into it.
    data = lasbytes.patch(laz, layers, "<II", 0xFFFFFF00, 0x200)
open(path, "wb").write(data)


def all_points(source):
    dll = vantorix.LasZipDll()
    dll.open_reader(source)
    for _ in range(5000):
        dll.read_point()


def seek_into_the_chunk():
    u = vantorix.LasUnZipper(io.BytesIO(data))
    u.seek(chunk * 500 + 100)
    u.decompress_into(bytearray(36))


results = {
    "LasUnZipper": outcome(lambda: decompressed(data) == records),
    "LasUnZipper.seek": outcome(seek_into_the_chunk),
    "open_reader(file object)": outcome(all_points, io.BytesIO(data)),
    "open_reader(name)": outcome(all_points, path),
}
results["peak MiB"] = peak_kib() // 1024
report(results)
"""


@pytest.fixture(scope="module")
def layered_laz(make_laz, tmp_path_factory):

    folder = tmp_path_factory.mktemp("layered")
    header, records = synthetic_las(7, 5000, seed=7)
    (folder / "in.las").write_bytes(header + records)
    subprocess.run([make_laz, folder / "in.las", folder / "in.laz", "500"], check=True)
    return folder / "in.laz"


@pytest.mark.parametrize("chunk", [0, 3], ids=["first chunk", "fourth chunk"])
@pytest.mark.parametrize("case", ["layer size", "layer sizes wrapping"])
def test_a_layer_larger_than_the_file_raises_without_allocating_it(
    layered_laz, tmp_path, case, chunk
):
    results = run_child(LAYER_SIZES, layered_laz, chunk, case, tmp_path / "f.laz")
    for entry in (
        "LasUnZipper",
        "LasUnZipper.seek",
        "open_reader(file object)",
        "open_reader(name)",
    ):
        assert_raised(results[entry], "LaszipError")
    if not SANITIZED:
        assert results["peak MiB"] < 500, results


# LASzip 3.5 reads no EVLRs, so the length of one is no danger to it; a check
# that reads them must not allocate it either.
EVLR_PAST_THE_END = """
path = sys.argv[1]
laz, header, records = laz_of(7, 1000)
payload = b"an extended variable-length record" * 3
evlr_at = len(laz)
evlr = struct.pack("<H16sHQ32s", 0, b"vantorix", 7, 3 << 30, b"made-up") + payload
data = lasbytes.patch(laz + evlr, lasbytes.EVLR_START, "<QI", evlr_at, 1)
open(path, "wb").write(data)


def all_points(source):
    dll = vantorix.LasZipDll()
    dll.open_reader(source)
    xs = []
    for _ in range(1000):
        dll.read_point()
        xs.append(dll.point.X)
    return xs == [struct.unpack_from("<i", records, 36 * i)[0] for i in range(1000)]


results = {
    "LasUnZipper": outcome(lambda: decompressed(data) == records),
    "open_reader(file object)": outcome(all_points, io.BytesIO(data)),
    "open_reader(name)": outcome(all_points, path),
}
results["peak MiB"] = peak_kib() // 1024
report(results)
"""


def test_an_evlr_running_past_the_end_raises_or_reads_without_allocating_it(tmp_path):
    results = run_child(EVLR_PAST_THE_END, tmp_path / "f.laz")
    for entry in ("LasUnZipper", "open_reader(file object)", "open_reader(name)"):
        assert results[entry] == ["ok", True] or results[entry][0] == "LaszipError", results
    if not SANITIZED:
        assert results["peak MiB"] < 500, results


# A point count raised by a 4-byte edit: LASzip's seek decodes through
# billions of points that are not there.
RAISED_COUNT = """
case, index = sys.argv[1], sys.argv[2]
if case.startswith("LAZ 1.2"):
    laz, header, records = laz_of(3, 1000)
    data = lasbytes.patch(laz, lasbytes.LEGACY_COUNT, "<I", 2**32 - 1)
    count = 2**32 - 1
    if "no chunk table" in case:
        # As a compressor that was interrupted leaves it: LASzip rebuilds
        # the table as it reads, so no table tells how far the points go.
        start = lasbytes.Layout(laz).offset_to_point_data
        data = lasbytes.patch(data, start, "<q", start)
else:
    laz, header, records = laz_of(7, 1000)
    count = 2**32 + 10 if case.endswith("2**32+10") else 2**40
    data = lasbytes.patch(laz, lasbytes.EXTENDED_COUNT, "<Q", count)
target = count - 1 if index == "count-1" else int(index)
result = {}
try:
    result["stage"] = "construction"
    u = vantorix.LasUnZipper(io.BytesIO(data))
    result["stage"] = "seek"
    u.seek(target)
    result["stage"] = "decompress_into"
    u.decompress_into(bytearray(u.header.point_data_record_length))
    result["stage"] = "none"
except Exception as e:
    result["error"] = [type(e).__name__, str(e)]
report(result)
"""
RAISED_COUNTS = [
    ("LAZ 1.2, legacy count 2**32-1", "3000000000"),
    ("LAZ 1.2, legacy count 2**32-1", "count-1"),
    ("LAZ 1.2, no chunk table, legacy count 2**32-1", "3000000000"),
    ("LAZ 1.2, no chunk table, legacy count 2**32-1", "count-1"),
    ("LAZ 1.4, extended count 2**40", "3000000000"),
    ("LAZ 1.4, extended count 2**40", "count-1"),
    ("LAZ 1.4, extended count 2**32+10", "4294967297"),
]


@pytest.mark.parametrize("case, index", RAISED_COUNTS)
def test_a_seek_far_beyond_the_points_a_raised_count_claims_raises(case, index):
    result = run_child(RAISED_COUNT, case, index, timeout=30)
    assert result["stage"] in ("construction", "seek", "decompress_into"), result
    assert result["error"][0] in ("LaszipError", "ValueError"), result


# laszip_seek_point keeps 32 bits of the index: seek(2**32 + 1) went to
# point 1.
SEEK_64 = """
kind = sys.argv[1]
laz, header, records = laz_of(7, 1000)
if kind == "LAS":
    data = header + records
else:
    # Without a chunk table, so that no count of chunks refuses the count.
    start = lasbytes.Layout(laz).offset_to_point_data
    data = lasbytes.patch(laz, start, "<q", start)
data = lasbytes.patch(data, lasbytes.EXTENDED_COUNT, "<Q", 2**32 + 10)
result = {"got point 1": False}
try:
    u = vantorix.LasUnZipper(io.BytesIO(data))
    one = bytearray(36)
    result["seek"] = outcome(lambda: (u.seek(2**32 + 1), u.decompress_into(one)) and None)
    result["got point 1"] = bytes(one) == records[36:72]
except Exception as e:
    result["seek"] = [type(e).__name__, str(e)]
report(result)
"""


@pytest.mark.parametrize("kind", ["LAS", "LAZ"])
def test_seek_beyond_32_bits_raises(kind):
    # The data is short of the point: a right delivery is impossible.
    result = run_child(SEEK_64, kind, timeout=30)
    assert not result["got point 1"], result
    assert_raised(result["seek"], "ValueError", "LaszipError")


# --- a named pipe ------------------------------------------------------------------------------

FIFO = """
kind, folder = sys.argv[1], sys.argv[2]
laz, header, records = laz_of(3, 500)
data = laz if kind == "LAZ" else header + records
path = os.path.join(folder, "pipe")
os.mkfifo(path)


def write():
    with open(path, "wb") as f:
        f.write(data)


threading.Thread(target=write, daemon=True).start()
dll = vantorix.LasZipDll()
opened = outcome(dll.open_reader, path)
result = {"opened": opened}
if opened[0] == "ok":
    xs = []
    result["read"] = outcome(lambda: [dll.read_point() or xs.append(dll.point.X)
                                      for _ in range(dll.header.number_of_point_records)] and None)
    result["count right"] = dll.header.number_of_point_records == 500
    result["points right"] = xs == [struct.unpack_from("<i", records, 34 * i)[0]
                                    for i in range(500)]
report(result)
"""


@pytest.mark.parametrize("kind", ["LAS", "LAZ"])
def test_open_reader_on_a_named_pipe_reads_it_or_raises(tmp_path, kind):
    result = run_child(FIFO, kind, tmp_path, timeout=30)
    if result["opened"][0] == "ok":
        assert result["read"] == ["ok", None], result
        assert result["count right"] and result["points right"], result
    else:
        assert result["opened"][0] in ERRORS, result


# --- a second copy of the module ---------------------------------------------------------------

SECOND_COPY = """
import importlib.util, shutil
name, folder = sys.argv[1], sys.argv[2]
copy = os.path.join(folder, os.path.basename(vantorix.__file__))
shutil.copy(vantorix.__file__, copy)
loaded = None
try:
    spec = importlib.util.spec_from_file_location(name, copy)
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    loaded = "loaded"
except ImportError as e:
    loaded = "ImportError: " + str(e)
try:
    vantorix.LasZipDll().open_reader("/nonexistent")
    caught = "no exception"
except vantorix.LaszipError:
    caught = "LaszipError"
except Exception as e:
    caught = f"{type(e).__module__}.{type(e).__qualname__}, not the first copy's LaszipError"
report({"loaded": loaded, "caught": caught})
"""


@pytest.mark.parametrize("name", ["second.vantorix", "vantorix"])
def test_a_second_copy_of_the_module_keeps_the_first_copys_exception(tmp_path, name):
    # Under "second.vantorix" the copy's body runs, registers its exception
    # translator and then fails (its classes are registered already) with
    # ImportError; under "vantorix" it loads. Either way the first copy's
    # failures must stay the first copy's LaszipError.
    result = run_child(SECOND_COPY, name, tmp_path)
    assert result["caught"] == "LaszipError", result


# --- descriptors and memory that failing or repeated calls leave behind -----------------------

FD_LEAK = """
case, folder = sys.argv[1], sys.argv[2]
header, records = synthetic_las(3, 100)
dll = vantorix.LasZipDll()
if case.startswith("open_reader"):
    path = os.path.join(folder, "not.las")
    if case == "open_reader, a text file":
        open(path, "w").write("not a point cloud\\n")
    else:
        open(path, "wb").write(b"LASX" + (header + records)[4:])
    call = lambda: dll.open_reader(path)
else:
    h = vantorix.LasZipHeader()
    h.version_major, h.version_minor = 1, 2
    h.header_size, h.offset_to_point_data = 227, 227
    h.point_data_format, h.point_data_record_length = 3, 34
    h.x_scale_factor = h.y_scale_factor = h.z_scale_factor = 0.01
    if case == "open_writer, point format 11":
        h.point_data_format = 11
    else:
        h.offset_to_point_data = 100
    dll.set_header(h)
    call = lambda: dll.open_writer(os.path.join(folder, "out.laz"), True)
first = outcome(call)
before = fd_count()
for _ in range(300):
    outcome(call)
report({"first": first, "descriptors left": fd_count() - before})
"""


@pytest.mark.parametrize(
    "case",
    [
        "open_reader, a text file",
        "open_reader, wrong signature",
        "open_writer, point format 11",
        "open_writer, offset_to_point_data inside the header",
    ],
)
def test_a_failing_open_leaves_no_file_descriptor(tmp_path, case):
    result = run_child(FD_LEAK, case, tmp_path)
    assert_raised(result["first"])
    assert result["descriptors left"] == 0, result


# Resident memory is measured in the child against its own start, after a
# warm-up; allocator noise stays well below the bounds (the leaks grow it by
# tens of MiB).
REOPEN_LEAK = """
case, folder = sys.argv[1], sys.argv[2]
header, records = synthetic_las(3, 10)
vlrs = b"".join(lasbytes.vlr(b"vantorix", i, bytes(300)) for i in range(5))
path = os.path.join(folder, "five_vlrs.las")
open(path, "wb").write(lasbytes.insert(header + records, 227, vlrs, vlrs=5))
if case == "reopening a reader":
    dll = vantorix.LasZipDll()
    def once():
        dll.open_reader(path)
        dll.close_reader()
    rounds = 20000
else:
    def once():
        # Refused without a writer; the refusal must not grow memory either.
        outcome(vantorix.LasZipDll().update_inventory)
    rounds = 200000
for _ in range(rounds // 10):
    once()
gc.collect()
before = rss_kib()
for _ in range(rounds):
    once()
gc.collect()
report({"growth KiB": rss_kib() - before, "rounds": rounds})
"""


@pytest.mark.parametrize("case", ["reopening a reader", "update_inventory on fresh handles"])
def test_repeated_calls_do_not_grow_memory(tmp_path, case):
    result = run_child(REOPEN_LEAK, case, tmp_path)
    if not SANITIZED:
        assert result["growth KiB"] < 2048, result
