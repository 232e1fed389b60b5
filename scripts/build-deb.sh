#!/usr/bin/env bash
# Builds the Debian package in build-deb/ (a Release build for the prefix /usr)
# and prints its path. Install it with: sudo apt install ./build-deb/quilloai_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset deb >/dev/null
cmake --build --preset deb --parallel "$(nproc)"
rm -f build-deb/quilloai_*.deb
cpack --preset deb >/dev/null
ls -1 "$PWD"/build-deb/quilloai_*.deb
