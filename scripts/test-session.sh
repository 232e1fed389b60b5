#!/usr/bin/env bash
# Runs a command inside a private test session: its own HOME, XDG folders and
# D-Bus session bus, with an unlocked Secret Service (gnome-keyring) on that bus.
# Usage: scripts/test-session.sh COMMAND [ARGS...]
set -euo pipefail

if [[ -z "${QUILLOAI_TEST_SESSION:-}" ]]; then
  root=$(mktemp -d "${TMPDIR:-/tmp}/quillo-session-XXXXXX")
  # A document portal activated on the private bus leaves its FUSE mount in
  # the runtime folder: what is mounted under the session's folder is
  # unmounted before the folder goes. The script's status stays the command's.
  remove_session() {
    local status=$? mount_point
    while read -r mount_point; do
      fusermount3 -u "$mount_point" 2>/dev/null || fusermount -u "$mount_point" 2>/dev/null ||
        umount -l "$mount_point" 2>/dev/null ||
        echo "test-session: $mount_point stays mounted" >&2
    done < <(awk -v root="$root/" 'index($2, root) == 1 { print $2 }' /proc/self/mounts | sort -r)
    rm -rf "$root" || echo "test-session: $root was not removed" >&2
    exit "$status"
  }
  trap remove_session EXIT
  mkdir -p "$root/home" "$root/runtime" "$root/config" "$root/data" "$root/cache"
  chmod 700 "$root/runtime"
  export QUILLOAI_TEST_SESSION="$root"
  env HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_CONFIG_HOME="$root/config" \
      XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" \
      dbus-run-session -- "$0" "$@"
  exit $?
fi

# The tests' waiting bounds are for a hung program, not a slow machine:
# QUILLOAI_TEST_TIME_SCALE (default 1) multiplies them, the ones below too.
scale=${QUILLOAI_TEST_TIME_SCALE:-1}
scaled() { awk -v bound="$1" -v scale="$scale" \
  'BEGIN { if (scale + 0 < 1) scale = 1; printf "%d", bound * scale + 0.999 }'; }

# Inside the private bus: start the keyring and wait until it owns its name.
# It runs as a child of this script, so it is stopped by its own process id.
printf 'quillo-test-password' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
keyring_pid=$!
trap 'kill "$keyring_pid" 2>/dev/null || true' EXIT
has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'true'
}
for _ in $(seq 1 "$(scaled 200)"); do
  has_owner && break
  sleep 0.05
done
if ! has_owner; then
  echo "test-session: the Secret Service did not start" >&2
  exit 1
fi
# Create the default collection now, once, before tests store items side by side.
printf 'warm-up' | timeout "$(scaled 20)" secret-tool store --label=warm-up service quillo-test-session account warm-up
timeout "$(scaled 20)" secret-tool clear service quillo-test-session account warm-up
set +e
"$@"
exit $?
