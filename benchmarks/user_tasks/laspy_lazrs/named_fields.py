# Named fields: mean intensity, ground points and the bounds of a LAZ file.
import sys

import laspy
import numpy as np

points = laspy.read(sys.argv[1])
xyz = np.column_stack([points.x, points.y, points.z])
print(points.intensity.mean(), np.count_nonzero(points.classification == 2))
print(xyz.min(axis=0), xyz.max(axis=0))
