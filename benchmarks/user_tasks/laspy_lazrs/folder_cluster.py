# A folder on a cluster: every LAS tile into LAZ, VLRs and EVLRs kept, on the Dask
# cluster at ADDRESS.
import pathlib
import sys

import laspy
from dask.distributed import Client


def convert(src, dst):
    points = laspy.read(src)  # the EVLRs are read with the points
    points.write(dst)
    return len(points)


src, dst, address = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
tiles = sorted(src.glob("*.las"))
with Client(address) as client:
    jobs = client.map(convert, tiles, [dst / f"{t.stem}.laz" for t in tiles])
    print(sum(client.gather(jobs)))
