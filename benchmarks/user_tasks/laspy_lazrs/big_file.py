# One big file on every core: all its points as named fields.
import sys

import laspy

points = laspy.read(sys.argv[1], laz_backend=laspy.LazBackend.LazrsParallel)
print(len(points), points.gps_time.max())
