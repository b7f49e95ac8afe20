#!/usr/bin/env bash
# A soak of one zvud: many checked clients for minutes, some aborting mid-reply, some
# never reading, while the server's descriptors and memory are watched.
#   bench/soak.sh [SECONDS] [SEND_TIMEOUT_S]        (defaults 180 and zvud's own, 300 s)
# Makes a release (a 64 MiB file, three medium files of 256 KiB to 3 MiB, a 4 KiB
# file, 200 small files and ten with Chinese names) in a temporary folder, starts
# zvud on it (with --send-timeout when SEND_TIMEOUT_S is given) and runs
# `zv_bench_protocol_load soak` for SECONDS: CONNECTIONS (1000) clients open at once;
# 90 % repeat a cycle of one 4 KiB probe, a list request and 4 pipelined file
# requests with a random pause (0 to 4 s) between cycles; 10 % ask for the list and
# the 64 MiB file together and go away mid-reply, by close or by reset in turn, and
# reconnect; every reply is checked against the list's size and MD5 digest. After
# SECONDS/3, STALLED (200) more clients ask for the 64 MiB file and never read.
# Every second it samples zvud's open descriptors (/proc/PID/fd), its VmRSS and the
# kernel's TCP buffer memory (/proc/net/sockstat, the whole machine's), and reports
# them at baseline, at peak, and 10 s after the clients left (target: back to
# baseline within 5 %), with the probe latencies before and with the stalled readers.
# CONNECTIONS, STALLED and THREADS (1) may be set in the environment, and ROUNDS (1):
# soaks one after another against the same zvud, to tell memory that the allocator
# keeps for reuse (flat from round to round) from a leak (growing); the figures are
# of the last round. ZVUD and LOAD choose the binaries (see bench/zvud-bench-lib.sh).
# The samples are printed last.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/zvud-bench-lib.sh
seconds=${1:-180}
send_timeout=${2:-}
connections=${CONNECTIONS:-1000}
stalled=${STALLED:-200}
threads=${THREADS:-1}
rounds=${ROUNDS:-1}
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-soak.XXXXXX")
soak_pid=''
cleanup() {
  zv_stop_process "$soak_pid"
  zv_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"

release=$work/release
"$LOAD" fixture "$release" --shape soak >/dev/null
find "$release" -type f -exec cat {} + >/dev/null  # page cache
zvud_args=()
[[ -n $send_timeout ]] && zvud_args=(--send-timeout "$send_timeout")
zv_start_zvud "$release" "${zvud_args[@]}"
zv_describe_zvud
echo "soak: ${seconds} s, $connections clients, $stalled stalled readers from $((seconds / 3)) s," \
  "send timeout ${send_timeout:-default (300)} s"

sample() {  # PHASE; appends "seconds phase fds rss_kib tcp_mem_kib"
  printf '%s %s %s %s %s\n' "$(($(date +%s) - start))" "$1" "$(zv_fds)" "$(zv_rss_kib)" \
    "$(zv_tcp_mem_kib)" >>"$work/samples"
}
start=$(date +%s)
sleep 2
sample baseline
for ((round = 1; round <= rounds; round++)); do
  "$LOAD" soak --port "$zvud_port" --big big-64MiB.bin --connections "$connections" \
    --seconds "$seconds" --stalled "$stalled" --threads "$threads" >"$work/soak.out" \
    2>"$work/soak.err" &
  soak_pid=$!
  while kill -0 "$soak_pid" 2>/dev/null; do
    sample run
    zv_alive "the soak"
    sleep 1
  done
  soak_rc=0
  wait "$soak_pid" || soak_rc=$?
  soak_pid=''
  ((soak_rc == 0 || soak_rc == 3)) || zv_fail "the soak failed ($soak_rc): $(cat "$work/soak.err")"
  left=$(date +%s)
  for ((i = 1; i <= 10; i++)); do
    sleep 1
    sample "after$round"
  done
  zv_alive "the end of the soak"
  ((round == rounds)) || echo "round $round: $(zv_value errors "$(cat "$work/soak.out")") errors;" \
    "10 s after: $(zv_fds) descriptors, VmRSS $(zv_rss_kib) KiB"
done
out=$(cat "$work/soak.out")

pick() { awk -v p="$1" -v c="$2" '$2 == p {v = $c} END {print v}' "$work/samples"; }  # last
peak() { awk -v c="$1" '$2 == "run" && $c > m {m = $c} END {print m + 0}' "$work/samples"; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN {if (b + 0 == 0) print "n/a"; else printf "%+.1f %%", (a - b) * 100 / b}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
echo
echo "requests $(zv_value requests "$out"), replies $(zv_value replies "$out")" \
  "(lists $(zv_value list_replies "$out"), files $(zv_value file_replies "$out")," \
  "$(zv_value body_mb "$out") MB checked), cycles $(zv_value cycles "$out"), connects $(zv_value connects "$out")"
echo "aborts mid-reply: $(zv_value aborts_close "$out") by close, $(zv_value aborts_reset "$out") by reset"
echo "errors $(zv_value errors "$out") (connect $(zv_value errors_connect "$out"), code" \
  "$(zv_value errors_wrong_code "$out"), length $(zv_value errors_wrong_length "$out"), digest" \
  "$(zv_value errors_wrong_digest "$out"), closed $(zv_value errors_closed "$out"), socket" \
  "$(zv_value errors_socket "$out"), unfinished $(zv_value errors_unfinished "$out")," \
  "stalled connects $(zv_value errors_stalled_connect "$out"));" \
  "of them on connections that never got a byte: $(zv_value errors_never_served "$out")"
echo "stalled readers open $(zv_value stalled_open "$out"); unread in their receive buffers at the end:" \
  "$(zv_value stalled_queued_mib "$out") MiB"
for phase in before_stalled with_stalled; do
  echo "4 KiB probe latency, $phase: $(zv_value probe_${phase}_count "$out") requests," \
    "p50 $(zv_value probe_${phase}_p50_ms "$out") ms, p99 $(zv_value probe_${phase}_p99_ms "$out") ms," \
    "max $(zv_value probe_${phase}_max_ms "$out") ms"
done
printf '%-26s %10s %10s %10s %12s\n' "zvud" baseline peak "10 s after" "after-base"
base_fds=$(pick baseline 3) end_fds=$(pick "after$rounds" 3)
base_rss=$(pick baseline 4) end_rss=$(pick "after$rounds" 4)
base_tcp=$(pick baseline 5) end_tcp=$(pick "after$rounds" 5)
printf '%-26s %10s %10s %10s %12s\n' "open descriptors" "$base_fds" "$(peak 3)" "$end_fds" \
  "$(pct "$end_fds" "$base_fds")"
printf '%-26s %10s %10s %10s %12s\n' "VmRSS, MiB" "$(mib "$base_rss")" "$(mib "$(peak 4)")" \
  "$(mib "$end_rss")" "$(pct "$end_rss" "$base_rss")"
printf '%-26s %10s %10s %10s %12s\n' "kernel TCP memory, MiB" "$(mib "$base_tcp")" \
  "$(mib "$(peak 5)")" "$(mib "$end_tcp")" "$(pct "$end_tcp" "$base_tcp")"
echo "clients left at $((left - start)) s (round $rounds of $rounds)"
echo "samples (s phase fds rss_kib tcp_mem_kib), every 5th:"
awk 'NR % 5 == 1 || $2 != "run"' "$work/samples" | paste -sd';' | sed 's/;/; /g'
