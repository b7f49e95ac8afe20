#!/usr/bin/env bash
# Serves one release folder with zvud and with nginx over the loopback and compares them.
#   bench/serve-vs-nginx.sh [SECONDS] [RUNS] [LOAD_RUNS]
# Makes a fixture folder (a 1 GiB file, a 4 KiB file, 20,000 small files) in a temporary
# folder, starts zvud and nginx (own config and prefix, sendfile, keep-alive, 127.0.0.1)
# on free ports, and measures
#   (1) the 1 GiB file on one connection, MB/s: median of RUNS runs each
#       (zv_bench_protocol_load against curl);
#   (2) the 4 KiB file in a closed loop on 1 and on 50 connections for SECONDS:
#       requests/s, latency p50 and p99; median of LOAD_RUNS runs each (against wrk),
#       after a run of 1 s that compares every reply's bytes; and the processor time
#       each server spent per request (user and system, all its threads and
#       workers), which the load generator's own cost does not sway;
#   (3) the file list on 50 connections for SECONDS: requests/s, zvud only;
#   (4) 10,000 idle connections to a freshly started zvud: its VmRSS while they are
#       open, then one 4 KiB request on each, all checked.
# Prints a summary table with the ratios zvud / nginx. MB is 10^6 bytes, MiB 2^20.
# OLD_ZVUD names an older zvud binary to measure beside it in (1) and (2), the two
# alternating in each run, with the ratios zvud / old.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
runs=${2:-5}
load_runs=${3:-3}
idle_connections=10000

source scripts/packages.sh
zv_install_missing "${ZV_BUILD_PACKAGES[@]}" nginx wrk curl
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench --target zvud zv_bench_protocol_load -j2 >/dev/null
zvud_bin=$PWD/build/bench/src/daemon/zvud
load_bin=$PWD/build/bench/bench/zv_bench_protocol_load
ulimit -n "$(ulimit -Hn)"
# The figures belong to the zvud that was built: name it. Optional locks off, so that
# reading the state never rewrites the index.
revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
[[ -n $(GIT_OPTIONAL_LOCKS=0 git status --porcelain -- src 2>/dev/null) ]] &&
  revision+=" with uncommitted changes in src/"

work=$(mktemp -d "${TMPDIR:-/tmp}/zv-serve-bench.XXXXXX")
chmod 755 "$work"  # nginx workers run as another user and must reach the release folder
release=$work/release
old_bin=${OLD_ZVUD:-}
[[ -z $old_bin || -x $old_bin ]] || { echo "serve-vs-nginx: OLD_ZVUD $old_bin is no program" >&2; exit 1; }
zvud_pid='' nginx_pid='' idle_pid='' old_pid=''

stop_process() {  # PID SIGNAL
  [[ -n $1 ]] && kill -0 "$1" 2>/dev/null || return 0
  kill "-$2" "$1" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_process "$idle_pid" TERM
  stop_process "$zvud_pid" TERM
  stop_process "$old_pid" TERM
  stop_process "$nginx_pid" QUIT
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "serve-vs-nginx: $*" >&2
  exit 1
}

# --- helpers ------------------------------------------------------------------------------

value() { awk -v k="$1" '$1 == k {print $2; exit}' <<<"$2"; }

median() {
  printf '%s\n' "$@" | sort -g |
    awk '{v[NR]=$1} END {if (NR == 0) {print "n/a"; exit} m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%.1f", m}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b + 0 == 0) print "n/a"; else printf "%.2f", a / b}'; }

free_port() {
  local port
  for ((port = $1; port < $1 + 200; port++)); do
    [[ -z $(ss -Hltn "sport = :$port") ]] && { echo "$port"; return; }
  done
  fail "no free port from $1"
}

zvud_alive() {
  kill -0 "$zvud_pid" 2>/dev/null ||
    fail "zvud is gone (during $1); its log:$(printf '\n  %s' "$(tail -20 "$work/zvud.log")")"
}

wait_publishing() {  # PID LOG
  for ((i = 0; i < 1200; i++)); do
    grep -q publishing "$2" && return
    kill -0 "$1" 2>/dev/null || fail "$2: zvud did not start: $(tail -5 "$2")"
    sleep 0.1
  done
  fail "$2: zvud not publishing after 120 s"
}

start_zvud() {
  "$zvud_bin" --release-dir "$release" --port "$zvud_port" 2>"$work/zvud.log" &
  zvud_pid=$!
  wait_publishing "$zvud_pid" "$work/zvud.log"
}

start_old_zvud() {
  "$old_bin" --release-dir "$release" --port "$old_port" 2>"$work/old-zvud.log" &
  old_pid=$!
  wait_publishing "$old_pid" "$work/old-zvud.log"
}

start_nginx() {
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $release;
  }
}
EOF
  nginx -p "$work/nginx/" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" \
    -g 'daemon off;' &
  nginx_pid=$!
  for ((i = 0; i < 100; i++)); do
    curl -s -o "$work/nginx-small.bin" "http://127.0.0.1:$nginx_port/small-4KiB.bin" && break
    kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(cat "$work/nginx/logs/error.log")"
    sleep 0.1
  done
  cmp -s "$work/nginx-small.bin" "$release/small-4KiB.bin" || fail "nginx serves other bytes"
}

# Runs the load generator; a run with failed replies still counts, a crashed one does not.
run_load() {
  local out rc=0
  out=$("$load_bin" "$@" 2>"$work/load.err") || rc=$?
  ((rc == 0 || rc == 3)) || fail "zv_bench_protocol_load $* failed ($rc): $(cat "$work/load.err")"
  printf '%s\n' "$out"
}

# Latency of a wrk --latency line in microseconds.
wrk_percentile_us() {
  awk -v p="$1%" '$1 == p {
      v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      f = u == "us" ? 1 : u == "ms" ? 1000 : u == "s" ? 1000000 : 0
      printf "%.1f", v * f; exit
    }' <<<"$2"
}

wrk_errors() {
  awk '/Non-2xx or 3xx responses:/ {e += $NF}
       /Socket errors:/ {gsub(/,/, ""); e += $4 + $6 + $8 + $10}
       END {print e + 0}' <<<"$1"
}

# Processor time of the processes PIDS so far, in clock ticks (user and system).
cpu_ticks() { for pid in "$@"; do awk '{print $14 + $15}' "/proc/$pid/stat"; done | awk '{t += $1} END {print t + 0}'; }
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }
# Microseconds of processor time per request: TICKS over RPS x SECONDS requests.
cpu_us_per_request() {
  awk -v t="$1" -v r="$2" -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {if (r * s == 0) print "n/a"; else printf "%.2f", t * 1e6 / hz / (r * s)}'
}

rss_kib() { awk '$1 == "VmRSS:" {print $2}' "/proc/$zvud_pid/status"; }
hwm_kib() { awk '$1 == "VmHWM:" {print $2}' "/proc/$zvud_pid/status"; }
fd_count() { find "/proc/$zvud_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# --- fixture and servers ------------------------------------------------------------------

echo "making the fixture in $release" >&2
fixture=$("$load_bin" fixture "$release")
list_files=$(value fixture_files "$fixture")
zvud_port=$(free_port 27180)
nginx_port=$(free_port $((zvud_port + 1)))
start_zvud
start_nginx
echo "zvud on 127.0.0.1:$zvud_port, nginx on 127.0.0.1:$nginx_port" >&2
our_errors=0
nginx_errors=0
old_errors=0
if [[ -n $old_bin ]]; then
  old_port=$(free_port $((nginx_port + 1)))
  start_old_zvud
  echo "old zvud $old_bin on 127.0.0.1:$old_port" >&2
fi

# --- (4) idle connections, first, while zvud is fresh -------------------------------------

echo "(4) $idle_connections idle connections" >&2
base_fds=$(fd_count)
base_rss=$(rss_kib)
"$load_bin" idle --port "$zvud_port" --connections "$idle_connections" --file small-4KiB.bin \
  --expect "$release/small-4KiB.bin" --compare --ready-file "$work/ready" \
  --go-file "$work/go" >"$work/idle.out" 2>&1 &
idle_pid=$!
for ((i = 0; i < 2400; i++)); do
  [[ -e $work/ready ]] && break
  kill -0 "$idle_pid" 2>/dev/null || fail "idle connections: $(cat "$work/idle.out")"
  sleep 0.1
done
[[ -e $work/ready ]] || fail "idle connections not opened after 240 s"
opened=$(tr -d '\n' <"$work/ready")
# Connected on the client side is not yet accepted; wait until zvud holds them all.
for ((i = 0; i < 300; i++)); do
  (($(fd_count) - base_fds >= opened)) && break
  sleep 0.1
done
accepted=$(($(fd_count) - base_fds))
idle_rss=$(rss_kib)
touch "$work/go"
idle_rc=0
wait "$idle_pid" || idle_rc=$?
idle_pid=''
idle=$(cat "$work/idle.out")
((idle_rc == 0 || idle_rc == 3)) || fail "idle connections failed ($idle_rc): $idle"
zvud_alive "the idle connections"
our_errors=$((our_errors + $(value errors "$idle")))

# --- (1) the 1 GiB file -------------------------------------------------------------------

echo "(1) 1 GiB file, $runs runs each" >&2
cat "$release/big-1GiB.bin" >/dev/null  # page cache
verified=$(run_load load --port "$zvud_port" --requests 1 --seconds 120 --file big-1GiB.bin \
  --expect "$release/big-1GiB.bin" --compare)
our_errors=$((our_errors + $(value errors "$verified")))
big_ours=() big_nginx=() big_old=()
for ((r = 0; r < runs; r++)); do
  out=$(run_load load --port "$zvud_port" --requests 1 --seconds 120 --file big-1GiB.bin \
    --expect "$release/big-1GiB.bin")
  our_errors=$((our_errors + $(value errors "$out")))
  big_ours+=("$(value mb_per_s "$out")")
  if [[ -n $old_bin ]]; then
    out=$(run_load load --port "$old_port" --requests 1 --seconds 120 --file big-1GiB.bin \
      --expect "$release/big-1GiB.bin")
    old_errors=$((old_errors + $(value errors "$out")))
    big_old+=("$(value mb_per_s "$out")")
  fi
  read -r code size speed < <(curl -s -o /dev/null --max-time 120 \
    -w '%{http_code} %{size_download} %{speed_download}\n' \
    "http://127.0.0.1:$nginx_port/big-1GiB.bin" || true) || true
  [[ $code == 200 && $size == 1073741824 ]] || nginx_errors=$((nginx_errors + 1))
  big_nginx+=("$(awk -v s="$speed" 'BEGIN {printf "%.1f", s / 1e6}')")
done
zvud_alive "the 1 GiB file"

# --- (2) 4 KiB files, closed loop ---------------------------------------------------------

declare -A small
# One timed run of the 4 KiB file against the zvud on PORT, process PID: sets
# run_out (the load generator's lines) and run_cpu (its processor time per request).
timed_small_run() {  # PORT PID CONNECTIONS THREADS
  local ticks
  ticks=$(cpu_ticks "$2")
  run_out=$(run_load load --port "$1" --connections "$3" --threads "$4" \
    --seconds "$seconds" --file small-4KiB.bin --expect "$release/small-4KiB.bin")
  ticks=$(($(cpu_ticks "$2") - ticks))
  run_cpu=$(cpu_us_per_request "$ticks" "$(value requests_per_s "$run_out")")
}

# One checked run of a second compares every reply's bytes; the timed runs check
# each reply's code and length, as wrk checks nginx's status, so that neither
# load generator does more work per reply than the other.
measure_small() {  # CONNECTIONS THREADS
  local c=$1 t=$2 out r
  local rps=() p50=() p99=() nrps=() np50=() np99=() orps=() cpu=() ncpu=() ocpu=() ticks
  out=$(run_load load --port "$zvud_port" --connections "$c" --threads "$t" --seconds 1 \
    --file small-4KiB.bin --expect "$release/small-4KiB.bin" --compare)
  our_errors=$((our_errors + $(value errors "$out")))
  small[$c,checked]=$(value answered "$out")
  for ((r = 0; r < load_runs; r++)); do
    timed_small_run "$zvud_port" "$zvud_pid" "$c" "$t"
    our_errors=$((our_errors + $(value errors "$run_out")))
    rps+=("$(value requests_per_s "$run_out")") cpu+=("$run_cpu")
    p50+=("$(value latency_p50_us "$run_out")")
    p99+=("$(value latency_p99_us "$run_out")")
    if [[ -n $old_bin ]]; then
      timed_small_run "$old_port" "$old_pid" "$c" "$t"
      old_errors=$((old_errors + $(value errors "$run_out")))
      orps+=("$(value requests_per_s "$run_out")") ocpu+=("$run_cpu")
    fi
    ticks=$(cpu_ticks $(nginx_pids))
    out=$(wrk -t"$t" -c"$c" -d"${seconds}s" --latency "http://127.0.0.1:$nginx_port/small-4KiB.bin")
    ticks=$(($(cpu_ticks $(nginx_pids)) - ticks))
    ncpu+=("$(cpu_us_per_request "$ticks" "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")")")
    nginx_errors=$((nginx_errors + $(wrk_errors "$out")))
    nrps+=("$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")")
    np50+=("$(wrk_percentile_us 50 "$out")")
    np99+=("$(wrk_percentile_us 99 "$out")")
  done
  small[$c,rps]=$(median "${rps[@]}") small[$c,p50]=$(median "${p50[@]}")
  small[$c,p99]=$(median "${p99[@]}") small[$c,nrps]=$(median "${nrps[@]}")
  small[$c,np50]=$(median "${np50[@]}") small[$c,np99]=$(median "${np99[@]}")
  small[$c,orps]=$(median "${orps[@]}")
  small[$c,cpu]=$(median "${cpu[@]}") small[$c,ncpu]=$(median "${ncpu[@]}")
  small[$c,ocpu]=$(median "${ocpu[@]}")
  small[$c,runs]="zvud ${rps[*]}; nginx ${nrps[*]}${old_bin:+; old ${orps[*]}}"
}
echo "(2) 4 KiB file, $load_runs runs of ${seconds} s each on 1 and 50 connections" >&2
measure_small 1 1
zvud_alive "the 4 KiB file on 1 connection"
measure_small 50 2
zvud_alive "the 4 KiB file on 50 connections"

# --- (3) the file list --------------------------------------------------------------------

echo "(3) file list, $load_runs runs of ${seconds} s on 50 connections" >&2
list_rps=() list_p50=() list_p99=() list_mb=() list_sizes=()
for ((r = 0; r < load_runs; r++)); do
  out=$(run_load load --port "$zvud_port" --connections 50 --threads 2 --seconds "$seconds" --list)
  our_errors=$((our_errors + $(value errors "$out")))
  list_rps+=("$(value requests_per_s "$out")")
  list_p50+=("$(value latency_p50_us "$out")")
  list_p99+=("$(value latency_p99_us "$out")")
  list_mb+=("$(value mb_per_s "$out")")
  list_sizes+=("$(value reply_body_min "$out")" "$(value reply_body_max "$out")")
done
zvud_alive "the file list"
list_size_text=$(printf '%s\n' "${list_sizes[@]}" | sort -un | paste -sd/)
peak_rss=$(hwm_kib)

# --- summary ------------------------------------------------------------------------------

big_ours_m=$(median "${big_ours[@]}")
big_nginx_m=$(median "${big_nginx[@]}")
row() { printf '%-40s %12s %12s %10s  %s\n' "$@"; }
echo
echo "zvud vs nginx $(nginx -v 2>&1 | sed 's|.*/||') on 127.0.0.1, $(nproc) processors;" \
  "medians, ratio = zvud / nginx"
echo "zvud built from $revision"
row "" zvud nginx ratio ""
row "(1) 1 GiB file, 1 connection, MB/s" "$big_ours_m" "$big_nginx_m" \
  "$(ratio "$big_ours_m" "$big_nginx_m")" "$runs runs; target >= 1.0"
echo "    runs, zvud:  ${big_ours[*]}"
echo "    runs, nginx: ${big_nginx[*]}"
if [[ -n $old_bin ]]; then
  big_old_m=$(median "${big_old[@]}")
  row "    old zvud, MB/s; zvud / old" "$big_old_m" "-" "$(ratio "$big_ours_m" "$big_old_m")" ""
  echo "    runs, old:   ${big_old[*]}"
fi
echo "    byte-for-byte check of one zvud download: $(value answered "$verified") of 1 correct"
for c in 1 50; do
  label="$c connections"
  ((c == 1)) && label="1 connection"
  row "(2) 4 KiB file, $label, req/s" "${small[$c,rps]}" "${small[$c,nrps]}" \
    "$(ratio "${small[$c,rps]}" "${small[$c,nrps]}")" "$load_runs runs of ${seconds} s; target >= 1.3"
  if [[ -n $old_bin ]]; then
    row "    old zvud, req/s; zvud / old" "${small[$c,orps]}" "-" \
      "$(ratio "${small[$c,rps]}" "${small[$c,orps]}")" "target >= 1.0"
  fi
  row "    server processor time per request, us" "${small[$c,cpu]}" "${small[$c,ncpu]}" \
    "$(ratio "${small[$c,cpu]}" "${small[$c,ncpu]}")" "${old_bin:+old zvud ${small[$c,ocpu]} us}"
  echo "    runs, req/s: ${small[$c,runs]}"
  echo "    byte-for-byte check of a 1 s run: ${small[$c,checked]} replies correct"
  row "    latency p50, us" "${small[$c,p50]}" "${small[$c,np50]}" \
    "$(ratio "${small[$c,p50]}" "${small[$c,np50]}")" ""
  row "    latency p99, us" "${small[$c,p99]}" "${small[$c,np99]}" \
    "$(ratio "${small[$c,p99]}" "${small[$c,np99]}")" ""
done
row "(3) file list, 50 connections, req/s" "$(median "${list_rps[@]}")" "-" "-" \
  "$load_runs runs of ${seconds} s"
row "    latency p50, us" "$(median "${list_p50[@]}")" "-" "-" ""
row "    latency p99, us" "$(median "${list_p99[@]}")" "-" "-" ""
row "    list bytes sent, MB/s" "$(median "${list_mb[@]}")" "-" "-" ""
echo "    list: $list_size_text bytes, $list_files files in the folder"
row "(4) $idle_connections idle connections, RSS MiB" "$(mib "$idle_rss")" "-" "-" \
  "target <= 100; $(mib "$base_rss") MiB before"
echo "    opened $opened, accepted by zvud $accepted when measured," \
  "opening took $(value open_s "$idle") s (slowest connect $(value connect_max_ms "$idle") ms)"
echo "    one 4 KiB request on each: $(value answered "$idle") of $opened answered correctly," \
  "latency p50 $(value latency_p50_us "$idle") us, p99 $(value latency_p99_us "$idle") us"
echo "zvud peak RSS over the whole run: $(mib "$peak_rss") MiB"
echo "failed replies: zvud $our_errors, nginx $nginx_errors${old_bin:+, old zvud $old_errors}"
