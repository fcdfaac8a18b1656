# A cut file: every intact record of a LAZ file cut short, as named fields.
import sys

from vantorix import las

try:
    header, points = las.read_points(sys.argv[1])
except las.IncompleteFile as error:
    print(error)  # where the data ends, which records are intact
    points = error.points
print(len(points), "intact records", points["X"].max(initial=0))
