"""Call-sequence campaign: random sequences of calls over vantorix's five classes.

    .venv/bin/python fuzz/fuzz_calls.py --seed 1 --count 20000 --out fuzz-calls-out

Each sequence is a short Python program: the helpers of fuzz/calls_prelude.py,
then steps, each in its own try/except, that build LasUnZipper, LasZipper,
LasZipDll, LasZipHeader and LasZipPoint objects on made files (point formats
0 to 10, LAS 1.2 to 1.4, with extra bytes and VLRs, uncompressed and
compressed by LasZipper), on real files (--data DIR) and on damaged ones;
write their properties at the edges of their types and of the file's
structure; hand headers and points from one object to another; give them file
objects that fail at their k-th call, read short, return the wrong type, or
call back into the object using them (close, seek, decompress_into, done,
compress, open_reader, a walk over gc.get_objects() that reaches half-built
objects), also from a second thread while the first sleeps inside the file
object; make objects with __new__ alone, run __init__ twice, and drop objects
and collect garbage at odd points. Two kinds of step reach where the
interpreter lets go of the lock: a fresh interpreter that exits with daemon
threads inside calls over file objects that sleep or named pipes fed a byte
at a time (exit_threads: it must end with exit code 0; one killed by a
signal kills the worker alike, a crash of the sequence), and open_reader
and read_point on a named pipe whose writer stalls while SIGALRM rings
(signal_wait: a raising handler must end the wait, a returning one must let
it read the points a reader over the same bytes in memory reads, else
WrongResult), and open_reader on a named pipe that nobody writes while a
reader or a writer is open, by a short name or one longer than LASzip's
error text takes (second_pipe_open: refused at once, a wait being a hang, and
the open reader reads on to the right points, the writer writes them), and
open_writer on the file a reader reads by name or on another one
(writer_beside_reader: refused, both files unchanged). Two more reach past one
interpreter: a fresh interpreter that
forks with a writer open, its child exiting normally after dropping or
calling the writer (fork_writer: the parent's output must read back whole,
else WrongResult), and a legacy subinterpreter that imports vantorix
(subinterpreter: this interpreter's objects must still be of their class);
and one takes the C++ runtime's memory away (out_of_memory: a fresh
interpreter with a failing allocator preloaded, armed at the k-th call of a
file object or while a writer is dropped: nothing may abort, and a done()
that succeeds must have written the whole file). And one presses Ctrl-C
inside vantorix.parallel (parallel_interrupt: a fresh interpreter reads a
file or writes a LAS file's records on up to 3 workers, forked there or from
a clean leader, with SIGINT raised just after the k-th os.open,
memfd_create, pipe, close, fork, wait, write or read it makes: it must end
in KeyboardInterrupt with no process, descriptor or blocked signal left,
else WrongResult). Two move a reader's file object behind its back: the
caller seeks it or reads from it between the reader's calls
(moved_file_object), or a second reader over it reads in turns
(shared_file_object); every call must give what a reader over a file
object of its own gives, else WrongResult.
--focus STEP makes a kind 20 times as frequent.

Sequence N of seed S is the same on every run: `--only N` prints it as a
Python program and runs it alone in this process. Sequences run in a pool of
worker processes, many per worker; a worker that dies by a signal has its
sequence replayed alone in a fresh process to confirm the crash (and
shortened, step by step, to the steps the crash needs), a sequence that
overruns --timeout is a hang; both are kept as programs in OUT/crashes and
OUT/hangs. The report (also OUT/report.json) gives sequences run, clean ones,
exceptions by type, crashes and hangs.
"""

import argparse
import collections
import json
import os
import pathlib
import random
import resource
import selectors
import shutil
import signal
import subprocess
import sys
import time

import fuzz_files

HERE = pathlib.Path(__file__).resolve().parent
PRELUDE = (HERE / "calls_prelude.py").read_text()
DEFAULT_DATA = HERE.parent.parent / "shared" / "data"
REAL = fuzz_files.REAL

# --- values at the edges ----------------------------------------------------------------------

U = {"U8": 8, "U16": 16, "U32": 32, "U64": 64}
SIGNED = {"I8": 8, "I16": 16, "I32": 32}
HEADER_FIELDS = {
    "file_source_ID": "U16",
    "global_encoding": "U16",
    "project_ID_GUID_data_1": "U32",
    "project_ID_GUID_data_2": "U16",
    "project_ID_GUID_data_3": "U16",
    "project_ID_GUID_data_4": "T8",
    "version_major": "U8",
    "version_minor": "U8",
    "system_identifier": "T32",
    "generating_software": "T32",
    "file_creation_day": "U16",
    "file_creation_year": "U16",
    "header_size": "U16",
    "offset_to_point_data": "U32",
    "number_of_variable_length_records": "U32",
    "point_data_format": "U8",
    "point_data_record_length": "U16",
    "number_of_point_records": "U32",
    "x_scale_factor": "F",
    "y_scale_factor": "F",
    "z_scale_factor": "F",
    "x_offset": "F",
    "y_offset": "F",
    "z_offset": "F",
    "max_x": "F",
    "min_x": "F",
    "max_y": "F",
    "min_y": "F",
    "max_z": "F",
    "min_z": "F",
    "start_of_waveform_data_packet_record": "U64",
    "start_of_first_extended_variable_length_record": "U64",
    "number_of_extended_variable_length_records": "U32",
    "extended_number_of_point_records": "U64",
}
# The fields LASzip reads the file's structure from: written more often.
STRUCTURE = [
    "number_of_variable_length_records",
    "point_data_record_length",
    "header_size",
    "offset_to_point_data",
    "point_data_format",
    "number_of_point_records",
    "extended_number_of_point_records",
    "start_of_first_extended_variable_length_record",
    "number_of_extended_variable_length_records",
    "version_minor",
]
POINT_FIELDS = {
    "X": "I32",
    "Y": "I32",
    "Z": "I32",
    "intensity": "U16",
    "return_number": "B",
    "number_of_returns": "B",
    "scan_direction_flag": "B",
    "edge_of_flight_line": "B",
    "classification": "B",
    "synthetic_flag": "B",
    "keypoint_flag": "B",
    "withheld_flag": "B",
    "scan_angle_rank": "C",
    "user_data": "U8",
    "point_source_ID": "U16",
    "extended_scan_angle": "I16",
    "extended_point_type": "B",
    "extended_scanner_channel": "B",
    "extended_classification_flags": "B",
    "extended_classification": "B",
    "extended_return_number": "B",
    "extended_number_of_returns": "B",
    "gps_time": "F",
}
HEADER_ARRAYS = {"number_of_points_by_return": 5, "extended_number_of_points_by_return": 15}
POINT_ARRAYS = {"rgb": 4, "wave_packet": 29, "extra_bytes": 3}
# Every class's members, with arguments that an object of the class would
# take, for calls through the class with a foreign self.
CLASS_MEMBERS = {
    "LasUnZipper": [
        ("decompress_into", ", bytearray(34)"),
        ("seek", ", 0"),
        ("close", ""),
        ("__enter__", ""),
        ("__exit__", ", None, None, None"),
        ("__repr__", ""),
        ("property:header", ""),
    ],
    "LasZipper": [
        ("compress", ", b''"),
        ("done", ""),
        ("__enter__", ""),
        ("__exit__", ", ValueError, ValueError(), None"),
        ("__repr__", ""),
        ("property:header", ""),
    ],
    "LasZipDll": [
        ("open_reader", ", '/nonexistent'"),
        ("open_reader", ", io.BytesIO(b'LASF')"),
        ("read_point", ""),
        ("close_reader", ""),
        ("close_writer", ""),
        ("set_header", ", vantorix.LasZipHeader()"),
        ("get_warning", ""),
        ("set_point_type_and_size", ", 3, 34"),
        ("set_point", ", vantorix.LasZipPoint()"),
        ("write_point", ""),
        ("update_inventory", ""),
        ("open_writer", ", '/nonexistent/x.las', False"),
        ("__enter__", ""),
        ("__exit__", ", None, None, None"),
        ("__repr__", ""),
        ("property:header", ""),
        ("property:point", ""),
    ],
    "LasZipHeader": [("__repr__", "")]
    + [
        (f"property:{f}", "")
        for f in (
            "header_size",
            "system_identifier",
            "number_of_points_by_return",
            "offset_to_point_data",
        )
    ],
    "LasZipPoint": [("__repr__", "")]
    + [
        (f"property:{f}", "")
        for f in ("X", "Z", "return_number", "scan_angle_rank", "rgb", "extra_bytes", "gps_time")
    ],
}
ODD = ["None", "1.5", "float('nan')", "10**30", "-10**30", "'3'", "b'x'", "True", "[]"]


def edge_value(rng, kind, current=None):
    if kind in U:
        top = (1 << U[kind]) - 1
        values = ["0", "1", "-1", str(top), str(top + 1), str(top - 1), str(top // 2)]
        if current:
            values += [f"{current} + 1", f"{current} - 1", f"{current} * 2"]
    elif kind in SIGNED:
        top = (1 << (SIGNED[kind] - 1)) - 1
        values = ["0", "-1", str(top), str(top + 1), str(-top - 1), str(-top - 2)]
    elif kind == "B":
        values = ["0", "1", "7", "255", "-1", "2**31-1", "2**31", "-2**31"]
    elif kind == "C":
        values = ["'a'", "'\\xff'", "'\\u0100'", "''", "'ab'", "b'a'", "0"]
    elif kind == "F":
        values = ["0.0", "-0.0", "1e308", "1e-320", "float('inf')", "float('nan')", "0", "2**64"]
    else:  # text of N bytes
        n = int(kind[1:])
        values = [f"'{'x' * k}'" for k in (0, 1, n - 1, n, n + 1)] + [
            f"b'{'y' * n}'",
            f"b'\\xff' * {n}",
            f"'\\u00e9' * {n // 2 + 1}",
            "'a\\0b'",
        ]
    return rng.choice(values + ODD[: rng.choice([0, 0, 0, len(ODD)])])


# --- the sequence generator -------------------------------------------------------------------


class Generator:
    def __init__(self, seed, index, real, skip=(), focus=()):
        self.skip = set(skip)
        self.focus = set(focus)
        self.rng = random.Random(f"calls:{seed}:{index}")
        self.real = real
        self.names = collections.defaultdict(list)  # kind -> variable names in use
        self.fallbacks = []  # (name, plain construction) for the names the last step made
        self.count = 0

    # sources
    def made_key(self):
        r = self.rng
        fmt = r.choice(range(11))
        minor = 4 if fmt >= 6 else r.choice([2, 3, 4])
        if r.random() < 0.05:
            minor = r.choice([2, 3, 4])  # formats 6 to 10 in an older header
        return (
            fmt,
            minor,
            r.choice([1, 7, 60, 200]),
            r.choice([0, 0, 0, 3, 9]),
            r.choice([0, 0, 1, 5]),
        )

    def source(self, allow_damage=True):
        """An expression for the bytes of a file."""
        r = self.rng
        if self.real and r.random() < 0.3:
            expr = f"SRC('real', {r.choice(self.real)!r})"
        else:
            expr = f"SRC({r.choice(['las', 'laz', 'laz'])!r}, *{self.made_key()!r})"
        if allow_damage and r.random() < 0.25:
            expr = f"damage({expr}, {r.randrange(10**6)}, {r.choice([1, 1, 2, 4])})"
        return expr

    def header_bytes(self):
        r = self.rng
        roll = r.random()
        if roll < 0.05:
            return r.choice(
                [
                    "b''",
                    "b'LASF'",
                    "b'LASF' + bytes(300)",
                    "'LASF'",
                    "None",
                    "bytearray(HDR('las', 3, 2, 1, 0, 0))",
                ]
            )
        kind = "laz" if r.random() < 0.1 else "las"
        expr = f"HDR({kind!r}, *{self.made_key()!r})"
        if self.real and r.random() < 0.2:
            expr = f"HDR('real', {r.choice(self.real)!r})"
        if roll < 0.35:
            expr = f"damage({expr}, {r.randrange(10**6)}, {r.choice([1, 2, 3])})"
        return expr

    def records(self):
        r = self.rng
        roll = r.random()
        if roll < 0.1:
            return r.choice(
                [
                    "bytes(0)",
                    "bytes(1)",
                    "bytearray(1000)",
                    "np.zeros((3, 5), np.uint8)",
                    "memoryview(bytes(700))[::2]",
                    "'text'",
                    "None",
                    "np.zeros(10, 'f8')",
                ]
            )
        return f"REC('las', *{self.made_key()!r}, {r.choice([1, 5, 50])})"

    def action(self):
        """A call back into some object, from inside a file object's method."""
        r = self.rng
        calls = []
        for kind, methods in [
            (
                "u",
                [
                    "close()",
                    "seek(0)",
                    "seek(1)",
                    "decompress_into(bytearray(34))",
                    "header.point_data_record_length",
                    "__init__(io.BytesIO())",
                    "__exit__(None, None, None)",
                    "__repr__()",
                ],
            ),
            (
                "z",
                [
                    "done()",
                    "compress(bytes(34))",
                    "header.point_data_format",
                    "__init__(io.BytesIO(), HDR('las', 3, 2, 1, 0, 0))",
                    "__exit__(ValueError, ValueError(), None)",
                    "__exit__(None, None, None)",
                    "__repr__()",
                ],
            ),
            (
                "d",
                [
                    "close_reader()",
                    "read_point()",
                    "close_writer()",
                    f"open_reader(io.BytesIO({self.source(False)}))",
                    "header.number_of_point_records",
                    "write_point()",
                    "__init__()",
                    "set_header(vantorix.LasZipHeader())",
                    "__exit__(ValueError, ValueError(), None)",
                    "__repr__()",
                ],
            ),
        ]:
            for name in self.names[kind]:
                calls += [f"{name}.{m}" for m in methods]
        calls += [
            "poke('close')",
            "poke('decompress_into')",
            "poke('seek')",
            "poke('done')",
            "poke('compress')",
            "poke('read_point')",
            "poke('close_reader')",
            "poke('open_reader')",
            "poke('header')",
            "gc.collect()",
        ]
        call = r.choice(calls)
        if r.random() < 0.25:
            return f"lambda: in_thread(lambda: {call})", r.choice([0.01, 0.05])
        return f"lambda: {call}", 0.0

    def file_object(self, data, output=False):
        r = self.rng
        roll = r.random()
        method = r.choice(
            ["write", "write", "seek", "tell"] if output else ["read", "read", "seek", "tell"]
        )
        k = r.choice([1, 1, 2, 3, 5, 10, 30])
        if roll < 0.4:
            return f"io.BytesIO({data})"
        if roll < 0.5 and not output:
            return f"open(PATH('x', data={data}), 'rb')"
        if roll < 0.65:
            error = r.choice(
                [
                    "OSError('disk')",
                    "ValueError('v')",
                    "MemoryError()",
                    "RecursionError()",
                    "ZeroDivisionError()",
                ]
            )
            return (
                f"Faulty({data}, {method!r}, {k}, error={error}"
                f"{', persistent=True' if r.random() < 0.3 else ''})"
            )
        if roll < 0.8:
            if method == "read":
                value = r.choice(
                    [
                        "b''",
                        "'text'",
                        "None",
                        "42",
                        "bytearray(b'LASF')",
                        "memoryview(b'LASF')",
                        "bytes(20000)",
                        "lambda n: b'L' * (n + 1)",
                        "lambda n: bytes(max(n // 2, 0))",
                    ]
                )
            elif method == "write":
                value = r.choice(["None", "0", "-1", "10**20", "'x'", "1"])
            else:
                value = r.choice(["None", "-1", "2**63", "10**30", "'0'", "1.5", "0"])
            return f"Faulty({data}, {method!r}, {k}, value={value})"
        if roll < 0.85 and not output:
            return f"Faulty({data}, chunk={r.choice([1, 7, 100])})"
        action, delay = self.action()
        return f"Faulty({data}, {method!r}, {k}, action={action}, delay={delay})"

    # variables
    def fresh(self, kind):
        names = self.names[kind]
        if names and (len(names) >= 2 or self.rng.random() < 0.3):
            return self.rng.choice(names)  # rebinding drops the old object
        name = next(f"{kind}{i}" for i in range(len(names) + 1) if f"{kind}{i}" not in names)
        names.append(name)
        return name

    def some(self, kind):
        return self.rng.choice(self.names[kind]) if self.names[kind] else None

    def header_record(self):
        choices = [f"{n}.header" for k in "uzd" for n in self.names[k]] + self.names["h"]
        choices += ["vantorix.LasZipHeader()"]
        return self.rng.choice(choices)

    def point_record(self):
        choices = (
            [f"{n}.point" for n in self.names["d"]] + self.names["p"] + ["vantorix.LasZipPoint()"]
        )
        return self.rng.choice(choices)

    # steps
    def step(self):
        r = self.rng
        ops = [
            (3, self.make_unzipper),
            (3, self.make_zipper),
            (3, self.make_dll),
            (1, self.make_header),
            (1, self.make_point),
            (1, self.new_without_init),
            (5, self.header_write),
            (2, self.point_write),
            (1, self.array_write),
            (1, self.drop),
            (2, self.writer_flow),
            (2, self.reader_flow),
        ]
        if self.names["u"]:
            ops += [(6, self.unzipper_call)]
        if self.names["z"]:
            ops += [(5, self.zipper_call)]
        if self.names["d"]:
            ops += [(10, self.dll_call)]
        if any(self.names[k] for k in "uzd"):
            ops += [(1, self.init_again)]
        ops += [
            (2, self.foreign_self),
            (2, self.reentrant_open),
            (2, self.reopen_sequence),
            (1, self.full_disk),
        ]
        ops += [(0.25, self.exit_threads), (0.25, self.signal_wait), (0.25, self.fork_writer)]
        ops += [(0.25, self.second_pipe_open), (0.5, self.writer_beside_reader)]
        ops += [(1, self.moved_file_object), (1, self.shared_file_object)]
        ops += [(0.25, self.subinterpreter), (0.25, self.out_of_memory)]
        ops += [(0.25, self.parallel_interrupt)]
        ops = [(w * (20 if op.__name__ in self.focus else 1), op) for w, op in ops]
        ops = [(w, op) for w, op in ops if op.__name__ not in self.skip]
        total = sum(w for w, _ in ops)
        pick = r.uniform(0, total)
        for weight, op in ops:
            pick -= weight
            if pick <= 0:
                return op()
        return ops[-1][1]()

    def make_unzipper(self):
        r = self.rng
        name = self.fresh("u")
        source = self.file_object(self.source())
        selection = ""
        if r.random() < 0.2:
            selection = ", " + r.choice(
                ["0", "1", "0xFFFFFFFF", "2**32", "-1", "vantorix.DECOMPRESS_SELECTIVE_Z"]
            )
        self.fallbacks.append((name, f"vantorix.LasUnZipper(io.BytesIO({self.source(False)}))"))
        return f"{name} = vantorix.LasUnZipper({source}{selection})"

    def make_zipper(self):
        name = self.fresh("z")
        self.fallbacks.append(
            (name, f"vantorix.LasZipper(io.BytesIO(), HDR('las', *{self.made_key()!r}))")
        )
        return f"{name} = vantorix.LasZipper({self.file_object('b' + repr(''), output=True)}, {self.header_bytes()})"

    def make_dll(self):
        r = self.rng
        name = self.fresh("d")
        line = f"{name} = vantorix.LasZipDll()"
        if r.random() < 0.6:
            if r.random() < 0.4:
                line += f"\n{name}.open_reader(PATH('x', data={self.source()}))"
            else:
                line += f"\n{name}.open_reader({self.file_object(self.source())})"
        return line

    def make_header(self):
        value = self.header_record()
        return f"{self.fresh('h')} = {value}"

    def make_point(self):
        value = self.point_record()
        return f"{self.fresh('p')} = {value}"

    def new_without_init(self):
        kind, cls = self.rng.choice(
            [
                ("u", "LasUnZipper"),
                ("z", "LasZipper"),
                ("d", "LasZipDll"),
                ("h", "LasZipHeader"),
                ("p", "LasZipPoint"),
            ]
        )
        name = self.fresh(kind)
        return f"{name} = vantorix.{cls}.__new__(vantorix.{cls})"

    def init_again(self):
        r = self.rng
        kind = r.choice([k for k in "uzd" if self.names[k]])
        name = self.some(kind)
        if kind == "u":
            return f"{name}.__init__({self.file_object(self.source())})"
        if kind == "z":
            return (
                f"{name}.__init__({self.file_object('b' + repr(''), True)}, {self.header_bytes()})"
            )
        return f"{name}.__init__()"

    def header_write(self):
        r = self.rng
        target = self.header_record()
        field = r.choice(STRUCTURE) if r.random() < 0.6 else r.choice(sorted(HEADER_FIELDS))
        kind = HEADER_FIELDS[field]
        value = edge_value(r, kind)
        if kind in U and r.random() < 0.3:
            value = f"{target}.{field} + {r.choice([1, -1, 54, 2, 100])}"
        return f"{target}.{field} = {value}"

    def point_write(self):
        r = self.rng
        field = r.choice(sorted(POINT_FIELDS))
        return f"{self.point_record()}.{field} = {edge_value(r, POINT_FIELDS[field])}"

    def array_write(self):
        r = self.rng
        if r.random() < 0.5:
            target, array = self.header_record(), r.choice(sorted(HEADER_ARRAYS))
        else:
            target, array = self.point_record(), r.choice(sorted(POINT_ARRAYS))
        name = self.fresh("a")
        line = f"{name} = {target}.{array}"
        line += "\n" + r.choice(
            [
                f"{name}[:] = {r.choice(['0', '1', '255', '-1', '2**16'])}",
                f"{name}[-1] = 7",
                f"{name}.sum()",
            ]
        )
        return line

    def drop(self):
        r = self.rng
        names = [n for k in "uzdhpa" for n in self.names[k]]
        if names and r.random() < 0.7:
            name = r.choice(names)
            # Views and records taken from it may still hold it; the name is
            # made afresh by a later construction.
            self.names[name[0]].remove(name)
            return f"del {name}\ngc.collect()"
        return "gc.collect()"

    def unzipper_call(self):
        r = self.rng
        u = self.some("u")
        n = r.choice([0, 1, 2, 7, 60, 199, 200, 201])
        return r.choice(
            [
                f"{u}.decompress_into(bytearray({n} * {u}.header.point_data_record_length))",
                f"{u}.decompress_into(bytearray({r.choice([1, 34, 1000, 20000])}))",
                f"{u}.decompress_into(np.empty({n} * 67, np.uint8))",
                f"{u}.seek({r.choice(['0', '1', '-1', '2**63', '2**64', str(n), '0.5', 'None'])})",
                f"{u}.close()",
                f"{u}.header",
                f"{u}.seek(0)\n{u}.decompress_into(bytearray(34))",
                f"with {u}:\n    {u}.decompress_into(bytearray({n} * 34))",
                f"repr({u})\nrepr({u}.header)",
            ]
        )

    def zipper_call(self):
        r = self.rng
        z = self.some("z")
        return r.choice(
            [
                f"{z}.compress({self.records()})",
                f"{z}.compress({self.records()})",
                f"{z}.done()",
                f"{z}.header",
                f"{z}.compress(bytes({r.choice([1, 20, 34, 67])} * {z}.header.point_data_record_length))",
                f"with {z}:\n    {z}.compress({self.records()})",
                f"with {z}:\n    {z}.compress({self.records()})\n    raise ValueError('leave')",
                f"{z}.__exit__(ValueError, ValueError(), None)",
                f"repr({z})",
            ]
        )

    def dll_call(self):
        r = self.rng
        d = self.some("d")
        other = self.some("d")
        choices = [
            f"{d}.open_reader({self.file_object(self.source())})",
            f"{d}.open_reader(PATH('x', data={self.source()}))",
            f"{d}.open_reader({r.choice(['TMP', repr('/nonexistent/x.laz'), repr(''), 'PATH("x", data=b"LASF")', 'None', '3'])})",
            f"for _ in range({r.choice([1, 5, 200, 201])}):\n    {d}.read_point()",
            f"{d}.close_reader()",
            f"{d}.close_writer()",
            f"{d}.set_header({self.header_record()})",
            f"{d}.get_warning()",
            f"{d}.set_point_type_and_size({r.choice(['0', '3', '6', '10', '11', '255', '-1', '256', '128 | 3'])}, "
            f"{r.choice(['0', '20', '34', '67', '1000', '65535', '65536', '-1'])})",
            f"{d}.set_point({self.point_record()})",
            f"for _ in range({r.choice([1, 3, 50])}):\n    {d}.write_point()",
            f"{d}.update_inventory()",
            f"{d}.open_writer(os.path.join(TMP, '{r.choice(['w.laz', 'w.las'])}'), {r.choice(['True', 'False'])})",
            f"{d}.open_writer({r.choice(['TMP', repr('/nonexistent/x.laz'), repr('')])}, True)",
            f"{d}.header.number_of_variable_length_records",
            f"{d}.point.extra_bytes[:] = 1",
            f"with {d}:\n    {d}.read_point()",
            f"{d}.__exit__(ValueError, ValueError(), None)",
            f"repr({d})\nrepr({d}.header)\nrepr({d}.point)",
            f"{d}.open_reader(pathlib.Path(TMP) / 'x.laz')",
            f"{d}.open_writer(os.fsencode(TMP) + b'/w\\xff.laz', True)",
        ]
        if other:
            choices += [
                f"{d}.set_header({other}.header)",
                f"{d}.set_point({other}.point)",
                f"{other}.set_point({d}.point)\n{other}.write_point()",
            ]
        return r.choice(choices)

    def edit(self, target):
        """A write of a structure field of `target` (a header expression)."""
        r = self.rng
        field = r.choice(STRUCTURE)
        kind = HEADER_FIELDS[field]
        if kind in U and r.random() < 0.5:
            return f"{target}.{field} = {target}.{field} + {r.choice([1, -1, 54, 2, 100])}"
        return f"{target}.{field} = {edge_value(r, kind)}"

    def writer_flow(self):
        """A whole copy through LasZipDll: reader, set_header, open_writer,
        write_point for every point, close_writer; one edit or interference
        somewhere in it."""
        r = self.rng
        src, dst = self.fresh("d"), self.fresh("d")
        while dst == src and len(self.names["d"]) > 1:
            dst = self.rng.choice(self.names["d"])
        n = r.choice([1, 5, 60])
        lines = [
            f"{src} = vantorix.LasZipDll()",
            f"{src}.open_reader({self.file_object(self.source())})",
            f"{dst} = vantorix.LasZipDll()" if dst != src else "",
            f"{dst}.set_header({src}.header)",
            f"{dst}.open_writer(os.path.join(TMP, 'copy{r.choice(['.laz', '.las'])}'), {r.choice(['True', 'False'])})",
            f"for _ in range(min({n}, {src}.header.number_of_point_records or {src}.header.extended_number_of_point_records)):",
            f"    {src}.read_point()",
            f"    {dst}.set_point({src}.point)",
            f"    {dst}.update_inventory()",
            f"    {dst}.write_point()",
            f"{dst}.close_writer()",
            f"{src}.close_reader()",
        ]
        at = r.randrange(1, len(lines))
        if lines[at].startswith("    "):
            at = len(lines) - 2
        extra = r.choice(
            [
                self.edit(f"{src}.header"),
                self.edit(f"{dst}.header"),
                f"{dst}.set_point_type_and_size({r.choice(['0', '6', '10', '11'])}, {r.choice(['20', '30', '67', '0'])})",
                f"{src}.close_reader()",
                f"{dst}.close_writer()",
                "gc.collect()",
                f"{dst}.set_header(vantorix.LasZipHeader())",
                f"{self.point_write()}",
            ]
        )
        lines.insert(at, extra)
        return "\n".join(line for line in lines if line)

    def reader_flow(self):
        """A LasUnZipper that reads everything, seeks, reads again, with one
        edit of its header or one interference in between."""
        r = self.rng
        u = self.fresh("u")
        self.fallbacks.append((u, f"vantorix.LasUnZipper(io.BytesIO({self.source(False)}))"))
        lines = [
            f"{u} = vantorix.LasUnZipper({self.file_object(self.source())})",
            f"_n = {u}.header.number_of_point_records or {u}.header.extended_number_of_point_records",
            f"{u}.decompress_into(bytearray(min(_n, 300) * {u}.header.point_data_record_length))",
            f"{u}.seek(_n // 2)",
            f"{u}.decompress_into(bytearray(min(_n - _n // 2, 50) * {u}.header.point_data_record_length))",
            f"{u}.seek(0)",
            f"{u}.close()",
        ]
        at = r.randrange(2, len(lines))
        lines.insert(
            at,
            r.choice(
                [
                    self.edit(f"{u}.header"),
                    f"{u}.seek({r.choice(['0', '_n', '_n - 1', '_n + 1'])})",
                    "gc.collect()",
                    f"{u}.close()",
                    f"{u}.__init__(io.BytesIO({self.source(False)}))",
                ]
            ),
        )
        return "\n".join(lines)

    # kinds of steps the campaign otherwise never makes

    def foreign_self(self):
        """A member of one class called through the class with an object of
        another class, an int, None or an instance whose __init__ has not
        run as self."""
        r = self.rng
        cls = r.choice(sorted(CLASS_MEMBERS))
        member, arguments = r.choice(CLASS_MEMBERS[cls])
        objects = ["3", "None", "'text'", f"vantorix.{cls}.__new__(vantorix.{cls})"]
        objects += [f"{n}.header" for k in "uzd" for n in self.names[k]]
        objects += [n for k in "uzdhp" for n in self.names[k]]
        objects += [f"{n}.point" for n in self.names["d"]]
        target = r.choice(objects)
        if member.startswith("property:"):
            name = member.split(":")[1]
            if r.random() < 0.5:
                return f"vantorix.{cls}.{name}.fget({target})"
            value = r.choice(["0", "1", "None", "b'x'"])
            return f"vantorix.{cls}.{name}.fset({target}, {value})"
        return f"vantorix.{cls}.{member}({target}{arguments})"

    def reentrant_open(self):
        """An open (or reopen) whose file object's read() touches the object
        opening it: its point, header, extra bytes kept for later, methods."""
        r = self.rng
        d = self.some("d")
        if d is None:
            d = self.fresh("d")
            head = f"{d} = vantorix.LasZipDll()\n"
        else:
            head = ""
        touch = r.choice(
            [
                f"KEPT.append({d}.point.extra_bytes)",
                f"KEPT.append({d}.header.number_of_points_by_return)",
                f"{d}.point.X",
                f"{d}.header.number_of_variable_length_records",
                f"setattr({d}.header, 'offset_to_point_data', 0)",
                f"setattr({d}.point, 'intensity', 5)",
                f"{d}.close_reader()",
                f"{d}.read_point()",
                f"repr({d})",
                "touch_kept()",
            ]
        )
        k = r.choice([1, 2, 3, 5, 9])
        source = self.source()
        lines = [
            f"{head}{d}.open_reader(Faulty({source}, 'read', {k}, action=lambda: grab(lambda: {touch}), persistent=True))"
        ]
        if r.random() < 0.7:
            lines.append(f"{d}.read_point()")
        lines.append(f"{d}.close_reader()")
        lines.append(f"{d}.open_reader(io.BytesIO({self.source()}))")
        lines.append("touch_kept()")
        return "\n".join(lines)

    def reopen_sequence(self):
        """One LasZipDll opened in turn on damaged and good files, by name
        and by file object, reading a few points of each, with or without a
        close between; the last reads must give the good file's points."""
        r = self.rng
        d = self.fresh("d")
        lines = [f"{d} = vantorix.LasZipDll()"]
        for _ in range(r.choice([2, 3, 4])):
            damaged = r.random() < 0.5
            source = self.source(False)
            if damaged:
                source = f"damage({source}, {r.randrange(10**6)}, {r.choice([1, 2, 4])})"
            opener = f"PATH('x', data={source})" if r.random() < 0.5 else f"io.BytesIO({source})"
            lines.append(f"run_guarded(lambda: {d}.open_reader({opener}), 'reopen')")
            lines.append(
                f"run_guarded(lambda: [{d}.read_point() for _ in range({r.choice([1, 5, 50])})], 'reopen')"
            )
            if r.random() < 0.8:
                lines.append(f"run_guarded({d}.close_reader, 'reopen')")
        good = self.source(False)
        opener = f"PATH('x', data={good})" if r.random() < 0.5 else f"io.BytesIO({good})"
        lines.append(f"run_guarded({d}.close_reader, 'reopen')")
        lines.append(f"check_reads({d}, {opener}, {good})")
        return "\n".join(lines)

    def full_disk(self):
        """A writer under a file size limit (RLIMIT_FSIZE): the by-name
        LasZipDll writer, compressed or not, or a LasZipper on a real file.
        It must raise, or have written the whole file."""
        r = self.rng
        limit = r.choice([0, 100, 227, 1000, 4096, 20000, 100000])
        key = self.made_key()
        if r.random() < 0.6:
            return f"check_full_disk_dll({limit}, {key!r}, {r.choice(['True', 'False'])})"
        return f"check_full_disk_zipper({limit}, {key!r})"

    # --- the interpreter's exit and signals, at the boundary to the file object

    def exit_threads(self):
        """A fresh interpreter that exits with daemon threads inside calls
        over file objects that sleep (or over named pipes fed a byte at a
        time): it must end with exit code 0."""
        r = self.rng
        kinds = ["decompress_into", "seek", "compress", "done", "dropped", "read_point"]
        kinds += ["open_reader(pipe)"]
        chosen = [r.choice(kinds) for _ in range(r.choice([1, 2, 4]))]
        writing = any(k in ("compress", "done", "dropped") for k in chosen)
        data = f"SRC('las', *{self.made_key()!r})" if writing else self.source()
        delay = r.choice([0.0, 0.0002, 0.001, 0.005])
        linger = r.choice([0.0, 0.02, 0.1, 0.3])
        return f"exit_with_threads({chosen!r}, {data}, {delay}, {linger})"

    def signal_wait(self):
        """open_reader (and read_point) on a named pipe whose writer stalls
        while SIGALRM rings: a raising handler must end the wait with its
        exception, a returning one must let it go on to the right points."""
        r = self.rng
        dll = r.choice(["vantorix.LasZipDll()"] + self.names["d"])
        source = self.source()
        raising = r.random() < 0.6
        prefix = r.choice(["None", "0", "100", "len(_data) // 2", "len(_data) - 8"])
        pause = "None" if raising else r.choice(["0.0", "0.05", "0.3"])
        if not raising and prefix == "None":
            prefix = "0"
        interval = r.choice([0.005, 0.02, 0.1])
        read_all = r.choice(["True", "False"])
        return (
            f"_data = {source}\n"
            f"wait_with_alarm({dll}, _data, {prefix}, {pause}, {raising}, {interval}, {read_all})"
        )

    def second_pipe_open(self):
        """open_reader on a named pipe that nobody writes, while the
        LasZipDll has a reader open: LASzip's refusal at once, and the open
        reader reads on to the right points."""
        r = self.rng
        dll = r.choice(["vantorix.LasZipDll()"] + self.names["d"])
        before = r.choice([0, 1, 10, 500])
        beside = r.choice(["reader", "writer"])
        long_name = r.random() < 0.5
        return f"second_open_on_pipe({dll}, {self.source()}, {before}, {beside!r}, {long_name})"

    def writer_beside_reader(self):
        """open_writer on the file a reader reads by name, or on another
        that exists: refused, with both files as they were and the reader
        reading on to the right points."""
        r = self.rng
        dll = r.choice(["vantorix.LasZipDll()"] + self.names["d"])
        same = r.random() < 0.5
        return f"writer_beside_reader({dll}, {self.source(False)}, {same})"

    def _batches(self):
        r = self.rng
        return [r.choice([1, 2, 7, 50, 240, 1000, 3000]) for _ in range(r.randint(1, 8))]

    def moved_file_object(self):
        """A reader whose file object the caller moves between calls (seeks
        elsewhere, reads some bytes): each call gives what a reader over an
        unmoved file object gives."""
        r = self.rng
        api = r.choice(["LasUnZipper", "LasZipDll"])
        moves = [
            r.choice(
                [
                    None,
                    ("seek", r.choice([0, 1, 96, 227, 8191, 8192, 100_000, 10**9])),
                    ("end", r.choice([0, 1, 8, 5000])),
                    ("read", r.choice([1, 100, 8192, 20000])),
                ]
            )
            for _ in range(r.randint(1, 4))
        ]
        opened = r.choice(["BytesIO", "BytesIO", "open"])
        return (
            f"moved_between_calls({api!r}, {self.source()}, {self._batches()!r}, "
            f"{moves!r}, {opened!r})"
        )

    def shared_file_object(self):
        """Two readers over one file object, taking records in turns: each
        gives what a reader over a file object of its own gives."""
        r = self.rng
        api = r.choice(["LasUnZipper", "LasZipDll"])
        opened = r.choice(["BytesIO", "BytesIO", "open"])
        return (
            f"shared_between_readers({api!r}, {self.source()}, {self._batches()!r}, "
            f"{self._batches()!r}, {opened!r})"
        )

    # --- other processes and interpreters

    def fork_writer(self):
        """A fresh interpreter with a writer open (LasZipper on a file,
        LasZipDll by name) forks; the child drops the writer, calls it,
        leaves its with-block or just exits, normally; the parent's output
        must read back whole."""
        r = self.rng
        kind = r.choice(["zipper", "dll-laz", "dll-las"])
        action = r.choice(["exit", "drop", "call", "with-exit", "with-raise"])
        part = r.choice([0.0, 0.3, 0.5, 1.0])
        fmt, minor, *rest = self.made_key()
        # Formats 6 to 10 in a LAS 1.4 header, which LasZipper takes.
        key = (fmt, 4 if fmt >= 6 else minor, *rest)
        return f"fork_writer({kind!r}, SRC('las', *{key!r}), {action!r}, {part})"

    def parallel_interrupt(self):
        """vantorix.parallel's read of a file or write of a LAS file's records
        in a fresh interpreter, Ctrl-C landing just after the k-th os.open,
        memfd_create, pipe, close, fork, wait, read or write it makes: it
        must end in KeyboardInterrupt with no process, descriptor or blocked
        signal left."""
        r = self.rng
        job = r.choice(["read", "read", "write"])
        fmt, minor, _, extra, vlrs = self.made_key()
        # Formats 6 to 10 in a LAS 1.4 header, which LasZipper takes.
        key = (fmt, 4 if fmt >= 6 else minor, r.choice([60, 200, 1000]), extra, vlrs)
        kind = "las" if job == "write" else r.choice(["las", "laz"])
        call = r.choice(
            ["open", "memfd_create", "pipe", "close", "fork", "waitpid", "waitid", "write", "read"]
        )
        k = r.choice([1, 2, 3, 5, 8, 13, 20])
        workers = r.choice([1, 2, 3])
        leader = r.random() < 0.3
        return (
            f"parallel_interrupted({job!r}, SRC({kind!r}, *{key!r}), {call!r}, {k}, "
            f"{workers}, {leader})"
        )

    def subinterpreter(self):
        """A legacy subinterpreter imports vantorix; this interpreter's
        objects (one made before, the sequence's own) go on working."""
        r = self.rng
        how = r.choice(["_xxsubinterpreters", "_testcapi"])
        d = self.some("d") or "vantorix.LasZipDll()"
        return f"import_in_subinterpreter({how!r}, {d})"

    def out_of_memory(self):
        """A fresh interpreter whose C++ allocations fail from the k-th call
        of a file object on (for one call), or while a writer is dropped:
        nothing may abort, and a done() that succeeds must have written the
        whole file."""
        r = self.rng
        kind = r.choice(["zipper", "zipper-drop", "zipper-drop-part", "unzipper", "dll-read"])
        kind = r.choice([kind, "dll-write-drop"]) if r.random() < 0.2 else kind
        fmt, minor, *rest = self.made_key()
        key = (fmt, 4 if fmt >= 6 else minor, *rest)
        source = f"SRC('las', *{key!r})" if kind.startswith(("zipper", "dll-write")) else None
        if source is None:
            source = f"SRC({r.choice(['las', 'laz'])!r}, *{key!r})"
        return f"cxx_out_of_memory({kind!r}, {source}, {r.choice([1, 2, 3, 5, 8, 20, 60])})"

    def sequence(self, length, avoid=()):
        steps = []
        for _ in range(length):
            step = self.step()
            for _ in range(20):
                if not any(text in step for text in avoid):
                    break
                step = self.step()
            else:
                continue
            steps.append(step)
            # A name whose construction raised would only raise NameError in
            # later steps; most of the time it gets a plain object instead.
            for name, fallback in self.fallbacks:
                if self.rng.random() < 0.85:
                    steps.append(f"if {name!r} not in globals():\n    {name} = {fallback}")
            self.fallbacks = []
        return steps


def program(steps, data):
    """The sequence as a program that runs on its own."""
    lines = [f"DATA = {data!r}", PRELUDE, "# --- the sequence ---"]
    for i, step in enumerate(steps):
        body = "\n".join("    " + line for line in step.splitlines())
        lines.append(f"try:\n{body}\nexcept Exception as e:\n    seen({i}, e)")
    lines.append("finish()")
    lines.append("shutil.rmtree(TMP, ignore_errors=True)")
    return "\n".join(lines) + "\n"


def real_files(data):
    if not data:
        return []
    return [name for name in REAL if (pathlib.Path(data) / name).is_file()]


def steps_of(seed, index, args):
    generator = Generator(seed, index, real_files(args.data), args.skip, args.focus)
    length = generator.rng.randint(max(1, args.length // 2), args.length * 3 // 2)
    return generator.sequence(length, args.avoid)


# --- the worker -------------------------------------------------------------------------------


def limit_memory():
    # LASzip's allocations from edited counts fail here rather than take the
    # machine's memory.
    limit = 4 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def worker(args):
    limit_memory()
    answers = os.fdopen(os.dup(1), "w")
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    base = {"__name__": "vantorix_calls", "DATA": args.data}
    exec(compile(PRELUDE, "calls_prelude.py", "exec"), base)
    import gc

    for line in sys.stdin:
        index = int(line)
        steps = steps_of(args.seed, index, args)
        code = "\n".join(
            "try:\n"
            + "\n".join("    " + s for s in step.splitlines())
            + f"\nexcept Exception as e:\n    seen({i}, e)"
            for i, step in enumerate(steps)
        )
        base["SEEN"].clear()
        namespace = dict(base)
        try:
            exec(compile(code, f"sequence-{index}", "exec"), namespace)
            namespace["finish"]()
        except BaseException as e:  # noqa: BLE001 - reported, the worker goes on
            base["SEEN"].append("uncaught " + type(e).__name__)
        namespace.clear()
        gc.collect()
        answers.write(json.dumps({"index": index, "exceptions": list(base["SEEN"])}) + "\n")
        answers.flush()


# --- replay and shortening --------------------------------------------------------------------


def run_alone(source, timeout):
    """Runs a program in a fresh interpreter: ('signal NAME' | 'hang' | 'exit N', stderr)."""
    env = dict(os.environ, PYTHONFAULTHANDLER="1", MALLOC_PERTURB_="165")
    try:
        done = subprocess.run(
            [
                sys.executable,
                "-c",
                "import resource; l = 4 << 30; "
                "resource.setrlimit(resource.RLIMIT_AS, (l, l)); "
                "import sys; exec(compile(sys.stdin.read(), 'sequence', 'exec'))",
            ],
            input=source,
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env,
        )
    except subprocess.TimeoutExpired as e:
        return "hang", (e.stderr or b"").decode(errors="replace") if isinstance(
            e.stderr, bytes
        ) else (e.stderr or "")
    if done.returncode < 0:
        return f"signal {signal.Signals(-done.returncode).name}", done.stderr
    return f"exit {done.returncode}", done.stderr


def shorten(steps, data, outcome, timeout, budget=60):
    """Drops steps one at a time while the program still ends the same way."""
    kept = list(steps)
    i = len(kept) - 1
    while i >= 0 and budget > 0:
        trial = kept[:i] + kept[i + 1 :]
        budget -= 1
        if trial and run_alone(program(trial, data), timeout)[0] == outcome:
            kept = trial
        i -= 1
    return kept


def signature(stderr, source):
    """The statement of the sequence that was running when the process died
    (from faulthandler's innermost frame in the sequence's own code), and
    the innermost frame."""
    import re

    frames = re.findall(r'File "sequence", line (\d+) in (\S+)', stderr)
    if not frames:
        lines = stderr.strip().splitlines()
        return lines[-1] if lines else ""
    lines = source.splitlines()
    statement = next(
        (
            lines[int(n) - 1].strip()
            for n, where in frames
            if where == "<module>" and int(n) <= len(lines)
        ),
        "",
    )
    n, where = frames[0]
    inner = lines[int(n) - 1].strip() if int(n) <= len(lines) else ""
    return statement if where == "<module>" else f"{statement}  [in {where}: {inner}]"


# --- the pool ---------------------------------------------------------------------------------


class Worker:
    def __init__(self, args):
        command = [
            sys.executable,
            __file__,
            "--worker",
            "--seed",
            str(args.seed),
            "--length",
            str(args.length),
        ]
        if args.data:
            command += ["--data", args.data]
        for op in args.skip:
            command += ["--skip", op]
        for op in args.focus:
            command += ["--focus", op]
        for text in args.avoid:
            command += ["--avoid", text]
        # Freed memory is scribbled over, so that a use after free shows.
        env = dict(os.environ, MALLOC_PERTURB_="165")
        self.process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            bufsize=1,
            env=env,
        )
        self.index = None
        self.started = 0.0

    def send(self, index):
        self.index, self.started = index, time.monotonic()
        self.process.stdin.write(f"{index}\n")
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def campaign(args):
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    scratch = out / "tmp"
    scratch.mkdir(exist_ok=True)
    os.environ["VANTORIX_CALLS_TMP"] = str(scratch)
    used = real_files(args.data)
    print(
        f"real files: {', '.join(used) if used else 'none (made files only; --data DIR adds real ones)'}",
        flush=True,
    )
    pending = iter(range(args.start, args.start + args.count))
    workers = [Worker(args) for _ in range(args.workers)]
    selector = selectors.DefaultSelector()
    for w in workers:
        selector.register(w.process.stdout, selectors.EVENT_READ, w)
    tally = collections.Counter()
    exceptions = collections.Counter()
    kept = []
    shortened = [0]
    started = time.monotonic()

    def submit(w):
        index = next(pending, None)
        if index is None:
            w.index = None
            return
        w.send(index)

    def replace(w):
        selector.unregister(w.process.stdout)
        number = workers.index(w)
        workers[number] = fresh = Worker(args)
        selector.register(fresh.process.stdout, selectors.EVENT_READ, fresh)
        return fresh

    def keep(kind, index, what):
        steps = steps_of(args.seed, index, args)
        source = program(steps, args.data)
        outcome, stderr = run_alone(source, args.timeout)
        confirmed = (outcome == "hang") if kind == "hangs" else outcome.startswith("signal")
        folder = out / kind
        folder.mkdir(exist_ok=True)
        path = folder / f"{args.seed}-{index}.py"
        path.write_text(source)
        record = {
            "kind": kind,
            "seed": args.seed,
            "index": index,
            "in the pool": what,
            "alone": outcome,
            "confirmed": confirmed,
            "program": str(path),
        }
        if confirmed and not args.no_shorten and shortened[0] < args.shorten_at_most:
            shortened[0] += 1
            short = shorten(steps, args.data, outcome, args.timeout)
            short_path = folder / f"{args.seed}-{index}-short.py"
            short_path.write_text(program(short, args.data))
            record["short program"] = str(short_path)
            record["steps"] = short
            short_source = program(short, args.data)
            record["signature"] = signature(run_alone(short_source, args.timeout)[1], short_source)
        kept.append(record)
        print(
            f"  {'crash' if kind == 'crashes' else 'hang'}: sequence {index}: {what} in the pool, alone: {outcome}"
            f"{' (confirmed)' if confirmed else ' (not reproduced alone)'} -> {path}",
            flush=True,
        )
        if confirmed and "steps" in record:
            for step in record["steps"]:
                print("    " + step.replace("\n", "\n    "), flush=True)

    for w in workers:
        submit(w)
    done = 0
    while any(w.index is not None for w in workers):
        now = time.monotonic()
        oldest = min(w.started for w in workers if w.index is not None)
        events = selector.select(max(0.0, oldest + args.timeout - now))
        for key, _ in events:
            w = key.data
            if w.index is None:
                continue
            line = w.process.stdout.readline()
            if line:
                result = json.loads(line)
                tally["sequences"] += 1
                if not result["exceptions"]:
                    tally["clean"] += 1
                exceptions.update(result["exceptions"])
                submit(w)
            else:
                code = w.process.wait()
                what = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit {code}"
                index = w.index
                tally["sequences"] += 1
                tally["crashes"] += 1
                fresh = replace(w)
                keep("crashes", index, what)
                submit(fresh)
            done += 1
            if done % 1000 == 0:
                print(f"{done} sequences, {time.monotonic() - started:.0f} s", flush=True)
        now = time.monotonic()
        for w in list(workers):
            if w.index is not None and now - w.started > args.timeout:
                index = w.index
                w.process.kill()
                w.process.wait()
                tally["sequences"] += 1
                tally["hangs"] += 1
                done += 1
                fresh = replace(w)
                keep("hangs", index, f"no answer in {args.timeout:.0f} s")
                submit(fresh)
    for w in workers:
        w.stop()
    shutil.rmtree(scratch, ignore_errors=True)
    elapsed = time.monotonic() - started
    report = {
        "seed": args.seed,
        "sequences": tally["sequences"],
        "ended (no crash, no hang)": tally["sequences"] - tally["crashes"] - tally["hangs"],
        "clean (no step raised)": tally["clean"],
        "exceptions by type (one per raising step)": dict(exceptions.most_common()),
        "crashes": tally["crashes"],
        "crashes confirmed alone": sum(
            1 for k in kept if k["kind"] == "crashes" and k["confirmed"]
        ),
        "hangs": tally["hangs"],
        "seconds": round(elapsed, 1),
        "workers": args.workers,
        "mean steps": args.length,
        "real files": used,
        "kept": kept,
    }
    (out / "report.json").write_text(json.dumps(report, indent=2) + "\n")
    print(json.dumps({k: v for k, v in report.items() if k != "kept"}, indent=2))
    return 1 if kept else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=20_000)
    parser.add_argument("--start", type=int, default=0, help="index of the first sequence")
    parser.add_argument("--only", type=int, help="print sequence N as a program and run it here")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--length", type=int, default=30, help="mean number of steps")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds per sequence")
    parser.add_argument(
        "--data",
        default=None,
        help=f"folder of real LAS/LAZ files to add (for example {DEFAULT_DATA})",
    )
    parser.add_argument("--out", default="fuzz-calls-out")
    parser.add_argument("--no-shorten", action="store_true", help="keep crashes unshortened")
    parser.add_argument(
        "--shorten-at-most",
        type=int,
        default=20,
        help="crashes and hangs shortened per run (the rest are kept whole)",
    )
    parser.add_argument(
        "--skip",
        action="append",
        default=[],
        metavar="STEP",
        help="leave out a kind of step, e.g. new_without_init (repeatable)",
    )
    parser.add_argument(
        "--focus",
        action="append",
        default=[],
        metavar="STEP",
        help="make a kind of step 20 times as frequent, e.g. exit_threads (repeatable)",
    )
    parser.add_argument(
        "--avoid",
        action="append",
        default=[],
        metavar="TEXT",
        help="leave out steps whose code holds TEXT, e.g. set_header, to look "
        "past a known crash (repeatable)",
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.data:
        args.data = str(pathlib.Path(args.data).resolve())
    if args.worker:
        worker(args)
        return 0
    if args.only is not None:
        source = program(steps_of(args.seed, args.only, args), args.data)
        print(source, flush=True)
        print("# --- running it ---", flush=True)
        exec(compile(source, f"sequence-{args.only}", "exec"), {"__name__": "__main__"})
        return 0
    return campaign(args)


if __name__ == "__main__":
    sys.exit(main())
