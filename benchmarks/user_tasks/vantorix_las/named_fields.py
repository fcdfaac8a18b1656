# Named fields: mean intensity, ground points and the bounds of a LAZ file.
import sys

import numpy as np

from vantorix import las

header, points = las.read_points(sys.argv[1])
xyz = las.xyz(points, header)
print(points["intensity"].mean(), np.count_nonzero(las.classification(points) == 2))
print(xyz.min(axis=0), xyz.max(axis=0))
