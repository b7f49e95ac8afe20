#!/usr/bin/env bash
# What the operators' view costs a busy zvud.
#   bench/status-page.sh [CONNECTIONS] [FETCHES] [NAME_BYTES]   (defaults 10000, 20, 0)
# Starts zvud on a small release with --metrics, opens CONNECTIONS idle update
# connections (with NAME_BYTES, each first asks for a file of a name that long,
# 65534 the longest a request holds, so that every row has the longest name to
# show), then fetches /, /status.json and /metrics FETCHES times each, one after another,
# and reports for each path: the reply's bytes, the median and the slowest
# fetch in ms (curl's total time, loopback), and zvud's processor time per
# fetch in ms (user + system of all its threads). Also zvud's RSS with the
# connections open, before and after the fetches. Then, when chromium is there,
# the wall time of headless Chromium loading and rendering the page (its own
# start included), the median of 3 and the slowest.
# ZVUD and LOAD choose the binaries (see bench/zvud-bench-lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/zvud-bench-lib.sh
connections=${1:-10000}
fetches=${2:-20}
name_bytes=${3:-0}
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-status.XXXXXX")
idle_pid=''
cleanup() {
  zv_stop_process "$idle_pid"
  zv_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"
command -v curl >/dev/null || zv_fail "curl is needed"

mkdir -p "$work/release/app"
head -c 4096 /dev/urandom >"$work/release/small-4KiB.bin"
for i in $(seq 100); do printf 'file %s\n' "$i" >"$work/release/app/file-$i.txt"; done
metrics_port=$(zv_free_port $((29500 + RANDOM % 1000)))
zv_start_zvud "$work/release" --metrics "127.0.0.1:$metrics_port"
zv_describe_zvud

cpu_ticks() { awk '{print $14 + $15}' "/proc/$zvud_pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)

if ((connections > 0)); then
  base_fds=$(zv_fds)
  long_names=()
  ((name_bytes > 0)) && long_names=(--first-name-bytes "$name_bytes")
  "$LOAD" idle --port "$zvud_port" --connections "$connections" --file small-4KiB.bin \
    --expect "$work/release/small-4KiB.bin" --ready-file "$work/ready" --go-file "$work/go" \
    "${long_names[@]}" >"$work/idle.out" 2>&1 &
  idle_pid=$!
  for ((i = 0; i < 2400; i++)); do
    [[ -e $work/ready ]] && break
    kill -0 "$idle_pid" 2>/dev/null || zv_fail "idle connections: $(cat "$work/idle.out")"
    sleep 0.1
  done
  [[ -e $work/ready ]] || zv_fail "idle connections not opened after 240 s"
  for ((i = 0; i < 300; i++)); do
    (($(zv_fds) - base_fds >= connections)) && break
    sleep 0.1
  done
fi
echo "connections open: $(curl -s "http://127.0.0.1:$metrics_port/metrics" |
  awk '$1 == "zvud_connections" {print $2}'); RSS $(zv_rss_kib) KiB"

printf '%-14s %10s %10s %10s %12s\n' path bytes median_ms max_ms cpu_ms/fetch
for path in / /status.json /metrics; do
  times=()
  bytes=0
  before=$(cpu_ticks)
  for ((f = 0; f < fetches; f++)); do
    out=$(curl -s -o "$work/body" -w '%{http_code} %{time_total}' "http://127.0.0.1:$metrics_port$path")
    [[ ${out%% *} == 200 ]] || zv_fail "$path answered ${out%% *}"
    times+=("$(awk -v s="${out#* }" 'BEGIN {printf "%.3f", s * 1000}')")
    bytes=$(stat -c %s "$work/body")
  done
  cpu_ms=$(awk -v t=$(($(cpu_ticks) - before)) -v hz="$ticks_per_second" -v n="$fetches" \
    'BEGIN {printf "%.2f", t / hz * 1000 / n}')
  max=$(printf '%s\n' "${times[@]}" | sort -g | tail -1)
  printf '%-14s %10s %10s %10s %12s\n' "$path" "$bytes" "$(zv_median "${times[@]}")" "$max" "$cpu_ms"
done
echo "RSS after the fetches: $(zv_rss_kib) KiB"

if command -v chromium >/dev/null; then
  renders=()
  for r in 1 2 3; do
    start=$(date +%s%N)
    chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions \
      --user-data-dir="$work/chromium" --dump-dom "http://127.0.0.1:$metrics_port/" \
      >"$work/dom.html" 2>/dev/null || zv_fail "chromium did not render the page"
    renders+=("$(( ($(date +%s%N) - start) / 1000000 ))")
  done
  grep -q '</html>' "$work/dom.html" || zv_fail "chromium rendered no whole page"
  echo "chromium render ms: median $(zv_median "${renders[@]}"), max $(printf '%s\n' "${renders[@]}" | sort -g | tail -1)"
fi
zv_alive "the fetches"
[[ -n $idle_pid ]] && touch "$work/go"
