"""Just enough of the LAS format for the examples: header bytes and record dtypes.

vantorix moves raw point records; the caller owns the LAS layout. These
helpers are what such a caller writes: a numpy dtype per point format, a
LAS header builder, and the rewrite of a LAZ header into the header of the
same file stored uncompressed.
"""

import struct
from collections.abc import Buffer, Sequence

import numpy as np

import vantorix

# Public header block up to LAS 1.2 (227 bytes), little endian.
HEADER_12 = struct.Struct("<4sHHIHH8sBB32s32sHHHIIBHI5I3d3d6d")
HEADER_13_EXTRA = struct.Struct("<Q")  # start of waveform data
HEADER_14_EXTRA = struct.Struct("<QIQ15Q")  # EVLRs, 64-bit counts
VLR_HEADER = struct.Struct("<H16sHH32s")
LASZIP_VLR = (b"laszip encoded", 22204)

# (name, type) or (name, type, shape): what np.dtype() takes for a field.
type Field = tuple[str, str] | tuple[str, str, tuple[int, ...]]

_XYZ: list[Field] = [("X", "<i4"), ("Y", "<i4"), ("Z", "<i4"), ("intensity", "<u2")]
_LEGACY: list[Field] = _XYZ + [
    ("return_flags", "u1"),  # return number, number of returns, scan direction, edge
    ("classification", "u1"),  # class and the synthetic/keypoint/withheld bits
    ("scan_angle_rank", "i1"),
    ("user_data", "u1"),
    ("point_source_ID", "<u2"),
]
_EXTENDED: list[Field] = _XYZ + [
    ("returns", "u1"),  # return number, number of returns
    ("flags", "u1"),  # class flags, scanner channel, scan direction, edge
    ("classification", "u1"),
    ("user_data", "u1"),
    ("scan_angle", "<i2"),
    ("point_source_ID", "<u2"),
    ("gps_time", "<f8"),
]
_GPS: list[Field] = [("gps_time", "<f8")]
_RGB: list[Field] = [("red", "<u2"), ("green", "<u2"), ("blue", "<u2")]
_NIR: list[Field] = [("nir", "<u2")]
_WAVE: list[Field] = [
    ("wave_descriptor", "u1"),
    ("wave_offset", "<u8"),
    ("wave_size", "<u4"),
    ("wave_location", "<f4"),
    ("wave_dx", "<f4"),
    ("wave_dy", "<f4"),
    ("wave_dz", "<f4"),
]
_FORMATS = {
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


def point_dtype(point_format: int, record_length: int | None = None) -> np.dtype[np.void]:
    """The packed record dtype of a point format; bytes past the format's own
    size (extra bytes) become one field "extra_bytes"."""
    fields = list(_FORMATS[point_format & 0x3F])
    base = np.dtype(fields).itemsize
    if record_length is not None and record_length > base:
        fields.append(("extra_bytes", "u1", (record_length - base,)))
    dtype = np.dtype(fields)
    if record_length is not None and dtype.itemsize != record_length:
        raise ValueError(
            f"record length {record_length} is shorter than point format {point_format}"
        )
    return dtype


def dtype_for(header: vantorix.LasZipHeader) -> np.dtype[np.void]:
    """The dtype for the records of a LasZipHeader."""
    return point_dtype(header.point_data_format, header.point_data_record_length)


def make_header(
    point_format: int,
    count: int,
    scale: Sequence[float],
    offset: Sequence[float],
    mins: Sequence[float],
    maxs: Sequence[float],
    by_return: Sequence[int] | None = None,
    extra_bytes: int = 0,
    software: str = "vantorix example",
) -> bytes:
    """Header bytes of an uncompressed LAS 1.2 (formats 0-5) or 1.4 file without VLRs."""
    record_length = point_dtype(point_format).itemsize + extra_bytes
    version = (1, 4) if point_format >= 6 else (1, 2)
    header_size = 375 if version == (1, 4) else 227
    by_return = list(by_return or [count, 0, 0, 0, 0])[:15] + [0] * 15
    legacy = count if point_format < 6 and count < 2**32 else 0
    block = HEADER_12.pack(
        b"LASF",
        0,
        0,
        0,
        0,
        0,
        b"\0" * 8,
        *version,
        b"vantorix".ljust(32, b"\0"),
        software.encode()[:32].ljust(32, b"\0"),
        1,
        2026,
        header_size,
        header_size,
        0,
        point_format,
        record_length,
        legacy,
        *(by_return[:5] if legacy else [0] * 5),
        *scale,
        *offset,
        maxs[0],
        mins[0],
        maxs[1],
        mins[1],
        maxs[2],
        mins[2],
    )
    if version == (1, 4):
        block += HEADER_13_EXTRA.pack(0) + HEADER_14_EXTRA.pack(0, 0, count, *by_return[:15])
    return block


class HeaderInfo:
    """The few header fields a caller needs to find records in a LAS/LAZ file,
    and what lies after them: the EVLRs and the waveform data packet record."""

    def __init__(self, data: Buffer) -> None:
        fields = HEADER_12.unpack_from(data)
        if fields[0] != b"LASF":
            raise ValueError("not a LAS file: no LASF signature")
        self.global_encoding: int = fields[2]
        self.version: tuple[int, int] = (fields[7], fields[8])
        self.header_size: int = fields[13]
        self.offset_to_point_data: int = fields[14]
        self.vlr_count: int = fields[15]
        self.point_format_byte: int = fields[16]
        self.point_format = self.point_format_byte & 0x3F
        self.record_length: int = fields[17]
        self.count: int = fields[18]
        # Which of the pointers past the LAS 1.2 block this header has room for.
        self.has_waveform_pointer = self.version >= (1, 3) and self.header_size >= 235
        self.has_evlr_pointer = self.version >= (1, 4) and self.header_size >= 375
        self.waveform_start = 0
        self.evlr_start, self.evlr_count = 0, 0
        if self.has_waveform_pointer:
            (self.waveform_start,) = HEADER_13_EXTRA.unpack_from(data, 227)
        if self.has_evlr_pointer:
            evlr_start, evlr_count, count64, *_ = HEADER_14_EXTRA.unpack_from(data, 235)
            self.evlr_start, self.evlr_count = evlr_start, evlr_count
            self.count = self.count or count64

    @property
    def waveform_internal(self) -> bool:
        """Whether the global encoding says the waveform data is stored in this file."""
        return bool(self.global_encoding & 2)

    @property
    def waveform_external(self) -> bool:
        """Whether the global encoding says the waveform data is in a file beside it."""
        return bool(self.global_encoding & 4)


type Vlr = tuple[bytes, int, int, int]


def vlrs(data: bytes | bytearray, info: HeaderInfo | None = None) -> list[Vlr]:
    """(user id, record id, start, end) of each VLR in the bytes before the first point."""
    info = info or HeaderInfo(data)
    found: list[Vlr] = []
    pos = info.header_size
    for _ in range(info.vlr_count):
        if pos + VLR_HEADER.size > len(data):
            raise ValueError(
                f"the header counts {info.vlr_count} VLRs, but the bytes end in VLR {len(found)}"
            )
        _, user, record, length, _ = VLR_HEADER.unpack_from(data, pos)
        end = pos + VLR_HEADER.size + length
        found.append((user.rstrip(b"\0"), record, pos, end))
        pos = end
    return found


def set_tail_pointers(
    head: bytearray, waveform_start: int, evlr_start: int, evlr_count: int | None = None
) -> None:
    """Writes the positions of the waveform data packet record and the first
    EVLR into a header (a bytearray), where its version has room for them; an
    EVLR start of 0 also sets the EVLR count to 0."""
    info = HeaderInfo(head)
    if info.has_waveform_pointer:
        HEADER_13_EXTRA.pack_into(head, 227, waveform_start)
    if info.has_evlr_pointer:
        count = info.evlr_count if evlr_count is None else evlr_count
        struct.pack_into("<QI", head, 235, evlr_start, count if evlr_start else 0)


def uncompressed_header(
    data: bytes, waveform_start: int | None = None, evlr_start: int | None = None
) -> bytes:
    """Rewrites the bytes before the first point of a LAS or LAZ file into the
    header of the same file stored uncompressed: compression bits cleared, the
    LASzip VLR dropped, offsets and counts fixed.

    Without positions the EVLR pointer is cleared (the EVLRs are not part of
    the point data); a caller that writes the EVLRs and the waveform data
    packet record after the points gives their new positions instead."""
    info = HeaderInfo(data)
    head = bytearray(data[: info.header_size])
    records = vlrs(data, info)
    body = b"".join(data[s:e] for user, record, s, e in records if (user, record) != LASZIP_VLR)
    kept = sum((user, record) != LASZIP_VLR for user, record, _, _ in records)
    last = records[-1][3] if records else info.header_size
    gap = data[last : info.offset_to_point_data]  # user bytes after the VLRs
    head[104] = info.point_format
    struct.pack_into("<II", head, 96, len(head) + len(body) + len(gap), kept)
    if waveform_start is not None or evlr_start is not None:
        set_tail_pointers(head, waveform_start or 0, evlr_start or 0)
    elif info.evlr_count:
        struct.pack_into("<QI", head, 235, 0, 0)
    return bytes(head + body + gap)
