# A seek: the scaled coordinates of 1,000 points from point N on.
import sys

from vantorix import las

header, points = las.read_points(sys.argv[1], start=int(sys.argv[2]), count=1000)
print(las.xyz(points, header)[:5])
