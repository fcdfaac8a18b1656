# A cut file: every intact record of a LAZ file cut short, as named fields.
import sys

import laspy
import numpy as np

parts = []
with laspy.open(sys.argv[1]) as reader:
    try:
        for chunk in reader.chunk_iterator(100_000):
            parts.append(chunk.array)
    except Exception as error:  # lazrs's error for the missing bytes
        print(error)
points = np.concatenate(parts) if parts else np.empty(0, reader.header.point_format.dtype())
print(len(points), "intact records", points["X"].max(initial=0))
