"""Create/use/destroy cycles of every class, of failing constructions and of
failing calls, checked for growth of resident memory and of the watched
reference counts (the file objects, the bytes under them):

    PYTHONPATH=build/dev python scripts/soak.py [--cycles N] [--warm-up N] [SCENARIO ...]

Scenarios are those of tests/cycles.py (default: all). Exits 1 when a
reference count changed or resident memory grew by more than --tolerance
bytes (default 1 MiB) over a scenario's cycles, measured after its warm-up.
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import cycles  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=100_000)
    parser.add_argument("--warm-up", type=int, default=2_000)
    parser.add_argument("--tolerance", type=int, default=2**20)
    parser.add_argument("scenarios", nargs="*", default=list(cycles.SCENARIOS))
    args = parser.parse_args()

    failed = False
    # Under AddressSanitizer freed memory stays resident in its quarantine.
    judge_memory = not cycles.sanitized()
    print(f"{'scenario':42} {'cycles':>7} {'RSS before':>11} {'RSS after':>11} {'growth':>9}"
          f"  refcounts before -> after  {'s':>6}")
    for name in args.scenarios:
        r = cycles.soak(name, args.cycles, args.warm_up)
        growth = r["rss_after"] - r["rss_before"]
        bad = r["refs_after"] != r["refs_before"] or (judge_memory and growth > args.tolerance)
        failed |= bad
        print(f"{name:42} {r['cycles']:7} {r['rss_before'] / 2**20:9.1f}Mi "
              f"{r['rss_after'] / 2**20:9.1f}Mi {growth / 2**10:+7.0f}Ki  "
              f"{r['refs_before']} -> {r['refs_after']}  {r['seconds']:6.1f}"
              f"{'  FAILED' if bad else ''}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
