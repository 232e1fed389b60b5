#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset) and fuzzes each of them for
# SECONDS (600 unless given), two at a time, starting from its seed
# corpus and regression inputs. New inputs go to build-fuzz/fuzz/found/NAME;
# an input that fails is written as build-fuzz/fuzz/NAME-crash-… (or -timeout-,
# -oom-, -leak-): copy it into fuzz/regressions/NAME once its fault is fixed.
# Usage: scripts/fuzz.sh [SECONDS] [NAME...]   (NAME: chat_stream, hosted_stream,
#        delta_content, template_list, settings_reader; all when none is given)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  names=(chat_stream hosted_stream delta_content template_list settings_reader)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# Two fuzzers at a time, one per core of the machine it was made for; each
# writes to build-fuzz/fuzz/NAME.log, shown once it ends.
fuzz_one() {
  local name=$1 found=build-fuzz/fuzz/found/$1 inputs=(fuzz/corpus/"$1")
  mkdir -p "$found"
  [[ -d fuzz/regressions/$name ]] && inputs+=(fuzz/regressions/"$name")
  build-fuzz/fuzz/"${name}"_fuzz -max_total_time="$seconds" -max_len=4096 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/fuzz/"$name"- "$found" "${inputs[@]}" \
    >build-fuzz/fuzz/"$name".log 2>&1
}

status=0
declare -A running=()
# Waits for one fuzzer to end, shows its log and notes a failure.
reap_one() {
  local pid name
  wait -n -p pid "${!running[@]}" && true
  local code=$?
  name=${running[$pid]}
  unset "running[$pid]"
  cat build-fuzz/fuzz/"$name".log
  if ((code != 0)); then
    echo "fuzz: $name failed (status $code)"
    status=1
  fi
}
for name in "${names[@]}"; do
  ((${#running[@]} < 2)) || reap_one
  echo "fuzz: $name for ${seconds}s"
  fuzz_one "$name" &
  running[$!]=$name
done
while ((${#running[@]})); do
  reap_one
done
exit $status
