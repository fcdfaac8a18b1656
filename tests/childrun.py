"""Scenarios run in a child interpreter: a crash, an abort or a hang of the
library ends the child, and the test that ran it fails alone.

A scenario is a module-level function of a test module, run by name with
run_function, whose result (something JSON can carry) comes back; or, in
the older form, a Python body run after PRELUDE that calls report(value),
run with run_child.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import gc, io, json, os, resource, struct, sys, threading, time
sys.path.insert(0, {TESTS!r})
import faulthandler
faulthandler.enable()
import vantorix
from vantorix import LaszipError
from helpers import synthetic_las
import lasbytes


def outcome(call, *args):
    '''["ok", result] or [exception type name, message].'''
    try:
        return ["ok", call(*args)]
    except Exception as e:
        return [type(e).__name__, str(e)]


def report(value):
    sys.stdout.flush()
    print("\\nRESULT " + json.dumps(value), flush=True)


def laz_of(point_format, count, seed=0):
    '''(LAZ bytes, header bytes, raw records) of made-up points, compressed
    by LasZipper with its default chunks.'''
    header, records = synthetic_las(point_format, count, seed)
    f = io.BytesIO()
    zipper = vantorix.LasZipper(f, header)
    zipper.compress(records)
    zipper.done()
    return f.getvalue(), header, records


def decompressed(data):
    '''Every record of LAS or LAZ bytes, through LasUnZipper.'''
    u = vantorix.LasUnZipper(io.BytesIO(data))
    h = u.header
    out = bytearray((h.number_of_point_records or h.extended_number_of_point_records)
                    * h.point_data_record_length)
    u.decompress_into(out)
    return bytes(out)


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def rss_kib():
    # Freed memory the allocator keeps is handed back first, so that only
    # what is still allocated counts.
    import ctypes
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
"""


def run_child(body, *args, timeout=60, env=None):
    """Runs PRELUDE + body in a child with args as sys.argv[1:] and returns
    what it reported; fails the test if the child dies, hangs or reports
    nothing."""
    script = PRELUDE + textwrap.dedent(body)
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # Fresh and freed heap memory is filled with a non-zero byte, so that a
    # use of uninitialised or freed memory shows (as the fuzz campaign does).
    environment["MALLOC_PERTURB_"] = "165"
    environment.update(env or {})
    try:
        child = subprocess.run(
            [sys.executable, "-c", script, *map(str, args)],
            capture_output=True,
            text=True,
            env=environment,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired as e:
        tail = (e.stderr or b"")[-1500:]
        pytest.fail(f"the child did not end within {timeout} s (hang); stderr: {tail!r}")
    if child.returncode < 0:
        how = signal.Signals(-child.returncode).name
    else:
        how = f"exit code {child.returncode}"
    assert child.returncode == 0, f"the child died ({how}); stderr:\n{child.stderr[-3000:]}"
    results = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    assert results, f"the child reported nothing; stdout:\n{child.stdout[-2000:]}"
    return json.loads(results[-1][len("RESULT ") :])


def run_function(function, *args, timeout=60, env=None):
    """Runs function(*args) in a child interpreter (`function` is a
    module-level function of a module in tests/, args are JSON values) and
    returns its result; fails the test if the child dies, hangs or ends with
    an exit code other than 0, also after the function returned (at the
    interpreter's exit)."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    environment["MALLOC_PERTURB_"] = "165"
    environment["PYTHONFAULTHANDLER"] = "1"
    environment.update(env or {})
    command = [
        sys.executable,
        os.path.abspath(__file__),
        function.__module__,
        function.__qualname__,
        json.dumps([str(a) if isinstance(a, os.PathLike) else a for a in args]),
    ]
    try:
        child = subprocess.run(
            command, capture_output=True, text=True, env=environment, timeout=timeout
        )
    except subprocess.TimeoutExpired as e:
        tail = (e.stderr or b"")[-1500:]
        pytest.fail(f"the child did not end within {timeout} s (hang); stderr: {tail!r}")
    how = (
        signal.Signals(-child.returncode).name
        if child.returncode < 0
        else f"exit code {child.returncode}"
    )
    assert child.returncode == 0, f"the child died ({how}); stderr:\n{child.stderr[-3000:]}"
    results = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
    assert results, f"the child returned nothing; stdout:\n{child.stdout[-2000:]}"
    return json.loads(results[-1][len("RESULT ") :])


def _main(module, name, args):
    import importlib

    function = importlib.import_module(module)
    for part in name.split("."):
        function = getattr(function, part)
    result = function(*json.loads(args))
    print("\nRESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    sys.path.insert(0, TESTS)
    _main(*sys.argv[1:4])
