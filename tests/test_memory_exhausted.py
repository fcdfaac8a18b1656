"""Memory exhausted where nothing may throw: the ends of objects (their
destructors and the collector's clear) and the clean-up after a failed open.

Each case runs in a child with native/failing_cxx_malloc.c preloaded: while
armed, every allocation of the C++ runtime fails (std::string, std::vector,
LASzip's new) and the interpreter allocates as usual, so the C++ code meets a
std::bad_alloc exactly where the case arms it. The child must not abort
(std::terminate on a bad_alloc in noexcept code), whatever the calls raise,
and the objects must still work once memory is back."""

import ctypes
import gc
import io
import os
import shutil
import subprocess
import tempfile
import warnings

import pytest
from childrun import outcome, run_child, sanitized
from helpers import synthetic_las

import vantorix

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def failing_malloc(tmp_path_factory):
    if sanitized():
        # Its runtime must come first in LD_PRELOAD, and it serves operator
        # new itself, where the failing allocator would fail libstdc++'s.
        pytest.skip("AddressSanitizer's allocator stands where the failing allocator would")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the failing allocator (native/failing_cxx_malloc.c)")
    library = tmp_path_factory.mktemp("native") / "failing_cxx_malloc.so"
    subprocess.run(
        [
            compiler,
            "-O2",
            "-shared",
            "-fPIC",
            "-o",
            library,
            os.path.join(HERE, "native", "failing_cxx_malloc.c"),
        ],
        check=True,
    )
    return str(library)


def fail_cxx_allocations(on):
    """Arms or disarms the preloaded allocator (in the child)."""
    arm = ctypes.CDLL(None).fail_cxx_allocations
    arm.argtypes = [ctypes.c_int]
    assert arm(1 if on else 0), "the C++ runtime is not loaded"


class ExhaustingWrite(io.BytesIO):
    """Once armed, its next write arms the failing allocator, then takes the
    bytes or (failing) raises: what the object does next, C++ allocations
    failing, is the clean-up of a dropped object."""

    def __init__(self, failing):
        super().__init__()
        self.failing, self.armed = failing, False

    def write(self, b):
        if self.armed:
            self.armed = False
            fail_cxx_allocations(True)
            if self.failing:
                raise OSError("the device went away")
        return super().write(b)


class ExhaustingRead(io.BytesIO):
    """At its `at`-th read it arms the failing allocator and raises, so that
    the open fails where the handle copies the library's error text."""

    def __init__(self, data, at):
        super().__init__(data)
        self.at, self.calls = at, 0

    def read(self, n=-1):
        self.calls += 1
        if self.calls == self.at:
            fail_cxx_allocations(True)
            raise OSError("the device went away")
        return super().read(n)


def exhausted_end(case):
    """In the child: `case` with the C++ runtime's allocations failing; what
    the calls gave, and whether the objects work again afterwards."""
    warnings.simplefilter("ignore")
    header, records = synthetic_las(3, 2000)
    result = {}
    if case.startswith("LasZipper dropped"):
        out = ExhaustingWrite(failing="write fails" in case)
        zipper = vantorix.LasZipper(out, header)
        zipper.compress(records if "every record" in case else records[: 500 * 34])
        # Completed (every record) or zeroed through the file object, whose
        # write arms the failure; then the warning's text is built.
        out.armed = True
        del zipper
        gc.collect()
    elif case.startswith("LasZipDll dropped"):
        source = vantorix.LasZipDll()
        source.open_reader(io.BytesIO(header + records))
        writer = vantorix.LasZipDll()
        writer.set_header(source.header)
        writer.open_writer(os.path.join(tempfile.mkdtemp(), "out.laz"), True)
        fail_cxx_allocations(True)
        del writer
        gc.collect()
    elif case.endswith("open fails"):
        dll = vantorix.LasZipDll()
        # The open fails at the first read, or at the second.
        for at in (1, 2):
            f = ExhaustingRead(header + records, at)
            if case.startswith("LasZipDll"):
                result[f"open {at}"] = outcome(dll.open_reader, f)[0]
            else:
                result[f"open {at}"] = outcome(vantorix.LasUnZipper, f)[0]
            fail_cxx_allocations(False)
            dll.close_reader()
        # The handle opens again once memory is back.
        result["after"] = outcome(dll.open_reader, io.BytesIO(header + records))[0]
    fail_cxx_allocations(False)
    result["works"] = outcome(
        lambda: vantorix.LasUnZipper(io.BytesIO(header + records)).decompress_into(bytearray(34))
    )[0]
    return result


CASES = [
    "LasZipper dropped, records missing",
    "LasZipper dropped, records missing, write fails",
    "LasZipper dropped, every record",
    "LasZipper dropped, every record, write fails",
    "LasZipDll dropped, writer open",
    "LasZipDll open fails",
    "LasUnZipper open fails",
]


@pytest.mark.parametrize("case", CASES)
def test_memory_exhausted_in_code_that_cannot_throw_does_not_abort(case, failing_malloc):
    result = run_child(exhausted_end, case, env={"LD_PRELOAD": failing_malloc})
    # A failed open raises (MemoryError, or LaszipError saying why), never
    # reports success.
    for key, raised in result.items():
        if key.startswith("open"):
            assert raised in ("LaszipError", "MemoryError"), result
    assert result.get("after", "ok") == "ok", result
    assert result["works"] == "ok", result
