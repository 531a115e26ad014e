#!/usr/bin/env bash
# Query-string answers from end to end: kshhost answers action=start for KXX.DISK with 1, 100 and
# 10,000 rows from a bench hub database, against nginx serving the identical answer bytes (the
# shared bench kit's configuration), wrk at each concurrency, one run. Prints requests/s, p99
# latency, our throughput as a ratio of nginx's, and kshhost's peak resident memory: after a
# single 10,000-row answer (against the answer's size) and after the whole run. Every process
# started here is stopped by its PID.
#
# Settings: BENCH_DURATION (5s), BENCH_CONCURRENCY ("1 16 64"), BENCH_KIT (/work/shared/bench),
# KSH_BUILD_DIR (build; built in Release when kshhost is missing), BENCH_NO_INSTALL=1.
# Also runs build/bench_get (the row path in one process) when it was built (KSH_BENCH=ON).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${KSH_BUILD_DIR:-$ROOT/build}"
DURATION="${BENCH_DURATION:-5s}"
CONC="${BENCH_CONCURRENCY:-1 16 64}"
KIT="${BENCH_KIT:-/work/shared/bench}"
CONF_IN="$KIT/nginx/nginx.conf.in"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
if [ ${#need[@]} -gt 0 ]; then
  [ "${BENCH_NO_INSTALL:-0}" = 1 ] && { echo "missing: ${need[*]}" >&2; exit 1; }
  apt-get install -y "${need[@]}" >/dev/null
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
[ -f "$CONF_IN" ] || { echo "no nginx configuration at $CONF_IN" >&2; exit 1; }
if [ ! -x "$BUILD/kshhost" ] || [ ! -x "$BUILD/kshsql" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 8 >/dev/null
fi

WORK="$(mktemp -d /tmp/kshbench-get.XXXXXX)"
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# The bench hub: the demo hub plus three managed systems of the hub with 1, 100 and 10,000 disks.
mkdir -p "$WORK/home"
(cd "$WORK/home" && "$BUILD/kshsql" "sqlite:hub.db" "SELECT NODE FROM O4SRV.INODESTS" >/dev/null)
python3 - "$WORK/home/hub.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for name, rows in (("bench1:KXX", 1), ("bench100:KXX", 100), ("bench10k:KXX", 10000)):
    db.execute("INSERT INTO O4SRV_INODESTS (NODE, THRUNODE, ORIGINNODE, O4ONLINE, PRODUCT, VERSION, HOSTADDR, LSTDATE)"
               " VALUES (?, 'HUB_DEMO', ?, 'Y', 'KXX', '01.00.00', '10.0.9.9', '1261222235500000')", (name, name))
    db.executemany("INSERT INTO KXX_DISK (ORIGINNODE, MOUNTPT, TOTALMB, FREEMB, FREEPCT, STATUS, TIMESTAMP)"
                   " VALUES (?, ?, ?, ?, ?, ?, '1261222235500000')",
                   [(name, "/mnt/vol%05d" % i, 51200, (i * 37) % 51200, (i * 7) % 1000, i % 3) for i in range(rows)])
# The peers of the shared kit query an indexed ORIGINNODE; so does this hub.
db.execute("CREATE INDEX IF NOT EXISTS bench_kxx_disk_node ON KXX_DISK (ORIGINNODE)")
db.commit()
PY

start_ksh() {
  KSH_TRACE=0x80 KSH_TRACE_FILE="$WORK/ksh.trace" \
    "$BUILD/kshhost" --home "$WORK/home" --port 0 --parm START > "$WORK/ksh.out" 2>&1 &
  KSH_PID=$!
  PIDS+=($KSH_PID)
  for _ in $(seq 1 100); do
    grep -q 'kshhost: listening on' "$WORK/ksh.out" 2>/dev/null && break
    sleep 0.1
  done
  base="$(sed -n 's/^kshhost: listening on \(http:[^ ]*\).*/\1/p' "$WORK/ksh.out" | head -1)"
  [ -n "$base" ] || { echo "kshhost did not start:" >&2; cat "$WORK/ksh.out" >&2; exit 1; }
  OURS="$base///nex/soap"
}
stop_ksh() {
  kill "$KSH_PID" 2>/dev/null || true
  wait "$KSH_PID" 2>/dev/null || true
  : > "$WORK/ksh.out"
}
rss_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
query() { echo "$OURS?action=start&table=KXX.DISK&filter=ORIGINNODE;EQ;$1"; }

# Peak memory of one 10,000-row answer, in a fresh server.
start_ksh
curl -sf -o /dev/null "$(query bench1:KXX)"  # warm: catalog, shared path, statement cache
before="$(rss_kb "$KSH_PID" VmRSS)"
curl -sf -o "$WORK/one.xml" "$(query bench10k:KXX)"
peak="$(rss_kb "$KSH_PID" VmHWM)"
size="$(stat -c %s "$WORK/one.xml")"
stop_ksh

# The answers nginx serves: the very bytes our server sends.
start_ksh
mkdir -p "$WORK/root"
declare -A FILE=([1]=bench1:KXX [100]=bench100:KXX [10000]=bench10k:KXX)
for n in 1 100 10000; do
  curl -sf -o "$WORK/root/rows-$n.xml" "$(query "${FILE[$n]}")"
  got="$(grep -c '^<ROW>$' "$WORK/root/rows-$n.xml" || true)"
  [ "$got" = "$n" ] || { echo "answer for $n rows has $got rows" >&2; exit 1; }
done
chmod -R a+rX "$WORK/root"
NPORT="$(free_port)"
mkdir -p "$WORK/nginx/tmp"
sed -e "s#@PORT@#$NPORT#" -e "s#@ROOT@#$WORK/root#" "$CONF_IN" > "$WORK/nginx/nginx.conf"
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=($!)
for _ in $(seq 1 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$NPORT/rows-1.xml" && break
  sleep 0.1
done

# One wrk run: prints "req/s p99ms non2xx".
measure() {
  local url="$1" c="$2" t
  t=$(( c < 4 ? c : 4 ))
  wrk -t"$t" -c"$c" -d"$DURATION" --latency "$url" | awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
               ms = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.2f %s\n", rps, ms, (bad == "" ? 0 : bad) }'
}

printf "%-6s %5s | %12s %9s | %12s %9s | %6s\n" rows conc "ours req/s" "p99 ms" "nginx req/s" "p99 ms" ratio
for n in 1 100 10000; do
  for c in $CONC; do
    read -r ors op obad < <(measure "$(query "${FILE[$n]}")" "$c")
    read -r nrs np nbad < <(measure "http://127.0.0.1:$NPORT/rows-$n.xml" "$c")
    ratio="$(awk -v a="$ors" -v b="$nrs" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }')"
    note=""
    [ "$obad" != 0 ] && note=" (ours: $obad non-2xx)"
    [ "$nbad" != 0 ] && note="$note (nginx: $nbad non-2xx)"
    printf "%-6s %5s | %12s %9s | %12s %9s | %6s%s\n" "$n" "$c" "$ors" "$op" "$nrs" "$np" "$ratio" "$note"
  done
done
runpeak="$(rss_kb "$KSH_PID" VmHWM)"

awk -v b="$before" -v p="$peak" -v s="$size" -v r="$runpeak" 'BEGIN {
  printf "one 10,000-row answer: %d bytes; resident %d KB before, peak %d KB: growth %.2fx the answer\n",
         s, b, p, (p - b) * 1024 / s
  printf "peak resident memory over the whole run: %d KB\n", r }'
if [ -x "$BUILD/bench_get" ]; then (cd "$ROOT" && "$BUILD/bench_get" 10000 50); fi
