#!/bin/sh
# Builds vantorix with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/asan and runs the test suite on that build:
#   scripts/test-sanitized.sh [pytest arguments, test files among them]
# PYTHON names the interpreter (default .venv/bin/python, as ./setup.sh makes
# it); it needs pybind11, numpy and pytest, which ./setup.sh installs. LASzip
# itself is not instrumented, but every byte it reads from or writes to our
# buffers and records goes through memory the sanitizers watch.
set -eu
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-.venv/bin/python}
BUILD=build/asan

# CMake resolves a relative interpreter path against its own build tree and
# then falls back to whatever python3 it finds, so hand it an absolute one.
case "$PYTHON" in
  */*) PYTHON=$(cd "$(dirname "$PYTHON")" && pwd)/$(basename "$PYTHON") ;;
  *) PYTHON=$(command -v "$PYTHON") || { echo "test-sanitized.sh: no interpreter '$PYTHON'" >&2; exit 2; } ;;
esac
[ -x "$PYTHON" ] || { echo "test-sanitized.sh: $PYTHON not found; run ./setup.sh first" >&2; exit 2; }
PYBIND11_DIR=$("$PYTHON" -m pybind11 --cmakedir) ||
  { echo "test-sanitized.sh: $PYTHON has no pybind11; run ./setup.sh (it installs the dev extra)" >&2; exit 2; }
# The interpreter's own environment: its prefix, and its cmake when it has one.
PYTHON_PREFIX=$("$PYTHON" -c 'import sys; print(sys.prefix)')
CMAKE=cmake
[ -x "$(dirname "$PYTHON")/cmake" ] && CMAKE=$(dirname "$PYTHON")/cmake

"$CMAKE" -S . -B "$BUILD" -DVANTORIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DPython_EXECUTABLE="$PYTHON" -DPython_ROOT_DIR="$PYTHON_PREFIX" -DPython_FIND_VIRTUALENV=FIRST \
  -Dpybind11_DIR="$PYBIND11_DIR"
"$CMAKE" --build "$BUILD" -j"${JOBS:-2}"

# The interpreter is not instrumented, so the runtimes must be loaded before
# anything else; they come from the compiler that built the module.
CXX_COMPILER=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
ASAN_RUNTIME=$("$CXX_COMPILER" -print-file-name=libasan.so)
UBSAN_RUNTIME=$("$CXX_COMPILER" -print-file-name=libubsan.so)
LD_PRELOAD="$ASAN_RUNTIME $UBSAN_RUNTIME"
# Python frees its interned objects and some allocations only at exit, or
# never: leak reports would be about the interpreter. Its own allocator
# would hide our use of freed Python objects inside its arenas.
# LASzip allocates what damaged sizes say and copes with a failed allocation;
# the sanitizer's allocator must fail the way malloc does, not abort.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_init_order=1:allocator_may_return_null=1}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
PYTHONMALLOC=malloc
PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
export LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC PYTHONPATH
# The whole suite unless the arguments name tests themselves.
for arg in "$@"; do
  case "$arg" in -*) ;; *) [ -e "${arg%%::*}" ] && exec "$PYTHON" -m pytest "$@" ;; esac
done
exec "$PYTHON" -m pytest tests "$@"
