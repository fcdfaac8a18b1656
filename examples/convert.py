"""Convert LAS to LAZ or LAZ to LAS, carrying the points, VLRs, EVLRs and waveform data.

    python examples/convert.py IN.las OUT.laz
    python examples/convert.py IN.laz OUT.las

The direction follows the input: a compressed input (a LASzip VLR, or bit 6
or 7 of its point format byte) is decompressed, an uncompressed one is
compressed. Besides the points, the VLRs (all but the LASzip VLR, which only
a LAZ file has), the user bytes between the VLRs and the points, the EVLRs of
LAS 1.4 and the waveform data packet record of LAS 1.3/1.4 are carried, and
the header's pointers to the last two are moved to where they land in the
output. The points are streamed in batches, so a file of any size converts in
a few hundred MB of memory.

Writing LAZ, LASzip rewrites part of the header block: the point counts, the
counts by return and the bounds (from the points), the generating software
(its own name) and the legacy counts of point formats 6 to 10 (0). A LAS file
converted to LAZ and back keeps everything else.

An imperfect LAZ file (cut short, unfinished, counting more points than it
holds) gives up its intact records: they are written to OUT.part, whose
signature is then zeroed so that no LAS reader takes it for a whole file, the
message says what was lost, and the exit status is 3. A LAS file whose header
counts more points than it holds is refused before anything is written.
"""

import argparse
import dataclasses
import io
import os
import struct
import sys
from typing import BinaryIO

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lasformat  # noqa: E402

import vantorix  # noqa: E402

BATCH = 1_000_000  # records per compress/decompress_into call
EVLR_HEADER = struct.Struct("<H16sHQ32s")


@dataclasses.dataclass
class Summary:
    """What a conversion carried, for printing and for checks."""

    source: str
    target: str
    compress: bool  # LAS to LAZ, else LAZ to LAS
    version: tuple[int, int]
    point_format: int
    record_length: int
    points: int
    vlrs: int  # VLRs in the output (without the LASzip VLR)
    user_bytes: int  # between the VLRs and the points
    evlrs: int
    evlr_bytes: int
    waveform_bytes: int
    evlr_start: int  # in the output, 0 without EVLRs
    waveform_start: int  # in the output, 0 without a waveform data packet record
    input_size: int
    output_size: int
    notes: list[str]

    def lines(self) -> list[str]:
        kind = ("LAS", "LAZ") if self.compress else ("LAZ", "LAS")
        major, minor = self.version
        out = [
            f"{self.source} -> {self.target} ({kind[0]} to {kind[1]}, LAS {major}.{minor})",
            f"points       {self.points:,} of point format {self.point_format}, "
            f"{self.record_length} bytes each",
            f"VLRs         {self.vlrs} carried, {self.user_bytes} user bytes after them",
        ]
        if self.evlrs:
            out.append(
                f"EVLRs        {self.evlrs} carried ({self.evlr_bytes:,} bytes), "
                f"now at byte {self.evlr_start:,}"
            )
        else:
            out.append("EVLRs        none")
        if self.waveform_bytes:
            out.append(
                f"waveform     {self.waveform_bytes:,} bytes carried, now at byte "
                f"{self.waveform_start:,}"
            )
        else:
            out.append("waveform     none in the file")
        ratio = 100 * self.output_size / max(self.input_size, 1)
        out.append(
            f"size         {self.input_size:,} -> {self.output_size:,} bytes ({ratio:.1f} %)"
        )
        out += [f"note         {note}" for note in self.notes]
        return out


def read_head(f: BinaryIO) -> bytes:
    """The bytes before the first point of an open LAS/LAZ file."""
    f.seek(0)
    head = f.read(375)
    info = lasformat.HeaderInfo(head)
    f.seek(0)
    head = f.read(info.offset_to_point_data)
    if len(head) < info.offset_to_point_data:
        raise ValueError(
            f"the header puts the points at byte {info.offset_to_point_data:,}, "
            f"past the end of the file ({len(head):,} bytes)"
        )
    return head


def is_compressed(head: bytes) -> bool:
    info = lasformat.HeaderInfo(head)
    laszip_vlr = any((u, r) == lasformat.LASZIP_VLR for u, r, _, _ in lasformat.vlrs(head, info))
    return laszip_vlr or bool(info.point_format_byte & 0xC0)


# Where each record after the points lies, from the start of those bytes.
type Places = dict[str, int]


def locate_tail(
    info: lasformat.HeaderInfo, after_points: int, size: int, notes: list[str]
) -> tuple[int, Places]:
    """Where the bytes after the points start that the header points at (the
    EVLRs, the waveform data packet record), and each one's place in them:
    (start, {"evlr": offset, "waveform": offset}). A pointer outside
    after_points..size is dropped with a note."""
    found: Places = {}
    pointers = [("waveform", "waveform data packet record", info.waveform_start)]
    if info.evlr_count:
        pointers.append(("evlr", f"first of {info.evlr_count} EVLRs", info.evlr_start))
    for key, what, at in pointers:
        if not at:
            continue
        if after_points <= at < size:
            found[key] = at
        else:
            notes.append(
                f"the header puts the {what} at byte {at:,}, outside the bytes after "
                f"the points ({after_points:,}..{size:,}); not carried"
            )
    if "waveform" not in found:
        if info.waveform_internal:
            notes.append("the header says the waveform data is internal but gives no position")
        elif info.waveform_external:
            notes.append("the waveform data is in a file beside this one (.wdp), left as it is")
    start = min(found.values(), default=size)
    return start, {key: at - start for key, at in found.items()}


def walk_evlrs(f: BinaryIO, at: int, count: int, stop: int) -> int:
    """The byte count of `count` EVLRs from byte `at` of an open file, checked
    record by record against the end of the file (`stop`); only their
    headers are read, however large the records."""
    pos = at
    for k in range(count):
        f.seek(pos)
        record = f.read(EVLR_HEADER.size)
        if len(record) < EVLR_HEADER.size:
            raise ValueError(f"EVLR {k + 1} of {count} starts past the end of the file")
        pos += EVLR_HEADER.size + EVLR_HEADER.unpack(record)[3]
        if pos > stop:
            raise ValueError(f"EVLR {k + 1} of {count} runs past the end of the file")
    return pos - at


def measure_tail(
    f: BinaryIO, start: int, size: int, where: Places, evlr_count: int
) -> tuple[int, int]:
    """(EVLR bytes, waveform bytes) of the tail at byte `start` of an open file."""
    evlr_bytes = waveform_bytes = 0
    evlr = start + where["evlr"] if "evlr" in where else None
    if evlr is not None:
        evlr_bytes = walk_evlrs(f, evlr, evlr_count, size)
    if "waveform" in where:
        at = start + where["waveform"]
        if evlr == at:  # the waveform data packet record is the first EVLR (LAS 1.4)
            waveform_bytes = walk_evlrs(f, at, 1, size)
        else:
            waveform_bytes = (evlr if evlr is not None and evlr > at else size) - at
    return evlr_bytes, waveform_bytes


def copy_bytes(src: BinaryIO, dst: BinaryIO, start: int, length: int) -> None:
    src.seek(start)
    left = length
    while left:
        block = src.read(min(left, 1 << 24))
        if not block:
            raise ValueError(f"the file ends {left:,} bytes before the data after the points does")
        dst.write(block)
        left -= len(block)


class Incomplete(Exception):
    """The input held fewer intact records than its header states: `kept`
    of `count` were written, to `part`."""

    def __init__(self, reason: str, kept: int, count: int) -> None:
        super().__init__(reason)
        self.reason, self.kept, self.count = reason, kept, count
        self.part = ""

    def __str__(self) -> str:
        lost = self.count - self.kept
        return (
            f"the input is imperfect ({self.reason}); its {self.kept:,} intact records of "
            f"{self.count:,} are in {self.part}, whose signature is zeroed so that no reader "
            f"takes it for a whole file: {lost:,} records were lost, and the EVLRs and waveform "
            f"data were not carried"
        )


def _check_target(src_path: str, dst_path: str, compressed: bool) -> None:
    if os.path.exists(dst_path) and os.path.samefile(src_path, dst_path):
        raise ValueError(f"the output {dst_path} is the input itself")
    want = ".las" if compressed else ".laz"
    suffix = os.path.splitext(dst_path)[1].lower()
    if suffix in (".las", ".laz") and suffix != want:
        kind = "LAZ (compressed)" if compressed else "LAS (uncompressed)"
        raise ValueError(
            f"{src_path} is {kind}, so it converts to {want[1:].upper()}, but the output "
            f"{dst_path} is named {suffix}: name it *{want}"
        )


def convert(
    src_path: str | os.PathLike[str], dst_path: str | os.PathLike[str], batch: int = BATCH
) -> Summary:
    """Converts a LAS file to LAZ or a LAZ file to LAS (the direction follows
    the input) and returns a Summary. The output is written beside dst_path
    and renamed into place only when complete."""
    src, dst = os.fspath(src_path), os.fspath(dst_path)
    with open(src, "rb") as f:
        head = read_head(f)
        size = os.fstat(f.fileno()).st_size
    compressed = is_compressed(head)
    _check_target(src, dst, compressed)
    part = dst + ".part"
    try:
        with open(src, "rb") as raw, open(part, "wb") as out:
            job = _decompress if compressed else _compress
            summary = job(raw, out, head, size, batch)
        os.replace(part, dst)
    except Incomplete as incomplete:
        # What was read stays, under a signature no LAS reader accepts.
        with open(part, "r+b") as out:
            out.write(b"\0\0\0\0")
        incomplete.part = part
        raise
    except BaseException:
        if os.path.exists(part):
            os.remove(part)
        raise
    summary.source, summary.target = src, dst
    summary.output_size = os.path.getsize(dst)
    return summary


def _summary(
    info: lasformat.HeaderInfo,
    head: bytes,
    count: int,
    where: Places,
    new_tail: int,
    tail_bytes: tuple[int, int],
    size: int,
    compress: bool,
    notes: list[str],
) -> Summary:
    user = lasformat.vlrs(head, info)
    kept = [v for v in user if (v[0], v[1]) != lasformat.LASZIP_VLR]
    last = user[-1][3] if user else info.header_size
    return Summary(
        source="",
        target="",
        compress=compress,
        version=info.version,
        point_format=info.point_format,
        record_length=info.record_length,
        points=count,
        vlrs=len(kept),
        user_bytes=info.offset_to_point_data - last,
        evlrs=info.evlr_count if "evlr" in where else 0,
        evlr_bytes=tail_bytes[0],
        waveform_bytes=tail_bytes[1],
        evlr_start=new_tail + where["evlr"] if "evlr" in where else 0,
        waveform_start=new_tail + where["waveform"] if "waveform" in where else 0,
        input_size=size,
        output_size=0,
        notes=notes,
    )


def _compress(
    raw: io.BufferedReader, out: BinaryIO, head: bytes, size: int, batch: int
) -> Summary:
    info = lasformat.HeaderInfo(head)
    count, length = info.count, info.record_length
    end = info.offset_to_point_data + count * length
    if end > size:
        raise ValueError(
            f"the header counts {count:,} points of {length} bytes, which end at byte "
            f"{end:,}, but the file has {size:,} bytes"
        )
    notes: list[str] = []
    start, where = locate_tail(info, end, size, notes)
    if start > end:
        notes.append(f"{start - end:,} bytes after the points that no header pointer reaches")
    tail_bytes = measure_tail(raw, start, size, where, info.evlr_count)

    buffer = bytearray(min(batch, max(count, 1)) * length)
    raw.seek(info.offset_to_point_data)
    # An exception inside the block abandons the output; its end calls done().
    with vantorix.LasZipper(out, head) as zipper:
        left = count
        while left:
            view = memoryview(buffer)[: min(batch, left) * length]
            if raw.readinto(view) != len(view):
                raise ValueError("the file ended inside the points")
            zipper.compress(view)
            left -= len(view) // length
    new_tail = out.tell()  # done() leaves the file at the end of the compressed data
    copy_bytes(raw, out, start, size - start)
    # LASzip writes the waveform pointer as 0 and the EVLR pointer as the
    # LAS file had it: both go to where the records are now.
    pointers = bytearray(head[: info.header_size])
    lasformat.set_tail_pointers(
        pointers,
        new_tail + where["waveform"] if "waveform" in where else 0,
        new_tail + where["evlr"] if "evlr" in where else 0,
    )
    out.seek(227)
    out.write(pointers[227 : min(info.header_size, 247)])
    return _summary(info, head, count, where, new_tail, tail_bytes, size, True, notes)


def _decompress(
    raw: io.BufferedReader, out: BinaryIO, head: bytes, size: int, batch: int
) -> Summary:
    info = lasformat.HeaderInfo(head)
    # The chunk table's pointer opens the compressed points; the table itself
    # (and then whatever follows the points) lies past the position it names.
    raw.seek(info.offset_to_point_data)
    (table,) = struct.unpack("<q", raw.read(8).ljust(8, b"\xff"))
    after_points = table if info.offset_to_point_data < table < size else info.offset_to_point_data
    notes: list[str] = []
    start, where = locate_tail(info, after_points + 1, size, notes)
    tail_bytes = measure_tail(raw, start, size, where, info.evlr_count)

    raw.seek(0)
    with vantorix.LasUnZipper(raw) as unzipper:
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        length = header.point_data_record_length
        body = lasformat.uncompressed_header(head, 0, 0)
        new_tail = len(body) + count * length
        out.write(
            lasformat.uncompressed_header(
                head,
                new_tail + where["waveform"] if "waveform" in where else 0,
                new_tail + where["evlr"] if "evlr" in where else 0,
            )
        )
        buffer = bytearray(min(batch, max(count, 1)) * length)
        done = 0
        while done < count:
            view = memoryview(buffer)[: min(batch, count - done) * length]
            try:
                unzipper.decompress_into(view)
            except vantorix.LaszipError as error:
                # The failing call left the buffer as it was: the intact
                # records of its batch are read again, in halves.
                done += read_intact(unzipper, done, view, length, out)
                raise Incomplete(str(error), done, count) from error
            out.write(view)
            done += len(view) // length
    copy_bytes(raw, out, start, size - start)
    return _summary(info, head, count, where, new_tail, tail_bytes, size, False, notes)


def read_intact(
    unzipper: vantorix.LasUnZipper, start: int, view: memoryview, length: int, out: BinaryIO
) -> int:
    """Writes the records from `start` on that can be read, in steps that halve
    at every failure; returns how many."""
    size = len(view) // length
    got, step = 0, size
    try:
        # Refused where no record is there (beyond the chunks' capacity).
        unzipper.seek(start)
    except vantorix.LaszipError:
        return 0
    while step and got < size:
        step = min(step, size - got)
        part = view[: step * length]
        try:
            unzipper.decompress_into(part)
        except vantorix.LaszipError:
            try:
                unzipper.seek(start + got)
            except vantorix.LaszipError:
                break
            step //= 2
            continue
        out.write(part)
        got += step
    return got


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", help="a LAS or LAZ file")
    parser.add_argument("output", help="the LAZ or LAS file to write")
    args = parser.parse_args(argv)
    try:
        summary = convert(args.input, args.output)
    except Incomplete as incomplete:
        print(f"convert.py: {incomplete}", file=sys.stderr)
        return 3
    except (ValueError, OSError, vantorix.LaszipError) as error:
        print(f"convert.py: {error}", file=sys.stderr)
        return 1
    print("\n".join(summary.lines()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
