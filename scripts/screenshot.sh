#!/usr/bin/env bash
# Takes docs/window.png: the window program serving the sample release folder,
# on a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
zv_install_missing "${ZV_BUILD_PACKAGES[@]}" xvfb xauth imagemagick x11-utils

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --target ZelvaneUpgradeServer -j "$(nproc)" >/dev/null

# The program reads UpgradeServer.ini beside itself: give it a copy of its own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp build/release/src/console/ZelvaneUpgradeServer "$work/"
printf '[ZelvaneUpgradeServer]\nServicePort=9000\nReleasePath=%s\nUpgradeType=1\nAppVersion=1.0.0.0\n' \
  "$PWD/sample/release" >"$work/UpgradeServer.ini"

xvfb-run --auto-servernum --server-args='-screen 0 640x400x24' bash -c '
  "$1/ZelvaneUpgradeServer" &
  program=$!
  for _ in $(seq 50); do
    # The client area, 439 x 201, at its place on the screen (there is no frame).
    geometry=$(xwininfo -root -tree | grep -o "439x201+[0-9]*+[0-9]*" | head -n 1)
    [[ -n $geometry ]] && break
    sleep 0.2
  done
  sleep 1  # the automatic start has run: the status bar shows its outcome
  import -window root -crop "$geometry" +repage "$2"
  kill "$program"
' _ "$work" docs/window.png
echo "docs/window.png"
