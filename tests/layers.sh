#!/usr/bin/env bash
# The rooms of src/ and the rooms each may include from: arrows point one way,
# from the front ends down to the host. Fails naming every include that points
# elsewhere.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A may=(
  [platform]=""
  [fs]="platform"
  [text]="fs platform"
  [digest]="fs platform"
  [net]="fs platform"
  [settings]="net text fs platform"
  [protocol]="text fs platform"
  [mirror]="protocol digest text fs platform"
  [catalog]="protocol digest net text fs platform"
  [rollout]="settings net text fs platform"
  [traffic]="settings net text fs platform"
  [service]="rollout traffic catalog protocol settings digest net text fs platform"
  [daemon]="service rollout traffic catalog protocol settings digest net text fs platform"
  [console]="service rollout traffic catalog protocol settings digest net text fs platform"
  [client]="protocol digest net text fs platform"
)

faults=0
for room in */; do
  room=${room%/}
  if [[ ! -v may[$room] ]]; then
    echo "src/$room: a room this check does not know; give it its place above" >&2
    faults=1
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"$text")
    [[ $target == "$room" || " ${may[$room]} " == *" $target "* ]] && continue
    echo "src/$file:$line: $room may not include from $target: $text" >&2
    faults=1
  done < <(grep -rnE '^#include "[a-z]+/' "$room" || true)
done
((faults == 0)) && echo "layers: every include points down"
exit "$faults"
