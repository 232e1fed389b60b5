#!/usr/bin/env bash
# Runs the KWin end-to-end tests in a session of their own:
#   tests/e2e/kwin/run-kwin-e2e.sh [KWIN_E2E_TESTS] [GTEST ARGS...]
# KWIN_E2E_TESTS defaults to build/tests/e2e/kwin/kwin_e2e_tests.
#
# As root, it runs itself again as the unprivileged test user
# (scripts/as-test-user.sh: KWin and the portal want a user session), inside
# a private session (scripts/test-session.sh: HOME, XDG folders, D-Bus bus
# and keyring), in cgroups laid out as a systemd user session lays them out
# (app-scope.sh): the tests start quilloai in the application's scope, as
# Plasma starts it, which is how the portal learns its application id. There
# it starts, each as a child stopped by its process id:
#   - kwin_wayland --virtual (headless) on a socket of its own; where the
#     binary carries a file capability a user may not take, a plain copy of
#     it (still named kwin_wayland) runs instead;
#   - xdg-desktop-portal-kde, then xdg-desktop-portal with
#     XDG_DESKTOP_PORTAL_DIR holding only kde.portal, so every portal
#     interface goes to the KDE back end;
# and runs the tests with WAYLAND_DISPLAY and XDG_CURRENT_DESKTOP=KDE.
# QUILLOAI_E2E_RUNS sets the number of runs of the repeated cases.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)

if [[ $# -ge 1 && "$1" != -* ]]; then
  tests=$(realpath "$1")
  shift
else
  tests="$repo/build/tests/e2e/kwin/kwin_e2e_tests"
fi
if [[ ! -x "$tests" ]]; then
  echo "run-kwin-e2e: no test program at $tests (build the ci preset first)" >&2
  exit 2
fi

# Stage 1: the test user, the private session, and the cgroups a systemd
# user session would have put them in.
if [[ -z "${QUILLOAI_KWIN_SESSION:-}" ]]; then
  source "$repo/scripts/test-user.sh"
  source "$here/app-scope.sh"
  if [[ $(id -u) -eq 0 ]]; then
    "$repo/scripts/as-test-user.sh" true # creates the test user once
    trap app_scope_remove EXIT
    app_scope_create "$(id -u "$test_user")" \
      "$(basename "$(ls "$repo"/resources/*.desktop)" .desktop)"
  fi
  set +e
  "$repo/scripts/as-test-user.sh" env -u QUILLOAI_TEST_SESSION QUILLOAI_KWIN_SESSION=1 \
    ${QUILLOAI_E2E_RUNS:+QUILLOAI_E2E_RUNS=$QUILLOAI_E2E_RUNS} \
    ${app_scope_dirs:+QUILLOAI_KWIN_APP_SCOPES=$app_scope_dirs} \
    "$repo/scripts/test-session.sh" "$here/run-kwin-e2e.sh" "$tests" "$@"
  exit $?
fi

# Stage 2: inside the session.
for program in kwin_wayland /usr/libexec/xdg-desktop-portal; do
  if ! command -v "$program" >/dev/null; then
    echo "run-kwin-e2e: $program is missing: scripts/install-deps.sh --kwin" >&2
    exit 2
  fi
done
portal_kde=
for candidate in /usr/lib/*/libexec/xdg-desktop-portal-kde /usr/libexec/xdg-desktop-portal-kde; do
  [[ -x "$candidate" ]] && portal_kde=$candidate && break
done
if [[ -z "$portal_kde" ]]; then
  echo "run-kwin-e2e: xdg-desktop-portal-kde is missing: scripts/install-deps.sh --kwin" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillo-kwin-XXXXXX")
pids=()
finish() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT

kwin=$(command -v kwin_wayland)
getcap=$(PATH="$PATH:/usr/sbin:/sbin" command -v getcap || true)
if [[ -z "$getcap" || -n "$("$getcap" "$kwin" 2>/dev/null)" ]]; then
  mkdir -p "$work/bin"
  cp "$kwin" "$work/bin/kwin_wayland"
  kwin="$work/bin/kwin_wayland"
fi

socket=quillo-kwin-$$
export XDG_CURRENT_DESKTOP=KDE
export XDG_SESSION_TYPE=wayland
# KWin's own output goes to a file, shown when something fails.
"$kwin" --virtual --no-lockscreen --socket "$socket" --width 1280 --height 800 \
  >"$work/kwin.log" 2>&1 &
pids+=($!)

# Waits (30 s at most) until the command after the first three arguments
# succeeds; stops with `what` and the log when process `pid` ended first.
wait_while_running() {
  local pid=$1 log=$2 what=$3 waited=0
  shift 3
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null || ((waited > 600)); then
      echo "run-kwin-e2e: $what" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
}
wait_while_running "${pids[0]}" "$work/kwin.log" "KWin did not start" test -S "$XDG_RUNTIME_DIR/$socket"
export WAYLAND_DISPLAY=$socket

# Names on the bus, each waited for.
has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'true'
}
wait_for_name() {
  wait_while_running "$2" "$3" "$1 did not appear on the bus" has_owner "$1"
}

mkdir -p "$work/portals"
cp /usr/share/xdg-desktop-portal/portals/kde.portal "$work/portals/"
# Whatever the bus starts by itself (the permission store, say) sees the
# desktop too.
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE
QT_QPA_PLATFORM=wayland "$portal_kde" >"$work/portal-kde.log" 2>&1 &
pids+=($!)
wait_for_name org.freedesktop.impl.portal.desktop.kde "${pids[-1]}" "$work/portal-kde.log"
XDG_DESKTOP_PORTAL_DIR="$work/portals" /usr/libexec/xdg-desktop-portal \
  >"$work/portal.log" 2>&1 &
pids+=($!)
wait_for_name org.freedesktop.portal.Desktop "${pids[-1]}" "$work/portal.log"

set +e
"$tests" "$@"
status=$?
set -e
if [[ $status -ne 0 ]]; then
  for log in kwin portal-kde portal; do
    echo "--- $log (last lines)" >&2
    tail -n 40 "$work/$log.log" >&2
  done
fi
exit $status
