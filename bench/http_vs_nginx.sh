#!/usr/bin/env bash
# Requests per second of "GET /healthz" (JSON, keep-alive, loopback) from our HTTP
# server next to nginx serving the same bytes as a static file, measured with wrk
# in one run, one after the other, with the same settings and one worker each.
#
#   bench/http_vs_nginx.sh [build-dir]   (DURATION=10s CONNS=64 THREADS=1 ROUNDS=2 BUILD_TYPE=RelWithDebInfo)
# The build type defaults to the one of `make build`, so the compiler cache is shared.
# nginx and wrk: TARNO_SETUP_EXTRA="nginx-light wrk" scripts/setup
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
build_type="${BUILD_TYPE:-RelWithDebInfo}"
duration="${DURATION:-10s}"
conns="${CONNS:-64}"
threads="${THREADS:-1}"
rounds="${ROUNDS:-2}"
ours_port="${OURS_PORT:-18080}"
nginx_port="${NGINX_PORT:-18081}"

for tool in nginx wrk; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "missing $tool: run TARNO_SETUP_EXTRA=\"nginx-light wrk\" scripts/setup" >&2
    exit 1
  fi
done
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DTARNO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target net_http_server >/dev/null

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

body='{"application":"tarno","status":"ok"}'
mkdir -p "$tmp/www" "$tmp/logs"
printf '%s\n' "$body" >"$tmp/www/healthz"
chmod -R a+rX "$tmp"  # nginx workers run as an unprivileged user
cat >"$tmp/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    location = /healthz { default_type "application/json; charset=utf-8"; }
  }
}
CONF
"$NGINX" -p "$tmp" -c "$tmp/nginx.conf" &
pids+=($!)
"$build/bench/net_http_server" "127.0.0.1:$ours_port" "$threads" >/dev/null &
pids+=($!)

for port in "$ours_port" "$nginx_port"; do
  for _ in $(seq 50); do
    if curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  curl -fsS "http://127.0.0.1:$port/healthz" | grep -q '"status":"ok"'
done

rps() {
  wrk -t1 -c"$conns" -d"$duration" "http://127.0.0.1:$1/healthz" | awk '/Requests\/sec/ {print $2}'
}

best_ours=0
best_nginx=0
for r in $(seq "$rounds"); do
  o="$(rps "$ours_port")"
  n="$(rps "$nginx_port")"
  echo "round $r: tarno $o req/s, nginx $n req/s"
  best_ours="$(awk -v a="$best_ours" -v b="$o" 'BEGIN {print (b > a) ? b : a}')"
  best_nginx="$(awk -v a="$best_nginx" -v b="$n" 'BEGIN {print (b > a) ? b : a}')"
done
awk -v o="$best_ours" -v n="$best_nginx" -v c="$conns" -v t="$threads" -v d="$duration" 'BEGIN {
  printf "GET /healthz, keep-alive, %d connections, %s per run, %d worker(s) each (best of rounds)\n", c, d, t
  printf "tarno: %.0f req/s\nnginx: %.0f req/s\nratio tarno/nginx: %.2f\n", o, n, o / n
}'
