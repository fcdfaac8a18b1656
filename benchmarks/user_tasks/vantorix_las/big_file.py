# One big file on every core: all its points as named fields.
import sys

import vantorix.parallel
from vantorix import las

records = vantorix.parallel.read(sys.argv[1])
points = records.view(las.read_header(sys.argv[1]).dtype)
print(len(points), points["gps_time"].max())
