#!/usr/bin/env bash
# What a staged rollout costs zvud in memory and per list request.
#   bench/rollout-memory.sh [TREE]
# Over the file-list benchmark's tree (about 20,000 files; made once by
# zv_bench_file_list and kept), starts zvud on the tree alone, then on the tree
# with a candidate: a copy of it made of hard links (a folder of its own, the
# same files), at 50 %. Prints zvud's VmRSS and VmHWM once each has published,
# and the difference; then the decision's cost per list request from
# zv_bench_rollout_rule (the rule alone, and the service's whole choice).
# ZVUD chooses the zvud (see bench/zvud-bench-lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/zvud-bench-lib.sh
tree=${1:-/tmp/zv-bench-tree}
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-rollout-memory.XXXXXX")
trap zv_cleanup EXIT
trap 'exit 130' INT TERM

generator=build/release/bench/zv_bench_file_list
[[ -d "$tree" ]] || "$generator" generate "$tree"
candidate=$work/candidate
cp -al "$tree" "$candidate"
zv_describe_zvud
echo "tree: $tree ($(find "$tree" -type f | wc -l) files)"

hwm_kib() { awk '$1 == "VmHWM:" {print $2}' "/proc/$zvud_pid/status"; }
measure() {  # LABEL [ZVUD ARGS...]
  local label=$1
  shift
  zv_start_zvud "$tree" "$@"
  if [[ $# -gt 0 ]]; then
    for ((i = 0; i < 600; i++)); do
      grep -q "INFO rollout: candidate" "$work/zvud.log" && break
      sleep 0.1
    done
  fi
  sleep 1
  local rss hwm
  rss=$(zv_rss_kib)
  hwm=$(hwm_kib)
  zv_stop_zvud
  printf '%-22s VmRSS %7d KiB   VmHWM %7d KiB\n' "$label" "$rss" "$hwm" >&2
  echo "$rss"
}

one=$(measure "release alone")
two=$(measure "release and candidate" --candidate-dir "$candidate" --rollout-percent 50)
echo "the candidate's list adds $(((two - one) / 1024)) MiB of VmRSS ($((two - one)) KiB)"
build/release/bench/zv_bench_rollout_rule --benchmark_min_time=0.5 2>/dev/null | grep PerCall
