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
# Then the same on a LAN of network namespaces (veth pairs): one machine with
# 64 or 256 addresses on one interface keeps an idle connection open from
# each (also beside 1000 more neighbour entries), or one address keeps 100
# open with a hardware address the browser's but for its first two bytes,
# and the browser's machine sends its request 2, 5, 20 or 1000 ms after its
# connect. Then the clock case: dialgate in a time namespace whose
# monotonic clock starts 3 s before 2^31 ms, and 2^32 ms, the browser asking
# across the boundary. The load runs RUNS times (default 5), each pass the
# three servers one after the other; it prints each pass's ratios and their
# median. It measures; it never fails on a time.
#
# usage: [RUNS=N] [BENCH_TRACE=1] tests/bench/dialgate_bench.sh [SECONDS-PER-RUN]
# Build first (cmake --build --preset host); needs root, ab (apache2-utils),
# nginx (nginx-light), curl and cc. DIALGATE=PATH measures another build of
# the service (an older one, say) in its place.
#
# dialgate's Location carries a fresh handle, so the length of its replies
# varies and ab counts that as a "Length" failure: only connect, receive and
# exception failures are counted here. Every reply is a 302, which ab counts
# apart as "Non-2xx" and which is not a failure.
set -euo pipefail
[ -z "${BENCH_TRACE:-}" ] || set -x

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

# One row of the browser's table: LABEL CONNS, redirect_attack's output, and
# the CPU ticks of dialgate between T0 and T1 ("-" when not measured).
row() {
  awk -v k="$1" -v c="$2" -v o="$3" -v cpu="$4" -v hz="$hz" -v t="$5" -v u="$6" \
    'BEGIN { split(o, f, " "); printf "%-14s %6s %9s %9s %10s %8s %8s %7s", k, c, f[1], f[2], f[3], f[4], f[5],
             cpu == "-" ? "-" : sprintf("%.1f", 100 * cpu / hz / (u - t)) }'
}

# The LAN: dialgate's side 198.18.0.1 (r-a) and 198.19.0.1 (r-b); the
# attacker's namespace with ADDRS addresses on a0, its hardware address MAC,
# the browser's 198.19.0.2 with 52:54:00:12:34:56; NEIGH more permanent
# entries in dialgate's neighbour table.
lan_up() {
  local addrs=$1 mac=$2 neigh=$3 k
  ip netns add dg-attacker
  ip netns add dg-browser
  ip link add r-a type veth peer name a0 netns dg-attacker
  ip link add r-b type veth peer name b0 netns dg-browser
  ip addr add 198.18.0.1/16 dev r-a
  ip addr add 198.19.0.1/16 dev r-b
  ip link set r-a up
  ip link set r-b up
  ip -n dg-browser link set b0 address 52:54:00:12:34:56
  ip -n dg-browser addr add 198.19.0.2/16 dev b0
  ip -n dg-browser link set b0 up
  ip -n dg-attacker link set a0 address "$mac"
  for k in $(seq 1 "$neigh"); do
    printf 'neigh add 198.18.%d.%d lladdr 02:00:00:01:%02x:%02x dev r-a nud permanent\n' \
      $((100 + k / 250)) $((1 + k % 250)) $((k / 256)) $((k % 256))
  done | ip -batch -
  for k in $(seq 0 $((addrs - 1))); do
    printf 'addr add 198.18.%d.%d/16 dev a0\n' $((1 + k / 250)) $((1 + k % 250))
  done | ip -n dg-attacker -batch -
  ip -n dg-attacker link set a0 up
}

lan_down() {
  ip link del r-a
  ip link del r-b
  ip netns del dg-attacker
  ip netns del dg-browser
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }

inner() {
  work=$1 secs=$2 runs=$3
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
  local attacks=() spec kind conns c0 c1 t0 t1 out
  hz=$(getconf CLK_TCK)
  for spec in "none 0" "idle 200" "trickle 200" "header 200" "idle 1000" "bytes 1" "bytes 10"; do
    read -r kind conns <<<"$spec"
    c0=$(awk '{print $14 + $15}' "/proc/$dialgate/stat")
    t0=$(date +%s.%N)
    out=$("$work/attack" 10080 "$kind" "$conns" "$secs") || die "redirect_attack failed"
    t1=$(date +%s.%N)
    c1=$(awk '{print $14 + $15}' "/proc/$dialgate/stat")
    attacks+=("$(row "$kind" "$conns" "$out" $((c1 - c0)) "$t0" "$t1")")
  done

  # One machine, many addresses: the LAN's namespaces are named in a
  # /run/netns of this mount namespace's own.
  mkdir -p /run/netns
  mount -t tmpfs none /run/netns
  local addrs late lan=() mac neigh conns what
  for spec in "64 52:54:00:ab:cd:ef 0 64 64 addresses" "256 52:54:00:ab:cd:ef 0 256 256 addresses" \
    "1 06:66:00:12:34:56 0 100 one address, 100 connections, its hardware address the browser's but for the first two bytes" \
    "256 52:54:00:ab:cd:ef 1000 256 256 addresses beside 1000 more neighbour entries"; do
    read -r addrs mac neigh conns what <<<"$spec"
    lan_up "$addrs" "$mac" "$neigh"
    lan+=("$what:")
    for late in 2 5 20 1000; do
      c0=$(awk '{print $14 + $15}' "/proc/$dialgate/stat")
      t0=$(date +%s.%N)
      out=$(DG_ATTACKER_NETNS=/run/netns/dg-attacker DG_ATTACKER_ADDRS=$addrs DG_BROWSER_NETNS=/run/netns/dg-browser \
        DG_LATE_MS=$late "$work/attack" 10080 idle "$conns" "$secs") || die "redirect_attack on the LAN failed"
      t1=$(date +%s.%N)
      c1=$(awk '{print $14 + $15}' "/proc/$dialgate/stat")
      lan+=("$(row "late $late ms" "$conns" "$out" $((c1 - c0)) "$t0" "$t1")")
    done
    lan_down
  done

  # The clock case: dialgate's monotonic clock starts 3 s before the
  # boundary (offsets count from the first time namespace's clock), the
  # browser asks across it.
  local boundary off_s off_ns own_ms clock=() start_ms
  read -r _ off_s off_ns < <(grep '^monotonic' /proc/self/timens_offsets)
  kill "$dialgate"
  wait "$dialgate" 2>/dev/null || true
  for boundary in 2147483648 4294967296; do
    own_ms=$("$work/attack" clock)
    unshare --time --monotonic $(((boundary - 3000 - own_ms) / 1000 + off_s)) --fork \
      sh -c '"$1" clock >"$2"; exec "$3"' sh "$work/attack" "$work/clock" "$dialgate_bin" &
    local clocked=$!
    wait_port 10080
    start_ms=$(cat "$work/clock")
    out=$("$work/attack" 10080 none 0 "$((secs > 6 ? secs : 6))") || die "redirect_attack failed"
    clock+=("$(row "from $((start_ms - boundary)) ms" "-" "$out" - 0 1) (boundary $boundary ms)")
    # unshare waits for its child (it ignores SIGTERM): the service goes first.
    kill $(cat "/proc/$clocked/task/$clocked/children")
    wait "$clocked" 2>/dev/null || true
  done
  "$dialgate_bin" &
  dialgate=$!
  wait_port 10080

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
  local name conns run passes=()
  for name in "${servers[@]}"; do
    ab -q -r -n 2000 -c 4 -H 'Host: example.com' "http://127.0.0.1:${port[$name]}/" >/dev/null 2>&1 || true # warm up
  done
  # The three servers one after the other at each level, so that what else
  # the machine does weighs on them alike; the ratios are of one pass.
  for run in $(seq "$runs"); do
    for conns in "${levels[@]}"; do
      for name in "${servers[@]}"; do
        read -r rps[$name.$conns.$run] p99[$name.$conns.$run] failed[$name.$conns.$run] < <(load "${port[$name]}" "$conns")
      done
    done
  done
  kill "$dialgate" "$ceiling" "$nginx"
  wait 2>/dev/null || true

  printf '\nab, %s s per run, %s passes, a new connection per request (medians over the passes; failed: all)\n' \
    "$secs" "$runs"
  printf '%-9s %5s %12s %10s %8s\n' server conns 'req/s' 'p99 ms' failed
  local r
  for conns in "${levels[@]}"; do
    for name in "${servers[@]}"; do
      printf '%-9s %5s %12s %10s %8s\n' "$name" "$conns" \
        "$(for r in $(seq "$runs"); do echo "${rps[$name.$conns.$r]}"; done | median)" \
        "$(for r in $(seq "$runs"); do echo "${p99[$name.$conns.$r]}"; done | median)" \
        "$(for r in $(seq "$runs"); do echo "${failed[$name.$conns.$r]}"; done | awk '{ s += $1 } END { print s + 0 }')"
    done
  done
  printf '\none request beside 30 open connections (curl, ms): %s when they send nothing, %s when each sent a line and stopped\n' \
    "$idle_ms" "$trickle_ms"
  printf '\na browser on 127.0.0.2, a request every 20 ms for about %s s, beside one machine (127.0.0.1)\n' "$secs"
  printf 'holding connections (each opened anew as it closes); answered within 5 s; latency in ms\n'
  printf '%-14s %6s %9s %9s %10s %8s %8s %7s\n' attack conns requests answered median p99 max 'CPU %'
  printf '%s\n' "${attacks[@]}"
  printf '\nthe browser 198.19.0.2, its request late after its connect, beside one machine on the LAN keeping\n'
  printf 'CONNS idle connections open from its addresses in turn (one hardware address)\n'
  printf '%-14s %6s %9s %9s %10s %8s %8s %7s\n' request conns requests answered median p99 max 'CPU %'
  printf '%s\n' "${lan[@]}"
  printf '\nthe clock case: dialgate'"'"'s monotonic clock starts before the boundary, the browser asks across it\n'
  printf '%-14s %6s %9s %9s %10s %8s %8s %7s\n' start - requests answered median p99 max 'CPU %'
  printf '%s\n' "${clock[@]}"
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
  printf '\nratios of each pass (req/s: higher is better for dialgate; p99: lower is), then their median\n'
  local dc dn pc pn all
  for conns in "${levels[@]}"; do
    all=()
    for r in $(seq "$runs"); do
      all+=("$(ratio "${rps[dialgate.$conns.$r]}" "${rps[ceiling.$conns.$r]}") $(ratio "${rps[dialgate.$conns.$r]}" "${rps[nginx.$conns.$r]}") $(ratio "${p99[dialgate.$conns.$r]}" "${p99[ceiling.$conns.$r]}") $(ratio "${p99[dialgate.$conns.$r]}" "${p99[nginx.$conns.$r]}")")
    done
    dc=$(printf '%s\n' "${all[@]}" | awk '{print $1}' | median)
    dn=$(printf '%s\n' "${all[@]}" | awk '{print $2}' | median)
    pc=$(printf '%s\n' "${all[@]}" | awk '{print $3}' | median)
    pn=$(printf '%s\n' "${all[@]}" | awk '{print $4}' | median)
    printf '  %2s conns: req/s dialgate/ceiling %s (passes: %s), dialgate/nginx %s (%s); p99 dialgate/ceiling %s, dialgate/nginx %s\n' \
      "$conns" "$dc" "$(printf '%s\n' "${all[@]}" | awk '{print $1}' | paste -sd' ')" \
      "$dn" "$(printf '%s\n' "${all[@]}" | awk '{print $2}' | paste -sd' ')" "$pc" "$pn"
  done
}

if [ "${1:-}" = --inner ]; then
  inner "$2" "$3" "$4"
  exit 0
fi

# ---- outside: tools, a device root, a fresh namespace -----------------------------

secs=${1:-5}
runs=${RUNS:-5}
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
  "$src/sim/devsim" run "$work/root" -- "$here/dialgate_bench.sh" --inner "$work" "$secs" "$runs"
else
  # No simulated device in this tree: a bare device root and namespace.
  mkdir -p "$work/root/dev" "$work/root/flash" "$work/root/var"
  : >"$work/root/dev/nvram"
  unshare --net --mount --fork "$here/dialgate_bench.sh" --inner "$work" "$secs" "$runs"
fi
