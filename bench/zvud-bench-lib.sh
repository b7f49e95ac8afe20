# Shell helpers shared by bench/burst.sh, bench/download-latency.sh and bench/soak.sh:
# start and stop one zvud on a free loopback port, read its descriptors and memory,
# pick `key value` lines out of the load generator's output, take medians.
# Sourced, not run. The caller sets `work` (its temporary folder) and traps EXIT to
# call zv_cleanup; every zvud started here is stopped there.
#
# ZVUD: the zvud to measure (default build/release/src/daemon/zvud).
# LOAD: the load generator (default build/release/bench/zv_bench_protocol_load).
# An older zvud may lack --port 0, so the port is chosen here and always given.
# zv_config, when set, is the settings file zvud reads (and rereads on SIGHUP).

ZVUD=${ZVUD:-$PWD/build/release/src/daemon/zvud}
LOAD=${LOAD:-$PWD/build/release/bench/zv_bench_protocol_load}
zvud_pid=''
zvud_port=''

zv_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

zv_stop_process() {  # PID
  [[ -n $1 ]] && kill -0 "$1" 2>/dev/null || return 0
  kill -TERM "$1" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null || true
}

zv_cleanup() {
  zv_stop_process "$zvud_pid"
  [[ -n ${work:-} ]] && rm -rf "$work"
}

zv_free_port() {
  local port
  for ((port = $1; port < $1 + 500; port++)); do
    [[ -z $(ss -Htan "sport = :$port") ]] && { echo "$port"; return; }
  done
  zv_fail "no free port from $1"
}

zv_start_zvud() {  # RELEASE_DIR [ZVUD ARGS...]
  local release=$1
  shift
  zvud_port=$(zv_free_port $((27400 + RANDOM % 2000)))
  "$ZVUD" --config "${zv_config:-/nonexistent}" --release-dir "$release" --port "$zvud_port" "$@" \
    2>"$work/zvud.log" &
  zvud_pid=$!
  for ((i = 0; i < 600; i++)); do
    grep -q " publishing " "$work/zvud.log" && return
    kill -0 "$zvud_pid" 2>/dev/null || zv_fail "zvud did not start: $(tail -5 "$work/zvud.log")"
    sleep 0.1
  done
  zv_fail "zvud not publishing after 60 s"
}

zv_stop_zvud() {
  zv_stop_process "$zvud_pid"
  zvud_pid=''
}

zv_alive() {  # WHAT
  kill -0 "$zvud_pid" 2>/dev/null ||
    zv_fail "zvud is gone (during $1); its log:$(printf '\n  %s' "$(tail -20 "$work/zvud.log")")"
}

zv_fds() { find "/proc/$zvud_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
zv_rss_kib() { awk '$1 == "VmRSS:" {print $2}' "/proc/$zvud_pid/status"; }
# Memory of all TCP sockets of the machine (its network namespace), in KiB: the send
# and receive buffers, which no process's VmRSS shows.
zv_tcp_mem_kib() { awk -v p="$(getconf PAGESIZE)" '$1 == "TCP:" {print $NF * p / 1024}' /proc/net/sockstat; }

zv_value() { awk -v k="$1" '$1 == k {print $2; exit}' <<<"$2"; }

zv_median() {
  printf '%s\n' "$@" | sort -g |
    awk '{v[NR]=$1} END {if (NR == 0) {print "n/a"; exit} m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%.2f", m}'
}

zv_range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s..%s", lo, hi}'; }

# The load generator; a run with failed replies (exit 3) still reports.
zv_load() {
  local out rc=0
  out=$("$LOAD" "$@" 2>"$work/load.err") || rc=$?
  ((rc == 0 || rc == 3)) || zv_fail "zv_bench_protocol_load $1 failed ($rc): $(cat "$work/load.err")"
  printf '%s\n' "$out"
}

zv_describe_zvud() {
  echo "zvud: $ZVUD ($(stat -c %y "$ZVUD" | cut -d. -f1)); $(nproc) processors;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
