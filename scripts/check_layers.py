"""Checks that the folders of src/ include only from their own layer and the
layers below, as CONTRIBUTING's architecture section draws them:

    module  -> codecs, records, base
    codecs  -> reading, streams, base
    records -> reading, streams, base
    reading -> streams, base
    streams -> base
    base    -> nothing of ours

Prints one line per include that runs against the graph and exits 1 if
there is any; prints the graph as found otherwise.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

ALLOWED = {
    "module": {"module", "codecs", "records", "base"},
    "codecs": {"codecs", "reading", "streams", "base"},
    "records": {"records", "reading", "streams", "base"},
    "reading": {"reading", "streams", "base"},
    "streams": {"streams", "base"},
    "base": {"base"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.MULTILINE)


def main() -> int:
    src = Path(__file__).resolve().parent.parent / "src"
    found: dict[str, set[str]] = {folder: set() for folder in ALLOWED}
    wrong = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in ALLOWED:
            wrong.append(f"{path.relative_to(src)}: folder {folder!r} is in no layer")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target not in ALLOWED:
                continue  # not a folder of ours (laszip/, pybind11/)
            if target not in ALLOWED[folder]:
                wrong.append(
                    f"{path.relative_to(src)}: includes {target}/, above or beside {folder}/"
                )
            elif target != folder:
                found[folder].add(target)
    for line in wrong:
        print(line)
    if wrong:
        return 1
    order = list(ALLOWED)
    for folder in order:
        below = sorted(found[folder], key=order.index)
        print(f"layers: {folder:8}-> {', '.join(below) or '(nothing of ours)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
