#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset) and fuzzes each of them for
# SECONDS (600 unless given), one after the other, starting from its seed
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

status=0
for name in "${names[@]}"; do
  found=build-fuzz/fuzz/found/$name
  mkdir -p "$found"
  inputs=(fuzz/corpus/"$name")
  [[ -d fuzz/regressions/$name ]] && inputs+=(fuzz/regressions/"$name")
  echo "fuzz: $name for ${seconds}s"
  build-fuzz/fuzz/"${name}"_fuzz -max_total_time="$seconds" -max_len=4096 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/fuzz/"$name"- "$found" "${inputs[@]}" || status=1
done
exit $status
