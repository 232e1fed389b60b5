#!/usr/bin/env bash
# Installs what the tests need, checks the sources' format, builds everything
# and runs every test; then fuzzes each fuzz target (the "fuzz" preset, clang)
# and runs the unit tests built with the address and undefined-behaviour
# sanitizers (the "sanitize" preset). Each ctest runs a test per core
# (tests/CMakeLists.txt names what tests may not share; the fuzz preset fuzzes
# two targets at a time). Extra arguments go to the ctest of the first run (for
# example: -R Templates). Every stage runs; the exit status is non-zero when
# any failed.
#
# The fuzz and sanitize builds run while the first tests run, at the lowest
# priority: they take only the processor time the tests leave idle (most of
# the end-to-end tests wait on other programs), so the tests run as on a quiet
# machine and the builds cost little of the wall time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests
status=0
scripts/check-format.sh || status=1
cmake --preset ci -DQUILLOAI_BUILD_TESTS=ON -DQUILLOAI_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci

# A new session is a scheduling group of its own where the kernel groups by
# session; the group's niceness is set too, or plain nice would not reach
# across groups.
build_log=$(mktemp "${TMPDIR:-/tmp}/quillo-builds-XXXXXX.log")
setsid bash -c '
  echo 19 > /proc/self/autogroup 2>/dev/null || true
  exec nice -n 19 ionice -c 3 bash -c "
    cmake --preset fuzz >/dev/null && cmake --build --preset fuzz &&
    cmake --preset sanitize >/dev/null && cmake --build --preset sanitize"
' >"$build_log" 2>&1 &
builds=$!

jobs=$(nproc)
scripts/test-session.sh ctest --preset ci -j"$jobs" "$@" || status=1

builds_status=0
wait "$builds" || builds_status=$?
tail -n 5 "$build_log"
if ((builds_status != 0)); then
  cat "$build_log"
  echo "run-tests: the fuzz or sanitize build failed" >&2
  status=1
fi
rm -f "$build_log"
if ((builds_status == 0)); then
  ctest --preset fuzz || status=1
  scripts/test-session.sh ctest --preset sanitize -j"$jobs" || status=1
fi
exit $status
