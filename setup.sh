#!/bin/sh
# Sets up everything vantorix needs on Debian 12 or 13, then optionally runs a job:
#   ./setup.sh          set up only
#   ./setup.sh demo     set up, then run the round-trip demo (extra arguments go to it)
#   ./setup.sh test     set up, then run the lint check and the test suite (extra
#                       arguments go to pytest); this is what CI runs
# Rerunning is quick: installed pieces are detected and skipped.
set -eu
cd "$(dirname "$0")"
. scripts/setup-lib.sh

install_laszip
make_venv
install_project

case "${1:-}" in
  "") ;;
  demo) shift; exec "$VENV/bin/python" examples/roundtrip.py "$@" ;;
  test)
    shift
    install_nginx
    # Both checks run; either failing fails the job.
    lint=0
    VENV=$VENV scripts/lint.sh || lint=$?
    "$VENV/bin/python" -m pytest tests "$@"
    [ "$lint" = 0 ] || die "the lint check failed (scripts/lint.sh --fix applies what it can)"
    ;;
  *) echo "setup.sh: unknown job '$1' (use: demo, test)" >&2; exit 2 ;;
esac
