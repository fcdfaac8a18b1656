# Writing from numpy: coordinates and classes into a LAZ file of point format 3.
import sys

import laspy
import numpy as np

rng = np.random.default_rng(0)
xyz = rng.random((100_000, 3)) * 1000
header = laspy.LasHeader(point_format=3, version="1.2")
header.scales, header.offsets = np.array([0.01] * 3), xyz.min(axis=0)
points = laspy.LasData(header)
points.x, points.y, points.z = xyz.T
points.classification = np.full(len(xyz), 2, np.uint8)
points.return_number = points.number_of_returns = np.ones(len(xyz), np.uint8)
points.write(sys.argv[1])
