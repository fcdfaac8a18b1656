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
import numpy.typing as npt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lasformat  # noqa: E402

import vantorix  # noqa: E402


def read_records(
    path: str | os.PathLike[str],
) -> tuple[vantorix.LasZipHeader, npt.NDArray[np.void]]:
    """All points of a LAS or LAZ file as (header, structured array)."""
    with open(path, "rb") as f, vantorix.LasUnZipper(f) as unzipper:
        header = unzipper.header
        count = header.number_of_point_records or header.extended_number_of_point_records
        points = np.empty(count, lasformat.dtype_for(header))
        unzipper.decompress_into(points.view(np.uint8))  # the codec wants a byte view
    return header, points


type Coordinates = npt.NDArray[np.float64]


def coordinates(
    header: vantorix.LasZipHeader, points: npt.NDArray[np.void]
) -> tuple[Coordinates, Coordinates, Coordinates]:
    """Scaled and offset coordinates, as float64 arrays."""
    return (
        points["X"] * header.x_scale_factor + header.x_offset,
        points["Y"] * header.y_scale_factor + header.y_offset,
        points["Z"] * header.z_scale_factor + header.z_offset,
    )


def classes(header: vantorix.LasZipHeader, points: npt.NDArray[np.void]) -> npt.NDArray[np.uint8]:
    """Classification numbers: the low five bits for formats 0 to 5, the byte for 6 to 10."""
    c: npt.NDArray[np.uint8] = points["classification"]
    return c & np.uint8(0x1F) if header.point_data_format < 6 else c


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    args = parser.parse_args(argv)
    header, points = read_records(args.file)
    x, y, z = coordinates(header, points)
    fields = ", ".join(points.dtype.names or ())
    print(f"{len(points):,} points of format {header.point_data_format}; fields: {fields}")
    print(f"x {x.min():.2f} .. {x.max():.2f}   y {y.min():.2f} .. {y.max():.2f}", end="")
    print(f"   z {z.min():.2f} .. {z.max():.2f}")
    values, counts = np.unique(classes(header, points), return_counts=True)
    print("classes  " + "  ".join(f"{v}: {c:,}" for v, c in zip(values, counts)))
    for i in range(min(3, len(points))):
        print(
            f"point {i}: x={x[i]:.2f} y={y[i]:.2f} z={z[i]:.2f} intensity={points['intensity'][i]}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
