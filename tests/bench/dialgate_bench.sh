#!/bin/bash
# Load on dialgate over loopback with ApacheBench (ab), which opens a new
# connection per request as the browsers sent here do and reads each reply to
# the close that ends it, at 1, 16 and 64 concurrent connections, beside two
# baselines in the same network namespace and the same run:
#   nginx    one worker, "return 302" with a Location of the same length;
#   ceiling  redirect_ceiling.c: the same design (poll, accept, one read, send,
#            close) answering the same bytes every time, touching no store.
# Prints requests per second, p99 latency and failed requests of each, the
# ratios, and the time of one request to dialgate while 30 other connections
# stay open without finishing theirs. Then a browser's latency beside one
# machine that holds connections (redirect_attack.c: 127.0.0.1 keeps them
# open, idle, trickling a byte a second, with a header that never ends, or
# sending a byte every millisecond, and opens each anew as it closes; the
# browser on 127.0.0.2 asks every 20 ms), with dialgate's CPU meanwhile.
# It measures; it never fails on a time.
#
# usage: tests/bench/dialgate_bench.sh [SECONDS-PER-RUN]
# Build first (cmake --build --preset host); needs root, ab (apache2-utils),
# nginx (nginx-light), curl and cc. DIALGATE=PATH measures another build of
# the service (an older one, say) in its place.
#
# dialgate's Location carries a fresh handle, so the length of its replies
# varies and ab counts that as a "Length" failure: only connect, receive and
# exception failures are counted here. Every reply is a 302, which ab counts
# apart as "Non-2xx" and which is not a failure.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD:-$src/build/host}
dialgate_bin=${DIALGATE:-$build/dialgate/dialgate}
here=$src/tests/bench
levels=(1 16 64)
servers=(dialgate nginx ceiling)

die() {
  printf 'dialgate_bench: %s\n' "$*" >&2
  exit 1
}

# ---- inside the fresh network namespace ------------------------------------------

# One ab run against PORT with CONNS connections: prints "RPS P99MS FAILED".
load() {
  local port=$1 conns=$2 out csv=$work/percentiles.csv rps p99 failed
  # -t first: it implies a request count that the -n after it lifts.
  out=$(ab -q -r -t "$secs" -n 100000000 -c "$conns" -e "$csv" -H 'Host: example.com' \
        "http://127.0.0.1:$port/some/page" 2>&1) || { printf '%s\n' "$out" >&2; die "ab failed on port $port"; }
  rps=$(awk '/^Requests per second:/ {print $4}' <<<"$out")
  p99=$(awk -F, '$1 == "99" {print $2}' "$csv")
  failed=$(awk '/^ *\(Connect:/ {gsub(/[,()]/, ""); print $2 + $4 + $8}' <<<"$out")
  printf '%s %s %s\n' "${rps:-0}" "${p99:-0}" "${failed:-0}"
}

# The time in ms that one request to dialgate took while 30 other connections
# stay open, each sending FIRST (nothing when empty) and then nothing more.
beside_slow() {
  local first=$1 fds=() fd t
  for _ in $(seq 30); do
    exec {fd}<>/dev/tcp/127.0.0.1/10080
    [ -z "$first" ] || printf '%s' "$first" >&"$fd"
    fds+=("$fd")
  done
  t=$(curl -s -o /dev/null -w '%{time_total}' -H 'Host: example.com' "http://127.0.0.1:10080/some/page")
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  awk -v t="$t" 'BEGIN { printf "%.1f", t * 1000 }'
}

wait_port() {
  local i
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  printf "dialgate_bench: nothing listens on port %s\n" "$1" >&2
  return 1
}

inner() {
  work=$1 secs=$2
  # Nothing started here outlives the run.
  trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
  ip link set lo up
  export DEVLIB_ROOT=$work/root
  "$build/tools/nvram" set LAN_IP=192.168.1.1
  "$build/tools/nvram" unset HTTPD_PORT

  "$dialgate_bin" &
  local dialgate=$!
  wait_port 10080

  # The service's own answer, for the ceiling's bytes and nginx's Location.
  curl -s -i --raw -H 'Host: example.com' "http://127.0.0.1:10080/some/page" >"$work/response"
  local location
  location=$(sed -n 's/^Location: \(.*\)\r$/\1/p' "$work/response")
  [ -n "$location" ] || die "dialgate gave no redirect"

  local idle_ms trickle_ms
  idle_ms=$(beside_slow "")
  trickle_ms=$(beside_slow "GET / HTTP/1.1")

  # A browser beside one machine's connections, dialgate alone on the machine.
  ulimit -n 4096 2>/dev/null || true
  local attacks=() spec kind conns c0 c1 t0 t1 out hz
  hz=$(getconf CLK_TCK)
  for spec in "none 0" "idle 200" "trickle 200" "header 200" "idle 1000" "bytes 1" "bytes 10"; do
    read -r kind conns <<<"$spec"
    c0=$(awk '{print $14 + $15}' "/proc/$dialgate/stat")
    t0=$(date +%s.%N)
    out=$("$work/attack" 10080 "$kind" "$conns" "$secs") || die "redirect_attack failed"
    t1=$(date +%s.%N)
    c1=$(awk '{print $14 + $15}' "/proc/$dialgate/stat")
    attacks+=("$(awk -v k="$kind" -v c="$conns" -v o="$out" -v cpu=$((c1 - c0)) -v hz="$hz" -v t="$t0" -v u="$t1" \
      'BEGIN { split(o, f, " "); printf "%-8s %6s %9s %9s %10s %8s %8s %7.1f", k, c, f[1], f[2], f[3], f[4], f[5], 100 * cpu / hz / (u - t) }')")
  done

  "$work/ceiling" 10082 "$work/response" &
  local ceiling=$!

  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:10081;
    location / { return 302 "$location"; }
  }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx.conf" &
  local nginx=$!
  wait_port 10081 || { cat "$work/nginx/error.log" >&2; exit 1; }
  wait_port 10082

  declare -A rps p99 failed port=([dialgate]=10080 [nginx]=10081 [ceiling]=10082)
  local name conns
  for name in "${servers[@]}"; do
    ab -q -r -n 2000 -c 4 -H 'Host: example.com' "http://127.0.0.1:${port[$name]}/" >/dev/null 2>&1 || true # warm up
  done
  # The three servers one after the other at each level, so that what else
  # the machine does weighs on them alike.
  for conns in "${levels[@]}"; do
    for name in "${servers[@]}"; do
      read -r rps[$name.$conns] p99[$name.$conns] failed[$name.$conns] < <(load "${port[$name]}" "$conns")
    done
  done
  kill "$dialgate" "$ceiling" "$nginx"
  wait 2>/dev/null || true

  printf '\nab, %s s per run, a new connection per request\n' "$secs"
  printf '%-9s %5s %12s %10s %8s\n' server conns 'req/s' 'p99 ms' failed
  for conns in "${levels[@]}"; do
    for name in "${servers[@]}"; do
      printf '%-9s %5s %12s %10s %8s\n' "$name" "$conns" "${rps[$name.$conns]}" "${p99[$name.$conns]}" \
        "${failed[$name.$conns]}"
    done
  done
  printf '\none request beside 30 open connections (curl, ms): %s when they send nothing, %s when each sent a line and stopped\n' \
    "$idle_ms" "$trickle_ms"
  printf '\na browser on 127.0.0.2, a request every 20 ms for about %s s, beside one machine (127.0.0.1)\n' "$secs"
  printf 'holding connections (each opened anew as it closes); answered within 5 s; latency in ms\n'
  printf '%-8s %6s %9s %9s %10s %8s %8s %7s\n' attack conns requests answered median p99 max 'CPU %'
  printf '%s\n' "${attacks[@]}"
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
  printf '\nratios (req/s: higher is better for dialgate; p99: lower is)\n'
  for conns in "${levels[@]}"; do
    printf '  %2s conns: req/s dialgate/ceiling %s, dialgate/nginx %s; p99 dialgate/ceiling %s, dialgate/nginx %s\n' \
      "$conns" "$(ratio "${rps[dialgate.$conns]}" "${rps[ceiling.$conns]}")" \
      "$(ratio "${rps[dialgate.$conns]}" "${rps[nginx.$conns]}")" \
      "$(ratio "${p99[dialgate.$conns]}" "${p99[ceiling.$conns]}")" \
      "$(ratio "${p99[dialgate.$conns]}" "${p99[nginx.$conns]}")"
  done
}

if [ "${1:-}" = --inner ]; then
  inner "$2" "$3"
  exit 0
fi

# ---- outside: tools, a device root, a fresh namespace -----------------------------

secs=${1:-5}
[ "$(id -u)" -eq 0 ] || die "needs root for a network namespace of its own"
for t in ab nginx cc curl; do
  command -v "$t" >/dev/null || die "needs $t (apt-get install apache2-utils nginx-light gcc curl)"
done
[ -x "$dialgate_bin" ] && [ -x "$build/tools/nvram" ] ||
  die "build first: cmake --preset host && cmake --build --preset host -j2"

work=$(mktemp -d /tmp/dialgate-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/ceiling" "$here/redirect_ceiling.c"
cc -O2 -o "$work/attack" "$here/redirect_attack.c"

if [ -x "$src/sim/devsim" ]; then
  "$src/sim/devsim" build "$work/root" >/dev/null
  "$src/sim/devsim" run "$work/root" -- "$here/dialgate_bench.sh" --inner "$work" "$secs"
else
  # No simulated device in this tree: a bare device root and namespace.
  mkdir -p "$work/root/dev" "$work/root/flash" "$work/root/var"
  : >"$work/root/dev/nvram"
  unshare --net --mount --fork "$here/dialgate_bench.sh" --inner "$work" "$secs"
fi
