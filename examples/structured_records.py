"""Point records as a numpy structured array with named fields.

    python examples/structured_records.py FILE.las|.laz

The dtype is built from the header (point formats 0 to 10, extra bytes as one
trailing field), so one decompress_into() fills an array whose fields can be
indexed by name.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lasformat  # noqa: E402

import vantorix  # noqa: E402


def read_records(path):
    """All points of a LAS or LAZ file as (header, structured array)."""
    with open(path, "rb") as f, vantorix.LasUnZipper(f) as unzipper:
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        points = np.empty(count, lasformat.dtype_for(header))
        unzipper.decompress_into(points.view(np.uint8))  # the codec wants a byte view
    return header, points


def coordinates(header, points):
    """Scaled and offset coordinates, as float64 arrays."""
    return (
        points["X"] * header.x_scale_factor + header.x_offset,
        points["Y"] * header.y_scale_factor + header.y_offset,
        points["Z"] * header.z_scale_factor + header.z_offset,
    )


def classes(header, points):
    """Classification numbers: the low five bits for formats 0 to 5, the byte for 6 to 10."""
    c = points["classification"]
    return c & 0x1F if header.point_data_format < 6 else c


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    args = parser.parse_args(argv)
    header, points = read_records(args.file)
    x, y, z = coordinates(header, points)
    print(
        f"{len(points):,} points of format {header.point_data_format}; fields: {', '.join(points.dtype.names)}"
    )
    print(
        f"x {x.min():.2f} .. {x.max():.2f}   y {y.min():.2f} .. {y.max():.2f}   z {z.min():.2f} .. {z.max():.2f}"
    )
    values, counts = np.unique(classes(header, points), return_counts=True)
    print("classes  " + "  ".join(f"{v}: {c:,}" for v, c in zip(values, counts)))
    for i in range(min(3, len(points))):
        print(
            f"point {i}: x={x[i]:.2f} y={y[i]:.2f} z={z[i]:.2f} intensity={points['intensity'][i]}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
