"""Render a LAS/LAZ file to a PNG: a top view coloured by height or class.

    python examples/render_png.py FILE.laz out.png [--by height|class] [--size 1024]

Heights are coloured between their 2nd and 98th percentiles, so a few high or
low outliers do not wash the picture out; classes take the usual ASPRS colours
(ground brown, vegetation green, buildings orange-red, water blue). Each point
is drawn as a square sized from the point density, so the ground is covered
without gaps. Needs matplotlib (pip install ".[plot]").
"""

import argparse
import os
import sys

import numpy as np
import numpy.typing as npt

from vantorix import las

BACKGROUND = "#101418"
TEXT = "#e8e8e8"
# ASPRS standard classes (LAS 1.4 table 17) and the colours maps usually give them.
CLASS_COLOURS = {
    0: ("never classified", "#9a9a9a"),
    1: ("unclassified", "#bdbdbd"),
    2: ("ground", "#b5651d"),
    3: ("low vegetation", "#a6e35a"),
    4: ("medium vegetation", "#4cbb17"),
    5: ("high vegetation", "#1b7a1b"),
    6: ("building", "#ff4b1f"),
    7: ("low noise", "#ff00ff"),
    8: ("model key point", "#ffd700"),
    9: ("water", "#1e90ff"),
    10: ("rail", "#8b4513"),
    11: ("road surface", "#707070"),
    12: ("overlap", "#ffb6c1"),
    13: ("wire guard", "#ffff66"),
    14: ("wire conductor", "#ffff00"),
    15: ("transmission tower", "#ffa500"),
    16: ("wire connector", "#ffe4b5"),
    17: ("bridge deck", "#c080ff"),
    18: ("high noise", "#ff1493"),
}
OTHER_CLASS = "#00e5ee"  # user-defined classes: a colour none of the standard ones has


def class_palette() -> npt.NDArray[np.float64]:
    """An RGBA colour for every class number 0-255."""
    from matplotlib.colors import to_rgba

    palette = np.tile(to_rgba(OTHER_CLASS), (256, 1))
    for number, (_, colour) in CLASS_COLOURS.items():
        palette[number] = to_rgba(colour)
    return palette


def height_limits(z: npt.NDArray[np.float64]) -> tuple[float, float]:
    """The colour range of the heights: their 2nd to 98th percentile, widened
    when that is flat (a level cloud)."""
    low, high = np.percentile(z, [2, 98])
    if high - low < 1e-6:
        low, high = low - 0.5, high + 0.5
    return float(low), float(high)


def marker_side(
    x: npt.NDArray[np.float64], y: npt.NDArray[np.float64], width: int, height: int
) -> float:
    """The side in pixels of the square that covers the ground around each
    point: the area the points occupy divided among them. The area is counted
    in the smallest square cells that hold a few points each on average, so
    gaps and empty corners do not count, however dense or sparse the cloud."""
    scale = max(width, height) / max(np.ptp(x), np.ptp(y), 1e-9)
    px, py = (x - x.min()) * scale, (y - y.min()) * scale
    cell = 2
    while True:
        occupied = np.unique((px // cell).astype(np.int64) * 1_000_003 + (py // cell)).size
        if len(x) >= 4 * occupied or cell >= max(width, height):
            break
        cell *= 2
    spacing = np.sqrt(occupied * cell * cell / len(x))
    return float(np.clip(2.2 * spacing, 1.0, 40.0))


def render(
    path: str | os.PathLike[str],
    out: str | os.PathLike[str],
    by: str = "height",
    size: int = 1024,
    max_points: int = 2_000_000,
) -> int:
    """Draws the top view of a file into the PNG `out`, `size` pixels along
    its longer side; returns the number of points drawn."""
    import matplotlib

    matplotlib.use("Agg")  # no screen needed
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    header, points = las.read_points(path)
    if len(points) > max_points:  # an even thinning keeps the picture and the memory small
        points = points[:: len(points) // max_points + 1]
    x, y, z = las.xyz(points, header).T
    dx, dy = max(np.ptp(x), 1e-9), max(np.ptp(y), 1e-9)
    # The picture takes the cloud's own shape, within 1:4 either way.
    aspect = float(np.clip(dy / dx, 0.25, 4.0))
    width, height = (size, round(size * aspect)) if aspect <= 1 else (round(size / aspect), size)
    dpi = 100
    side = marker_side(x, y, width, height)
    font = max(7, min(width, height) // 60)
    # Beside the picture a strip for the key: the colour bar on the right, the
    # class list below.
    strip_w = max(100, width // 7) if by == "height" else 0
    rows = 0
    if by != "height":
        numbers = las.classification(points).astype(np.intp)
        present, counts = np.unique(numbers, return_counts=True)
        columns = max(1, min(len(present), width // 190))
        rows = -(-len(present) // columns)
    strip_h = rows * font * 2 + (font * 2 if rows else 0)
    total_w, total_h = width + strip_w, height + strip_h
    fig = plt.figure(figsize=(total_w / dpi, total_h / dpi), dpi=dpi, facecolor=BACKGROUND)
    ax = fig.add_axes(
        (0, strip_h / total_h, width / total_w, height / total_h), facecolor=BACKGROUND
    )
    order = np.argsort(z, kind="stable")  # higher points drawn last, as seen from above
    area = (side * 72 / dpi) ** 2  # of each square, in points squared
    if by == "height":
        low, high = height_limits(z)
        drawn = ax.scatter(
            x[order],
            y[order],
            c=z[order],
            cmap="turbo",
            vmin=low,
            vmax=high,
            s=area,
            marker="s",
            linewidths=0,
        )
        bar_ax = fig.add_axes(
            ((width + strip_w * 0.3) / total_w, 0.08, strip_w * 0.16 / total_w, 0.8)
        )
        bar = fig.colorbar(drawn, cax=bar_ax, extend="both")
        bar.ax.tick_params(colors=TEXT, labelsize=font)
        bar.outline.set_edgecolor(TEXT)
        bar.ax.set_title("height", color=TEXT, fontsize=font)
    else:
        colours = class_palette()[numbers[order]]
        ax.scatter(x[order], y[order], c=colours, s=area, marker="s", linewidths=0)
        handles = [
            Line2D(
                [],
                [],
                marker="s",
                linestyle="",
                markersize=font,
                color=CLASS_COLOURS.get(int(n), (None, OTHER_CLASS))[1],
                label=f"{n} {CLASS_COLOURS.get(int(n), ('user defined',))[0]} ({c:,})",
            )
            for n, c in zip(present, counts)
        ]
        legend = fig.legend(
            handles=handles,
            loc="lower center",
            ncols=columns,
            fontsize=font,
            frameon=False,
        )
        for text in legend.get_texts():
            text.set_color(TEXT)
    pad_x, pad_y = 0.01 * dx, 0.01 * dy
    ax.set_xlim(x.min() - pad_x, x.max() + pad_x)
    ax.set_ylim(y.min() - pad_y, y.max() + pad_y)
    ax.set_aspect("equal", adjustable="box")
    ax.axis("off")
    fig.savefig(out, dpi=dpi, facecolor=BACKGROUND)
    plt.close(fig)
    return len(points)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("out")
    parser.add_argument("--by", choices=["height", "class"], default="height")
    parser.add_argument(
        "--size", type=int, default=1024, help="the picture's longer side in pixels"
    )
    args = parser.parse_args(argv)
    n = render(args.file, args.out, args.by, args.size)
    print(f"{args.out}: {n:,} points coloured by {args.by}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
