# A folder on a cluster: every LAS tile into LAZ, VLRs and EVLRs kept, on the Dask
# cluster at ADDRESS.
import pathlib
import sys

from dask.distributed import Client

import vantorix.convert

src, dst, address = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
tiles = sorted(src.glob("*.las"))
with Client(address) as client:
    jobs = client.map(vantorix.convert.convert, tiles, [dst / f"{t.stem}.laz" for t in tiles])
    print(sum(summary.points for summary in client.gather(jobs)))
