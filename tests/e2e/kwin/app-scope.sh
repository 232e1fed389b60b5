# Sourced by run-kwin-e2e.sh (as root, after scripts/test-user.sh, which names
# the test user): the cgroups of a systemd user
# session, for a machine that runs none.
#
# A desktop starts each application in a scope of the user's service manager,
# .../user@UID.service/app.slice/app-<desktop id>-<random>.scope, and the
# desktop portal names a program after the scope it runs in (systemd's
# sd_pid_get_user_unit). Here, in every hierarchy that tells a process's
# unit (the unified one, and the named "systemd" one of a hybrid layout):
#   quillo-e2e-PID.slice/user@UID.service/session.slice/quillo-kwin-e2e.scope
#       this shell, and so the session and the tests it starts;
#   quillo-e2e-PID.slice/user@UID.service/app.slice/app-ID-e2e.scope
#       empty: the tests start quilloai in it.
# The user owns user@UID.service and everything under it (systemd delegates
# it the same way), so the tests may move their own processes into the app
# scope.

app_scope_roots=()
app_scope_home=()
app_scope_dirs=

# The hierarchy roots where a process's unit is read, with this shell's place
# in each: "ROOT:PATH" lines.
app_scope_hierarchies() {
  if [[ "$(stat -f -c %T /sys/fs/cgroup)" == cgroup2fs ]]; then
    echo "/sys/fs/cgroup:$(sed -n 's/^0:://p' /proc/$$/cgroup)"
    return
  fi
  if [[ "$(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null)" == cgroup2fs ]]; then
    echo "/sys/fs/cgroup/unified:$(sed -n 's/^0:://p' /proc/$$/cgroup)"
  fi
  if [[ "$(stat -f -c %T /sys/fs/cgroup/systemd 2>/dev/null)" == cgroupfs ]]; then
    echo "/sys/fs/cgroup/systemd:$(sed -n 's/^[0-9]*:name=systemd://p' /proc/$$/cgroup)"
  fi
}

# Creates the scopes for user `uid` and application `id` and moves this shell
# into the session scope. Sets app_scope_dirs to the app scopes' folders,
# colon-separated; leaves it empty (and says why) where no cgroup can be made.
app_scope_create() {
  local uid=$1 id=$2 line root home top service
  while IFS= read -r line; do
    root=${line%%:*}
    home=${line#*:}
    top="$root/quillo-e2e-$$.slice"
    service="$top/user@$uid.service"
    if ! mkdir -p "$service/session.slice/quillo-kwin-e2e.scope" \
        "$service/app.slice/app-$id-e2e.scope" 2>/dev/null; then
      echo "run-kwin-e2e: no cgroup can be made under $root; quilloai runs in no app scope" >&2
      rmdir "$service"/*/* "$service"/* "$service" "$top" 2>/dev/null || true
      continue
    fi
    chown -R "$test_user:" "$service"
    app_scope_roots+=("$top")
    app_scope_home+=("$root$home")
    echo $$ >"$service/session.slice/quillo-kwin-e2e.scope/cgroup.procs"
    app_scope_dirs+="${app_scope_dirs:+:}$service/app.slice/app-$id-e2e.scope"
  done < <(app_scope_hierarchies)
}

# Moves this shell back where it was and removes the scopes once the
# processes in them have ended.
app_scope_remove() {
  local i tries
  for i in "${!app_scope_roots[@]}"; do
    echo $$ >"${app_scope_home[i]}/cgroup.procs" 2>/dev/null || true
    for tries in $(seq 1 100); do
      find "${app_scope_roots[i]}" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [[ -d "${app_scope_roots[i]}" ]] || break
      sleep 0.05
    done
  done
}
