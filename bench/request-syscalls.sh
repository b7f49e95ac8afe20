#!/usr/bin/env bash
# The system calls zvud makes for one 4 KiB file request, counted with strace.
#   bench/request-syscalls.sh [REQUESTS]   (default 20,000)
# Makes a release of a 4 KiB file at the top and the same file three folders down,
# starts zvud under `strace -c -f`, sends REQUESTS requests for each file on one
# connection (zv_bench_protocol_load load), and prints the calls per request by
# name and in all. Calls made while zvud starts and stops are measured alone and
# taken off. With PERF=1 it also records `perf record -g` of zvud over the same
# requests without strace and prints the top of `perf report`.
# ZVUD and LOAD choose the binaries (see bench/zvud-bench-lib.sh), so that an older
# build can be counted the same way: ZVUD=/tmp/zv-old/build/src/daemon/zvud.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/zvud-bench-lib.sh
source scripts/packages.sh
zv_install_missing strace
[[ ${PERF:-0} == 1 ]] && zv_install_missing linux-perf
requests=${1:-20000}
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-request-syscalls.XXXXXX")
trap zv_cleanup EXIT
trap 'exit 130' INT TERM

release=$work/release
mkdir -p "$release/one/two/three"
head -c 4096 /dev/urandom >"$release/small-4KiB.bin"
cp "$release/small-4KiB.bin" "$release/one/two/three/small-4KiB.bin"
zv_describe_zvud

# Starts zvud under strace, sends COUNT requests for NAME, stops it; prints strace's
# table (calls per name) as `name calls` lines.
counted_run() {  # NAME COUNT
  local name=$1 count=$2 real_zvud=$ZVUD
  cat >"$work/traced" <<TRACED
#!/bin/sh
exec strace -c -f -o "$work/strace.out" "$real_zvud" "\$@" </dev/null >/dev/null
TRACED
  chmod +x "$work/traced"
  ZVUD=$work/traced zv_start_zvud "$release"
  ZVUD=$real_zvud
  if ((count > 0)); then
    zv_load load --port "$zvud_port" --connections 1 --requests "$count" --seconds 600 \
      --file "$name" --expect "$release/${name//\\//}" >/dev/null
  fi
  # zvud_pid is strace's: a signal to strace detaches it and leaves zvud running,
  # so zvud is stopped and strace ends with it, writing its table.
  zv_stop_process "$(pgrep -P "$zvud_pid" -x zvud)"
  wait "$zvud_pid" || true
  zvud_pid=''
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {print $NF, $4}' "$work/strace.out"
}

per_request() {  # BASELINE MEASURED COUNT: calls per request by name
  join -a2 -e0 -o '0,1.2,2.2' <(sort <<<"$1") <(sort <<<"$2") |
    awk -v n="$3" '{d = ($3 - $2) / n; if (d >= 0.005) printf "  %-16s %6.2f\n", $1, d; t += d}
      END {printf "  %-16s %6.2f\n", "all", t}' | sort -k2 -rn
}

baseline=$(counted_run small-4KiB.bin 0)
for name in small-4KiB.bin 'one\two\three\small-4KiB.bin'; do
  echo "per request for $name ($requests requests, one connection):"
  per_request "$baseline" "$(counted_run "$name" "$requests")" "$requests"
done

if [[ ${PERF:-0} == 1 ]]; then
  zv_start_zvud "$release"
  perf record -q -g -o "$work/perf.data" -p "$zvud_pid" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  zv_load load --port "$zvud_port" --connections 1 --requests "$requests" --seconds 600 \
    --file small-4KiB.bin --expect "$release/small-4KiB.bin" >/dev/null
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  perf report -i "$work/perf.data" --no-children --percent-limit 1 --stdio 2>/dev/null |
    grep -v '^$' | head -60
  zv_stop_zvud
fi
