#!/usr/bin/env bash
# The rules and the dashboard of packaging/ against a real zvud, scraped by
# Debian's Prometheus:
#   prometheus-scrape.sh ZVUD ZVU SOURCE_DIR
# starts ZVUD on a release folder of its own with a staged rollout and budgets
# (a site's among them, so that bytes are counted by site),
# has ZVU fetch the release so that the counters move, starts Prometheus with
# the rules, scraping zvud every second as the job "zvud", and runs every rule
# and every panel's query through Prometheus's API (check_queries.py says what
# must hold). Prometheus missing is a failure, not a reason to skip.
set -euo pipefail

if (($# != 3)); then
  echo "usage: prometheus-scrape.sh ZVUD ZVU SOURCE_DIR" >&2
  exit 2
fi
zvud=$1
zvu=$2
source_dir=$3
here=$(dirname "$0")
rules="$source_dir/packaging/prometheus/zvud.rules.yml"
dashboard="$source_dir/packaging/grafana/zvud.json"

for program in prometheus python3; do
  if ! command -v "$program" >/dev/null; then
    echo "FAIL: $program is not installed (scripts/packages.sh lists it; scripts/test.sh installs it)" >&2
    exit 1
  fi
done
if ! python3 -c 'import yaml' 2>/dev/null; then
  echo "FAIL: python3-yaml is not installed (scripts/packages.sh lists it)" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
# Each process is asked to stop, then killed if it has not within 10 s, so
# that a hang fails the test instead of holding it up.
stop_all() {
  local pid tries
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || continue
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [[ -f "$log" ]] || continue
    echo "--- ${log##*/}" >&2
    tail -n 30 "$log" >&2
  done
  exit 1
}

# Waits up to $1 seconds for a line of the log $2 of process $3 to match the
# sed expression $4, and prints what the expression prints of the first such
# line; gives up at once when the process has ended.
wait_for_line() {
  local seconds=$1 file=$2 pid=$3 expr=$4 found tries
  for ((tries = 0; tries < seconds * 10; tries++)); do
    found=$(sed -n "$expr" "$file" | head -n 1)
    [[ -n "$found" ]] && echo "$found" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A release of a few files, one over 64 KiB so that it takes a transfer's turn,
# and a candidate with one file more.
mkdir -p "$work/release/sub" "$work/next"
printf 'readme\n' >"$work/release/readme.txt"
head -c 300000 /dev/zero | tr '\0' 'z' >"$work/release/sub/large.bin"
cp -r "$work/release/." "$work/next/"
printf 'new\n' >"$work/next/new.txt"
printf '[ZelvaneUpgradeServer]\n' >"$work/zvud.ini"

"$zvud" --config "$work/zvud.ini" --release-dir "$work/release" --app-version 1.0.0.0 \
  --candidate-dir "$work/next" --candidate-version 1.1.0.0 --rollout-percent 25 \
  --max-rate 100MB --site-rates "127.0.0.0/8 50MB" --max-transfers 4 \
  --port 0 --metrics 127.0.0.1:0 2>"$work/zvud.log" &
zvud_pid=$!
pids+=("$zvud_pid")
port=$(wait_for_line 30 "$work/zvud.log" "$zvud_pid" 's/.* INFO publishing .*, port \([0-9]*\)$/\1/p') ||
  fail "zvud did not say which port it publishes on"
metrics_port=$(wait_for_line 30 "$work/zvud.log" "$zvud_pid" \
  's|.* INFO metrics on http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p') ||
  fail "zvud did not say where its metrics are"
instance="127.0.0.1:$metrics_port"

# Replies of both kinds and bytes sent, through the budgets.
timeout 30 "$zvu" sync "127.0.0.1:$port" "$work/copy" >"$work/zvu.log" 2>&1 ||
  fail "zvu sync from zvud failed"

# A port for Prometheus: one the system hands out, then given back.
prometheus_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: zvud
    static_configs:
      - targets: ["$instance"]
EOF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prometheus_port" 2>"$work/prometheus.log" &
prometheus_pid=$!
pids+=("$prometheus_pid")
wait_for_line 30 "$work/prometheus.log" "$prometheus_pid" '/Server is ready to receive web requests/p' >/dev/null ||
  fail "Prometheus did not start"

timeout 90 python3 "$here/check_queries.py" "http://127.0.0.1:$prometheus_port" "$rules" \
  "$dashboard" "$instance" || fail "the rules or the dashboard do not hold against zvud"
