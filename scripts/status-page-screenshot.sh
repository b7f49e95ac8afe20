#!/usr/bin/env bash
# Takes docs/status-page.png: zvud's status page, as headless Chromium renders
# it, while zvud serves the sample release with a staged rollout (a candidate at
# 25 %, a step to come) and a budget, and a few update clients are connected
# from loopback addresses of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/configure.sh
zv_install_missing "${ZV_BUILD_PACKAGES[@]}" socat

zv_configure release
cmake --build build/release --target zvud -j "$(nproc)" >/dev/null

# The picture shows the folders an administrator would use, not this checkout's:
# the sample release and a candidate are published through links at those paths.
release=/srv/zelvane/release
candidate=/srv/zelvane/next
sudo=()
((EUID == 0)) || sudo=(sudo)
work=$(mktemp -d)
made_links=()
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  for link in "${made_links[@]}"; do "${sudo[@]}" rm -f "$link"; done
  rm -rf "$work"
}
trap cleanup EXIT
link_folder() {  # PATH TARGET
  [[ -e $1 ]] && return 0
  "${sudo[@]}" mkdir -p "$(dirname "$1")"
  "${sudo[@]}" ln -s "$2" "$1"
  made_links+=("$1")
}
mkdir -p "$work/next/app"
cp -r sample/release/. "$work/next/"
printf 'the next release\n' >"$work/next/app/changes.txt"
link_folder "$release" "$PWD/sample/release"
link_folder "$candidate" "$work/next"

port=9000
metrics=9101
next_step=$(date -u -d 'tomorrow 09:00' +%Y-%m-%dT%H:%M:%SZ)
build/release/src/daemon/zvud --config /nonexistent/UpgradeServer.ini \
  --release-dir "$release" --app-version 1.0.0.0 --port "$port" \
  --candidate-dir "$candidate" --candidate-version 1.1.0.0 --rollout-percent 25 \
  --rollout-schedule "$next_step 50" --max-rate 100MB --max-transfers 20 \
  --metrics "127.0.0.1:$metrics" 2>"$work/zvud.log" &
pids+=($!)
for _ in $(seq 50); do
  grep -q "publishing" "$work/zvud.log" && break
  sleep 0.2
done

# An update client that sends REQUESTS (printf escapes) from ADDRESS and stays connected.
connect() {  # ADDRESS REQUESTS
  { printf "$2"; sleep 60; } | socat -u - "TCP:127.0.0.1:$port,bind=$1" &
  pids+=($!)
  sleep 0.3
}
list='\x00\x00\x00\x01\x00'
connect 127.0.0.21 "$list"'\x00\x00\x00\x0f\x01app\\config.ini'
connect 127.0.0.34 "$list"
connect 127.0.0.57 '\x00\x00\x00\x09\x01\xcb\xb5\xc3\xf7.txt'  # 说明.txt in code page 936
connect 127.0.0.80 ""
connect 127.0.0.93 "$list$list"
sleep 1

chromium --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
  --user-data-dir="$work/chromium" --window-size=1280,1180 \
  --screenshot="$PWD/docs/status-page.png" "http://127.0.0.1:$metrics/" 2>/dev/null
echo "docs/status-page.png"
