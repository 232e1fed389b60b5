#!/usr/bin/env bash
# Installs what the tests need, checks the sources' format, builds everything
# and runs every test; then builds the fuzz targets with clang and fuzzes each for a minute (the "fuzz"
# preset), and builds the unit tests with the address and undefined-behaviour
# sanitizers and runs them (the "sanitize" preset). Each ctest runs a test per
# core (tests/CMakeLists.txt names what tests may not share; the fuzz preset
# fuzzes two targets at a time). Extra arguments go to the ctest of the first
# run (for example: -R Templates). Every stage runs; the exit status is
# non-zero when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests
status=0
scripts/check-format.sh || status=1
cmake --preset ci -DQUILLOAI_BUILD_TESTS=ON -DQUILLOAI_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci
jobs=$(nproc)
scripts/test-session.sh ctest --preset ci -j"$jobs" "$@" || status=1

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz || status=1

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
scripts/test-session.sh ctest --preset sanitize -j"$jobs" || status=1
exit $status
