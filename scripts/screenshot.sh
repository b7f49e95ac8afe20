#!/usr/bin/env bash
# Takes docs/window.png and docs/clients-view.png: the window program serving
# the sample release folder on a virtual X display, then its clients view with
# a few update clients connected from loopback addresses of their own (two have
# received the list, one has only fetched a file, one has asked nothing yet).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/configure.sh
zv_install_missing "${ZV_BUILD_PACKAGES[@]}" xvfb xauth imagemagick x11-utils xdotool socat

zv_configure release
cmake --build build/release --target ZelvaneUpgradeServer -j "$(nproc)" >/dev/null

# The pictures show the folder an administrator would use, not this checkout's:
# the sample release is published through a link at that path while they are taken.
release=/srv/zelvane/release
sudo=()
((EUID == 0)) || sudo=(sudo)
made_link=
if [[ ! -e $release ]]; then
  "${sudo[@]}" mkdir -p "$(dirname "$release")"
  "${sudo[@]}" ln -s "$PWD/sample/release" "$release"
  made_link=yes
fi

# The program reads UpgradeServer.ini beside itself: give it a copy of its own.
work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  [[ -z $made_link ]] || "${sudo[@]}" rm -f "$release"
}
trap cleanup EXIT
cp build/release/src/console/ZelvaneUpgradeServer "$work/"
printf '[ZelvaneUpgradeServer]\nServicePort=9000\nReleasePath=%s\nUpgradeType=1\nAppVersion=1.0.0.0\n' \
  "$release" >"$work/UpgradeServer.ini"

xvfb-run --auto-servernum --server-args='-screen 0 1024x768x24' bash -c '
  set -euo pipefail
  "$1/ZelvaneUpgradeServer" &
  program=$!
  clients=()
  trap "kill \$program \${clients[*]} 2>/dev/null || true" EXIT
  # The top-level window WIDTHxHEIGHT, at its place on the screen (there is no frame).
  find_geometry() {
    local geometry
    for _ in $(seq 50); do
      geometry=$(xwininfo -root -tree | grep -o " $1+[0-9]*+[0-9]*" | head -n 1)
      [[ -n $geometry ]] && echo "${geometry# }" && return 0
      sleep 0.2
    done
    echo "screenshot: no window of $1 appeared" >&2
    return 1
  }
  # The window at GEOMETRY into FILE, once it has been painted (a busy machine
  # maps it black first).
  capture() {  # GEOMETRY FILE
    for _ in $(seq 50); do
      import -window root -crop "$1" +repage "$2"
      [[ $(convert "$2" -format "%[fx:mean>0.2]" info:) == 1 ]] && return 0
      sleep 0.2
    done
    echo "screenshot: the window at $1 stayed unpainted" >&2
    return 1
  }
  geometry=$(find_geometry 439x201)
  sleep 1  # the automatic start has run: the status bar shows its outcome
  capture "$geometry" "$2"

  # An update client that sends REQUESTS (printf escapes) from ADDRESS and stays connected.
  connect() {  # ADDRESS REQUESTS
    { printf "$2"; sleep 60; } | socat -u - "TCP:127.0.0.1:9000,bind=$1" &
    clients+=($!)
    sleep 0.3
  }
  list="\x00\x00\x00\x01\x00"
  connect 127.0.0.21 "$list\x00\x00\x00\x0f\x01app\\\\config.ini"
  connect 127.0.0.34 "$list"
  connect 127.0.0.57 "\x00\x00\x00\x09\x01\xcb\xb5\xc3\xf7.txt"  # 说明.txt in code page 936
  connect 127.0.0.80 ""
  main=$(xdotool search --name "^Zelvane" | head -n 1)
  xdotool windowfocus --sync "$main" key ctrl+l
  geometry=$(find_geometry 790x320)
  sleep 1.5  # a refresh has shown every client
  capture "$geometry" "$3"
' _ "$work" docs/window.png docs/clients-view.png
echo "docs/window.png docs/clients-view.png"
