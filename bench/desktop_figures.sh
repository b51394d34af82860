#!/usr/bin/env bash
# The broadcast figures of an optimised build, one run each (see bench/README.md):
#   1. the real broadcaster on a private Xvfb: start → live, page open → first frame,
#      glass-to-glass latency, CPU of broadcaster + worker with 0, 1 (Chromium), 1 and
#      10 (our stack) direct viewers;
#   2. the publisher session with the 720p60 2.5 Mbit/s test pattern: CPU and memory
#      per direct viewer for 1, 5 and 10 viewers;
#   3. page open → first decoded frame, directly and through the relay fallback, from
#      the web_desktop browser test run against the optimised programs.
# Each prints its figures as JSON with the load average beside them; results land in
# $OUT (default /tmp/tarno-desktop-figures).
#
#   bench/desktop_figures.sh [build] [runs of part 3, default 3]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$here" && realpath "${1:-build}")"
runs="${2:-3}"
out="${OUT:-/tmp/tarno-desktop-figures}"
mkdir -p "$out"
cd "$here"

echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== 1. tarno-broadcast --headless --quality 720p60 on Xvfb with tarno-desktop-clock"
node bench/desktop_figures.mjs --mode broadcast --build "$build" --out "$out/broadcast.json"
echo "== 2. desktop_publisher, test pattern 1280x720 60 fps 2.5 Mbit/s"
node bench/desktop_figures.mjs --mode pattern --build "$build" --out "$out/pattern.json"
echo "== 3. page open → first decoded frame, direct and relay fallback (web_desktop, $runs runs)"
for i in $(seq 1 "$runs"); do
  node e2e/web_desktop.mjs --server "$build/cloud/tarno-server" --web "$here/web" \
    --publisher "$build/e2e/desktop_publisher" --shots "$out/shots" --figures "$out/first-frame-$i.json" \
    >"$out/web_desktop-$i.log" 2>&1 || { echo "web_desktop run $i failed: $out/web_desktop-$i.log"; continue; }
  echo "run $i: $(cat "$out/first-frame-$i.json") load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
