#!/usr/bin/env bash
# A release storm and a crowd of connections, against zvud.
#   bench/storm.sh                     (its figures come from the environment, below)
#
# (1) Storm: a new release is out and every client fetches it at once. Makes a
# release of RELEASE_MB MB (4; MB is 10^6 bytes) in seven files, one of three
# quarters of it, once in a temporary folder; then CLIENTS (1000) clients start
# their connects at the same instant, each from an address of its own in
# 127.1.0.0/16, ask for the list and then for every listed file in turn
# (zv_bench_protocol_load storm): every reply's length is checked, every list byte
# for byte, and MD5_FILES (1) files per client against the list's digests. Up to
# three runs, each on a freshly started zvud:
#   unbudgeted       zvud as it is: the pace of this machine, which any budget must
#                    stay below to be measured (UNBUDGETED=0 leaves it out)
#   rate             zvud --max-rate MAX_RATE (100MB; a rate as zvud reads it:
#                    "100MB", "800Mbit", k/M/G/T in powers of 1000)
#   rate+transfers   the same and --max-transfers MAX_TRANSFERS (20)
# Each reports the time until the last client finished and the mean finish time;
# a budgeted run also the ideal, all reply bytes / the budget, with the ratio of
# both to it, and the rate over the middle of the run (20 % to 80 % of it) against
# the budget. Goals: the mean finish with the transfer cap at most 60 % of the
# mean without it; the middle rate within 2 % of the budget. A zvud whose --help
# lists no --max-rate (or --max-transfers) gets the runs that it can take, and
# the others are named as skipped. READY_LOG, when set, is a pattern (grep -E) of
# the zvud log line to wait for, after the publishing one, before a budgeted run.
#
# The defaults keep a budgeted run near 40 s (1000 x 4 MB at 100 MB/s). The full
# size, 1000 clients x 64 MB, is 64 GB: on two cores the unbudgeted run moves it in
# about 33 s (2 GB/s over the loopback), so RELEASE_MB=64 MAX_RATE=1GB takes about
# 64 s a budgeted run, and RELEASE_MB=64 MAX_RATE=100MB 11 minutes a run. A budget must stay well below what the unbudgeted run
# shows, or the machine, not zvud, sets the pace. Every run ends at 3 x its ideal
# + 60 s (unbudgeted: as if the budget were 500 MB/s), whatever happens.
#
# (2) Crowd: CONNECTIONS (19000, about what one process may hold here under the
# limit of 20,000 descriptors) connections to a freshly started zvud (with
# --max-rate and --max-transfers as above, when it offers them), opened back
# to back with no pause, each from an address of its own, and held idle
# (zv_bench_protocol_load idle --list --spread-sources). Reports zvud's VmRSS
# before and with them, per connection (goal at most 3 KiB); then every
# connection asks for the list once: how many were answered, how many failed, and
# the p50/p99/max of the list replies' latency (all requests go out at once, so it
# includes the wait for the others); then the connections close, and zvud's open
# descriptors must be back at their count before the crowd within 30 s.
#
# (3) Traffic: the budgets and the turns second by second, on the same release
# (zv_bench_protocol_load pull; each case prints `traffic_CASE_second_N_GROUP
# BYTES` lines and its groups' mean over the seconds after the first):
#   rate_10kB, rate_100kB, client_10kB  two clients pulling release.pak again and
#                    again under --max-rate 10kB, 100kB, --client-rate 10kB: each
#                    second's bytes against the budget (goal: at most 2 % over)
#   site_1, site_4   --max-rate 6MB, --site-rates "127.3.0.0/16 2MB": 1 (then 4)
#                    clients in the site and 4 outside, all pulling (goal: 1.2 MB/s
#                    each; then the site 2 MB/s together, within 5 %, and 1 MB/s
#                    each outside)
#   hogs             --max-transfers 2 --turn-hold 2: two clients asking for
#                    release.pak again and again, a third asks once at 1 s: its wait
#                    for the first byte (goal: until the hogs have held their turns
#                    for the hold, about 1 s)
#   lowered          MaxTransfers=4, TurnHold=2 in a settings file, four clients
#                    asking again and again; at 2 s the file says MaxTransfers=1 and
#                    zvud reloads: each second's zvud_transfers_active (goal: 1 from
#                    about the hold after the reload on)
# TRAFFIC_SECONDS (8) is each case's length.
#
# ONLY=storm, ONLY=crowd or ONLY=traffic runs one of the three. ZVUD_ARGS adds options to every
# zvud started (split at blanks; e.g. "--send-timeout 0"). ZVUD and LOAD choose the binaries
# (see bench/zvud-bench-lib.sh). Prints `key value` lines as the runs end, then a
# summary.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/zvud-bench-lib.sh
clients=${CLIENTS:-1000}
release_mb=${RELEASE_MB:-4}
max_rate=${MAX_RATE:-100MB}
max_transfers=${MAX_TRANSFERS:-20}
md5_files=${MD5_FILES:-1}
unbudgeted=${UNBUDGETED:-1}
connections=${CONNECTIONS:-19000}
traffic_seconds=${TRAFFIC_SECONDS:-8}
only=${ONLY:-}
ready_log=${READY_LOG:-}
read -ra zvud_args <<<"${ZVUD_ARGS:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-storm.XXXXXX")
crowd_pid=''
cleanup() {
  zv_stop_process "$crowd_pid"
  zv_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n "$(ulimit -Hn)"
[[ -z $only || $only == storm || $only == crowd || $only == traffic ]] ||
  zv_fail "ONLY is storm, crowd or traffic, not $only"

# Bytes per second of a rate as zvud reads it; fails on a text it would refuse.
rate_bytes() {
  awk -v text="$1" 'BEGIN {
    s = text; gsub(/ /, "", s); sub(/\/s$/, "", s)
    if (!match(s, /^[0-9]+(\.[0-9]+)?/)) exit 1
    number = substr(s, 1, RLENGTH); unit = substr(s, RLENGTH + 1); scale = 1
    prefix = substr(unit, 1, 1)
    if (prefix == "k" || prefix == "K") scale = 1e3
    else if (prefix == "M") scale = 1e6
    else if (prefix == "G") scale = 1e9
    else if (prefix == "T") scale = 1e12
    if (scale > 1) unit = substr(unit, 2)
    if (unit == "bit") scale /= 8
    else if (unit != "B" && !(unit == "" && scale == 1)) exit 1
    printf "%.0f\n", number * scale
  }'
}
# A / B with `digits` decimals; "-" when either is missing or B is 0.
ratio() {  # A B DIGITS
  awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN {
    if (a == "" || a == "-" || b == "" || b == "-" || b + 0 == 0) print "-"; else printf "%.*f\n", d, a / b }'
}
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us / 1000}'; }
# Whether A <= B (numbers); false when either is "-".
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "-" && b != "-" && a + 0 <= b + 0) }'; }
# Whether zvud's --help lists OPTION. Read whole first: grep -q would stop reading
# early, and the pipe's writer, ended by SIGPIPE, would fail the pipeline.
zvud_offers() {  # OPTION
  local help
  help=$("$ZVUD" --help 2>&1 || true)
  grep -q -- "$1" <<<"$help"
}

wait_for_ready_log() {
  [[ -n $ready_log ]] || return 0
  for ((i = 0; i < 300; i++)); do
    grep -Eq "$ready_log" "$work/zvud.log" && return
    sleep 0.1
  done
  zv_fail "no zvud log line matching \"$ready_log\" after 30 s"
}

release=$work/release
"$LOAD" fixture "$release" --shape storm --megabytes "$release_mb" >/dev/null
cat "$release/release.pak" "$release"/lib/* >/dev/null  # page cache
release_bytes=$((release_mb * 1000000))
zv_describe_zvud
errors=0
summary=()

# --- (1) the storm ------------------------------------------------------------------------

declare -A mean_s middle_vs_budget
storm_run() {  # NAME BUDGET_BYTES_PER_S [ZVUD ARGS...]
  local name=$1 budget=$2
  shift 2
  local deadline_rate=$budget
  [[ $budget == - ]] && deadline_rate=500000000
  local deadline
  deadline=$(awk -v b="$((clients * release_bytes))" -v r="$deadline_rate" \
    'BEGIN {printf "%d", 3 * b / r + 60}')
  zv_start_zvud "$release" "${zvud_args[@]}" "$@"
  [[ $budget == - ]] || wait_for_ready_log
  echo "storm $name: zvud ${zvud_args[*]} $*; $clients clients, deadline ${deadline} s" >&2
  local out
  out=$(zv_load storm --port "$zvud_port" --clients "$clients" --md5-files "$md5_files" \
    --deadline-s "$deadline")
  zv_alive "the storm ($name)"
  zv_stop_zvud
  local finished last mean total ideal middle
  finished=$(zv_value finished "$out")
  last=$(zv_value finish_last_s "$out")
  mean=$(zv_value finish_mean_s "$out")
  total=$(zv_value expected_bytes "$out")
  middle=$(zv_value middle_rate_bytes_per_s "$out")
  ideal=$(ratio "$total" "$budget" 3)
  errors=$((errors + $(zv_value errors "$out")))
  mean_s[$name]=$mean
  middle_vs_budget[$name]=$(awk -v m="$middle" -v b="$budget" \
    'BEGIN {if (b == "-") print "-"; else printf "%+.2f\n", (m / b - 1) * 100}')
  local key value
  for key in finished errors digests_checked received_bytes expected_bytes finish_first_s \
    finish_mean_s finish_p50_s finish_p90_s finish_last_s middle_rate_bytes_per_s \
    middle_second_min_bytes middle_second_max_bytes; do
    value=$(zv_value "$key" "$out")
    echo "storm_${name//+/_}_$key ${value:--}"
  done
  echo "storm_${name//+/_}_ideal_s $ideal"
  echo "storm_${name//+/_}_last_over_ideal $(ratio "$last" "$ideal" 3)"
  echo "storm_${name//+/_}_mean_over_ideal $(ratio "$mean" "$ideal" 3)"
  echo "storm_${name//+/_}_middle_vs_budget_percent ${middle_vs_budget[$name]}"
  summary+=("$(printf '%-15s %9s %8s %8s %8s %10s %10s %11s %9s' "$name" \
    "$finished/$clients" "$last" "$mean" "$ideal" "$(ratio "$last" "$ideal" 2)" \
    "$(ratio "$mean" "$ideal" 2)" "$(ratio "$middle" 1000000 1)" "${middle_vs_budget[$name]}")")
}

storm() {
  local budget
  budget=$(rate_bytes "$max_rate") || zv_fail "MAX_RATE: not a rate: $max_rate"
  echo "storm_clients $clients"
  echo "storm_release_bytes $release_bytes"
  echo "storm_max_rate_bytes_per_s $budget"
  echo "storm_max_transfers $max_transfers"
  summary+=("(1) storm: $clients clients fetch a release of $release_mb MB (7 files) at once;" \
    "    budget $max_rate ($budget bytes/s), $max_transfers transfers at once" \
    "$(printf '%-15s %9s %8s %8s %8s %10s %10s %11s %9s' run finished last_s mean_s ideal_s \
      last/ideal mean/ideal middle_MB/s vs_budget%)")
  ((unbudgeted)) && storm_run unbudgeted -
  if ! zvud_offers --max-rate; then
    echo "storm_skipped rate rate+transfers"
    summary+=("skipped: rate, rate+transfers (this zvud has no --max-rate)")
    return
  fi
  storm_run rate "$budget" --max-rate "$max_rate"
  if ! zvud_offers --max-transfers; then
    echo "storm_skipped rate+transfers"
    summary+=("skipped: rate+transfers (this zvud has no --max-transfers)")
  else
    storm_run rate+transfers "$budget" --max-rate "$max_rate" --max-transfers "$max_transfers"
    local share
    share=$(ratio "${mean_s[rate+transfers]}" "${mean_s[rate]}" 2)
    echo "storm_mean_with_transfers_over_without $share"
    summary+=("mean finish with --max-transfers / without: $share (goal <= 0.60):\
 $(at_most "$share" 0.60 && echo met || echo NOT met)")
  fi
  local name verdict=met
  for name in "${!middle_vs_budget[@]}"; do
    [[ $name == unbudgeted ]] && continue
    awk -v p="${middle_vs_budget[$name]}" 'BEGIN {exit !(p >= -2 && p <= 2)}' || verdict='NOT met'
  done
  summary+=("middle rate against the budget (goal within 2 %): $verdict")
}

# --- (2) the crowd ------------------------------------------------------------------------

crowd() {
  # With the budgets on, as a production zvud would run: their records must not
  # make an idle connection dearer.
  local budgets=()
  zvud_offers --max-rate && budgets+=(--max-rate "$max_rate")
  zvud_offers --max-transfers && budgets+=(--max-transfers "$max_transfers")
  zv_start_zvud "$release" "${zvud_args[@]}" "${budgets[@]}"
  sleep 1  # let the start's transient allocations settle
  local base_fds base_rss
  base_fds=$(zv_fds)
  base_rss=$(zv_rss_kib)
  echo "crowd: $connections connections; zvud ${budgets[*]}" >&2
  "$LOAD" idle --port "$zvud_port" --connections "$connections" --list --spread-sources \
    --open-pause-us 0 --ready-file "$work/ready" --go-file "$work/go" >"$work/crowd.out" \
    2>"$work/crowd.err" &
  crowd_pid=$!
  for ((i = 0; i < 2400; i++)); do
    [[ -e $work/ready ]] && break
    kill -0 "$crowd_pid" 2>/dev/null || zv_fail "crowd: $(cat "$work/crowd.out" "$work/crowd.err")"
    sleep 0.1
  done
  [[ -e $work/ready ]] || zv_fail "the crowd's connections not open after 240 s"
  local opened
  opened=$(tr -d '\n' <"$work/ready")
  # Connected on the client's side is not yet accepted: wait until zvud holds them all.
  for ((i = 0; i < 300; i++)); do
    (($(zv_fds) - base_fds >= opened)) && break
    sleep 0.1
  done
  local held_fds held_rss
  held_fds=$(zv_fds)
  held_rss=$(zv_rss_kib)
  touch "$work/go"
  local rc=0
  wait "$crowd_pid" || rc=$?
  crowd_pid=''
  ((rc == 0 || rc == 3)) ||
    zv_fail "the crowd failed ($rc): $(cat "$work/crowd.out" "$work/crowd.err")"
  zv_alive "the crowd"
  local out after_fds back_s=-
  out=$(cat "$work/crowd.out")
  local start=$SECONDS
  for ((i = 0; i < 300; i++)); do
    after_fds=$(zv_fds)
    ((after_fds <= base_fds)) && { back_s=$((SECONDS - start)); break; }
    sleep 0.1
  done
  zv_stop_zvud
  errors=$((errors + $(zv_value errors "$out")))
  local per_connection answered p50 p99 max
  per_connection=$(ratio "$((held_rss - base_rss))" "$opened" 2)
  answered=$(zv_value answered "$out")
  p50=$(ms "$(zv_value latency_p50_us "$out")")
  p99=$(ms "$(zv_value latency_p99_us "$out")")
  max=$(ms "$(zv_value latency_max_us "$out")")
  echo "crowd_connections $connections"
  echo "crowd_opened $opened"
  echo "crowd_open_failed $(zv_value open_failed "$out")"
  echo "crowd_open_s $(zv_value open_s "$out")"
  echo "crowd_answered $answered"
  echo "crowd_errors $(zv_value errors "$out")"
  echo "crowd_list_p50_ms $p50"
  echo "crowd_list_p99_ms $p99"
  echo "crowd_list_max_ms $max"
  echo "crowd_rss_base_kib $base_rss"
  echo "crowd_rss_held_kib $held_rss"
  echo "crowd_rss_per_connection_kib $per_connection"
  echo "crowd_fds_base $base_fds"
  echo "crowd_fds_held $held_fds"
  echo "crowd_fds_after $after_fds"
  echo "crowd_fds_back_s $back_s"
  summary+=("(2) crowd: $opened of $connections connections open in $(zv_value open_s "$out") s,\
 $((held_fds - base_fds)) held by zvud"
    "the list once on each: $answered answered, $(zv_value errors "$out") failed;\
 p50 $p50 ms, p99 $p99 ms, max $max ms"
    "zvud VmRSS $base_rss -> $held_rss KiB: $per_connection KiB per connection (goal <= 3):\
 $(at_most "$per_connection" 3 && echo met || echo NOT met)"
    "zvud descriptors $base_fds -> $held_fds -> $after_fds after the close:\
 $([[ $back_s != - ]] && echo "back at baseline in ${back_s} s" || echo "NOT back within 30 s")")
}

# --- (3) traffic, second by second --------------------------------------------------------

# Pulls under the zvud running now: GROUPS as zv_bench_protocol_load pull takes them.
traffic_pull() {  # CASE GROUPS
  local out line
  out=$(zv_load pull --port "$zvud_port" --file release.pak --groups "$2" \
    --seconds "$traffic_seconds")
  while read -r line; do echo "traffic_$1_$line"; done <<<"$out"
  traffic_out=$out
}

# One line of the summary: each second's figure of GROUP.
traffic_seconds_of() {  # GROUP
  local second figures=()
  for ((second = 0; second < traffic_seconds; second++)); do
    figures+=("$(zv_value "second_${second}_$1" "$traffic_out")")
  done
  echo "${figures[*]}"
}

traffic_case() {  # CASE "GROUP ..." GROUPS [ZVUD ARGS...]
  local name=$1 shown=$2 groups=$3
  shift 3
  zv_start_zvud "$release" "${zvud_args[@]}" "$@"
  echo "traffic $name: zvud $*; $groups" >&2
  traffic_pull "$name" "$groups"
  zv_alive "traffic $name"
  zv_stop_zvud
  local group
  for group in $shown; do
    summary+=("$(printf '%-12s %-6s %12s/s  %s' "$name" "$group" \
      "$(zv_value "${group}_bytes_per_s" "$traffic_out")" "$(traffic_seconds_of "$group")")")
  done
}

traffic_lowered() {
  local config=$work/lowered.ini metrics
  metrics=$(zv_free_port $((29500 + RANDOM % 500)))
  printf '[ZelvaneUpgradeServer]\nMaxTransfers=4\nTurnHold=2\n' >"$config"
  zv_config=$config zv_start_zvud "$release" "${zvud_args[@]}" --metrics "127.0.0.1:$metrics"
  echo "traffic lowered: MaxTransfers 4 -> 1 at 2 s, TurnHold 2" >&2
  "$LOAD" pull --port "$zvud_port" --file release.pak --groups "hog:4:127.7.0.1:0:again" \
    --seconds "$traffic_seconds" >"$work/lowered.out" 2>"$work/lowered.err" &
  local pull=$! second active=()
  for ((second = 0; second < traffic_seconds; second++)); do
    sleep 1
    if ((second == 1)); then
      printf '[ZelvaneUpgradeServer]\nMaxTransfers=1\nTurnHold=2\n' >"$config"
      kill -HUP "$zvud_pid"
    fi
    active+=("$(curl -s "http://127.0.0.1:$metrics/metrics" |
      awk '$1 == "zvud_transfers_active" {print $2}')")
    echo "traffic_lowered_second_${second}_transfers_active ${active[-1]}"
  done
  wait "$pull" || true
  zv_alive "traffic lowered"
  zv_stop_zvud
  summary+=("$(printf '%-12s %-6s %14s  %s' lowered active "(reload at 2 s)" "${active[*]}")")
}

traffic() {
  summary+=("(3) traffic: each second's bytes (or turns held) per group; release.pak pulled again"
    "    and again; mean over the seconds after the first"
    "$(printf '%-12s %-6s %14s  %s' case group mean seconds...)")
  traffic_case rate_10kB all "all:2:127.2.0.1:0:again" --max-rate 10kB
  traffic_case rate_100kB all "all:2:127.2.0.1:0:again" --max-rate 100kB
  traffic_case client_10kB all "all:2:127.2.0.1:0:again" --client-rate 10kB
  traffic_case site_1 "site other" "site:1:127.3.0.1:0:again,other:4:127.4.0.1:0:again" \
    --max-rate 6MB --site-rates "127.3.0.0/16 2MB"
  traffic_case site_4 "site other" "site:4:127.3.0.1:0:again,other:4:127.4.0.1:0:again" \
    --max-rate 6MB --site-rates "127.3.0.0/16 2MB"
  traffic_case hogs "hog late" "hog:2:127.5.0.1:0:again,late:1:127.6.0.1:1000:once" \
    --max-transfers 2 --turn-hold 2
  summary+=("hogs: the late client's first byte $(zv_value late_first_byte_s_max "$traffic_out") s\
 after it asked at 1 s, done after $(zv_value late_done_s_max "$traffic_out") s (the hogs' turns\
 came at 0 s, held 2 s)")
  traffic_lowered
}

[[ -z $only || $only == storm ]] && storm
[[ -z $only || $only == crowd ]] && crowd
[[ -z $only || $only == traffic ]] && traffic
echo "failed_replies $errors"
echo
printf '%s\n' "${summary[@]}"
echo "failed replies: $errors"
