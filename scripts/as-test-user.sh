#!/usr/bin/env bash
# Runs a command as an unprivileged user, for programs that refuse to run as
# root (sway). Usage: scripts/as-test-user.sh COMMAND [ARGS...]
#
# Not root: runs COMMAND as it is, in this environment.
# Root: creates the test user (`quillo-test`, named in test-user.sh) once (useradd -m, nothing copied into
# it), then runs COMMAND as that user through runuser, with a HOME, XDG
# folders, TMPDIR and a 0700 XDG_RUNTIME_DIR of its own under a fresh mktemp
# folder that the user owns and that is removed afterwards. The D-Bus session
# of the caller is not handed on (its socket belongs to root).
#
# The command and its working folder (the build tree) must be reachable by
# that user. Where a folder on the way is closed to other users (a checkout
# under /root, say), that user alone is let through it with an ACL entry
# (setfacl: traverse only, or read for the tree itself), and the script says
# so; nothing is opened to anyone else. Where no ACL can be set, it names the
# folder and stops.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/test-user.sh"
user=$test_user

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
if [[ $(id -u) -ne 0 ]]; then
  exec "$@"
fi

# Once, even when several tests start at the same time.
if ! id -u "$user" >/dev/null 2>&1; then
  exec 9>/run/lock/quillo-test-user.lock
  flock 9
  if ! id -u "$user" >/dev/null 2>&1; then
    useradd -m -s /bin/sh -K UMASK=0077 "$user"
  fi
  flock -u 9
  exec 9>&-
fi

# The first folder on the way to `path` that the user cannot enter (or, for
# the last one, read); nothing when all can be.
blocked_on_way() {
  local path=$1 part="" sub
  local IFS=/
  for sub in $path; do
    [[ -z "$sub" ]] && continue
    part="$part/$sub"
    if [[ -d "$part" ]]; then
      runuser -u "$user" -- test -x "$part" || { echo "$part"; return; }
    fi
  done
  if [[ -d "$path" ]]; then
    runuser -u "$user" -- test -r "$path" || { echo "$path"; return; }
  elif [[ -e "$path" ]]; then
    runuser -u "$user" -- test -r "$path" || { echo "$path"; return; }
  fi
}

# The working folder, the program and every argument naming an existing
# absolute path must be reachable by the user.
command_path=$1
if [[ "$command_path" != */* ]]; then
  command_path=$(command -v "$command_path" || true)
fi
to_check=("$PWD")
[[ -n "$command_path" ]] && to_check+=("$(realpath -m "$command_path")")
for arg in "${@:2}"; do
  [[ "$arg" == /* && -e "$arg" ]] && to_check+=("$arg")
done
# Lets the user through `folder` (traverse), or read it when it is `path`
# itself; true when it can then.
let_through() {
  local folder=$1 path=$2
  if [[ "$folder" == "$path" ]]; then
    setfacl -R -m "u:$user:rX" "$folder" 2>/dev/null || return 1
  else
    setfacl -m "u:$user:x" "$folder" 2>/dev/null || return 1
  fi
  echo "as-test-user: $folder is closed to other users; $user may now $(
    [[ "$folder" == "$path" ]] && echo read || echo traverse) it (setfacl)" >&2
}
for path in "${to_check[@]}"; do
  for _ in $(seq 1 64); do
    blocked=$(blocked_on_way "$path")
    [[ -z "$blocked" ]] && break
    if ! let_through "$blocked" "$path"; then
      echo "as-test-user: the user $user cannot reach $path: $blocked is not open to other" \
           "users and no ACL could be set there. Check out and build under a path others" \
           "may traverse, or open that folder yourself (chmod o+rx $blocked)." >&2
      exit 1
    fi
  done
done

root=$(mktemp -d "${TMPDIR:-/tmp}/quillo-user-XXXXXX")
cleanup() { rm -rf "$root"; }
trap cleanup EXIT
mkdir -p "$root/home" "$root/runtime" "$root/config" "$root/data" "$root/cache" "$root/tmp"
chmod 700 "$root" "$root/runtime"
chown -R "$user:" "$root"
# The user must reach its own folder: mktemp's parent is /tmp or $TMPDIR.
blocked=$(blocked_on_way "$root/runtime")
if [[ -n "$blocked" ]]; then
  echo "as-test-user: the user $user cannot reach its own folder $root: $blocked is closed;" \
       "set TMPDIR to a folder others may traverse" >&2
  exit 1
fi

# In the background, so that a stop (ctest's timeout) reaches the command
# through runuser instead of leaving it running behind us.
runuser -u "$user" -- env -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY \
  HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_CONFIG_HOME="$root/config" \
  XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" TMPDIR="$root/tmp" \
  USER="$user" LOGNAME="$user" \
  "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
set +e
wait "$child"
status=$?
# A signal ends the first wait early: wait for the command itself.
while kill -0 "$child" 2>/dev/null; do
  wait "$child"
  status=$?
done
set -e
exit $status
