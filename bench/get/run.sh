#!/usr/bin/env bash
# Query-string answers from end to end: kshhost answers action=start for KXX.DISK with 1, 100 and
# 10,000 rows from a bench hub database, against nginx serving the identical answer bytes (the
# shared bench kit's configuration), wrk at each concurrency, one run. Prints requests/s, p99
# latency, our throughput as a ratio of nginx's, and kshhost's peak resident memory: after a
# single 10,000-row answer (against the answer's size) and after the whole run. Then the JSON
# answer (Accept: application/json) of 100 and 10,000 rows against the XML one from the same
# server: requests/s of each and their ratio (printed, not judged), and the peak memory of one
# 10,000-row JSON answer. Every process started here is stopped by its PID.
#
# Settings: BENCH_DURATION (5s), BENCH_CONCURRENCY ("1 16 64"), BENCH_KIT (../shared/bench beside the project),
# KSH_BUILD_DIR (build; built in Release when kshhost is missing), BENCH_NO_INSTALL=1.
# Also runs build/bench_get (the row path in one process) when it was built (KSH_BENCH=ON).
set -euo pipefail

BENCH_NAME=get
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench_build kshhost kshsql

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

stop_ksh() {
  kill "$KSH_PID" 2>/dev/null || true
  wait "$KSH_PID" 2>/dev/null || true
  : > "$WORK/ksh.out"
}
rss_kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
query() { echo "$OURS?action=start&table=KXX.DISK&filter=ORIGINNODE;EQ;$1"; }

# Peak memory of one 10,000-row answer, in a fresh server.
start_ksh "$WORK/home"
curl -sf -o /dev/null "$(query bench1:KXX)"  # warm: catalog, shared path, statement cache
before="$(rss_kb "$KSH_PID" VmRSS)"
curl -sf -o "$WORK/one.xml" "$(query bench10k:KXX)"
peak="$(rss_kb "$KSH_PID" VmHWM)"
size="$(stat -c %s "$WORK/one.xml")"
stop_ksh

# The answers nginx serves: the very bytes our server sends.
start_ksh "$WORK/home"
mkdir -p "$WORK/root"
declare -A FILE=([1]=bench1:KXX [100]=bench100:KXX [10000]=bench10k:KXX)
for n in 1 100 10000; do
  curl -sf -o "$WORK/root/rows-$n.xml" "$(query "${FILE[$n]}")"
  got="$(grep -c '^<ROW>$' "$WORK/root/rows-$n.xml" || true)"
  [ "$got" = "$n" ] || { echo "answer for $n rows has $got rows" >&2; exit 1; }
done
chmod -R a+rX "$WORK/root"
start_nginx "$WORK/root" rows-1.xml

compare_head rows
for n in 1 100 10000; do
  for c in $CONC; do
    compare_row "$n" "$c" "$(query "${FILE[$n]}")" "http://127.0.0.1:$NPORT/rows-$n.xml"
  done
done
runpeak="$(rss_kb "$KSH_PID" VmHWM)"

awk -v b="$before" -v p="$peak" -v s="$size" -v r="$runpeak" 'BEGIN {
  printf "one 10,000-row answer: %d bytes; resident %d KB before, peak %d KB: growth %.2fx the answer\n",
         s, b, p, (p - b) * 1024 / s
  printf "peak resident memory over the whole run: %d KB\n", r }'

# JSON against XML, both from our server.
JSON_HEADER="Accept: application/json"
for n in 100 10000; do
  curl -sf -H "$JSON_HEADER" -o "$WORK/rows-$n.json" "$(query "${FILE[$n]}")"
  got="$(grep -c '^{"System_Name"' "$WORK/rows-$n.json" || true)"
  [ "$got" = "$n" ] || { echo "JSON answer for $n rows has $got rows" >&2; exit 1; }
done
echo
printf "%-6s %5s | %12s %9s | %12s %9s | %8s\n" rows conc "json req/s" "p99 ms" "xml req/s" "p99 ms" "json/xml"
for n in 100 10000; do
  for c in $CONC; do
    read -r jrs jp jbad < <(measure "$(query "${FILE[$n]}")" "$c" "$JSON_HEADER")
    read -r xrs xp xbad < <(measure "$(query "${FILE[$n]}")" "$c")
    ratio="$(awk -v a="$jrs" -v b="$xrs" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }')"
    note=""
    [ "$jbad" != 0 ] && note=" (json: $jbad non-2xx)"
    [ "$xbad" != 0 ] && note="$note (xml: $xbad non-2xx)"
    printf "%-6s %5s | %12s %9s | %12s %9s | %8s%s\n" "$n" "$c" "$jrs" "$jp" "$xrs" "$xp" "$ratio" "$note"
  done
done
stop_ksh

# Peak memory of one 10,000-row JSON answer, in a fresh server, as for the XML one above.
start_ksh "$WORK/home"
curl -sf -o /dev/null -H "$JSON_HEADER" "$(query bench1:KXX)"
jbefore="$(rss_kb "$KSH_PID" VmRSS)"
curl -sf -H "$JSON_HEADER" -o "$WORK/one.json" "$(query bench10k:KXX)"
jpeak="$(rss_kb "$KSH_PID" VmHWM)"
jsize="$(stat -c %s "$WORK/one.json")"
stop_ksh
awk -v b="$jbefore" -v p="$jpeak" -v s="$jsize" 'BEGIN {
  printf "one 10,000-row JSON answer: %d bytes; resident %d KB before, peak %d KB: growth %.2fx the answer\n",
         s, b, p, (p - b) * 1024 / s }'
if [ -x "$BUILD/bench_get" ]; then (cd "$ROOT" && "$BUILD/bench_get" 10000 50); fi
