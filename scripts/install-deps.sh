#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing QuilloAI need.
# Skips everything when all of them are already present.
set -euo pipefail

build_packages=(
  pkg-config cmake g++ ninja-build
  qt6-base-dev qt6-svg-dev libqt6svg6
  libcurl4-openssl-dev nlohmann-json3-dev libsecret-1-dev libssl-dev
  libxcb1-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-xkb-dev
  libxkbcommon-dev libxkbcommon-x11-dev libx11-dev
  dpkg-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libxcb-xinput-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  xvfb xauth x11-utils x11-xkb-utils xclip openbox trayer xdotool imagemagick fonts-dejavu-core
  mousepad gedit chromium xterm xfce4-terminal
  desktop-file-utils
)

want=("${build_packages[@]}")
if [[ "${1:-}" == "--tests" ]]; then
  want+=("${test_packages[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
