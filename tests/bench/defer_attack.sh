#!/bin/bash
# A browser's latency beside one machine that opens RATE silent connections a
# second (tests/bench/defer_probe.c), for dialgate as built or DIALGATE=PATH,
# with net.ipv4.tcp_syncookies=COOKIES and net.core.somaxconn=SOMAXCONN in a
# namespace of its own. A listening socket that defers silent connections
# keeps each in the kernel's queue of half-open connections for a second;
# without SYN cookies a full queue drops every connect, the browser's too.
# It measures and prints; it never fails on a time.
#
# usage: [DIALGATE=PATH] tests/bench/defer_attack.sh COOKIES RATE [SECONDS] [KIND] [SOMAXCONN]
#   e.g. defer_attack.sh 0 1500    (on the PC: every browser waits seconds)
#        DIALGATE=<main's build>/dialgate/dialgate defer_attack.sh 0 1500
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD:-$src/build/host}
if [ "${1:-}" = --inner ]; then
  shift
  cookies=$1 rate=$2 secs=$3 kind=$4 somaxconn=$5 work=$6
  # The sysctls below are the network namespace's: only the sandbox's own.
  [ "${DEVSIM_SANDBOX:-}" = 1 ] || { echo "defer_attack: --inner runs only inside sim/devsim run" >&2; exit 1; }
  ip link set lo up
  sysctl -qw net.ipv4.tcp_syncookies="$cookies" net.core.somaxconn="$somaxconn"
  "$build/tools/nvram" set LAN_IP=192.168.1.1
  "${DIALGATE:-$build/dialgate/dialgate}" &
  dg=$!
  # Nothing started here outlives the run.
  trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
  until ss -ltnH | grep -q ':10080 '; do
    kill -0 $dg 2>/dev/null || { echo "defer_attack: dialgate ended before it listened" >&2; exit 1; }
    sleep 0.05
  done
  nstat -n >/dev/null 2>&1 || true
  "$work/probe" flood 10080 "$rate" "$secs" "$kind" >"$work/flood" &
  fl=$!
  sleep 1
  echo "browser: $("$work/probe" browse 10080 $((secs - 1)))"
  wait $fl
  kill -0 $dg 2>/dev/null || echo "defer_attack: dialgate ended during the run" >&2
  echo "attacker ($rate $kind connects a second): $(cat "$work/flood")"
  echo "kernel: $(nstat -a 2>/dev/null | awk '/ListenDrops|TCPReqQFullDrop|TCPReqQFullDoCookies|TCPDeferAcceptDrop/ {printf "%s=%s ", $1, $2}')"
  exit 0
fi
[ $# -ge 2 ] || { echo "usage: defer_attack.sh COOKIES RATE [SECONDS] [KIND] [SOMAXCONN]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "defer_attack: needs root for a network namespace of its own" >&2; exit 1; }
work=$(mktemp -d /tmp/defer-attack.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/probe" "$src/tests/bench/defer_probe.c"
"$src/sim/devsim" build "$work/root" >/dev/null
"$src/sim/devsim" run "$work/root" -- "$src/tests/bench/defer_attack.sh" --inner "$1" "$2" "${3:-6}" "${4:-silent}" \
  "${5:-4096}" "$work"
