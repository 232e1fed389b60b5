#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing QuilloAI need,
# and with --tests the Firebase emulator from the npm registry. Skips whatever
# is already present. Usage: scripts/install-deps.sh [--tests] [--kwin]
#
# The GNOME Shell extension's tests run a headless gnome-shell (without
# gnome-shell-extension-prefs, which makes the shell go to the network at
# start).
#
# --kwin adds KWin and the desktop portal with its KDE back end for the KWin
# end-to-end tests (tests/e2e/kwin/run-kwin-e2e.sh): about 150 packages,
# 42 MB to download and 190 MB installed on a Debian 12 that has the --tests
# packages, so they are not among those.
set -euo pipefail

build_packages=(
  pkg-config cmake g++ ninja-build
  qt6-base-dev qt6-svg-dev libqt6svg6
  libcurl4-openssl-dev nlohmann-json3-dev libsecret-1-dev libssl-dev
  libxcb1-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-xkb-dev
  libxkbcommon-dev libxkbcommon-x11-dev libx11-dev
  libwayland-dev wayland-protocols
  dpkg-dev xdg-utils
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev zlib1g-dev libxcb-xinput-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  xvfb xauth x11-utils x11-xkb-utils xclip openbox trayer xdotool imagemagick fonts-dejavu-core
  mousepad gedit chromium xterm xfce4-terminal
  sway foot wl-clipboard grim mako-notifier qt6-wayland
  gnome-shell gjs gnome-console
  desktop-file-utils curl acl
  clang libclang-rt-14-dev clang-format-14
)

kwin_packages=(
  kwin-wayland xdg-desktop-portal xdg-desktop-portal-kde qtwayland5 libcap2-bin
)

with_tests=false
with_kwin=false
for argument in "$@"; do
  case "$argument" in
    --tests) with_tests=true ;;
    --kwin) with_kwin=true ;;
    *) echo "usage: $0 [--tests] [--kwin]" >&2; exit 2 ;;
  esac
done

want=("${build_packages[@]}")
if $with_kwin; then
  want+=("${kwin_packages[@]}")
fi
if $with_tests; then
  want+=("${test_packages[@]}")
  # The Firebase Authentication emulator runs on Node.js: a machine that has
  # node and npm keeps its own, any other gets Debian's.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    want+=(nodejs npm)
  fi
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The emulator itself: npm's firebase-tools at the versions of
# tests/accounts/emulator/package-lock.json, without install scripts, into
# that folder's node_modules (about a minute). It needs Node.js 20 or later.
if $with_tests; then
  emulator="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/accounts/emulator"
  if [[ ! -x "$emulator/node_modules/.bin/firebase" ]]; then
    node_major=$(node -p 'process.versions.node.split(".")[0]')
    if [[ $node_major -lt 20 ]]; then
      echo "install-deps: the Firebase emulator needs Node.js 20 or later, not $(node --version)" >&2
      exit 1
    fi
    (cd "$emulator" && npm install --ignore-scripts --no-audit --no-fund)
  fi
fi
