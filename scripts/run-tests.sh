#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test.
# Extra arguments go to ctest (for example: -R Templates).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests
cmake --preset ci -DQUILLOAI_BUILD_TESTS=ON -DQUILLOAI_BUILD_BENCH=ON >/dev/null
cmake --build --preset ci
scripts/test-session.sh ctest --preset ci "$@"
