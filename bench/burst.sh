#!/usr/bin/env bash
# A burst of clients connecting at once, against one zvud.
#   bench/burst.sh [RUNS] [CONNECTIONS]          (defaults 3 and 1000)
# For each run: starts a fresh zvud on a small release (a 4 KiB file and a 512 MiB
# file, made once in a temporary folder), lets CONNECTIONS clients start their
# connects at the same instant with no pacing, each asking for the file list once
# (zv_bench_protocol_load burst, deadline 90 s), and reports per run and as medians:
# answered, connect-to-first-reply-byte p50/p99/max, how many waited 1 s or more
# (a dropped SYN is retransmitted after 1 s, then 3 s, 7 s...), and the change of
# the kernel's TcpExt ListenOverflows / ListenDrops counters over the run (counters
# of the whole machine: another program's overflowing listener would add to them).
# Target: all answered, p99 <= 3 s.
# ZVUD and LOAD choose the binaries (see bench/zvud-bench-lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/zvud-bench-lib.sh
runs=${1:-3}
connections=${2:-1000}
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-burst.XXXXXX")
trap zv_cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"

"$LOAD" fixture "$work/release" --shape downloads >/dev/null
zv_describe_zvud
printf '%-4s %9s %12s %12s %12s %8s %10s %8s\n' run answered p50_ms p99_ms max_ms ">=1s" overflows drops
answered=() p50=() p99=() max=() overflows=()
for ((r = 1; r <= runs; r++)); do
  zv_start_zvud "$work/release"
  out=$(zv_load burst --port "$zvud_port" --connections "$connections" --deadline-s 90)
  zv_alive "the burst"
  zv_stop_zvud
  answered+=("$(zv_value answered "$out")")
  p50+=("$(zv_value first_byte_p50_ms "$out")")
  p99+=("$(zv_value first_byte_p99_ms "$out")")
  max+=("$(zv_value first_byte_max_ms "$out")")
  overflows+=("$(zv_value listen_overflows_delta "$out")")
  printf '%-4s %9s %12s %12s %12s %8s %10s %8s\n' "$r" "${answered[-1]}/$connections" \
    "${p50[-1]}" "${p99[-1]}" "${max[-1]}" "$(zv_value first_byte_over_1s "$out")" \
    "${overflows[-1]}" "$(zv_value listen_drops_delta "$out")"
  sleep 2  # let the previous run's sockets leave TIME_WAIT accounting and the CPU settle
done
printf '%-4s %9s %12s %12s %12s %8s %10s\n' median "$(zv_median "${answered[@]}")" \
  "$(zv_median "${p50[@]}")" "$(zv_median "${p99[@]}")" "$(zv_median "${max[@]}")" "" \
  "$(zv_median "${overflows[@]}")"
