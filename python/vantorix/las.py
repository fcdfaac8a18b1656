"""The LAS format as numpy sees it: record dtypes, headers and scaled coordinates.

vantorix's codecs move raw point records: ``point_record_length`` bytes per
point, laid out as an uncompressed LAS file lays them out. This module gives
those bytes their names and builds and reads the headers around them, for
point formats 0 to 10:

- ``point_dtype(point_format, extra_bytes=0)``: the record as a numpy
  structured dtype, so ``records.view(point_dtype(...))`` has named fields;
- ``read_header(source)``: what a file's header and VLRs state, as a frozen
  ``Header`` (``header.dtype`` is its records' dtype);
- ``header_bytes(...)`` and ``header_from_records(...)``: the header block
  and VLRs that ``LasZipper`` takes, LAS 1.4 counts and EVLR fields filled in
  the LAS 1.4 way; ``laszip_header(header)`` the same as a ``LasZipHeader``
  for ``LasZipDll.set_header``;
- ``xyz(records, header)``: scaled coordinates, and accessors for the bit
  fields (``return_number``, ``classification``, ...);
- ``read_points(source, start=0, count=None)``: a file's points as that
  structured array, through ``vantorix.LasUnZipper``, every intact record of
  an imperfect file kept (``IncompleteFile``).

It reads only what a header states and decodes no compressed data itself:
counts, bounds and chunks that only the point data can confirm are the
codecs' to read (``vantorix.LasUnZipper``), and ``read_points`` asks them.
"""

from __future__ import annotations

import dataclasses
import datetime
import os
import struct
from collections.abc import Sequence
from typing import BinaryIO, Final, Protocol

import numpy as np
import numpy.typing as npt

import vantorix

__all__ = [
    "LASZIP_VLR",
    "POINT_FORMAT_SIZES",
    "Header",
    "Vlr",
    "classification",
    "extra_bytes_vlr",
    "header_bytes",
    "IncompleteFile",
    "read_points",
    "header_from_records",
    "uncompressed_header",
    "laszip_header",
    "number_of_returns",
    "point_dtype",
    "read_header",
    "return_number",
    "scanner_channel",
    "xyz",
]

#: Bytes of each point format's record without extra bytes, by format number.
POINT_FORMAT_SIZES: Final = (20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67)
#: (user id, record id) of the VLR that makes a file LAZ.
LASZIP_VLR: Final = ("laszip encoded", 22204)
_EXTRA_BYTES_VLR = ("LASF_Spec", 4)

# The public header block of LAS 1.0 to 1.2 (227 bytes), little endian; LAS
# 1.3 adds the waveform position (to 235 bytes), LAS 1.4 the EVLRs and the
# 64-bit counts (to 375 bytes).
_BLOCK = struct.Struct("<4sHHIHH8sBB32s32sHHHIIBHI5I3d3d6d")
_WAVEFORM = struct.Struct("<Q")
_LAS14 = struct.Struct("<QIQ15Q")
_VLR_HEADER = struct.Struct("<H16sHH32s")
_HEADER_SIZES = {(1, 0): 227, (1, 1): 227, (1, 2): 227, (1, 3): 235, (1, 4): 375}
_U32: Final = 0xFFFFFFFF

type _Field = tuple[str, str] | tuple[str, str, tuple[int, ...]]

_XYZI: list[_Field] = [("X", "<i4"), ("Y", "<i4"), ("Z", "<i4"), ("intensity", "<u2")]
# Formats 0 to 5: return_bits holds the return number (bits 0-2), the number
# of returns (3-5), the scan direction (6) and the edge of flight line (7);
# classification holds the class (bits 0-4) and the synthetic, key-point and
# withheld flags (5-7).
_LEGACY: list[_Field] = _XYZI + [
    ("return_bits", "u1"),
    ("classification", "u1"),
    ("scan_angle_rank", "i1"),
    ("user_data", "u1"),
    ("point_source_id", "<u2"),
]
# Formats 6 to 10: return_bits holds the return number (bits 0-3) and the
# number of returns (4-7); flag_bits the synthetic, key-point, withheld and
# overlap flags (0-3), the scanner channel (4-5), the scan direction (6) and
# the edge of flight line (7); classification is the whole class byte.
_EXTENDED: list[_Field] = _XYZI + [
    ("return_bits", "u1"),
    ("flag_bits", "u1"),
    ("classification", "u1"),
    ("user_data", "u1"),
    ("scan_angle", "<i2"),
    ("point_source_id", "<u2"),
    ("gps_time", "<f8"),
]
_GPS: list[_Field] = [("gps_time", "<f8")]
_RGB: list[_Field] = [("red", "<u2"), ("green", "<u2"), ("blue", "<u2")]
_NIR: list[_Field] = [("nir", "<u2")]
_WAVE: list[_Field] = [
    ("wavepacket_index", "u1"),
    ("wavepacket_offset", "<u8"),
    ("wavepacket_size", "<u4"),
    ("return_point_wave_location", "<f4"),
    ("x_t", "<f4"),
    ("y_t", "<f4"),
    ("z_t", "<f4"),
]
_FORMATS: dict[int, list[_Field]] = {
    0: _LEGACY,
    1: _LEGACY + _GPS,
    2: _LEGACY + _RGB,
    3: _LEGACY + _GPS + _RGB,
    4: _LEGACY + _GPS + _WAVE,
    5: _LEGACY + _GPS + _RGB + _WAVE,
    6: _EXTENDED,
    7: _EXTENDED + _RGB,
    8: _EXTENDED + _RGB + _NIR,
    9: _EXTENDED + _WAVE,
    10: _EXTENDED + _RGB + _NIR + _WAVE,
}


def _check_format(point_format: int) -> int:
    if point_format not in _FORMATS:
        raise ValueError(f"point format {point_format} is not one of LAS's 0 to 10")
    return point_format


def point_dtype(point_format: int, extra_bytes: int = 0) -> np.dtype[np.void]:
    """The packed numpy dtype of a point format's records, with LAS's field
    names; ``extra_bytes`` bytes after the format's own fields become one
    trailing field ``extra_bytes`` (a ``uint8`` sub-array). Its itemsize is the
    record length, so ``records.view(point_dtype(...))`` names the fields of
    what ``LasUnZipper.decompress_into`` wrote, and ``points.view(numpy.uint8)``
    is what ``LasZipper.compress`` takes.

    The bytes of bit fields keep their LAS layout (``return_bits``, and for
    formats 6 to 10 ``flag_bits``); ``return_number``, ``number_of_returns``,
    ``classification`` and ``scanner_channel`` read them as numbers."""
    fields = list(_FORMATS[_check_format(point_format)])
    if extra_bytes < 0 or POINT_FORMAT_SIZES[point_format] + extra_bytes > 0xFFFF:
        raise ValueError(
            f"{extra_bytes} extra bytes do not fit a record of point format {point_format} "
            f"(at most {0xFFFF - POINT_FORMAT_SIZES[point_format]})"
        )
    if extra_bytes:
        fields.append(("extra_bytes", "u1", (extra_bytes,)))
    return np.dtype(fields)


@dataclasses.dataclass(frozen=True)
class Vlr:
    """A variable length record: who defined it (``user_id``, ``record_id``),
    its payload and its description."""

    user_id: str
    record_id: int
    data: bytes
    description: str = ""

    def __repr__(self) -> str:
        return (
            f"Vlr({self.user_id!r}, {self.record_id}, <{len(self.data):,} bytes>, "
            f"{self.description!r})"
        )

    def to_bytes(self) -> bytes:
        """The record as a LAS file stores it before the points."""
        if len(self.data) > 0xFFFF:
            raise ValueError(
                f"a VLR holds at most 65,535 bytes, not {len(self.data):,} (use an EVLR)"
            )
        return (
            _VLR_HEADER.pack(
                0,
                _text(self.user_id, 16, "user_id"),
                self.record_id,
                len(self.data),
                _text(self.description, 32, "description"),
            )
            + self.data
        )


def _text(value: str, size: int, what: str) -> bytes:
    data = value.encode("latin-1")
    if len(data) > size:
        raise ValueError(f"{what} {value!r} is longer than its {size} bytes")
    return data.ljust(size, b"\0")


def _untext(data: bytes) -> str:
    return data.split(b"\0", 1)[0].decode("latin-1")


@dataclasses.dataclass(frozen=True)
class Header:
    """What the header block and VLRs of a LAS or LAZ file state, as read by
    ``read_header``; nothing here is checked against the point data.

    ``point_count`` is the count the LAS 1.4 way: the 64-bit count when the
    header has one that is not 0, else the legacy count. Where the two
    disagree the codecs read the count the file's point data confirms, which
    only ``LasUnZipper.header`` tells."""

    version: tuple[int, int]
    point_format: int  # 0 to 10, the compression bits masked off
    point_record_length: int
    compressed: bool  # a LASzip VLR or a compression bit (6 or 7) of the format byte
    legacy_point_count: int
    extended_point_count: int  # 0 before LAS 1.4
    points_by_return: tuple[int, ...]  # 15 from LAS 1.4 on, else 5
    scales: tuple[float, float, float]
    offsets: tuple[float, float, float]
    mins: tuple[float, float, float]
    maxs: tuple[float, float, float]
    header_size: int
    offset_to_point_data: int
    vlrs: tuple[Vlr, ...]
    user_bytes: bytes  # between the last VLR and the points
    global_encoding: int
    file_source_id: int
    system_identifier: str
    generating_software: str
    creation_day: int
    creation_year: int
    waveform_start: int  # 0 where the header has no position for it
    evlr_start: int
    evlr_count: int
    raw: bytes = dataclasses.field(repr=False, default=b"")  # the bytes before the points
    # Where each VLR lies in raw, from its header to its payload's end.
    vlr_spans: tuple[tuple[int, int], ...] = dataclasses.field(repr=False, default=())

    @property
    def point_count(self) -> int:
        """The count of point records the header states, the LAS 1.4 way."""
        return self.extended_point_count or self.legacy_point_count

    @property
    def extra_bytes(self) -> int:
        """Bytes per record after the point format's own fields."""
        return self.point_record_length - POINT_FORMAT_SIZES[self.point_format]

    @property
    def dtype(self) -> np.dtype[np.void]:
        """The numpy dtype of this file's records (``point_dtype``)."""
        return point_dtype(self.point_format, self.extra_bytes)

    @property
    def laszip_chunk_size(self) -> int | None:
        """Points per chunk stated by the LASzip VLR (0xFFFFFFFF: chunks of
        variable size), or None where the file has no LASzip VLR."""
        for vlr in self.vlrs:
            if (vlr.user_id, vlr.record_id) == LASZIP_VLR and len(vlr.data) >= 16:
                size: int = struct.unpack_from("<I", vlr.data, 12)[0]
                return size
        return None

    @property
    def waveform_internal(self) -> bool:
        """The global encoding's bit 1: the waveform data packet record is in this file."""
        return bool(self.global_encoding & 2)

    @property
    def waveform_external(self) -> bool:
        """The global encoding's bit 2: the waveform data lies in a file beside it."""
        return bool(self.global_encoding & 4)

    def vlr(self, user_id: str, record_id: int) -> Vlr | None:
        """The first VLR with this user and record id, or None."""
        return next(
            (v for v in self.vlrs if (v.user_id, v.record_id) == (user_id, record_id)), None
        )


class _Readable(Protocol):
    def read(self, size: int, /) -> bytes: ...


def read_header(
    source: bytes | bytearray | memoryview | str | os.PathLike[str] | _Readable,
) -> Header:
    """What the header block and VLRs of a LAS or LAZ file state.

    ``source`` is the file's first bytes (at least up to its points), a file
    name, or a binary file object standing at the file's start (read up to
    the points; a seekable one is put back at 0, so that a ``LasUnZipper``
    can take it next). A source that is no LAS file, or ends inside its
    header or VLRs, raises ``ValueError`` saying so."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _parse(bytes(source))
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            return _read_from(f)
    return _read_from(source)


def _read_exactly(f: _Readable, size: int) -> bytes:
    """`size` bytes, or fewer at the end of the file: a stream's read may
    return less than it was asked for."""
    parts, left = [], size
    while left > 0:
        part = f.read(left)
        if not part:
            break
        parts.append(part)
        left -= len(part)
    return b"".join(parts)


def _read_from(f: _Readable) -> Header:
    block = _read_exactly(f, _BLOCK.size)  # no further than the points: a stream may not seek
    if len(block) < _BLOCK.size or block[:4] != b"LASF":
        _parse(block)  # raises, saying what the bytes are
    offset: int = struct.unpack_from("<I", block, 96)[0]
    rest = _read_exactly(f, offset - len(block)) if offset > len(block) else b""
    data = (block + rest)[: max(offset, _BLOCK.size)]
    seek = getattr(f, "seek", None)
    seekable = getattr(f, "seekable", None)
    if seek is not None and (seekable is None or seekable()):
        seek(0)
    return _parse(data)


def _parse(data: bytes) -> Header:
    if len(data) < 4 or data[:4] != b"LASF":
        raise ValueError(f"not a LAS or LAZ file: it begins with {data[:4]!r}, not b'LASF'")
    if len(data) < _BLOCK.size:
        raise ValueError(f"the file ends at byte {len(data)}, inside its header block")
    f = _BLOCK.unpack_from(data)
    version = (f[7], f[8])
    header_size, offset, vlr_count, format_byte, length, legacy = f[13:19]
    by_return: tuple[int, ...] = tuple(f[19:24])
    scales, offsets = tuple(f[24:27]), tuple(f[27:30])
    mm = f[30:36]
    maxs, mins = (mm[0], mm[2], mm[4]), (mm[1], mm[3], mm[5])
    if header_size < _BLOCK.size or header_size > offset:
        raise ValueError(
            f"the header states a header size of {header_size} and its points at byte "
            f"{offset}: a header block has at least {_BLOCK.size} bytes, before the points"
        )
    if len(data) < offset:
        raise ValueError(
            f"the file ends at byte {len(data):,}, before its points at byte {offset:,}"
        )
    waveform = evlr_start = evlr_count = extended = 0
    if version >= (1, 3) and header_size >= 235:
        (waveform,) = _WAVEFORM.unpack_from(data, 227)
    if version >= (1, 4) and header_size >= 375:
        evlr_start, evlr_count, extended, *rest = _LAS14.unpack_from(data, 235)
        by_return = tuple(rest)
    vlrs: list[Vlr] = []
    spans: list[tuple[int, int]] = []
    pos = header_size
    for k in range(vlr_count):
        if pos + _VLR_HEADER.size > offset:
            raise ValueError(
                f"the header states {vlr_count} VLRs, but VLR {k} does not fit before "
                f"the points at byte {offset:,}"
            )
        _, user, record, size, description = _VLR_HEADER.unpack_from(data, pos)
        start = pos + _VLR_HEADER.size
        if start + size > offset:
            raise ValueError(f"VLR {k} ({_untext(user)!r}, {record}) runs into the points")
        vlrs.append(Vlr(_untext(user), record, data[start : start + size], _untext(description)))
        spans.append((pos, start + size))
        pos = start + size
    point_format = format_byte & 0x3F
    compressed = bool(format_byte & 0xC0) or any(
        (v.user_id, v.record_id) == LASZIP_VLR for v in vlrs
    )
    if point_format not in _FORMATS:
        raise ValueError(f"the header states point format {point_format}, not one of 0 to 10")
    if length < POINT_FORMAT_SIZES[point_format]:
        raise ValueError(
            f"the header states records of {length} bytes, shorter than point format "
            f"{point_format}'s {POINT_FORMAT_SIZES[point_format]}"
        )
    return Header(
        version=version,
        point_format=point_format,
        point_record_length=length,
        compressed=compressed,
        legacy_point_count=legacy,
        extended_point_count=extended,
        points_by_return=by_return,
        scales=scales,
        offsets=offsets,
        mins=mins,
        maxs=maxs,
        header_size=header_size,
        offset_to_point_data=offset,
        vlrs=tuple(vlrs),
        user_bytes=data[pos:offset],
        global_encoding=f[2],
        file_source_id=f[1],
        system_identifier=_untext(f[9]),
        generating_software=_untext(f[10]),
        creation_day=f[11],
        creation_year=f[12],
        waveform_start=waveform,
        evlr_start=evlr_start,
        evlr_count=evlr_count,
        raw=data[:offset],
        vlr_spans=tuple(spans),
    )


def uncompressed_header(header: Header, *, waveform_start: int = 0, evlr_start: int = 0) -> bytes:
    """The bytes before the points of the same file stored uncompressed (a LAS
    file, as ``LasZipper`` takes it): the compression bits cleared, the LASzip
    VLR dropped, the offset to the points and the VLR count fixed, the user
    bytes after the VLRs kept. The waveform and EVLR positions are set to
    those given (where the version has room for them); an EVLR start of 0
    sets the EVLR count to 0 too, since the EVLRs lie after the points."""
    head = bytearray(header.raw[: header.header_size])
    kept = [
        header.raw[start:end]
        for v, (start, end) in zip(header.vlrs, header.vlr_spans)
        if (v.user_id, v.record_id) != LASZIP_VLR
    ]
    body = b"".join(kept) + header.user_bytes
    head[104] = header.point_format
    struct.pack_into("<II", head, 96, len(head) + len(body), len(kept))
    if header.version >= (1, 3) and header.header_size >= 235:
        _WAVEFORM.pack_into(head, 227, waveform_start)
    if header.version >= (1, 4) and header.header_size >= 375:
        struct.pack_into("<QI", head, 235, evlr_start, header.evlr_count if evlr_start else 0)
    return bytes(head + body)


def extra_bytes_vlr(extra_bytes: int, name: str = "extra") -> Vlr:
    """The Extra Bytes VLR (LASF_Spec 4) that describes ``extra_bytes`` bytes
    per record as undocumented bytes (data type 0), in descriptors of at most
    255 bytes each."""
    data = b""
    left, k = extra_bytes, 0
    while left:
        n = min(left, 255)
        label = name if extra_bytes <= 255 else f"{name}{k}"
        data += struct.pack(
            "<2sBB32s4s24s24s24s24s24s32s",
            b"",
            0,
            n,
            _text(label, 32, "name"),
            b"",
            b"",
            b"",
            b"",
            b"",
            b"",
            b"",
        )
        left -= n
        k += 1
    return Vlr(*_EXTRA_BYTES_VLR, data, "extra bytes")


type _Triple = Sequence[float]


def _default_version(point_format: int, count: int) -> tuple[int, int]:
    return (1, 4) if point_format >= 6 or count > _U32 else (1, 2)


def header_bytes(
    point_format: int,
    count: int = 0,
    *,
    scales: _Triple = (0.01, 0.01, 0.01),
    offsets: _Triple = (0.0, 0.0, 0.0),
    mins: _Triple = (0.0, 0.0, 0.0),
    maxs: _Triple = (0.0, 0.0, 0.0),
    points_by_return: Sequence[int] | None = None,
    vlrs: Sequence[Vlr] = (),
    extra_bytes: int = 0,
    version: tuple[int, int] | None = None,
    global_encoding: int | None = None,
    file_source_id: int = 0,
    system_identifier: str = "vantorix",
    generating_software: str = "vantorix",
    creation: datetime.date | None = None,
    waveform_start: int = 0,
    evlr_start: int = 0,
    evlr_count: int = 0,
) -> bytes:
    """The header block and VLRs of an uncompressed LAS file: the bytes before
    its first point, which ``LasZipper`` takes.

    ``version`` defaults to LAS 1.4 for point formats 6 to 10 and for counts
    past 32 bits, else 1.2. In LAS 1.4 the 64-bit count and counts by return
    hold the counts; the legacy ones hold them too for formats 0 to 5 while
    they fit 32 bits, and are 0 otherwise. ``points_by_return`` defaults to
    every point a first return. With ``extra_bytes`` and no Extra Bytes VLR
    among ``vlrs``, one describing them is added (``extra_bytes_vlr``).
    ``global_encoding`` defaults to 0, and for formats 6 to 10 to bit 4 (the
    WKT coordinate system those formats require; pass your own VLRs for it).
    The EVLR and waveform positions are written as given: they point at what
    comes after the points, which is the caller's to write."""
    _check_format(point_format)
    version = version or _default_version(point_format, count)
    if version not in _HEADER_SIZES:
        raise ValueError(f"LAS version {version} is not one of 1.0 to 1.4")
    if point_format >= 6 and version < (1, 4):
        raise ValueError(
            f"point format {point_format} needs LAS 1.4, not {version[0]}.{version[1]}"
        )
    if count > _U32 and version < (1, 4):
        raise ValueError(f"{count:,} points need LAS 1.4's 64-bit count")
    if (evlr_start or evlr_count) and version < (1, 4):
        raise ValueError("EVLRs need LAS 1.4")
    length = POINT_FORMAT_SIZES[point_format] + extra_bytes
    point_dtype(point_format, extra_bytes)  # checks the record fits
    vlrs = list(vlrs)
    if extra_bytes and not any((v.user_id, v.record_id) == _EXTRA_BYTES_VLR for v in vlrs):
        vlrs.append(extra_bytes_vlr(extra_bytes))
    body = b"".join(v.to_bytes() for v in vlrs)
    header_size = _HEADER_SIZES[version]
    by_return = list(points_by_return if points_by_return is not None else [count])
    while by_return and not by_return[-1]:
        by_return.pop()
    if len(by_return) > (15 if version >= (1, 4) else 5):
        raise ValueError(f"LAS {version[0]}.{version[1]} has no room for {len(by_return)} returns")
    by_return += [0] * (15 - len(by_return))
    legacy_fits = point_format < 6 and count <= _U32 and all(n <= _U32 for n in by_return[:5])
    legacy = count if legacy_fits else 0
    if global_encoding is None:
        global_encoding = 16 if point_format >= 6 else 0
    day = creation or datetime.date.today()
    block = _BLOCK.pack(
        b"LASF",
        file_source_id,
        global_encoding,
        0,
        0,
        0,
        b"\0" * 8,
        *version,
        _text(system_identifier, 32, "system_identifier"),
        _text(generating_software, 32, "generating_software"),
        day.timetuple().tm_yday,
        day.year,
        header_size,
        header_size + len(body),
        len(vlrs),
        point_format,
        length,
        legacy,
        *(by_return[:5] if legacy_fits else [0] * 5),
        *scales,
        *offsets,
        maxs[0],
        mins[0],
        maxs[1],
        mins[1],
        maxs[2],
        mins[2],
    )
    if version >= (1, 3):
        block += _WAVEFORM.pack(waveform_start)
    if version >= (1, 4):
        block += _LAS14.pack(evlr_start, evlr_count, count, *by_return)
    return block + body


def header_from_records(
    records: npt.NDArray[np.void],
    point_format: int,
    *,
    scales: _Triple = (0.01, 0.01, 0.01),
    offsets: _Triple = (0.0, 0.0, 0.0),
    vlrs: Sequence[Vlr] = (),
    version: tuple[int, int] | None = None,
    **fields: object,
) -> bytes:
    """``header_bytes`` for these records (a structured array of
    ``point_dtype(point_format, ...)``): the count, the bounds and the counts
    by return taken from them. Other keywords go to ``header_bytes``."""
    dtype = records.dtype
    extra = dtype.itemsize - POINT_FORMAT_SIZES[_check_format(point_format)]
    if dtype != point_dtype(point_format, max(extra, 0)):
        raise ValueError(f"the records' dtype is not point format {point_format}'s: {dtype}")
    count = len(records)
    if count:
        coords = xyz(records, scales=scales, offsets=offsets)
        mins, maxs = tuple(coords.min(axis=0).tolist()), tuple(coords.max(axis=0).tolist())
        returns = return_number(records)
        by_return = np.bincount(returns, minlength=16)[1:16].tolist()
        if (version or _default_version(point_format, count)) < (1, 4):
            by_return = by_return[:5]  # the header has room for five; LASzip counts those
    else:
        mins = maxs = (0.0, 0.0, 0.0)
        by_return = []
    return header_bytes(
        point_format,
        count,
        scales=scales,
        offsets=offsets,
        mins=mins,
        maxs=maxs,
        points_by_return=by_return,
        vlrs=vlrs,
        extra_bytes=extra,
        version=version,
        **fields,  # type: ignore[arg-type]
    )


def laszip_header(header: Header | bytes) -> vantorix.LasZipHeader:
    """The same header as a ``LasZipHeader``, for ``LasZipDll.set_header``
    (from a ``Header`` or from ``header_bytes``). LASzip's header record has
    no VLRs to set from Python, so a header with VLRs is refused."""
    if not isinstance(header, Header):
        header = _parse(header)
    if [v for v in header.vlrs if (v.user_id, v.record_id) != _EXTRA_BYTES_VLR]:
        raise ValueError("a LasZipHeader takes no VLRs from Python: write them with LasZipper")
    h = vantorix.LasZipHeader()
    h.version_major, h.version_minor = header.version
    h.global_encoding = header.global_encoding
    h.file_source_ID = header.file_source_id
    h.system_identifier = header.system_identifier
    h.generating_software = header.generating_software
    h.file_creation_day, h.file_creation_year = header.creation_day, header.creation_year
    h.header_size = header.header_size
    h.offset_to_point_data = header.header_size
    h.point_data_format = header.point_format
    h.point_data_record_length = header.point_record_length
    h.number_of_point_records = header.legacy_point_count
    h.extended_number_of_point_records = header.extended_point_count
    h.x_scale_factor, h.y_scale_factor, h.z_scale_factor = header.scales
    h.x_offset, h.y_offset, h.z_offset = header.offsets
    h.min_x, h.min_y, h.min_z = header.mins
    h.max_x, h.max_y, h.max_z = header.maxs
    legacy = h.number_of_points_by_return
    legacy[:] = header.points_by_return[:5] if header.legacy_point_count else 0
    if header.version >= (1, 4):
        h.extended_number_of_points_by_return[:] = header.points_by_return[:15]
    return h


class _Scaled(Protocol):
    x_scale_factor: float
    y_scale_factor: float
    z_scale_factor: float
    x_offset: float
    y_offset: float
    z_offset: float


def _fields(
    records: npt.NDArray[np.void] | npt.NDArray[np.uint8], header: Header | None
) -> npt.NDArray[np.void]:
    if records.dtype.names is not None:
        return records  # type: ignore[return-value]
    if header is None:
        raise TypeError("raw records (uint8) need the header that gives their dtype")
    return records.view(header.dtype)


def xyz(
    records: npt.NDArray[np.void] | npt.NDArray[np.uint8],
    header: Header | _Scaled | None = None,
    *,
    scales: _Triple | None = None,
    offsets: _Triple | None = None,
) -> npt.NDArray[np.float64]:
    """The scaled coordinates ``X * scale + offset`` (and so on) of records
    as an (N, 3) float64 array. ``records`` is a structured array of
    ``point_dtype`` or the raw bytes (``uint8``) of whole records, viewed
    through ``header.dtype``; the scales and offsets come from ``header`` (a
    ``Header`` or a ``LasZipHeader``) unless given."""
    if isinstance(header, Header):
        points = _fields(records, header)
        scales, offsets = scales or header.scales, offsets or header.offsets
    else:
        points = _fields(records, None)
        if header is not None:
            scales = scales or (
                header.x_scale_factor,
                header.y_scale_factor,
                header.z_scale_factor,
            )
            offsets = offsets or (header.x_offset, header.y_offset, header.z_offset)
    if scales is None or offsets is None:
        raise TypeError("xyz needs a header, or scales and offsets")
    out = np.empty((len(points), 3), np.float64)
    for k, name in enumerate("XYZ"):
        np.multiply(points[name], scales[k], out=out[:, k])
        out[:, k] += offsets[k]
    return out


def _extended(points: npt.NDArray[np.void]) -> bool:
    return "flag_bits" in (points.dtype.names or ())


def return_number(records: npt.NDArray[np.void]) -> npt.NDArray[np.uint8]:
    """The return number of each record (3 bits in formats 0 to 5, 4 in 6 to 10)."""
    bits: npt.NDArray[np.uint8] = records["return_bits"]
    return bits & np.uint8(0x0F if _extended(records) else 0x07)


def number_of_returns(records: npt.NDArray[np.void]) -> npt.NDArray[np.uint8]:
    """The number of returns of each record's pulse."""
    bits: npt.NDArray[np.uint8] = records["return_bits"]
    return bits >> np.uint8(4) if _extended(records) else (bits >> np.uint8(3)) & np.uint8(0x07)


def classification(records: npt.NDArray[np.void]) -> npt.NDArray[np.uint8]:
    """The class of each record: the low 5 bits of the byte in formats 0 to 5
    (the others are flags), the whole byte in 6 to 10."""
    value: npt.NDArray[np.uint8] = records["classification"]
    return value if _extended(records) else value & np.uint8(0x1F)


def scanner_channel(records: npt.NDArray[np.void]) -> npt.NDArray[np.uint8]:
    """The scanner channel of each record of formats 6 to 10."""
    if not _extended(records):
        raise ValueError("point formats 0 to 5 have no scanner channel")
    bits: npt.NDArray[np.uint8] = records["flag_bits"]
    return (bits >> np.uint8(4)) & np.uint8(0x03)


class IncompleteFile(vantorix.LaszipError):
    """An imperfect file (cut short, unfinished, counting more records than
    it holds) read by ``read_points``: ``points`` holds every intact record
    of those asked for, ``count`` how many were asked for, ``header`` what
    the file's header states. Its text is the codec's, saying where the data
    ends."""

    def __init__(
        self, message: str, header: Header, points: npt.NDArray[np.void], count: int
    ) -> None:
        super().__init__(message)
        self.header, self.points, self.count = header, points, count


type _Source = str | os.PathLike[str] | BinaryIO

_BATCH = 1 << 20  # records per decompress_into call: a failing one is read again by halves


def read_points(
    source: _Source,
    start: int = 0,
    count: int | None = None,
    *,
    selection: int | None = None,
) -> tuple[Header, npt.NDArray[np.void]]:
    """The points of a LAS or LAZ file from point ``start`` on (``count`` of
    them, or all that the file holds), as a structured array of the file's
    ``dtype``, with what its header states. ``source`` is a file name or a
    seekable binary file object standing at the file's start. ``selection``
    (``vantorix.DECOMPRESS_SELECTIVE_*``) decodes only some fields of point
    formats 6 to 10; the others keep their chunk's first value.

    The count is the one the point data confirms (``LasUnZipper.header``).
    A file that holds fewer intact records than asked for raises
    ``IncompleteFile`` (a ``vantorix.LaszipError``) carrying every intact
    one; a ``start`` past the end raises ``ValueError``."""
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            return read_points(f, start, count, selection=selection)
    header = read_header(source)
    if selection is None:
        unzipper = vantorix.LasUnZipper(source)
    else:
        unzipper = vantorix.LasUnZipper(source, decompression_selection=selection)
    with unzipper:
        h = unzipper.header
        total = h.extended_number_of_point_records or h.number_of_point_records
        if not 0 <= start <= total:
            raise ValueError(f"point {start:,} is outside the file's {total:,} points")
        count = total - start if count is None else count
        if count < 0 or start + count > total:
            raise ValueError(
                f"{count:,} points from point {start:,} run past the file's {total:,} points"
            )
        points = np.empty(count, header.dtype)
        records = points.view(np.uint8)
        length = header.point_record_length
        done = 0
        try:
            if start:
                unzipper.seek(start)
            while done < count:
                n = min(_BATCH, count - done)
                unzipper.decompress_into(records[done * length : (done + n) * length])
                done += n
        except vantorix.LaszipError as error:
            # The failing call left its buffer as it was: its intact records
            # again, by halves. Where they end at its first record, the seek
            # back fails too, and none of it is intact.
            step = min(_BATCH, count - done)
            while step:
                try:
                    unzipper.seek(start + done)
                except vantorix.LaszipError:
                    break  # the record at start + done is past the intact end
                try:
                    unzipper.decompress_into(records[done * length : (done + step) * length])
                except vantorix.LaszipError:
                    step //= 2
                    continue
                done += step
                step = min(step, count - done)
            raise IncompleteFile(str(error), header, points[:done], count) from error
    return header, points
