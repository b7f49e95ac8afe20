#!/usr/bin/env bash
# What the service's counting, the metrics endpoint and the access log cost the
# serving path.
#   bench/counting-cost.sh [SECONDS] [ROUNDS] [BASE_ZVUD]      (defaults 10, 5)
# A release of one 4 KiB file; 50 connections ask for it in a closed loop for
# SECONDS (zv_bench_protocol_load load, each reply checked byte for byte) against
#   plain       zvud with no option of its own (counting is always on)
#   metrics     zvud --metrics 127.0.0.1:0, scraped every second meanwhile
#   access-log  zvud --access-log FILE (a file in the temporary folder)
#   base        BASE_ZVUD, when given: a build from before the counters
# each started afresh for its run, in turn, ROUNDS times, so that whatever else the
# machine does spreads over all of them. Prints requests/s and zvud's CPU time per
# request (user + system, from /proc: steadier than requests/s on a machine that
# other work shares) of every run; then per configuration the medians, the range
# of requests/s, and the median over the rounds of each run's requests/s as a
# percentage of plain's in the same round.
# ZVUD and LOAD choose the binaries (see bench/zvud-bench-lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/zvud-bench-lib.sh
source scripts/packages.sh
seconds=${1:-10}
rounds=${2:-5}
base=${3:-}
zv_install_missing curl
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-counting-cost.XXXXXX")
scrape_pid=''
cleanup() {
  zv_stop_process "$scrape_pid"
  zv_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

release=$work/release
mkdir -p "$release"
head -c 4096 /dev/urandom >"$release/small-4KiB.bin"
configs=(plain metrics access-log)
[[ -n $base ]] && configs+=(base)
declare -A rates cpu ratios
zv_describe_zvud
[[ -n $base ]] && echo "base: $base"

# Scrapes the metrics endpoint that zvud's log names, once a second.
scrape_every_second() {
  local url
  url=$(grep -o 'metrics on http://[^ ]*' "$work/zvud.log" | head -n 1 | cut -d' ' -f3)
  [[ -n $url ]] || zv_fail "zvud logged no metrics address"
  while :; do
    curl -fsS -o /dev/null "$url" || true
    sleep 1
  done
}

run_one() {  # CONFIG
  local binary=$ZVUD options=()
  case $1 in
    metrics) options=(--metrics 127.0.0.1:0) ;;
    access-log) options=(--access-log "$work/access.log") ;;
    base) binary=$base ;;
  esac
  ZVUD=$binary zv_start_zvud "$release" "${options[@]}"
  if [[ $1 == metrics ]]; then
    scrape_every_second &
    scrape_pid=$!
  fi
  local out ticks_before ticks_after
  ticks_before=$(zv_cpu_ticks)
  out=$(zv_load load --port "$zvud_port" --connections 50 --seconds "$seconds" \
    --file small-4KiB.bin --expect "$release/small-4KiB.bin" --compare)
  zv_alive "the $1 run"
  ticks_after=$(zv_cpu_ticks)
  zv_stop_process "$scrape_pid"
  scrape_pid=''
  zv_stop_zvud
  rm -f "$work/access.log"
  local rate errors us
  rate=$(zv_value requests_per_s "$out")
  errors=$(zv_value errors "$out")
  ((errors == 0)) || zv_fail "$1: $errors replies were wrong"
  us=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" \
    -v n="$(zv_value answered "$out")" 'BEGIN {printf "%.2f", t / hz * 1e6 / n}')
  rates[$1]+="$rate "
  cpu[$1]+="$us "
  round_rate[$1]=$rate
  printf 'round %d %-10s %10s requests/s %8s CPU us/request\n' "$2" "$1" "$rate" "$us"
}

# zvud's user and system time so far, in clock ticks.
zv_cpu_ticks() { awk '{print $14 + $15}' "/proc/$zvud_pid/stat"; }

for ((round = 1; round <= rounds; round++)); do
  # Each round in another order, so that no configuration always runs first.
  # (Not `i`: the helpers of zvud-bench-lib.sh count with it.)
  declare -A round_rate=()
  for ((slot = 0; slot < ${#configs[@]}; slot++)); do
    run_one "${configs[(slot + round) % ${#configs[@]}]}" "$round"
  done
  for config in "${configs[@]}"; do
    ratios[$config]+="$(awk -v a="${round_rate[$config]}" -v b="${round_rate[plain]}" \
      'BEGIN {printf "%.2f", 100 * a / b}') "
  done
done

# shellcheck disable=SC2086  # the lists are space-separated numbers
plain_median=$(zv_median ${rates[plain]})
echo
printf '%-10s %12s %24s %10s %14s %12s\n' config "requests/s" range "/ plain" "paired % plain" \
  "CPU us/req"
for config in "${configs[@]}"; do
  # shellcheck disable=SC2086
  median=$(zv_median ${rates[$config]})
  # shellcheck disable=SC2086
  printf '%-10s %12s %24s %10s %14s %12s\n' "$config" "$median" "$(zv_range ${rates[$config]})" \
    "$(awk -v a="$median" -v b="$plain_median" 'BEGIN {printf "%.3f", a / b}')" \
    "$(zv_median ${ratios[$config]})" "$(zv_median ${cpu[$config]})"
done
echo "($rounds runs each, ${seconds} s, 50 connections, 4 KiB file)"
