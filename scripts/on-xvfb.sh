#!/usr/bin/env bash
# Runs a command on a virtual X display of its own, for tests that need a real
# X server: starts Xvfb on a display number that is free (Xvfb picks it, so two
# runs at once never collide), runs COMMAND with DISPLAY set to it, then ends
# the server. Exits with the command's status, or 2 when Xvfb does not come up
# within 10 seconds.
#   scripts/on-xvfb.sh [--screen WIDTHxHEIGHTxDEPTH] COMMAND [ARGS...]
set -euo pipefail
screen=1024x768x24
if [[ ${1:-} == --screen ]]; then
  screen=$2
  shift 2
fi
((${#@} > 0)) || {
  echo "usage: $0 [--screen WxHxD] COMMAND [ARGS...]" >&2
  exit 2
}

work=$(mktemp -d)
server=
command=
cleanup() {
  local pid
  for pid in $command $server; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT  # being stopped ends the command and the server too

# Xvfb writes the display number to the pipe once it accepts clients. Without
# -noreset it resets whenever its last client leaves (a program the test ended,
# an xprop), and a client that connects during the reset is refused: "could not
# connect to display".
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
server=$!
if ! read -r -t 10 number <"$work/display" || [[ -z $number ]]; then
  echo "on-xvfb: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 2
fi

# In the background, so that a TERM reaches the trap at once rather than after it.
DISPLAY=":$number" "$@" &
command=$!
status=0
wait "$command" || status=$?
command=
exit "$status"
