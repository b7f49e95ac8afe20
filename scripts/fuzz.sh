#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a while, as many at
# once as there are cores. Fails when any target crashes or breaks a property.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   each target SECONDS long (default 60,
#                                           or $ZV_FUZZ_SECONDS); all targets unless named
#   scripts/fuzz.sh --ci                    each target 20 s (fourteen targets: CI stays short)
# Each run starts from a copy of tests/fuzz/corpus/TARGET in build/fuzz/run/TARGET,
# so the checked-in seeds never grow; a crashing input is left there too.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/configure.sh

seconds=${ZV_FUZZ_SECONDS:-60}
if [[ ${1:-} == --ci ]]; then
  seconds=20
  shift
elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
((${#targets[@]})) || mapfile -t targets < <(ls tests/fuzz/corpus)

zv_install_missing cmake ninja-build libssl-dev "${ZV_FUZZ_PACKAGES[@]}"

zv_configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DZV_BUILD_FUZZ=ON -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=OFF -DZV_BUILD_CONSOLE=OFF
cmake --build build/fuzz -j "$(nproc)" --target zv_fuzz

# Runs one target in build/fuzz/run/NAME: its log, its exit status, any crash input.
run_target() {
  local name=$1 dir=build/fuzz/run/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  cp -r "tests/fuzz/corpus/$name/." "$dir/corpus/"
  local status=0
  "build/fuzz/tests/fuzz/zv_fuzz_$name" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

# One line per target: executions, and coverage as libFuzzer counts it at the end.
report_target() {
  local name=$1 dir=build/fuzz/run/$1
  local runs coverage corpus
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$dir/log" | tail -n 1)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  printf 'fuzz %-13s %10s runs  %-22s corpus %s inputs\n' "$name" "${runs:-?}" "${coverage:-cov: ?}" \
    "$corpus"
  [[ $(cat "$dir/status") == 0 ]] && return 0
  echo "fuzz $name FAILED (exit $(cat "$dir/status")); log: $dir/log" >&2
  grep -E -A 30 'property broken|ERROR: |runtime error' "$dir/log" | head -n 40 >&2 || tail -n 40 "$dir/log" >&2
  local input
  for input in "$dir"/crash-* "$dir"/timeout-* "$dir"/oom-* "$dir"/leak-*; do
    [[ -f $input ]] || continue
    echo "input $input:" >&2
    od -A x -t x1z "$input" | head -n 20 >&2
  done
  return 1
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $(nproc) at a time"
started=$SECONDS
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  run_target "$name" &
done
wait
failed=0
for name in "${targets[@]}"; do report_target "$name" || failed=1; done
echo "fuzz: done in $((SECONDS - started)) s"
exit "$failed"
