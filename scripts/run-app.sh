#!/usr/bin/env bash
# Installs what QuilloAI needs, builds it and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quilloai
exec build/quilloai "$@"
