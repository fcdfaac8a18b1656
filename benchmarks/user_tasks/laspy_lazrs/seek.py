# A seek: the scaled coordinates of 1,000 points from point N on.
import sys

import laspy
import numpy as np

with laspy.open(sys.argv[1]) as reader:
    reader.seek(int(sys.argv[2]))
    points = reader.read_points(1000)
print(np.column_stack([points.x, points.y, points.z])[:5])
