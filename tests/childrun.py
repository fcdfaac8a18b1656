"""Child programs: module-level functions of the tests run by name in a
fresh interpreter, so that a crash, an abort or a hang of the library ends
the child and the test that ran it fails alone.

run_child(program, *args) imports the program's module in the child, calls
program(*args) and returns what it returned. The arguments and the result
travel as JSON (a path goes as its text). Below the mechanism: what the
tests judge the programs' results with, then what the programs use in the
child.
"""

import ctypes
import gc
import importlib
import io
import json
import os
import resource
import signal
import subprocess
import sys
import time

import pytest
from helpers import synthetic_las

import vantorix

TESTS = os.path.dirname(os.path.abspath(__file__))
RESULT = "RESULT "
# Only a hang waits this long: under a machine that runs other jobs on
# every core, a program of a second takes ten or more.
TIMEOUT = 600


def run_child(program, *args, timeout=TIMEOUT, env=None, interrupt_after=None):
    """Runs program(*args) in a child and returns its result; fails the test
    if the child dies, hangs or returns nothing. With `interrupt_after`, the
    child gets SIGINT from outside, as from a terminal's Ctrl-C, that many
    seconds after the program called calling()."""
    arguments = json.dumps([os.fspath(a) if isinstance(a, os.PathLike) else a for a in args])
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # Fresh and freed heap memory is filled with a non-zero byte, so that a
    # use of uninitialised or freed memory shows (as the fuzz campaign does).
    environment["MALLOC_PERTURB_"] = "165"
    environment.update(env or {})
    command = [
        sys.executable,
        "-X",
        "faulthandler",
        "-c",
        f"import sys; sys.path.insert(0, {TESTS!r}); import childrun; childrun.main()",
        program.__module__,
        program.__qualname__,
        arguments,
    ]
    child = subprocess.Popen(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=environment,
    )
    try:
        if interrupt_after is not None:
            ready = child.stdout.readline()
            assert ready == "calling\n", f"the child said {ready!r} instead of calling()"
            time.sleep(interrupt_after)
            child.send_signal(signal.SIGINT)
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            stdout, stderr = child.communicate()
            pytest.fail(
                f"the child did not end within {timeout} s (hang); stderr: {stderr[-1500:]}"
            )
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if child.returncode < 0:
        how = signal.Signals(-child.returncode).name
    else:
        how = f"exit code {child.returncode}"
    assert child.returncode == 0, f"the child died ({how}); stderr:\n{stderr[-3000:]}"
    results = [line for line in stdout.splitlines() if line.startswith(RESULT)]
    assert results, f"the child returned nothing; stdout:\n{stdout[-2000:]}"
    return json.loads(results[-1][len(RESULT) :])


def main():
    """The child's side: sys.argv is [-c, module, qualified name, arguments]."""
    module, name, arguments = sys.argv[1:4]
    program = importlib.import_module(module)
    for part in name.split("."):
        program = getattr(program, part)
    result = program(*json.loads(arguments))
    sys.stdout.flush()
    print("\n" + RESULT + json.dumps(result), flush=True)


# --- judging what a program returned ---------------------------------------------------------

# What a refused call may raise: any of these, never a crash.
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


def sanitized():
    """Whether AddressSanitizer's runtime is loaded: its quarantine keeps
    freed memory resident, so that memory is not judged under it."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# What a call on an object that is not made, or not made yet, may raise.
UNUSABLE = ("TypeError", "ValueError", "RuntimeError")
UNUSABLE_ERRORS = (TypeError, ValueError, RuntimeError)


def assert_the_inner_call_refused(result):
    """Of a program whose file object (fileobjects.Reentering) made a call
    on the object from inside the outer call's read or write."""
    assert len(result["inner"]) == 1, result
    assert_raised(result["inner"][0], "RuntimeError")
    # The outer call may finish or fail; when it finishes, its data is right.
    if result["outer"][0] == "ok":
        assert result["data right"], result
    else:
        assert result["outer"][0] in ERRORS, result


def assert_the_second_thread_refused(result):
    """Of a program that ran fileobjects.SecondThread.run, "first right"
    saying whether the first call's data is right."""
    assert result["second ran inside"], result
    assert_raised(result["second"], "RuntimeError")
    # The first thread's call may finish or fail; when it finishes, its data
    # is right.
    if result["first"][0] == "ok":
        assert result["first right"], result
    else:
        assert result["first"][0] in ERRORS, result


def assert_half_built_refused(result):
    """Of a program that called the object's methods from its file object
    while the object was being made: {"seen": [[outcome, ...], ...]}."""
    assert result["seen"], "the file object never saw the object under construction"
    for calls in result["seen"]:
        for call in calls:
            assert_raised(call, *UNUSABLE)


def assert_reinit_harmless(result):
    # pybind11 ignores a second __init__ on a constructed object today: the
    # object keeps its handles, none leaks. A fix may raise instead.
    if result["first"][0] != "ok":
        assert_raised(result["first"], *UNUSABLE)
    assert result["works"] == ["ok", True], result
    assert result["same"], result
    if not sanitized():
        assert result["growth KiB"] < 2048, result


# --- for the programs ---------------------------------------------------------------------------


def calling():
    """Says that the call to interrupt comes next (run_child's interrupt_after)."""
    print("calling", flush=True)


def outcome(call, *args):
    """["ok", result] or [exception type name, message]."""
    try:
        return ["ok", call(*args)]
    except Exception as e:
        return [type(e).__name__, str(e)]


def bare_outcome(cls, call):
    """outcome(call, o) of an object o of `cls` whose __init__ never ran,
    then a collection, so that the object's end runs too; a result that is
    no exception is given as its repr."""
    result = outcome(call, cls.__new__(cls))
    gc.collect()
    return result if result[0] != "ok" else ["ok", repr(result[1])]


def peeking_at(cls, calls):
    """(peek, seen): a peek() for fileobjects.Peeking that makes each of the
    calls, call(o), on every live object o of `cls` (the one being made
    among them), and the list that each object's outcomes go to."""
    seen = []

    def peek():
        for o in gc.get_objects():
            if type(o) is cls:
                seen.append([outcome(call, o) for call in calls])

    return peek, seen


def stages(steps):
    """Runs the (stage name, call) steps in order until one raises: {"stage":
    the last stage entered ("none" when every step ran), "error": [type,
    message] when one raised}."""
    result = {"stage": None}
    try:
        for stage, step in steps:
            result["stage"] = stage
            step()
        result["stage"] = "none"
    except Exception as e:
        result["error"] = [type(e).__name__, str(e)]
    return result


def reinit_cycles(make, again, works):
    """In the child: __init__ called again on a live object o = make(first),
    through again(o, second); whether works(o, first, second) after it,
    whether a header taken before says what the header says after, and the
    growth of resident memory over 20000 objects made and made again. first
    and second are (header bytes, records) of points of format 3 and 7."""
    first, second = synthetic_las(3, 100), synthetic_las(7, 50)
    o = make(first)
    kept = o.header
    result = {"first": outcome(again, o, second)}
    # The object still works, on what it was made with or what it was made
    # again with, and the header taken before says the same as its header now.
    result["works"] = outcome(works, o, first, second)
    result["same"] = kept.point_data_record_length == o.header.point_data_record_length
    del o, kept
    gc.collect()
    before = rss_kib()
    for _ in range(20000):
        o = make(first)
        try:
            again(o, second)
        except UNUSABLE_ERRORS:
            pass
    del o
    gc.collect()
    result["growth KiB"] = rss_kib() - before
    return result


def laz_of(point_format, count, seed=0):
    """(LAZ bytes, header bytes, raw records) of made-up points, compressed
    by LasZipper with its default chunks."""
    header, records = synthetic_las(point_format, count, seed)
    f = io.BytesIO()
    zipper = vantorix.LasZipper(f, header)
    zipper.compress(records)
    zipper.done()
    return f.getvalue(), header, records


def decompressed(data):
    """Every record of LAS or LAZ bytes, through LasUnZipper."""
    u = vantorix.LasUnZipper(io.BytesIO(data))
    h = u.header
    out = bytearray(
        (h.number_of_point_records or h.extended_number_of_point_records)
        * h.point_data_record_length
    )
    u.decompress_into(out)
    return bytes(out)


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def rss_kib():
    # Freed memory the allocator keeps is handed back first, so that only
    # what is still allocated counts.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def status(field):
    """A byte count of /proc/self/status (VmRSS, VmHWM, ...)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def each_call_interrupted(call, job):
    """Runs job() once for each call of `os.<call>` it makes in this process,
    with SIGINT raised here just after the k-th call returns (a Ctrl-C
    landing there), k = 1, 2, ... until a run makes fewer calls (calls in
    forked children are not counted). Returns, for each run, what ended it
    ("returned", "KeyboardInterrupt" or the exception) and what it left:
    child processes, descriptors, signals blocked, and whether SIGINT's
    handler is Python's own again."""
    real = getattr(os, call)
    me = os.getpid()
    runs = []
    while True:
        made = 0

        def patched(*args, **kwargs):
            nonlocal made
            result = real(*args, **kwargs)
            if os.getpid() == me:
                made += 1
                if made == len(runs) + 1:
                    signal.raise_signal(signal.SIGINT)
            return result

        descriptors = set(os.listdir("/proc/self/fd"))
        setattr(os, call, patched)
        try:
            job()
            ended = "returned"
        except KeyboardInterrupt:
            ended = "KeyboardInterrupt"
        except BaseException as error:  # noqa: BLE001 - the outcome is the result
            ended = f"{type(error).__name__}: {error}"
        finally:
            setattr(os, call, real)
        children = set()
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{task}/children") as f:
                children.update(int(pid) for pid in f.read().split())
        runs.append(
            {
                "ended": ended,
                "left": {
                    "children": sorted(children),
                    "descriptors": sorted(set(os.listdir("/proc/self/fd")) - descriptors),
                    "mask": sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])),
                    "handler": signal.getsignal(signal.SIGINT) is signal.default_int_handler,
                },
            }
        )
        if made < len(runs):
            return runs


NOTHING_LEFT = {"children": [], "descriptors": [], "mask": [], "handler": True}


def assert_every_interrupt_ends_clean(runs):
    """Of each_call_interrupted's runs: every run it interrupted ended in
    KeyboardInterrupt, the last ran through, and none left anything."""
    *interrupted, last = runs
    assert last["ended"] == "returned", last
    for run in interrupted:
        assert run["ended"] == "KeyboardInterrupt", run
    for run in runs:
        assert run["left"] == NOTHING_LEFT, run
