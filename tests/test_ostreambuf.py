"""How LasZipper's output stream buffer calls the file object it writes."""

import gc
import io
import re
import types
from collections import Counter

import pytest
from fileobjects import AttributeLog, Faulty, Recorder, ShortWriter
from helpers import synthetic_las

import vantorix

# 2000 points: some 20 put areas of compressed data, one chunk, so the file
# object is seeked only while the header is written and while it is finished.
HEADER, RECORDS = synthetic_las(3, 2000)
# Past the library's chunk of 50000 points: compress() then asks the position.
LONG_RECORDS = synthetic_las(3, 60000)[1]


def compress(f):
    z = vantorix.LasZipper(f, HEADER)
    z.compress(RECORDS)
    z.done()
    return z


@pytest.fixture(scope="module")
def expected():
    f = io.BytesIO()
    compress(f)
    return f.getvalue()


@pytest.fixture(scope="module")
def phases():
    """The calls of each method made by construction, compress and done."""
    f = Recorder()
    z = vantorix.LasZipper(f, HEADER)
    counts = [Counter(f.names())]
    z.compress(LONG_RECORDS)
    counts.append(Counter(f.names()) - sum(counts, Counter()))
    z.done()
    counts.append(Counter(f.names()) - sum(counts, Counter()))
    return dict(zip(["construct", "compress", "done"], counts))


def runs_between_seeks(calls):
    runs, run = [], []
    for call in calls:
        if call[0] == "seek":
            runs.append(run)
            run = []
        elif call[0] == "write":
            run.append(len(call[1]))
    return runs + [run]


def test_put_area_goes_out_as_1024_bytes_then_the_overflowing_byte(expected):
    f = Recorder()
    compress(f)
    assert f.getvalue() == expected
    runs = runs_between_seeks(f.calls)
    for sizes in runs:
        # Every run ends with the flush that precedes a seek (or ends done()).
        body, last = sizes[:-1], sizes[-1]
        assert body == [1024, 1] * (len(body) // 2)
        assert last <= 1024
    assert sum(s == 1024 for run in runs for s in run) >= 10


def test_every_flush_calls_write_even_with_nothing_buffered():
    f = Recorder()
    compress(f)
    # The library's position queries flush an empty put area, and so does
    # the end of done(), after the library has left the file object at its end.
    assert f.calls[-3:] == [("seek", 0, 2), ("tell",), ("write", b"")]
    assert f.calls.count(("write", b"")) >= 2


def test_seeks_flush_first_then_ask_the_position(expected):
    f = Recorder()
    z = vantorix.LasZipper(f, HEADER)
    # construction: the single tell() of the buffer, then the header, flushed
    # by the library's position queries
    assert f.calls[0] == ("tell",)
    z.compress(RECORDS)
    z.done()
    for i, call in enumerate(f.calls):
        if call[0] == "seek":
            assert f.calls[i - 1][0] == "write"
            assert f.calls[i + 1] == ("tell",)
    seeks = [c for c in f.calls if c[0] == "seek"]
    # position queries are relative seeks by 0; the header is completed by
    # absolute ones; the end by a seek from the end
    assert ("seek", 0, 1) in seeks
    assert ("seek", 107, 0) in seeks and ("seek", 179, 0) in seeks
    assert seeks[-1] == ("seek", 0, 2)
    assert f.tell() == len(expected) == len(f.getvalue())


@pytest.mark.parametrize(
    "limits", [[1], [100], [1023, 7], [3, 1024, 500]], ids=["1", "100", "1023,7", "3,1024,500"]
)
def test_short_writes_hand_the_rest_over_again(limits, expected):
    f = ShortWriter(limits)
    compress(f)
    assert f.getvalue() == expected
    writes = [c[1] for c in f.calls if c[0] == "write"]
    for turn, (this, following) in enumerate(zip(writes, writes[1:])):
        taken = min(len(this), limits[turn % len(limits)])
        if taken < len(this):
            assert following == this[taken:]


# (method, misbehaviour, exception the file object's failure becomes, its text)
FAULTS = [
    ("write", dict(error=OSError("disk full")), OSError, "disk full"),
    (
        "write",
        dict(result=0),
        OSError,
        "write() returned 0: it took none of the {n} bytes handed to it",
    ),
    (
        "write",
        dict(result=None),
        TypeError,
        "write() returned NoneType, expected the number of bytes written",
    ),
    (
        "write",
        dict(result=1.0),
        TypeError,
        "write() returned float, expected the number of bytes written",
    ),
    (
        "write",
        dict(result=5000),
        OSError,
        "write() returned invalid length 5000 (should have been between 0 and {n})",
    ),
    (
        "write",
        dict(result=-1),
        OSError,
        "write() returned invalid length -1 (should have been between 0 and {n})",
    ),
    (
        "write",
        dict(result=2**64),
        OSError,
        "write() returned invalid length 18446744073709551616 (should have been between 0 and {n})",
    ),
    (
        "seek",
        dict(error=ValueError("I/O operation on closed file.")),
        ValueError,
        "I/O operation on closed file.",
    ),
    ("tell", dict(error=OSError("gone")), OSError, "gone"),
    ("tell", dict(result="0"), TypeError, "tell() returned str, expected a position"),
    ("tell", dict(result=-1), OSError, "tell() returned invalid position -1"),
    ("tell", dict(result=2**63), OSError, "tell() returned invalid position 9223372036854775808"),
]
FAULT_IDS = [f"{m}-{next(iter(b.values()))!r}" for m, b, _, _ in FAULTS]

STAGES = {
    "construct": "the file object failed while LASzip was writing the compressed header",
    "compress": "the file object failed while LASzip was writing compressed points",
    "done": "the file object failed while LASzip was finishing the compressed data",
}


def first_call_in(stage, method, phases):
    before = {
        "construct": 0,
        "compress": phases["construct"][method],
        "done": phases["construct"][method] + phases["compress"][method],
    }[stage]
    # The buffer's own tell() at construction is a direct call.
    return before + (2 if (stage, method) == ("construct", "tell") else 1)


def check_failure(excinfo, f, stage, cause_type, cause_text):
    # A failed stream calls the file object no more: the failing call is the
    # last call of all.
    failing = f.calls[-1]
    assert failing[0] == f.method
    text = cause_text.format(n=len(failing[1]) if failing[0] == "write" else 0)
    assert isinstance(excinfo.value, vantorix.LaszipError)
    assert str(excinfo.value) == f"{STAGES[stage]}: {cause_type.__name__}: {text}"
    assert type(excinfo.value.__cause__) is cause_type
    assert str(excinfo.value.__cause__) == text


@pytest.mark.parametrize("stage", ["construct", "compress", "done"])
@pytest.mark.parametrize("method, misbehaviour, cause_type, cause_text", FAULTS, ids=FAULT_IDS)
def test_a_failing_file_object_fails_the_stream_and_no_later_call_succeeds(
    stage, method, misbehaviour, cause_type, cause_text, phases
):
    assert phases[stage][method] > (1 if (stage, method) == ("construct", "tell") else 0)
    f = Faulty(method, first_call_in(stage, method, phases), **misbehaviour)
    if stage == "construct":
        with pytest.raises(vantorix.LaszipError) as excinfo:
            vantorix.LasZipper(f, HEADER)
        check_failure(excinfo, f, stage, cause_type, cause_text)
        return
    z = vantorix.LasZipper(f, HEADER)
    if stage == "compress":
        with pytest.raises(vantorix.LaszipError) as excinfo:
            z.compress(LONG_RECORDS)
        check_failure(excinfo, f, stage, cause_type, cause_text)
        calls = len(f.calls)
        earlier = "the file object failed earlier, so the compressed output cannot be completed"
        for later in (lambda: z.compress(LONG_RECORDS), z.done):
            with pytest.raises(vantorix.LaszipError, match=f"^{earlier}: ") as again:
                later()
            assert again.value.__cause__ is excinfo.value.__cause__
        # a failed stream makes no further call of the file object
        assert len(f.calls) == calls
    else:
        z.compress(LONG_RECORDS)
        with pytest.raises(vantorix.LaszipError) as excinfo:
            z.done()
        check_failure(excinfo, f, stage, cause_type, cause_text)
        # Not tried again, and not passed off as finished either.
        calls = len(f.calls)
        earlier = "the file object failed earlier, so the compressed output cannot be completed"
        with pytest.raises(vantorix.LaszipError, match=f"^{earlier}: ") as again:
            z.done()
        assert again.value.__cause__ is excinfo.value.__cause__
        assert len(f.calls) == calls


@pytest.mark.parametrize(
    "misbehaviour, raised",
    [
        (dict(error=OSError("disk full")), OSError("disk full")),
        (
            dict(result=None),
            TypeError("write() returned NoneType, expected the number of bytes written"),
        ),
        (
            dict(result=1),
            OSError("write() returned invalid length 1 (should have been between 0 and 0)"),
        ),
    ],
    ids=["raises", "None", "too many"],
)
def test_the_final_flush_of_done_lets_the_file_objects_failure_through(
    misbehaviour, raised, phases
):
    writes = sum(phases[stage]["write"] for stage in phases)
    f = Faulty("write", writes, **misbehaviour)
    z = vantorix.LasZipper(f, HEADER)
    z.compress(LONG_RECORDS)
    with pytest.raises(type(raised)) as excinfo:
        z.done()
    assert not isinstance(excinfo.value, vantorix.LaszipError)
    assert str(excinfo.value) == str(raised)
    assert f.calls[-1] == ("write", b"")


def test_an_empty_flush_may_take_nothing(phases):
    f = Faulty("write", sum(phases[stage]["write"] for stage in phases), result=0)
    z = vantorix.LasZipper(f, HEADER)
    z.compress(LONG_RECORDS)
    z.done()
    reference = io.BytesIO()
    z = vantorix.LasZipper(reference, HEADER)
    z.compress(LONG_RECORDS)
    z.done()
    assert f.getvalue() == reference.getvalue()


def file_object(**methods):
    return types.SimpleNamespace(**methods)


def test_construction_fetches_write_tell_seek_once_and_calls_tell_first():
    f = AttributeLog()
    z = vantorix.LasZipper(f, HEADER)
    assert f.lookups == ["write", "tell", "seek"]
    assert f.calls[0] == ("tell",)
    z.compress(RECORDS)
    z.done()
    assert f.lookups == ["write", "tell", "seek"]
    assert f.calls.count(("tell",)) == f.names().count("seek") + 1


@pytest.mark.parametrize(
    "tell, raised",
    [
        (OSError("not seekable"), OSError("not seekable")),
        (None, TypeError("tell() returned NoneType, expected a position")),
        (-5, OSError("tell() returned invalid position -5")),
    ],
    ids=["raises", "None", "negative"],
)
def test_the_construction_tell_lets_its_failure_through(tell, raised):
    def failing_tell():
        if isinstance(tell, Exception):
            raise tell
        return tell

    f = file_object(write=lambda b: len(b), seek=lambda o, w=0: None, tell=failing_tell)
    with pytest.raises(type(raised), match=f"^{re.escape(str(raised))}$"):
        vantorix.LasZipper(f, HEADER)


def test_dropping_an_unfinished_compressor_abandons_its_output():
    f = Recorder()
    z = vantorix.LasZipper(f, HEADER)
    z.compress(RECORDS[: len(RECORDS) // 2])
    written = len(f.calls)
    with pytest.warns(ResourceWarning, match="dropped without done"):
        del z
        gc.collect()
    # No chunk table and no completed header: the bytes left in the put
    # area are dropped, and the signature is zeroed, nothing else.
    assert f.calls[written:] == [("seek", 0, 0), ("write", bytes(4))]


def test_dropping_a_compressor_on_a_closed_file_object_reports_only_the_warning():
    f = io.BytesIO()
    z = vantorix.LasZipper(f, HEADER)
    z.compress(RECORDS)
    f.close()
    # Anything else would surface as an unraisable-exception warning, an
    # error here.
    with pytest.warns(ResourceWarning):
        del z
        gc.collect()


def test_keyboard_interrupt_in_write_is_not_turned_into_laszip_error():
    header, records = synthetic_las(3, 5000)
    interrupt = KeyboardInterrupt()
    f = Faulty("write", 3, error=interrupt)
    zipper = vantorix.LasZipper(f, header)
    with pytest.raises(KeyboardInterrupt) as excinfo:
        zipper.compress(records)
        zipper.done()
    assert excinfo.value is interrupt
    with pytest.warns(ResourceWarning, match="without done"):
        del zipper, excinfo, interrupt
        gc.collect()
