#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test.
# Extra arguments go to ctest (for example: -R Templates).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests
cmake --preset ci -DQUILLOAI_BUILD_TESTS=ON -DQUILLOAI_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci
# One known fault is left out until it is fixed: Chromium loses one paste in
# about 60 when 200 pieces stream 5 ms apart (docs/compatibility.md). Run it
# alone with: scripts/test-session.sh ctest --preset ci -R chromium_pieces200x5ms
known_faults='chromium_pieces200x5ms'
scripts/test-session.sh ctest --preset ci -E "$known_faults" "$@"
