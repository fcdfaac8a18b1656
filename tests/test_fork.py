"""Objects open across a fork: the writer's output belongs to the process that
opened it. A forked child that exits normally (its objects dropped on the
way out), drops the writer or calls it must leave the parent's file alone;
readers keep working on both sides."""

import gc
import io
import os
import sys

import pytest
from childrun import decompressed, run_child
from helpers import synthetic_las

import vantorix

# What the forked child does with the writer the parent has open.
CHILD_ACTIONS = ["exit", "drop", "call", "with-exit"]


def _in_child(action, calls):
    """The forked child's side: exits normally (the interpreter finalises, and
    what is left of the objects goes with it), with 0 when all went as it
    should."""
    code = 0
    try:
        if action == "drop":
            calls["drop"]()
            gc.collect()
        elif action == "call":
            # The writer refuses, saying why.
            for call in calls["calls"]:
                try:
                    call()
                    code = 3
                except RuntimeError as e:
                    if "fork" not in str(e):
                        code = 4
        elif action == "with-exit":
            try:
                calls["exit"]()
                code = 3
            except RuntimeError:
                pass
        elif action == "read":
            for call in calls["calls"]:
                call()
    except BaseException:
        code = 5
    sys.exit(code)


def fork_around(action, calls):
    """Forks; the child acts and exits normally, the parent waits for it."""
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        _in_child(action, calls)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def zipper_across_fork(action, folder):
    """A LasZipper on a real file, half the records compressed, forked."""
    header, records = synthetic_las(3, 4000)
    path = os.path.join(folder, "out.laz")
    half = len(records) // 2 // 34 * 34
    # Open past the child's exit: its LasZipper goes while the file object
    # still works.
    out = open(path, "wb")  # noqa: SIM115
    holder = {"z": vantorix.LasZipper(out, header)}
    holder["z"].compress(records[:half])
    # Python's own buffered bytes would be written again by the child's exit,
    # as for any buffered file open across a fork.
    out.flush()
    code = fork_around(
        action,
        {
            "drop": holder.clear,
            "calls": [lambda: holder["z"].compress(records), holder["z"].done],
            "exit": lambda: holder["z"].__exit__(None, None, None),
        },
    )
    holder["z"].compress(records[half:])
    holder["z"].done()
    out.close()
    with open(path, "rb") as f:
        data = f.read()
    return {
        "child": code,
        "signature": data[:4].decode("latin-1"),
        "whole": decompressed(data) == records,
    }


def dll_writer_across_fork(action, folder):
    """A LasZipDll writer by name, half the points written, forked."""
    header, records = synthetic_las(3, 4000)
    source = vantorix.LasZipDll()
    source.open_reader(io.BytesIO(header + records))
    path = os.path.join(folder, "out.laz")
    holder = {"w": vantorix.LasZipDll()}
    writer = holder["w"]
    writer.set_header(source.header)
    writer.open_writer(path, True)

    def copy(n):
        for _ in range(n):
            source.read_point()
            writer.set_point(source.point)
            writer.update_inventory()
            writer.write_point()

    copy(2000)

    def drop():
        nonlocal writer
        writer = None
        holder.clear()

    code = fork_around(
        action,
        {
            "drop": drop,
            "calls": [holder["w"].write_point, holder["w"].close_writer],
            "exit": lambda: holder["w"].__exit__(None, None, None),
        },
    )
    copy(2000)
    writer.close_writer()
    with open(path, "rb") as f:
        data = f.read()
    return {
        "child": code,
        "signature": data[:4].decode("latin-1"),
        "whole": decompressed(data) == records,
    }


@pytest.mark.parametrize("action", CHILD_ACTIONS)
@pytest.mark.parametrize("program", [zipper_across_fork, dll_writer_across_fork])
def test_a_forked_child_leaves_the_parents_output_alone(program, action, tmp_path):
    result = run_child(program, action, str(tmp_path))
    assert result == {"child": 0, "signature": "LASF", "whole": True}, result


def readers_across_fork(folder):
    """LasUnZipper over memory and LasZipDll by name, half read, forked: the
    child reads on and exits; the parent reads on and gets the right records."""
    header, records = synthetic_las(7, 3000)
    out = io.BytesIO()
    z = vantorix.LasZipper(out, header)
    z.compress(records)
    z.done()
    data = out.getvalue()
    path = os.path.join(folder, "in.laz")
    with open(path, "wb") as f:
        f.write(data)
    length = 36
    unzipper = vantorix.LasUnZipper(io.BytesIO(data))
    first = bytearray(1500 * length)
    unzipper.decompress_into(first)
    dll = vantorix.LasZipDll()
    dll.open_reader(path)
    for _ in range(1500):
        dll.read_point()

    def read_on():
        unzipper.decompress_into(bytearray(1500 * length))
        for _ in range(1500):
            dll.read_point()

    code = fork_around("read", {"calls": [read_on]})
    rest = bytearray(1500 * length)
    unzipper.decompress_into(rest)
    xs = []
    for _ in range(1500):
        dll.read_point()
        xs.append(dll.point.X)
    expected = [
        int.from_bytes(records[i * length : i * length + 4], "little", signed=True)
        for i in range(1500, 3000)
    ]
    return {"child": code, "unzipper": bytes(first + rest) == records, "dll": xs == expected}


def test_readers_go_on_across_a_fork(tmp_path):
    result = run_child(readers_across_fork, str(tmp_path))
    assert result == {"child": 0, "unzipper": True, "dll": True}, result
