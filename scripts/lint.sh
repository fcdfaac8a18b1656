#!/bin/sh
# Checks the formatting of the C++ (clang-format, .clang-format) and the
# Python (ruff, configured in pyproject.toml), ruff's lint rules, and that
# the folders of src/ include only downward (scripts/check_layers.py):
#   scripts/lint.sh          check only; exits 1 when anything is off
#   scripts/lint.sh --fix    rewrite the files instead, then check what is left
# The tools come from the dev extra in the venv (./setup.sh installs it), so
# every machine runs the same releases.
set -eu
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}

tool() {
  if [ -x "$VENV/bin/$1" ]; then echo "$VENV/bin/$1"
  else
    command -v "$1" 2>/dev/null ||
      { echo "lint.sh: $1 not found; run ./setup.sh (it installs the dev extra)" >&2; exit 2; }
  fi
}
CLANG_FORMAT=$(tool clang-format)
RUFF=$(tool ruff)
PYTHON=$(tool python)

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: scripts/lint.sh [--fix]" >&2; exit 2 ;;
esac

cxx_files() {
  git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'benchmarks/*.cpp' \
    'benchmarks/*.h' 'fuzz/*.cpp' 'fuzz/*.h'
}

status=0
if [ "$fix" = 1 ]; then
  cxx_files | xargs -r "$CLANG_FORMAT" -i
  "$RUFF" check --fix --quiet . || true
  "$RUFF" format --quiet .
fi
echo "lint: clang-format $("$CLANG_FORMAT" --version | sed 's/.*version //')"
# One line per file that differs; `clang-format --dry-run FILE` shows where.
for f in $(cxx_files); do
  if ! out=$("$CLANG_FORMAT" --dry-run --Werror "$f" 2>&1); then
    echo "$f: $(printf '%s\n' "$out" | grep -c ': error:') difference(s) from clang-format"
    status=1
  fi
done
echo "lint: $("$RUFF" --version)"
"$RUFF" check --output-format concise . || status=1
"$RUFF" format --check --output-format concise . || status=1
# The include graph by folder: none upward (CONTRIBUTING, Architecture).
"$PYTHON" scripts/check_layers.py || status=1
[ "$status" = 0 ] && echo "lint: clean"
exit "$status"
