# Writing from numpy: coordinates and classes into a LAZ file of point format 3.
import sys

import numpy as np

import vantorix
from vantorix import las

rng = np.random.default_rng(0)
xyz = rng.random((100_000, 3)) * 1000
scales, offsets = (0.01, 0.01, 0.01), tuple(xyz.min(axis=0))
points = np.zeros(len(xyz), las.point_dtype(3))
points["X"], points["Y"], points["Z"] = np.round((xyz - offsets) / scales).T
points["classification"] = 2
points["return_bits"] = 0x09  # first of one return
header = las.header_from_records(points, 3, scales=scales, offsets=offsets)
with open(sys.argv[1], "wb") as out, vantorix.LasZipper(out, header) as zipper:
    zipper.compress(points.view(np.uint8))
