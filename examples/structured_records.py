"""Point records as a numpy structured array with named fields.

    python examples/structured_records.py FILE.las|.laz

vantorix.las gives the dtype of the file's point format (0 to 10, extra bytes
as one trailing field) and reads the points into an array of it, whose fields
are indexed by name.
"""

import argparse
import os
import sys

import numpy as np
import numpy.typing as npt

from vantorix import las


def read_records(path: str | os.PathLike[str]) -> tuple[las.Header, npt.NDArray[np.void]]:
    """All points of a LAS or LAZ file as (header, structured array)."""
    return las.read_points(path)  # one decompress_into into the array's bytes


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("file")
    args = parser.parse_args(argv)
    header, points = read_records(args.file)
    xyz = las.xyz(points, header)
    fields = ", ".join(points.dtype.names or ())
    print(f"{len(points):,} points of format {header.point_format}; fields: {fields}")
    lo, hi = xyz.min(axis=0), xyz.max(axis=0)
    print(f"x {lo[0]:.2f} .. {hi[0]:.2f}   y {lo[1]:.2f} .. {hi[1]:.2f}", end="")
    print(f"   z {lo[2]:.2f} .. {hi[2]:.2f}")
    values, counts = np.unique(las.classification(points), return_counts=True)
    print("classes  " + "  ".join(f"{v}: {c:,}" for v, c in zip(values, counts)))
    for i in range(min(3, len(points))):
        x, y, z = xyz[i]
        print(f"point {i}: x={x:.2f} y={y:.2f} z={z:.2f} intensity={points['intensity'][i]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
