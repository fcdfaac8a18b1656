"""Where the regions of a LAS/LAZ file lie, and small byte patches of them:
for crafting broken files in the guard tests and the fuzz campaign.

Offsets are those of the LAS format and of LASzip's VLR payload:
compressor, coder, version (major, minor, revision), options, chunk size,
number and offset of special EVLRs, item count, then per item its type,
size and version.
"""

import struct

HEADER_SIZE = 94  # u16
OFFSET_TO_POINT_DATA = 96  # u32
NUMBER_OF_VLRS = 100  # u32
POINT_FORMAT = 104  # u8
RECORD_LENGTH = 105  # u16
LEGACY_COUNT = 107  # u32
EVLR_START = 235  # u64, LAS 1.4
EVLR_COUNT = 243  # u32, LAS 1.4
EXTENDED_COUNT = 247  # u64, LAS 1.4

VLR_HEADER = struct.Struct("<H16sHH32s")
LASZIP_PAYLOAD = struct.Struct("<HHBBHIIqqH")
ITEM = struct.Struct("<HHH")

# LASzip's item types.
BYTE, POINT10, GPSTIME11, RGB12, WAVEPACKET13 = 0, 6, 7, 8, 9
POINT14, RGB14, RGBNIR14, WAVEPACKET14, BYTE14 = 10, 11, 12, 13, 14
# LASzip's compressors.
NONE, POINTWISE, POINTWISE_CHUNKED, LAYERED_CHUNKED = 0, 1, 2, 3
VARIABLE_CHUNKS = 0xFFFFFFFF


class Layout:
    """The regions of one file, found by following its own offsets (which
    must lie inside the data)."""

    def __init__(self, data):
        self.size = len(data)
        self.header_size, self.offset_to_point_data, self.vlr_count = struct.unpack_from(
            "<HII", data, HEADER_SIZE
        )
        (self.record_length,) = struct.unpack_from("<H", data, RECORD_LENGTH)
        self.compressed = bool(data[POINT_FORMAT] & 0xC0)
        self.vlrs = []  # (start of the VLR header, user id, record id, payload length)
        position = self.header_size
        for _ in range(self.vlr_count):
            if position + VLR_HEADER.size > len(data):
                break
            _, user, record, length, _ = VLR_HEADER.unpack_from(data, position)
            self.vlrs.append((position, user.rstrip(b"\0"), record, length))
            position += VLR_HEADER.size + length
        self.laszip = None  # offset of the LASzip VLR's payload
        for start, user, record, _ in self.vlrs:
            if (user, record) == (b"laszip encoded", 22204):
                self.laszip = start + VLR_HEADER.size
        self.items = []
        if self.laszip is not None and self.laszip + LASZIP_PAYLOAD.size > len(data):
            self.laszip = None
        if self.laszip is not None:
            (self.compressor, _, _, _, _, _, self.chunk_size, _, _, count) = (
                LASZIP_PAYLOAD.unpack_from(data, self.laszip)
            )
            first = self.laszip + LASZIP_PAYLOAD.size
            count = min(count, (len(data) - first) // ITEM.size)
            self.items = [ITEM.unpack_from(data, first + ITEM.size * i) for i in range(count)]
        # The chunk table: its position is the i64 that opens the point data.
        self.chunk_table = None
        chunked = self.laszip is not None and self.compressor in (
            POINTWISE_CHUNKED,
            LAYERED_CHUNKED,
        )
        if chunked and self.offset_to_point_data + 8 <= len(data):
            (pointer,) = struct.unpack_from("<q", data, self.offset_to_point_data)
            if pointer == -1 and len(data) >= 8:
                (pointer,) = struct.unpack_from("<q", data, len(data) - 8)
            if 0 < pointer <= len(data) - 8:
                self.chunk_table = pointer

    def laszip_field(self, name):
        """Offset of a field of the LASzip VLR's payload."""
        fields = [
            "compressor",
            "coder",
            "major",
            "minor",
            "revision",
            "options",
            "chunk_size",
            "special_evlr_count",
            "special_evlr_offset",
            "item_count",
        ]
        sizes = [2, 2, 1, 1, 2, 4, 4, 8, 8, 2]
        return self.laszip + sum(sizes[: fields.index(name)])

    def item(self, index):
        """Offset of an item (type, size, version) of the LASzip VLR."""
        return self.laszip + LASZIP_PAYLOAD.size + ITEM.size * index


def patch(data, offset, fmt, *values):
    """The data with struct-packed values written at offset."""
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, *values)
    return bytes(out)


def with_items(data, items, compressor=None):
    """The LAZ data with its LASzip VLR's items (same count) and compressor
    replaced."""
    layout = Layout(data)
    assert len(items) == len(layout.items)
    out = bytearray(data)
    for i, item in enumerate(items):
        ITEM.pack_into(out, layout.item(i), *item)
    if compressor is not None:
        struct.pack_into("<H", out, layout.laszip_field("compressor"), compressor)
    return bytes(out)


def vlr(user_id, record_id, payload, length=None):
    """A VLR's bytes; `length` overrides the payload length it states."""
    stated = len(payload) if length is None else length
    return VLR_HEADER.pack(0, user_id, record_id, stated, b"") + payload


def insert(data, position, block, vlrs=0):
    """The data with `block` (holding `vlrs` VLRs) inserted before the point
    data at `position`, and every absolute offset after it moved on: the
    point data, the chunk table pointer, the EVLRs."""
    layout = Layout(data)
    assert layout.header_size <= position <= layout.offset_to_point_data
    out = bytearray(data[:position] + block + data[position:])
    shift = len(block)
    struct.pack_into(
        "<II",
        out,
        OFFSET_TO_POINT_DATA,
        layout.offset_to_point_data + shift,
        layout.vlr_count + vlrs,
    )
    if layout.chunk_table is not None:
        (pointer,) = struct.unpack_from("<q", out, layout.offset_to_point_data + shift)
        if pointer > 0:
            struct.pack_into("<q", out, layout.offset_to_point_data + shift, pointer + shift)
    if layout.header_size >= EXTENDED_COUNT + 8:
        (evlr_start,) = struct.unpack_from("<Q", out, EVLR_START)
        if evlr_start:
            struct.pack_into("<Q", out, EVLR_START, evlr_start + shift)
    return bytes(out)


def with_count(data, count, legacy=True, extended=True):
    """The bytes with the header's point count set to `count`: the legacy
    count where the file keeps one there (or its point format does), the
    64-bit one of a LAS 1.4 header."""
    out = bytearray(data)
    (old,) = struct.unpack_from("<I", data, LEGACY_COUNT)
    if legacy and (old or data[104] & 0x3F < 6):
        struct.pack_into("<I", out, LEGACY_COUNT, count)
    if extended and data[25] >= 4 and Layout(data).header_size >= EXTENDED_COUNT + 8:
        struct.pack_into("<Q", out, EXTENDED_COUNT, count)
    return bytes(out)


def unchunked(data):
    """The LAZ bytes of one chunk (a pointwise-chunked file of fewer points
    than its chunk size) as LASzip's unchunked compressor 1 writes them, as
    older writers made them: no chunk table and no pointer to one, the
    compressor field 1. The chunk's bytes are those compressor 1 writes for
    the same records: the raw first point, then one arithmetic coder's
    output up to its flush."""
    layout = Layout(data)
    assert layout.compressor == POINTWISE_CHUNKED and layout.chunk_table is not None
    begin = layout.offset_to_point_data
    out = bytearray(data[:begin] + data[begin + 8 : layout.chunk_table])
    struct.pack_into("<H", out, layout.laszip_field("compressor"), POINTWISE)
    return bytes(out)
