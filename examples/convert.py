"""Convert LAS to LAZ or LAZ to LAS, carrying the points, VLRs, EVLRs and waveform data.

    python examples/convert.py IN.las OUT.laz
    python examples/convert.py IN.laz OUT.las

The direction follows the input. The work is vantorix.convert.convert (see
its documentation for what is carried); this program prints what it did.
From an imperfect LAZ input it writes every intact record to OUT.part, whose
signature is zeroed so that no LAS reader takes it for a whole file, says
what was lost and exits with status 3.
"""

import argparse
import sys

import vantorix
from vantorix.convert import Incomplete, convert


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("input", help="a LAS or LAZ file")
    parser.add_argument("output", help="the LAZ or LAS file to write")
    args = parser.parse_args(argv)
    try:
        summary = convert(args.input, args.output, workers=None)
    except Incomplete as incomplete:
        print(f"convert.py: {incomplete}", file=sys.stderr)
        return 3
    except (ValueError, OSError, vantorix.LaszipError) as error:
        print(f"convert.py: {error}", file=sys.stderr)
        return 1
    print("\n".join(summary.lines()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
