#!/usr/bin/env bash
# Latency of small requests while other clients download a large file flat out.
#   bench/download-latency.sh [SECONDS] [RUNS] [DOWNLOADERS...]   (defaults 10, 3, "0 4 16")
# Makes a release of a 4 KiB file and a real 512 MiB file (read once, so it is in the
# page cache) in a temporary folder and starts one zvud on it. Then
#   (1) one client downloads the 512 MiB file alone, RUNS times: MB/s, median;
#   (2) for each K of DOWNLOADERS: K clients download the 512 MiB file again and
#       again (zv_bench_protocol_load load, one thread), and after 1 s one client
#       sends 4 KiB file requests one at a time for SECONDS, each reply checked byte
#       for byte; RUNS runs. Prints per run and as medians the 4 KiB requests'
#       p50/p99/max in ms and the downloaders' MB/s. K = 0 is the idle baseline.
# ZVUD and LOAD choose the binaries (see bench/zvud-bench-lib.sh); MB is 10^6 bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/zvud-bench-lib.sh
seconds=${1:-10}
runs=${2:-3}
shift $(($# >= 2 ? 2 : $#))
downloaders=("$@")
((${#downloaders[@]} > 0)) || downloaders=(0 4 16)
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-download-latency.XXXXXX")
download_pid=''
cleanup() {
  zv_stop_process "$download_pid"
  zv_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

release=$work/release
"$LOAD" fixture "$release" --shape downloads >/dev/null
big=$release/big-512MiB.bin
small=$release/small-4KiB.bin
cat "$big" >/dev/null  # page cache
zv_start_zvud "$release"
zv_describe_zvud
errors=0

# --- (1) one download alone ---------------------------------------------------------------
out=$(zv_load load --port "$zvud_port" --requests 1 --seconds 120 --file big-512MiB.bin \
  --expect "$big" --compare)
errors=$((errors + $(zv_value errors "$out")))
single=()
for ((r = 0; r < runs; r++)); do
  out=$(zv_load load --port "$zvud_port" --requests 1 --seconds 120 --file big-512MiB.bin \
    --expect "$big")
  errors=$((errors + $(zv_value errors "$out")))
  single+=("$(zv_value mb_per_s "$out")")
done
echo "(1) one 512 MiB download alone, MB/s: median $(zv_median "${single[@]}") of ${single[*]}"

# --- (2) 4 KiB requests beside K downloaders ----------------------------------------------
ms() { awk -v u="$1" 'BEGIN {printf "%.2f", u / 1000}'; }
echo "(2) 4 KiB requests one at a time for ${seconds} s beside K downloading clients"
printf '%-4s %-4s %9s %9s %9s %9s %13s\n' K run requests p50_ms p99_ms max_ms download_MB/s
declare -A summary
for k in "${downloaders[@]}"; do
  p50=() p99=() max=() rate=()
  for ((r = 1; r <= runs; r++)); do
    if ((k > 0)); then
      "$LOAD" load --port "$zvud_port" --connections "$k" --threads 1 --seconds $((seconds + 2)) \
        --file big-512MiB.bin --expect "$big" >"$work/download.out" 2>&1 &
      download_pid=$!
      sleep 1
    fi
    out=$(zv_load load --port "$zvud_port" --connections 1 --seconds "$seconds" \
      --file small-4KiB.bin --expect "$small" --compare)
    errors=$((errors + $(zv_value errors "$out")))
    mbps=-
    if ((k > 0)); then
      wait "$download_pid" || true
      download_pid=''
      mbps=$(zv_value mb_per_s "$(cat "$work/download.out")")
      errors=$((errors + $(zv_value errors "$(cat "$work/download.out")")))
      rate+=("$mbps")
    fi
    zv_alive "the downloads"
    p50+=("$(ms "$(zv_value latency_p50_us "$out")")")
    p99+=("$(ms "$(zv_value latency_p99_us "$out")")")
    max+=("$(ms "$(zv_value latency_max_us "$out")")")
    printf '%-4s %-4s %9s %9s %9s %9s %13s\n' "$k" "$r" "$(zv_value answered "$out")" \
      "${p50[-1]}" "${p99[-1]}" "${max[-1]}" "$mbps"
  done
  summary[$k]=$(printf '%-4s %-6s %9s %9s %9s %13s' "$k" median "$(zv_median "${p50[@]}")" \
    "$(zv_median "${p99[@]}")" "$(zv_median "${max[@]}")" \
    "$( ((k > 0)) && zv_median "${rate[@]}" || echo -)")
done
echo "medians:"
printf '%-4s %-6s %9s %9s %9s %13s\n' K "" p50_ms p99_ms max_ms download_MB/s
for k in "${downloaders[@]}"; do echo "${summary[$k]}"; done
echo "failed replies: $errors"
