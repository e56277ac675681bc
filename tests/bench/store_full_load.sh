#!/bin/sh
# Loads into a full store: prints how long `nvram load` takes for 10,000 new
# pairs it cannot take, for 10,000 lines that alternate new pairs it cannot
# take with small replacements of stored values (and whether every
# replacement was stored), and for replacements of every stored value after
# new pairs it cannot take (and how many of those it stored).
#
#   tests/bench/store_full_load.sh [BUILD_DIR]      (default build/host)
set -eu
build=${1:-build/host}
nvram=$(cd "$build" && pwd)/tools/nvram
root=$(mktemp -d /tmp/devlib-bench-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/dev" "$root/flash" "$root/tmp" "$root/etc"
: >"$root/dev/nvram"
export DEVLIB_ROOT="$root"
big=$(printf '%2000s' '' | tr ' ' x)
new=$(printf '%2000s' '' | tr ' ' y)
huge=$(printf '%10000s' '' | tr ' ' z)
i=1000
{
    echo "S0=v" && echo "S1=v" && echo "S2=v" && echo "S3=v" && echo "S4=v"
    while [ $i -lt 1200 ]; do echo "BIG$i=\"$big\""; i=$((i + 1)); done
} >"$root/etc/fill.cfg"
"$nvram" load /etc/fill.cfg 2>/dev/null || true

now() { date +%s.%N; }
took() { echo "$2 - $1" | bc; }

i=0
while [ $i -lt 10000 ]; do echo "K$i=v$i"; i=$((i + 1)); done >"$root/etc/pairs.cfg"
t0=$(now)
"$nvram" load /etc/pairs.cfg 2>/dev/null || true
t1=$(now)
echo "10,000 new pairs into a full store: $(took "$t0" "$t1") s"

# Room for small values only.
"$nvram" unset BIG1000
i=0
while [ $i -lt 5000 ]; do echo "N$i=\"$huge\"" && echo "S$((i % 5))=w$i"; i=$((i + 1)); done >"$root/etc/alternate.cfg"
t0=$(now)
"$nvram" load /etc/alternate.cfg 2>/dev/null || true
t1=$(now)
last=$("$nvram" show | grep -c '^S[0-4]=w499[5-9]$' || true)
echo "10,000 lines alternating new pairs it cannot take and replacements: $(took "$t0" "$t1") s; the last value stored for $last of 5 names"

held=$("$nvram" show | sed -n 's/^\(BIG[0-9]*\)=.*/\1/p')
set -- $held
"$nvram" unset "$1"
"$nvram" unset "$2"
shift 2
{
    echo "NEW1=\"$huge\""
    echo "NEW2=\"$huge\""
    for n in "$@"; do echo "$n=\"$new\""; done
} >"$root/etc/again.cfg"
t0=$(now)
"$nvram" load /etc/again.cfg 2>/dev/null || true
t1=$(now)
stored=$("$nvram" show | grep -c "^BIG[0-9]*=y" || true)
echo "$# replacements after 2 new pairs it cannot take: $(took "$t0" "$t1") s, $stored stored"
