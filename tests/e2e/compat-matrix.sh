#!/usr/bin/env bash
# Runs the end-to-end compatibility cases against every target application
# installed here (mousepad, gedit, kwrite, Chromium, Firefox, xterm,
# xfce4-terminal; the absent ones are skipped), prints a table application ×
# case and writes it, with the date and the versions, to docs/compatibility.md.
#
# Usage: tests/e2e/compat-matrix.sh [BUILD_DIR]
#   QUILLOAI_E2E_RUNS    transforms in a row for the repeated cases (default 20)
#   QUILLOAI_E2E_BINARY  the quilloai to test (default: BUILD_DIR/quilloai)
#   COMPAT_OUTPUT        where to write the table (default: docs/compatibility.md;
#                        "-" prints it only)
#   COMPAT_FROM_LOG      the output of a run that already happened (the e2e
#                        tests' own, or ctest's Testing/Temporary/LastTest.log):
#                        the table is made from it, nothing runs
# The whole test output stays in BUILD_DIR/tests/compat-matrix.log.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tests="$build/tests/e2e_tests"
runs=${QUILLOAI_E2E_RUNS:-20}
binary=${QUILLOAI_E2E_BINARY:-$build/quilloai}
output=${COMPAT_OUTPUT:-$root/docs/compatibility.md}

if [[ ! -x "$tests" ]]; then
  echo "compat-matrix: $tests is missing; build the target e2e_tests first" >&2
  exit 2
fi
if [[ ! -x "$binary" ]]; then
  echo "compat-matrix: no quilloai at $binary (set QUILLOAI_E2E_BINARY)" >&2
  exit 2
fi

targets=(mousepad gedit kwrite chromium firefox xterm xfce4-terminal)
program_of() { [[ $1 == firefox ]] && echo firefox-esr || echo "$1"; }
package_of() { program_of "$1"; }

installed=()
for target in "${targets[@]}"; do
  if command -v "$(program_of "$target")" >/dev/null 2>&1; then
    installed+=("$target")
  fi
done
if [[ ${#installed[@]} -eq 0 ]]; then
  echo "compat-matrix: none of the target applications is installed" >&2
  exit 2
fi
chosen=$(IFS=,; echo "${installed[*]}")

if [[ -n ${COMPAT_FROM_LOG:-} ]]; then
  log=$COMPAT_FROM_LOG
  echo "compat-matrix: ${installed[*]}; the table of $log" >&2
  status="(from $(basename "$log"))"
  elapsed="(a run before)"
else
  log="$build/tests/compat-matrix.log"
  echo "compat-matrix: ${installed[*]}; $runs runs per repeated case; log in $log" >&2
  started=$(date +%s)
  set +e
  QUILLOAI_E2E_TARGETS="$chosen" QUILLOAI_E2E_RUNS="$runs" QUILLOAI_E2E_BINARY="$binary" \
    "$root/scripts/test-session.sh" "$tests" --gtest_filter='Targets/*' >"$log" 2>&1
  status=$?
  set -e
  elapsed="$(( $(date +%s) - started )) s"
fi

cases=(harness pieces200x5ms pieces200x5ms-loaded pieces10x40ms stopped2500ms menu menu4
       menuInA-hotkeyInB menuClosedInA-hotkeyInB focusChange nothing-selected)
titles=("own paste read back" "200 pieces × 5 ms" "200 pieces × 5 ms, loaded" "10 pieces × 40 ms"
        "stopped 2.5 s" "action menu" "menu 4 times" "menu in A, hotkey in B"
        "menu closed in A, hotkey in B" "window switched mid-stream" "nothing selected after a transform")

# One cell: what the "[compat]" line of that target and case says.
cell() {
  local target=$1 name=$2 line
  if [[ $name == harness ]]; then
    local test="Targets/TargetHarness.UsersOwnPasteIsReadBackExactly/${target//-/_}"
    if grep -qF "[       OK ] $test " "$log"; then echo "pass"
    elif grep -qF "[  FAILED  ] $test" "$log"; then echo "FAIL"
    else echo "–"; fi
    return
  fi
  line=$(grep -F "[compat] target=$target case=$name " "$log" | tail -1 || true)
  if [[ -z $line ]]; then echo "–"; return; fi
  local field result total exact untouched lost doubled misplaced told=0 note
  for field in $line; do
    case $field in
      result=*) result=${field#result=} ;;
      runs=*) total=${field#runs=} ;;
      exact=*) exact=${field#exact=} ;;
      untouched=*) untouched=${field#untouched=} ;;
      lost=*) lost=${field#lost=} ;;
      doubled=*) doubled=${field#doubled=} ;;
      misplaced=*) misplaced=${field#misplaced=} ;;
      told=*) told=${field#told=} ;;
      note=*) note=${field#note=} ;;
    esac
  done
  local text
  if [[ $result == pass ]]; then text="pass"; else text="FAIL"; fi
  if [[ $total -eq 0 ]]; then
    text+=" (no run finished)"
  elif [[ $total -gt 1 || $result != pass ]]; then
    text+=" $exact/$total exact"
    [[ $lost -gt 0 ]] && text+=", $lost lost"
    [[ $doubled -gt 0 ]] && text+=", $doubled doubled"
    [[ $misplaced -gt 0 ]] && text+=", $misplaced misplaced"
    [[ $untouched -gt 0 ]] && text+=", $untouched untouched"
    [[ $told -gt 0 ]] && text+=", $told told"
  fi
  [[ -n ${note:-} ]] && text+=" ($note)"
  echo "$text"
}

version_of() {
  dpkg-query -W -f='${Version}' "$(package_of "$1")" 2>/dev/null || echo "?"
}

table=$(
  header="| application | version |"
  rule="|---|---|"
  for title in "${titles[@]}"; do header+=" $title |"; rule+="---|"; done
  echo "$header"
  echo "$rule"
  for target in "${targets[@]}"; do
    if [[ " ${installed[*]} " != *" $target "* ]]; then
      row="| $target | not installed |"
      for _ in "${cases[@]}"; do row+=" – |"; done
    else
      row="| $target | $(version_of "$target") |"
      for name in "${cases[@]}"; do row+=" $(cell "$target" "$name") |"; done
    fi
    echo "$row"
  done
)

app_commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")
app_sum=$(sha256sum "$binary" | cut -c1-12)
document=$(cat <<EOF
# Compatibility with the applications people use

Written by \`tests/e2e/compat-matrix.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), run time ${elapsed}.
The application: \`$binary\` (sha256 ${app_sum}…), tests from commit ${app_commit}.
Desktop: Xvfb $(dpkg-query -W -f='${Version}' xvfb 2>/dev/null || echo "?"),
openbox $(dpkg-query -W -f='${Version}' openbox 2>/dev/null || echo "?"),
xdotool $(dpkg-query -W -f='${Version}' xdotool 2>/dev/null || echo "?").
Repeated cases: ${runs} transforms in a row. Test program exit status: ${status}.

$table

What the cases do (tests/e2e/compat_test.cpp):

- **own paste read back** — no QuilloAI: the user's own selection and paste
  (xclip and the target's paste keystroke) come back exactly; proves the
  harness reads each target right.
- **200 pieces × 5 ms**, **10 pieces × 40 ms** — a streamed answer (Cyrillic,
  emoji whose skin-tone modifier is a piece of its own) replaces the selected
  line, ${runs} times in a row; after every run the document must hold exactly
  the expected text. "lost" = text missing, "doubled" = text repeated,
  "misplaced" = text elsewhere, "untouched" = the answer never arrived.
- **200 pieces × 5 ms, loaded** (mousepad, gedit, Chromium) — the same with
  every core kept busy by spinning processes the test starts (one per core,
  plus one). A run ends exact, or "told": QuilloAI gave up, left the whole
  answer on the clipboard, beeped and did not claim the answer went in (the
  document untouched or holding an exact beginning of the answer). A run
  that claims success with the document wrong is a silent loss and fails.
- **stopped 2.5 s** — 20 pieces 200 ms apart; the target is stopped (SIGSTOP)
  for 2.5 s after the first paste. Either the document ends exact
  (whole-answer-pasted), or QuilloAI gave up (gave-up): the document is
  untouched or an exact beginning of the answer, the whole answer is on the
  clipboard, a beep, and the log does not claim the answer went in.
  "claims-pasted": the document is wrong and the log says the answer went in.
- **action menu** — the main hotkey opens the menu at the pointer; an entry is picked.
- **menu 4 times** — four presses of the main hotkey, the menu closed with
  Escape after each: four menus, each press logged ("4/4 exact").
- **menu in A, hotkey in B** / **menu closed in A, hotkey in B** — the menu is
  used (or closed with Escape) in window A (mousepad; gedit when B is
  mousepad), then an action hotkey in window B: B's selection is replaced and
  A is left as it was.
- **window switched mid-stream** — the answer streams into window A
  (mousepad), and after its first piece the user activates window B (this
  application): nothing goes into B (a terminal's program reads nothing),
  and the rest of the answer waits, then goes into A exactly once A has the
  focus again.
- **nothing selected after a transform** — xterm only: after a transform the
  answer is on PRIMARY, held by QuilloAI; an action hotkey with nothing
  selected sends no request and pastes nothing.

Terminals: the document is what their foreground program (cat) has read; the
program must still run afterwards ("program-ended": it was interrupted, as a
Ctrl+C does).

Chromium gets a streamed answer in one paste once it is complete (a browser
that fetches a paste twice inserts it after its last read, and inserts
nothing when the clipboard changed meanwhile; see docs/end-to-end-tests.md):
its streamed cases check that answer, not pieces pasted as they came.
Terminals, likewise, get a streamed answer in one paste at its end.
EOF
)

echo "$document"
if [[ $output != "-" ]]; then
  mkdir -p "$(dirname "$output")"
  printf '%s\n' "$document" >"$output"
  echo "compat-matrix: written to $output" >&2
fi
