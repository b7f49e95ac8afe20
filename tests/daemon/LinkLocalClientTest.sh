#!/usr/bin/env bash
# A client on an IPv6 link-local address, whose text carries its zone
# (fe80::1%lo), is judged by its address bytes: inside RolloutFirst it gets the
# candidate, and its site's budget counts its bytes. zvud and the client run in
# a network namespace of their own, where the loopback has a link-local
# address; the test is skipped (77) where no namespace can be made.
#   LinkLocalClientTest.sh ZVUD
set -euo pipefail
zvud=$1
if ! unshare -n true 2>/dev/null; then
  echo "skipped: this process may not make a network namespace"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/current" "$tmp/next"
printf current >"$tmp/current/app.txt"
printf 'candidate!' >"$tmp/next/app.txt"
export ZVUD=$zvud TMP=$tmp

unshare -n bash -euo pipefail -c '
  ip link set lo up
  ip -6 addr add fe80::1/64 dev lo nodad
  "$ZVUD" --release-dir "$TMP/current" --candidate-dir "$TMP/next" \
    --candidate-version 2.0.0.0 --rollout-percent 0 --rollout-first fe80::/10 \
    --site-rates "fe80::/10 10MB" --port 0 --metrics "[::1]:0" 2>"$TMP/log" &
  zvud=$!
  trap "kill $zvud" EXIT
  python3 - "$TMP/log" <<"PY"
import re, socket, struct, sys, time, urllib.request
log = sys.argv[1]
port = metrics = None
deadline = time.time() + 15
while time.time() < deadline and not (port and metrics):
    text = open(log, encoding="utf-8").read()
    found = re.search(r"port (\d+)\n", text)
    port = found and int(found.group(1))
    found = re.search(r"metrics .*\[::1\]:(\d+)", text)
    metrics = found and int(found.group(1))
    time.sleep(0.05)
if not (port and metrics):
    sys.exit("zvud did not start:\n" + open(log, encoding="utf-8").read())
lo = socket.if_nametoindex("lo")
client = socket.socket(socket.AF_INET6)
client.bind(("fe80::1", 0, 0, lo))
client.connect(("fe80::1", port, 0, lo))
client.sendall(struct.pack(">I", 1) + b"\x00")
def exactly(count):
    data = b""
    while len(data) < count:
        more = client.recv(count - len(data))
        if not more:
            sys.exit("zvud closed the connection")
        data += more
    return data
code, length = struct.unpack(">BI", exactly(5))
body = exactly(length)
if not body.startswith(b"0,2.0.0.0\r\n"):
    sys.exit("the link-local client inside RolloutFirst got %r" % body[:40])
scrape = urllib.request.urlopen("http://[::1]:%d/metrics" % metrics, timeout=10).read().decode()
sent = re.search(r"zvud_site_sent_bytes_total\{site=\"fe80::/10\"\} (\d+)", scrape)
if not sent or int(sent.group(1)) < len(body):
    sys.exit("the link-local client counts in no site:\n" + scrape)
print("the link-local client got the candidate and counts in its site")
PY
'
