"""python -m vantorix.parallel FILE|URL [--workers N]: read one LAZ file on every core.
python -m vantorix.parallel write IN.las OUT.laz [--workers N]: write one on every core."""

import sys


def main(argv: list[str]) -> int:
    if argv[:1] == ["write"]:
        from vantorix.parallel import _write

        return _write.main(argv[1:])
    from vantorix.parallel import _read

    return _read.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
