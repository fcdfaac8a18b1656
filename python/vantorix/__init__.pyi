"""Type stub for the vantorix extension module (LASzip for Python file objects and buffers)."""

import os
import types
import typing
from collections.abc import Buffer

import numpy
import numpy.typing

# A file name as open() takes one.
type _FileName = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]

class _BinaryReader(typing.Protocol):
    """What LASzip reads through: a binary file object open for reading (open(name,
    'rb'), io.BytesIO, ...). The module calls read(size), seek(offset, whence) and tell()
    only; read() must return bytes."""

    def read(self, size: int, /) -> bytes: ...
    def seek(self, offset: int, whence: int, /) -> object: ...
    def tell(self) -> typing.SupportsIndex: ...

class _BinaryWriter(typing.Protocol):
    """What LASzip writes through: a binary file object open for writing and seeking
    (open(name, 'wb'), io.BytesIO, ...). The module calls write(data), seek(offset, whence)
    and tell() only; write() returns the number of bytes it took."""

    def write(self, data: bytes, /) -> typing.SupportsIndex: ...
    def seek(self, offset: int, whence: int, /) -> object: ...
    def tell(self) -> typing.SupportsIndex: ...

class LaszipError(Exception):
    """Raised for every failing LASzip call, with the library's own text. When the
    cause was the caller's file object (it raised, returned the wrong type or stopped
    making progress), the message says so and `__cause__` is the file object's exception.

    Raised by a read that reached where an imperfect file's records end, it carries
    `intact_records` (records 0 to intact_records - 1 are intact) and `records_stated`
    (the records the header states); on any other LaszipError both are None."""

    intact_records: int | None
    records_stated: int | None

DECOMPRESS_SELECTIVE_ALL: int
DECOMPRESS_SELECTIVE_CHANNEL_RETURNS_XY: int
DECOMPRESS_SELECTIVE_Z: int
DECOMPRESS_SELECTIVE_CLASSIFICATION: int
DECOMPRESS_SELECTIVE_FLAGS: int
DECOMPRESS_SELECTIVE_INTENSITY: int
DECOMPRESS_SELECTIVE_SCAN_ANGLE: int
DECOMPRESS_SELECTIVE_USER_DATA: int
DECOMPRESS_SELECTIVE_POINT_SOURCE: int
DECOMPRESS_SELECTIVE_GPS_TIME: int
DECOMPRESS_SELECTIVE_RGB: int
DECOMPRESS_SELECTIVE_NIR: int
DECOMPRESS_SELECTIVE_WAVEPACKET: int
DECOMPRESS_SELECTIVE_BYTE0: int
DECOMPRESS_SELECTIVE_BYTE1: int
DECOMPRESS_SELECTIVE_BYTE2: int
DECOMPRESS_SELECTIVE_BYTE3: int
DECOMPRESS_SELECTIVE_BYTE4: int
DECOMPRESS_SELECTIVE_BYTE5: int
DECOMPRESS_SELECTIVE_BYTE6: int
DECOMPRESS_SELECTIVE_BYTE7: int
DECOMPRESS_SELECTIVE_EXTRA_BYTES: int

class LasUnZipper:
    """Decompresses the points of a LAS or LAZ file read from a binary file object into
    raw point records (`point_data_record_length` bytes each, laid out as in an
    uncompressed LAS file).

    A call made while the object is already inside one (from its file object's methods,
    or from another thread) raises RuntimeError and changes nothing."""

    @typing.overload
    def __init__(self, file_object: _BinaryReader) -> None:
        """Opens a reader on `file_object`, which must stand at position 0; with
        `decompression_selection` (a sum of the `DECOMPRESS_SELECTIVE_*` flags) the layered
        point formats 6 to 10 decode only those fields.

        Raises ValueError when the file object is not at position 0, the file object's own
        error (AttributeError, ...) when it has no usable tell(), and LaszipError when the
        file's structure is damaged (checked before LASzip reads it), when LASzip refuses the
        file, or when the file object fails or returns something other than bytes."""
    @typing.overload
    def __init__(
        self, file_object: _BinaryReader, decompression_selection: typing.SupportsInt
    ) -> None: ...
    @property
    def header(self) -> LasZipHeader:
        """The file's header, field by field (live: it belongs to the reader)."""
    def decompress_into(self, buffer: Buffer) -> None:
        """Fills the buffer with the next whole records, in file order; a buffer
        smaller than one record takes nothing.

        Raises ValueError for a read-only or non-contiguous buffer, for one whose items are
        not bytes (a numpy structured array: pass `array.view(numpy.uint8)`), for more
        records than remain, after `close()`, and after an earlier read failed (until `seek()`);
        LaszipError when LASzip or the file object fails while reading."""
    def seek(self, index: typing.SupportsInt) -> None:
        """Makes point `index` (0 up to the point count) the next record to
        decompress; it also restarts the reader after a failed read.

        Raises ValueError for an index outside the file's points or after `close()`,
        and LaszipError when LASzip or the file object fails while seeking."""
    def close(self) -> None:
        """Closes the reader; later calls on it raise, a second close does nothing.

        Raises LaszipError when LASzip fails to close the reader."""
    def __enter__(self) -> typing.Self:
        """`with LasUnZipper(f) as u:` closes the object at the end of the block."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: types.TracebackType | None,
    ) -> None:
        """Closes the object; leaving by an exception, a failing close is not raised over
        that exception."""
    def __repr__(self) -> str:
        """The point format, the next point and the count, or closed."""

class LasZipper:
    """Compresses raw point records from buffers into LAZ on a writable, seekable binary
    file object.

    A call made while the object is already inside one (from its file object's methods,
    or from another thread) raises RuntimeError and changes nothing."""

    def __init__(self, file_object: _BinaryWriter, header: bytes, /) -> None:
        """Writes the compressed header for `header` (the bytes before the
        first point of a LAS file: header and VLRs) at the start of `file_object`, which
        must stand at position 0 and not be in append mode.

        The output states no EVLR (its EVLR position and count are 0): a caller that
        appends EVLRs after `done()` sets both.

        Raises ValueError when the file object is not at position 0, TypeError when
        `header` is not bytes (a bytearray neither: pass `bytes(header)`), and LaszipError when LASzip refuses the header or the file
        object fails."""
    @property
    def header(self) -> LasZipHeader:
        """The header the compressor was opened with, field by field."""
    def compress(self, buffer: Buffer, /) -> int:
        """Compresses every whole record in the buffer (a trailing part record
        is ignored) and returns 0; call it as often as needed.

        Raises ValueError after `done()`, for a non-contiguous buffer and for one whose
        items are not bytes (`array.view(numpy.uint8)`), and LaszipError
        when LASzip or the file object fails (then and at every later call)."""
    def done(self) -> None:
        """Finishes the compressed data: writes the chunk table and completes the
        header's counts and bounds from the points compressed. The file object then
        stands at the end of the compressed data.

        LASzip rewrites these header fields: the point counts, the counts by return and
        the bounds (from the points), the generating software (LASzip's own name), the
        legacy counts of point formats 6 to 10 (0), and the point format, VLR count and
        offset to the points (for its LASzip VLR); the others stay as given.

        Raises LaszipError if any write, seek or tell of the file object failed, now or
        before, so an incomplete output is never reported as finished, ValueError after the
        output was abandoned, and RuntimeError in a process forked from the one that made
        the LasZipper."""
    def __enter__(self) -> typing.Self:
        """`with LasZipper(f, header) as z:` calls `done()` when the block ends cleanly."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: types.TracebackType | None,
    ) -> None:
        """Calls `done()` after a clean block. Leaving by an exception abandons the output
        instead: nothing more is written, and its first four bytes (the file signature)
        are zeroed, so that no reader takes it for a finished file. A LasZipper dropped
        without `done()` completes the output if it has compressed every record its header
        states, and abandons it otherwise, with a ResourceWarning either way.

        Only `done()` raises a failure of the completion; one on destruction abandons the
        output (its warning says so). In a process forked from the one that made the
        LasZipper, nothing is written, completed or zeroed: the output is the parent's."""
    def __repr__(self) -> str:
        """The point format, the points compressed, and open, done, failed or abandoned."""

class LasZipDll:
    """One LASzip handle, driven call by call as LASzip's C API does: a reader or a
    writer, its header and its current point as live records.

        with vantorix.LasZipDll() as dll:
            dll.open_reader("tile.laz")
            h, p = dll.header, dll.point
            for _ in range(h.number_of_point_records or h.extended_number_of_point_records):
                dll.read_point()
                x = p.X * h.x_scale_factor + h.x_offset
                c = p.extended_classification if h.point_data_format >= 6 else p.classification

    A call made while the object is already inside one (from its file object's methods,
    or from another thread) raises RuntimeError and changes nothing."""

    def __init__(self) -> None:
        """Creates the handle.

        Raises LaszipError when LASzip cannot create it."""
    @typing.overload
    def open_reader(self, file_name: _FileName, /) -> bool:
        """Opens a reader on a file name (str, bytes or os.PathLike, as open() takes
        one) or a seekable binary file object standing at position 0, and returns whether
        the points are compressed.

        Raises ValueError for a file name with a NUL character, and LaszipError when the
        file is missing, damaged or refused, or the file object fails."""
    @typing.overload
    def open_reader(self, file_object: _BinaryReader, /) -> bool: ...
    @property
    def header(self) -> LasZipHeader:
        """The handle's header record, live: what a reader read, what a writer writes."""
    @property
    def point(self) -> LasZipPoint:
        """The handle's point record, live: `read_point()` fills it, `write_point()`
        writes it."""
    def read_point(self) -> None:
        """Reads the next point into `point`.

        Raises LaszipError when no reader is open, all points have been read, an earlier
        read failed (close and open the reader again), or LASzip or the file object fails."""
    def close_reader(self) -> None:
        """Closes the reader, if one is open.

        Raises LaszipError when LASzip or the file object fails while closing."""
    def close_writer(self) -> None:
        """Closes the writer, if one is open, completing the file.

        Raises LaszipError when LASzip fails to finish the file."""
    def set_header(self, header: LasZipHeader, /) -> None:
        """Copies `header` (fields and VLRs) into the handle's header, before
        `open_writer()`.

        Raises ValueError for the handle's own header and for a VLR count the header does
        not hold, and LaszipError when LASzip refuses the header."""
    def get_warning(self) -> str | None:
        """The library's last warning for this handle, or None.

        Raises LaszipError when LASzip fails to report it."""
    def set_point_type_and_size(
        self, point_type: typing.SupportsInt, point_size: typing.SupportsInt, /
    ) -> None:
        """Sets the header's point format and record length for a writer.

        Raises LaszipError when LASzip refuses the combination."""
    def set_point(self, point: LasZipPoint, /) -> None:
        """Copies `point` into the handle's point, for `write_point()`.

        Raises ValueError for the handle's own point and for a different count of extra
        bytes, and LaszipError when LASzip refuses the point."""
    def write_point(self) -> None:
        """Writes the handle's point.

        Raises LaszipError when no writer is open or LASzip fails to write."""
    def update_inventory(self) -> None:
        """Counts the handle's point into the counts and bounds that
        `close_writer()` writes into the header.

        Raises LaszipError when LASzip fails."""
    def open_writer(self, file_name: _FileName, compress: bool, /) -> None:
        """Opens a writer on a file name (str, bytes or os.PathLike; LAZ when
        `compress` is true) with the handle's header.

        Raises ValueError for a file name with a NUL character or a header whose VLR count
        differs from the VLRs the handle holds, and LaszipError when LASzip cannot open
        or write the file."""
    def __enter__(self) -> typing.Self:
        """`with LasZipDll() as d:` closes what is open at the end of the block."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: types.TracebackType | None,
    ) -> None:
        """Closes the reader and the writer. Leaving by an exception, the writer's file is
        abandoned instead of completed (its file signature zeroed), as when the object is
        dropped with its writer open (with a ResourceWarning)."""
    def __repr__(self) -> str:
        """What is open: the reader's point format, next point and count, the points a
        writer wrote."""

class LasZipHeader:
    """A LAS header record as LASzip holds it. One made from Python owns a zeroed record
    of its own; one from a reader, writer or handle is a live view of that object's.
    Integer fields raise TypeError for non-integers and for values outside the field's
    range."""

    def __init__(self) -> None:
        """A zeroed header record of its own, for `LasZipDll.set_header()`."""
    def __repr__(self) -> str:
        """The LAS version, the point format, the record length and the point count."""
    @property
    def file_source_ID(self) -> int: ...
    @file_source_ID.setter
    def file_source_ID(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def global_encoding(self) -> int: ...
    @global_encoding.setter
    def global_encoding(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def project_ID_GUID_data_1(self) -> int: ...
    @project_ID_GUID_data_1.setter
    def project_ID_GUID_data_1(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def project_ID_GUID_data_2(self) -> int: ...
    @project_ID_GUID_data_2.setter
    def project_ID_GUID_data_2(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def project_ID_GUID_data_3(self) -> int: ...
    @project_ID_GUID_data_3.setter
    def project_ID_GUID_data_3(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def project_ID_GUID_data_4(self) -> str: ...
    @project_ID_GUID_data_4.setter
    def project_ID_GUID_data_4(self, value: str | bytes | bytearray, /) -> None: ...
    @property
    def version_major(self) -> int: ...
    @version_major.setter
    def version_major(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def version_minor(self) -> int: ...
    @version_minor.setter
    def version_minor(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def system_identifier(self) -> str: ...
    @system_identifier.setter
    def system_identifier(self, value: str | bytes | bytearray, /) -> None: ...
    @property
    def generating_software(self) -> str: ...
    @generating_software.setter
    def generating_software(self, value: str | bytes | bytearray, /) -> None: ...
    @property
    def file_creation_day(self) -> int: ...
    @file_creation_day.setter
    def file_creation_day(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def file_creation_year(self) -> int: ...
    @file_creation_year.setter
    def file_creation_year(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def header_size(self) -> int: ...
    @header_size.setter
    def header_size(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def offset_to_point_data(self) -> int: ...
    @offset_to_point_data.setter
    def offset_to_point_data(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def number_of_variable_length_records(self) -> int: ...
    @number_of_variable_length_records.setter
    def number_of_variable_length_records(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def point_data_format(self) -> int: ...
    @point_data_format.setter
    def point_data_format(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def point_data_record_length(self) -> int: ...
    @point_data_record_length.setter
    def point_data_record_length(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def number_of_point_records(self) -> int: ...
    @number_of_point_records.setter
    def number_of_point_records(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def number_of_points_by_return(self) -> numpy.typing.NDArray[numpy.uint32]:
        """Legacy counts by return: a writable numpy view on the record."""
    @property
    def x_scale_factor(self) -> float: ...
    @x_scale_factor.setter
    def x_scale_factor(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def y_scale_factor(self) -> float: ...
    @y_scale_factor.setter
    def y_scale_factor(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def z_scale_factor(self) -> float: ...
    @z_scale_factor.setter
    def z_scale_factor(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def x_offset(self) -> float: ...
    @x_offset.setter
    def x_offset(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def y_offset(self) -> float: ...
    @y_offset.setter
    def y_offset(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def z_offset(self) -> float: ...
    @z_offset.setter
    def z_offset(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def max_x(self) -> float: ...
    @max_x.setter
    def max_x(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def min_x(self) -> float: ...
    @min_x.setter
    def min_x(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def max_y(self) -> float: ...
    @max_y.setter
    def max_y(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def min_y(self) -> float: ...
    @min_y.setter
    def min_y(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def max_z(self) -> float: ...
    @max_z.setter
    def max_z(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def min_z(self) -> float: ...
    @min_z.setter
    def min_z(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def start_of_waveform_data_packet_record(self) -> int: ...
    @start_of_waveform_data_packet_record.setter
    def start_of_waveform_data_packet_record(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def start_of_first_extended_variable_length_record(self) -> int: ...
    @start_of_first_extended_variable_length_record.setter
    def start_of_first_extended_variable_length_record(
        self, value: typing.SupportsInt, /
    ) -> None: ...
    @property
    def number_of_extended_variable_length_records(self) -> int: ...
    @number_of_extended_variable_length_records.setter
    def number_of_extended_variable_length_records(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def extended_number_of_point_records(self) -> int: ...
    @extended_number_of_point_records.setter
    def extended_number_of_point_records(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def extended_number_of_points_by_return(self) -> numpy.typing.NDArray[numpy.uint64]:
        """LAS 1.4 counts by return: a writable numpy view on the record."""

class LasZipPoint:
    """A point record as LASzip holds it. One made from Python owns a zeroed record of
    its own; `LasZipDll.point` is a live view of the handle's. Integer fields raise
    TypeError for non-integers and for values outside the field's range."""

    def __init__(self) -> None:
        """A zeroed point record of its own, for `LasZipDll.set_point()`."""
    def __repr__(self) -> str:
        """The integer coordinates (before the header's scale and offset) and the class."""
    @property
    def X(self) -> int: ...
    @X.setter
    def X(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def Y(self) -> int: ...
    @Y.setter
    def Y(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def Z(self) -> int: ...
    @Z.setter
    def Z(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def intensity(self) -> int: ...
    @intensity.setter
    def intensity(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def return_number(self) -> int: ...
    @return_number.setter
    def return_number(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def number_of_returns(self) -> int: ...
    @number_of_returns.setter
    def number_of_returns(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def scan_direction_flag(self) -> int: ...
    @scan_direction_flag.setter
    def scan_direction_flag(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def edge_of_flight_line(self) -> int: ...
    @edge_of_flight_line.setter
    def edge_of_flight_line(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def classification(self) -> int:
        """The class of point formats 0 to 5 (0 to 31). For formats 6 to 10 read
        `extended_classification`: LASzip copies a class below 32 here and 0 for any other,
        so class 65 of a format 8 file reads 0 here."""
    @classification.setter
    def classification(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def synthetic_flag(self) -> int: ...
    @synthetic_flag.setter
    def synthetic_flag(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def keypoint_flag(self) -> int: ...
    @keypoint_flag.setter
    def keypoint_flag(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def withheld_flag(self) -> int: ...
    @withheld_flag.setter
    def withheld_flag(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def scan_angle_rank(self) -> str:
        """The field's byte as a one-character str, U+0000 to U+00FF (the byte unsigned:
        an angle of -1 reads as U+00FF). Takes a one-character str in that range, or bytes
        or a bytearray holding one (a single byte, or a character's UTF-8 encoding); raises
        ValueError for none, several or a character above U+00FF."""
    @scan_angle_rank.setter
    def scan_angle_rank(self, value: str | bytes | bytearray, /) -> None: ...
    @property
    def user_data(self) -> int: ...
    @user_data.setter
    def user_data(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def point_source_ID(self) -> int: ...
    @point_source_ID.setter
    def point_source_ID(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def extended_scan_angle(self) -> int: ...
    @extended_scan_angle.setter
    def extended_scan_angle(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def extended_point_type(self) -> int: ...
    @extended_point_type.setter
    def extended_point_type(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def extended_scanner_channel(self) -> int: ...
    @extended_scanner_channel.setter
    def extended_scanner_channel(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def extended_classification_flags(self) -> int: ...
    @extended_classification_flags.setter
    def extended_classification_flags(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def extended_classification(self) -> int:
        """The class of point formats 6 to 10 (0 to 255)."""
    @extended_classification.setter
    def extended_classification(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def extended_return_number(self) -> int: ...
    @extended_return_number.setter
    def extended_return_number(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def extended_number_of_returns(self) -> int: ...
    @extended_number_of_returns.setter
    def extended_number_of_returns(self, value: typing.SupportsInt, /) -> None: ...
    @property
    def gps_time(self) -> float: ...
    @gps_time.setter
    def gps_time(self, value: typing.SupportsFloat, /) -> None: ...
    @property
    def rgb(self) -> numpy.typing.NDArray[numpy.uint16]:
        """Red, green, blue (and NIR): a writable numpy view on the record."""
    @property
    def wave_packet(self) -> numpy.typing.NDArray[numpy.uint8]:
        """The wave packet's bytes: a writable numpy view on the record."""
    @property
    def extra_bytes(self) -> numpy.typing.NDArray[numpy.uint8]:
        """The point's extra bytes: a writable numpy view on the record.

        Raises ValueError when the point has no extra-byte storage: a LasZipPoint() made
        from Python, or the point of a LasZipDll whose point format carries no extra bytes."""

def get_version() -> tuple[int, int, int, int]:
    """LASzip's version as (major, minor, revision, build)."""

# Private, for vantorix.parallel: the chunk table LASzip writes after chunks of these sizes.
class _Chunks(typing.Protocol):
    def chunk_table(self, header: bytes, sizes: list[int], /) -> bytes: ...

_chunks: _Chunks
