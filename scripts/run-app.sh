#!/usr/bin/env bash
# Installs what QuilloAI needs, builds it and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# A first build configures the application alone; a build folder that the
# tests configured already is reused as it is.
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake --preset default -DQUILLOAI_BUILD_TESTS=OFF -DQUILLOAI_BUILD_BENCH=OFF >/dev/null
fi
cmake --build --preset default --target quilloai
exec build/quilloai "$@"
