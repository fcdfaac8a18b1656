"""The codecs' staging streams work on the caller's memory, and long calls
answer Ctrl-C: memory a one-buffer call needs, what a failing call leaves in
the destination, and the state an interrupted call leaves behind.

Memory and signals are observed in child processes: a process's own peak
(VmHWM) says what one call needed, and a SIGINT that arrives after the call
it was meant for must not hit the test run."""

import io
import mmap
import signal
import time

import numpy as np
import pytest
from childrun import calling, run_child, sanitized, status
from fileobjects import FailingReader
from helpers import synthetic_las

import vantorix

MIB = 2**20
L = 34  # point format 3
# Points of the made file: long enough to decompress that a signal sent
# 0.1 s after the call started lands inside it on any machine.
COUNT = 1_500_000


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """Paths of the made file as LAS and as LAZ (compressed here), and its records."""
    folder = tmp_path_factory.mktemp("staging")
    header, records = synthetic_las(3, COUNT, seed=3)
    las, laz = folder / "made.las", folder / "made.laz"
    las.write_bytes(header + records)
    with open(laz, "wb+") as out:
        zipper = vantorix.LasZipper(out, header)
        zipper.compress(records)
        zipper.done()
    return las, laz, records


def decompress_memory(laz):
    """The child program: what decompressing every point into one mapping
    took of resident memory, at its peak and once the call returned."""
    unzipper = vantorix.LasUnZipper(open(laz, "rb"))
    h = unzipper.header
    destination = mmap.mmap(-1, h.number_of_point_records * h.point_data_record_length)
    base = status("VmRSS")
    unzipper.decompress_into(destination)
    after_call = status("VmRSS")
    unzipper.close()
    return {
        "size": len(destination),
        "peak": status("VmHWM") - base,
        "held": after_call - base,
        "sanitized": sanitized(),
    }


def compress_memory(las):
    """The child program: the same for compressing every record in one call."""
    data = open(las, "rb").read()
    out = io.BytesIO()
    zipper = vantorix.LasZipper(out, data[:227])
    base = status("VmRSS")
    zipper.compress(memoryview(data)[227:])
    after_call = status("VmRSS")
    zipper.done()
    return {
        "size": len(out.getbuffer()),
        "peak": status("VmHWM") - base,
        "held": after_call - base,
        "sanitized": sanitized(),
    }


@pytest.mark.parametrize("job", ["decompress", "compress"])
def test_a_one_buffer_call_needs_no_copy_of_the_records(made, job):
    las, laz, records = made
    if job == "decompress":
        figures = run_child(decompress_memory, laz)
        assert figures["size"] == len(records)
    else:
        figures = run_child(compress_memory, las)
    if figures["sanitized"]:
        pytest.skip("resident memory is not judged under AddressSanitizer")
    # What the call itself writes (the destination, or the compressed output
    # in the BytesIO), and a few MiB; a staging copy of the 51 MB of records
    # would double it. Nothing of it stays once the call has returned.
    assert figures["peak"] <= figures["size"] + 8 * MIB, figures
    assert figures["held"] <= figures["size"] + 4 * MIB, figures


# --- failures ------------------------------------------------------------------


def _random_bytes(size):
    return bytearray(np.random.default_rng(7).integers(0, 256, size, np.uint8).tobytes())


def _zeros_then_random(size):
    # Blocks of zeros are kept as marks, others as copies: both in one call.
    half = size // 2
    return bytearray(half) + _random_bytes(size - half)


DESTINATIONS = {
    "fill": lambda size: bytearray(b"\xab" * size),
    "zeros": bytearray,
    "random": _random_bytes,
    "zeros-then-random": _zeros_then_random,
}


@pytest.mark.parametrize("k", [1, 3, 40], ids=lambda k: f"read-{k}")
@pytest.mark.parametrize("kind", list(DESTINATIONS))
def test_a_failing_call_leaves_the_destination_as_it_was(made, kind, k):
    # The records go straight into the destination, so the bytes they
    # overwrite are put back when the call fails part-way.
    _, laz, records = made
    reader = FailingReader(laz.read_bytes(), OSError("disk gone"))
    unzipper = vantorix.LasUnZipper(reader)
    reader.arm(k)
    destination = DESTINATIONS[kind](400_000 * L + 3)
    before = bytes(destination)
    with pytest.raises(vantorix.LaszipError):
        unzipper.decompress_into(destination)
    assert destination == before
    unzipper.seek(0)
    first = bytearray(1000 * L)
    unzipper.decompress_into(first)
    assert first == records[: 1000 * L]


# --- Ctrl-C ---------------------------------------------------------------------

# The child programs: the test sends SIGINT 0.1 s after the child said it
# is about to call (childrun.calling); `handler` says what SIGINT runs there.


def set_sigint(handler):
    """SIGINT's handler, and a function that tells whether it ran."""
    ran = []
    if handler == "returns":
        signal.signal(signal.SIGINT, lambda *_: ran.append(True))
    else:
        signal.signal(signal.SIGINT, signal.default_int_handler)

    def handled():
        # A handler that returns may also run only after a short call.
        for _ in range(500):
            if ran or handler != "returns":
                return bool(ran)
            time.sleep(0.01)
        return False

    return handled


def interrupted(call):
    """Whether call(), announced to the test by calling(), was interrupted."""
    calling()
    try:
        call()
    except KeyboardInterrupt:
        return True
    return False


def interrupted_decompression(laz, handler, las):
    handled = set_sigint(handler)
    length = 34
    truth = np.frombuffer(open(las, "rb").read()[227:], np.uint8).reshape(-1, length)
    unzipper = vantorix.LasUnZipper(open(laz, "rb"))
    count = unzipper.header.number_of_point_records
    destination = bytearray(b"\xab" * (count * length))
    result = {"interrupted": interrupted(lambda: unzipper.decompress_into(destination))}
    result["handler_ran"] = handled()
    rows = np.frombuffer(destination, np.uint8).reshape(-1, length)
    wrong = np.flatnonzero((rows != truth).any(axis=1))
    delivered = int(wrong[0]) if len(wrong) else count
    result["delivered"] = delivered
    # After the true records, bytes the call never touched.
    result["rest_untouched"] = bool((rows[delivered:] == 0xAB).all())
    try:
        unzipper.decompress_into(bytearray(length))
    except ValueError as error:
        result["next_call"] = str(error)
    seeks = {}
    for index in [count - 7, 123_457, min(delivered, count - 7), 0]:
        unzipper.seek(index)
        some = bytearray(7 * length)
        unzipper.decompress_into(some)
        seeks[index] = bytes(some) == truth[index : index + 7].tobytes()
    result["seeks"] = seeks
    return result


def test_ctrl_c_stops_decompress_into_between_whole_records(made):
    las, laz, _ = made
    result = run_child(interrupted_decompression, laz, "default", las, interrupt_after=0.1)
    assert result["interrupted"]
    assert 0 < result["delivered"] < COUNT and result["rest_untouched"], result
    assert result["next_call"] == (
        "an earlier call was interrupted; seek to a point index before decompressing again"
    )
    # The reader was left sound: seeks anywhere read true records.
    assert all(result["seeks"].values()), result["seeks"]


def test_a_sigint_handler_that_returns_lets_decompress_into_finish(made):
    las, laz, _ = made
    result = run_child(interrupted_decompression, laz, "returns", las, interrupt_after=0.1)
    assert not result["interrupted"] and result["handler_ran"]
    assert result["delivered"] == COUNT
    assert result["next_call"].startswith("Buffer holds 1 records but only 0 points remain")


def interrupted_compression(las, handler, out):
    set_sigint(handler)
    data = open(las, "rb").read()
    written = io.BytesIO()
    zipper = vantorix.LasZipper(written, data[:227])
    records = memoryview(data)[227:]
    result = {"interrupted": interrupted(lambda: zipper.compress(records))}
    # The next call appends after the points compressed so far.
    zipper.compress(records[: 10 * 34])
    zipper.done()
    open(out, "wb").write(written.getvalue())
    return result


def test_ctrl_c_stops_compress_and_done_completes_a_file_of_the_points_so_far(made, tmp_path):
    las, _, records = made
    out = tmp_path / "interrupted.laz"
    result = run_child(interrupted_compression, las, "default", out, interrupt_after=0.1)
    assert result["interrupted"]
    unzipper = vantorix.LasUnZipper(io.BytesIO(out.read_bytes()))
    count = unzipper.header.number_of_point_records
    assert 10 < count < COUNT + 10
    got = bytearray(count * L)
    unzipper.decompress_into(got)
    kept = count - 10
    assert got[: kept * L] == records[: kept * L]
    assert got[kept * L :] == records[: 10 * L]
