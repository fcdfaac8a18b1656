"""A child program for tests/test_imperfect.py: reads a file as a caller
reads an imperfect one, so that a crash ends the child and not the suite.

    python tests/salvage_reader.py PATH

Prints JSON: for LasUnZipper through an io.BytesIO (read in batches; after a
failing batch, seek to its first record and read on one record at a time),
and for LasZipDll.open_reader with a file object, by name and by the name
of a named pipe (read_point until it fails), the records delivered (hex; LasZipDll: X, Y, Z per point)
and the message of the exception that ended the reading, "" when none did.
"""

import io
import json
import pathlib
import sys

from fileobjects import piped

import vantorix

BATCH = 100


def unzipper_records(data, batch=BATCH):
    """The raw records LasUnZipper delivers through an io.BytesIO, read in
    batches of `batch` and, after a failing one, from its first record one
    at a time; and the message of the exception that ended the reading, ""
    when none did."""
    records = bytearray()
    try:
        unzipper = vantorix.LasUnZipper(io.BytesIO(data))
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        length = header.point_data_record_length
        done = 0
        while done < count:
            n = min(batch, count - done)
            part = bytearray(n * length)
            try:
                unzipper.decompress_into(part)
            except vantorix.LaszipError:
                # The failing batch delivered nothing: its records from the start.
                unzipper.seek(done)
                one = bytearray(length)
                while done < count:
                    unzipper.decompress_into(one)
                    records += one
                    done += 1
                break
            records += part
            done += n
        return bytes(records), ""
    except Exception as e:  # noqa: BLE001 - the outcome is the report
        return bytes(records), f"{type(e).__name__}: {e}"


def dll_points(source, fields=("X", "Y", "Z")):
    """`fields` of each point LasZipDll.read_point delivers from `source` (a
    file object or a name) until it fails, and the message that ended it."""
    points = []
    try:
        dll = vantorix.LasZipDll()
        dll.open_reader(source)
        header = dll.header
        point = dll.point
        for _ in range(header.number_of_point_records or header.extended_number_of_point_records):
            dll.read_point()
            points.append([getattr(point, field) for field in fields])
        return points, ""
    except Exception as e:  # noqa: BLE001
        return points, f"{type(e).__name__}: {e}"


def main(path):
    data = pathlib.Path(path).read_bytes()
    records, message = unzipper_records(data)
    report = {
        "LasUnZipper": (records.hex(), message),
        "LasZipDll file object": dll_points(io.BytesIO(data)),
        "LasZipDll name": dll_points(path),
        "LasZipDll named pipe": dll_points(piped(data, f"{path}.pipe")),
    }
    print(json.dumps(report))


if __name__ == "__main__":
    main(sys.argv[1])
