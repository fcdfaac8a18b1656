"""Render a LAS/LAZ file to a PNG: a top view coloured by height or class.

    python examples/render_png.py FILE.laz out.png [--by height|class] [--size 1024]

Needs matplotlib (pip install ".[plot]").
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from structured_records import classes, coordinates, read_records  # noqa: E402


def render(path, out, by="height", size=1024, max_points=2_000_000):
    import matplotlib

    matplotlib.use("Agg")  # no screen needed
    import matplotlib.pyplot as plt

    header, points = read_records(path)
    if len(points) > max_points:  # an even thinning keeps the picture and the memory small
        points = points[:: len(points) // max_points + 1]
    x, y, z = coordinates(header, points)
    values = z if by == "height" else classes(header, points)
    order = np.argsort(z)  # higher points drawn last, as seen from above
    dpi = 100
    fig = plt.figure(figsize=(size / dpi, size / dpi), dpi=dpi)
    ax = fig.add_axes([0, 0, 1, 1])
    ax.scatter(
        x[order],
        y[order],
        c=values[order],
        s=0.5,
        marker=".",
        linewidths=0,
        cmap="terrain" if by == "height" else "tab20",
    )
    ax.set_aspect("equal")
    ax.axis("off")
    fig.savefig(out, dpi=dpi)
    plt.close(fig)
    return len(points)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("out")
    parser.add_argument("--by", choices=["height", "class"], default="height")
    parser.add_argument(
        "--size", type=int, default=1024, help="picture width and height in pixels"
    )
    args = parser.parse_args(argv)
    n = render(args.file, args.out, args.by, args.size)
    print(f"{args.out}: {n:,} points coloured by {args.by}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
