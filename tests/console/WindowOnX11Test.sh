#!/usr/bin/env bash
# The window program on a real X server (scripts/on-xvfb.sh gives it one, with a
# 1024x768 screen and no window manager): the caption that reaches the X server
# (_NET_WM_NAME, which window managers show) is exactly the caption the program
# sets, with nothing appended, and so are the titles of the error box, the close
# question and the folder picker; and the window opens centred on the screen.
# The pointer is moved and clicked through the XTEST extension (xdotool), as a
# person would.
#   WindowOnX11Test.sh PATH/TO/ZelvaneUpgradeServer
# Every wait has a deadline; the program is ended before the script exits.
set -euo pipefail
if (($# != 1)) || [[ -z ${DISPLAY:-} ]]; then
  echo "usage: DISPLAY=:N $0 PATH/TO/ZelvaneUpgradeServer" >&2
  exit 2
fi
export LC_ALL=C.UTF-8  # xprop prints the names as UTF-8 only in a UTF-8 locale

readonly caption="Zelvane升级专家服务器 V1.0.0.0"
readonly errorTitle="Zelvane升级专家服务器"
readonly questionTitle="提示:"
readonly pickerTitle="请选择软件发布目录:"
work=$(mktemp -d)
program=
stop_program() {
  if [[ -n $program ]]; then
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=
  fi
}
trap 'stop_program; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT  # a time-out of the runner still ends the program
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The program reads UpgradeServer.ini beside itself: each run gets its own copy.
# No release folder, so that nothing listens.
start_program() {  # SETTINGS
  stop_program
  rm -rf "$work/run"
  mkdir "$work/run"
  cp "$binary" "$work/run/"
  printf '[ZelvaneUpgradeServer]\nServicePort=9000\nReleasePath=\nUpgradeType=1\n%s\n' "$1" \
    >"$work/run/UpgradeServer.ini"
  "$work/run/ZelvaneUpgradeServer" >"$work/program.log" 2>&1 &
  program=$!
}

# The mapped top-level window of _NET_WM_WINDOW_TYPE_$1 (NORMAL, DIALOG), waiting
# up to $2 seconds (10 unless given) for it; prints its id.
find_window() {  # TYPE [SECONDS]
  local deadline=$((SECONDS + ${2:-10})) id
  while ((SECONDS < deadline)); do
    kill -0 "$program" 2>/dev/null || {
      echo "the program ended:" >&2
      cat "$work/program.log" >&2
      return 1
    }
    for id in $(xwininfo -root -children | grep -o '^ *0x[0-9a-f]*'); do
      xwininfo -id "$id" | grep -q 'Map State: IsViewable' || continue
      xprop -id "$id" _NET_WM_WINDOW_TYPE | grep -q "= _NET_WM_WINDOW_TYPE_$1\b" || continue
      echo "$id"
      return 0
    done
    sleep 0.1  # a poll interval: the loop ends as soon as the window is there
  done
  echo "no $1 window within ${2:-10} s" >&2
  return 1
}

# Clicks at $2,$3 of window $1 until a dialog opens; the control may still be
# disabled for the first moments, while the automatic start runs. Prints the
# dialog's id.
click_for_dialog() {  # WINDOW X Y
  local x y box
  x=$(xwininfo -id "$1" | sed -n 's/^ *Absolute upper-left X: *//p')
  y=$(xwininfo -id "$1" | sed -n 's/^ *Absolute upper-left Y: *//p')
  for _ in 1 2 3 4 5; do
    xdotool mousemove $((x + $2)) $((y + $3)) click 1
    if box=$(find_window DIALOG 2 2>/dev/null); then
      echo "$box"
      return 0
    fi
  done
  echo "no dialog after 5 clicks at $2,$3" >&2
  return 1
}

# _NET_WM_NAME of window $1, unquoted.
window_name() {
  local line
  line=$(xprop -id "$1" -notype _NET_WM_NAME)
  line=${line#_NET_WM_NAME = \"}
  echo "${line%\"}"
}

binary=$1

# The caption, and the place on the screen.
start_program 'AppVersion=1.0.0.0'
window=$(find_window NORMAL)
name=$(window_name "$window")
[[ $name == "$caption" ]] || fail "caption \"$name\", expected \"$caption\""
geometry=$(xwininfo -id "$window")
x=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$geometry")
y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$geometry")
width=$(sed -n 's/^ *Width: *//p' <<<"$geometry")
height=$(sed -n 's/^ *Height: *//p' <<<"$geometry")
screen=$(xwininfo -root | sed -n 's/^ *-geometry \([0-9]*x[0-9]*\).*/\1/p')
left=$x right=$((${screen%x*} - x - width)) top=$y bottom=$((${screen#*x} - y - height))
((left - right <= 1 && right - left <= 1 && top - bottom <= 1 && bottom - top <= 1)) ||
  fail "not centred on the ${screen} screen: ${width}x${height} at ${x},${y}"

# The close question: the button 关闭服务器 (332,126 96x25 in the window).
start_program 'AppVersion=1.0.0.0'
box=$(click_for_dialog "$(find_window NORMAL)" 380 138)
name=$(window_name "$box")
[[ $name == "$questionTitle" ]] || fail "close question title \"$name\", expected \"$questionTitle\""

# The folder picker: the button at the right end of the path field (112,36 318x20).
start_program 'AppVersion=1.0.0.0'
box=$(click_for_dialog "$(find_window NORMAL)" 420 46)
name=$(window_name "$box")
[[ $name == "$pickerTitle" ]] || fail "folder picker title \"$name\", expected \"$pickerTitle\""

# An error box at the start (a version of three parts), over the window.
start_program 'AppVersion=1.2.3'
box=$(find_window DIALOG)
name=$(window_name "$box")
[[ $name == "$errorTitle" ]] || fail "error box title \"$name\", expected \"$errorTitle\""
name=$(window_name "$(find_window NORMAL)")
[[ $name == "$caption" ]] || fail "caption beside the error box \"$name\", expected \"$caption\""

stop_program
((failures == 0)) || exit 1
echo "window on X11: caption, dialog titles and centring as expected"
