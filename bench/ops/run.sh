#!/usr/bin/env bash
# What operability costs: the same kshhost build with the access log off and on (the counters of
# /metrics always count), and optionally a build without them (BENCH_BASE_BUILD, for example
# one of the commit before), on a 10 KB static file and a 100-row QV_Get at each concurrency;
# then HTTPS: the 100-row QV_Get over TLS with keep-alive against nginx serving the same bytes
# over TLS with the same certificate. Prints requests/s, p99 and ratios; asserts nothing.
#
# Settings: BENCH_DURATION (5s), BENCH_CONCURRENCY ("16 64"), KSH_BUILD_DIR (build; built in
# Release when kshhost is missing), BENCH_BASE_BUILD (unset), BENCH_KIT (../shared/bench beside the project).
set -euo pipefail

BENCH_NAME=ops
CONC="${BENCH_CONCURRENCY:-16 64}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
LUA="$KIT/wrk-post.lua"
bench_build kshhost kshsql

# A home whose hub has 100 rows in KXX.DISK, and the 100-row request.
mkdir -p "$WORK/home"
KSH_TRACE=0 "$BUILD/kshsql" "sqlite:$WORK/home/hub.db" "SELECT NODE FROM O4SRV.INODESTS" >/dev/null
python3 - "$WORK/home/hub.db" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
n = con.execute("SELECT COUNT(*) FROM KXX_DISK").fetchone()[0]
con.executemany('INSERT INTO KXX_DISK (ORIGINNODE, MOUNTPT, TOTALMB, FREEMB, FREEPCT, STATUS, TIMESTAMP) '
                'VALUES ("web01:KXX", ?, 100, 50, 50, 0, "1261222235500000")', [("/b/%03d" % i,) for i in range(100 - n)])
con.commit()
PY
cat > "$WORK/get100.xml" <<'XML'
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><QV_Get><table>KXX.DISK</table></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>
XML
python3 -c 'print("x" * 10239)' > "$WORK/static10k.htm"

# wrk against url (a POST of body when given): prints "req/s p99ms errors".
run_wrk() {
  local url="$1" c="$2" body="${3:-}" t
  t=$(( c < 4 ? c : 4 ))
  BENCH_BODY="$body" wrk -t"$t" -c"$c" -d"$DURATION" --latency -s "$LUA" "$url" | awk '
    /Requests\/sec:/ { rps = $2 }
    /^BENCH / { for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    END { printf "%.0f %.2f %d\n", rps, f["p99_us"] / 1000, f["status"] + f["read"] + f["connect"] + f["timeout"] }'
}

# kshhost of build $1 on the home with the environment $2...: sets URL, KSH_PID.
start_host() {
  local build="$1"; shift
  rm -rf "$WORK/home/HTML" "$WORK/home/attrlib" "$WORK/home/access.log"
  env KSH_TRACE=0x80 KSH_TRACE_FILE="$WORK/ksh.trace" KSH_HTTP_PER_IP=1024 "$@" \
    "$build/kshhost" --home "$WORK/home" --port 0 > "$WORK/ksh.out" 2>&1 &
  KSH_PID=$!
  PIDS+=($KSH_PID)
  for _ in $(seq 1 100); do grep -q 'listening on' "$WORK/ksh.out" 2>/dev/null && break; sleep 0.1; done
  URL="$(sed -n 's/^kshhost: listening on \(https*:[^ ]*\).*/\1/p' "$WORK/ksh.out" | head -1)"
  [ -n "$URL" ] || { cat "$WORK/ksh.out" >&2; exit 1; }
  cp "$WORK/static10k.htm" "$WORK/home/HTML/"
}
stop_host() { kill "$KSH_PID"; wait "$KSH_PID" 2>/dev/null || true; }

# The configurations take turns, ROUNDS times (BENCH_ROUNDS, 3), so that a machine whose load
# changes meanwhile weighs on each alike; the medians are compared.
configs=()
[ -n "${BENCH_BASE_BUILD:-}" ] && configs+=("base")
configs+=("log-off" "log-on")
: > "$WORK/results"
for round in $(seq 1 "${BENCH_ROUNDS:-3}"); do
  for cfg in "${configs[@]}"; do
    case "$cfg" in
      base) start_host "$BENCH_BASE_BUILD" ;;
      log-off) start_host "$BUILD" ;;
      log-on) start_host "$BUILD" KSH_ACCESS_LOG="$WORK/home/access.log" ;;
    esac
    for c in $CONC; do
      read -r r p e < <(run_wrk "$URL///nex/soap/static10k.htm" "$c")
      echo "$cfg static10k $c $r $p $e" >> "$WORK/results"
      read -r r p e < <(run_wrk "$URL///nex/soap" "$c" "$WORK/get100.xml")
      echo "$cfg get100 $c $r $p $e" >> "$WORK/results"
    done
    stop_host
  done
done
python3 - "$WORK/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
med = {}
for cfg, req, c, r, p, e in rows:
    med.setdefault((cfg, req, int(c)), []).append((float(r), float(p), int(e)))
print("%-8s %-9s %5s | %12s %8s %6s   (median of %d rounds)" % ("config", "request", "conc", "req/s", "p99 ms",
                                                               "errors", len(next(iter(med.values())))))
for key in sorted(med, key=lambda k: (k[1], k[2], k[0])):
    runs = med[key]
    print("%-8s %-9s %5d | %12.0f %8.2f %6d" % (key[0], key[1], key[2], statistics.median(r for r, _, _ in runs),
                                                statistics.median(p for _, p, _ in runs), sum(e for _, _, e in runs)))
print()
for req, c in sorted({(k[1], k[2]) for k in med}):
    m = {cfg: statistics.median(r for r, _, _ in med[(cfg, req, c)]) for cfg in ("base", "log-off", "log-on")
         if (cfg, req, c) in med}
    line = "%-9s %5d: log-on/log-off %.3f" % (req, c, m["log-on"] / m["log-off"])
    if "base" in m:
        line += ", log-off/base %.3f, log-on/base %.3f" % (m["log-off"] / m["base"], m["log-on"] / m["base"])
    print(line)
PY

# HTTPS: the same certificate for both servers.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
start_host "$BUILD" KSH_HTTPS_CERT="$WORK/cert.pem" KSH_HTTPS_KEY="$WORK/key.pem"
mkdir -p "$WORK/tlsroot"
curl -sf --cacert "$WORK/cert.pem" -H 'Content-Type: text/xml' --data-binary @"$WORK/get100.xml" \
  "$URL///nex/soap" > "$WORK/tlsroot/get100.xml"
grep -c '<ROW>' "$WORK/tlsroot/get100.xml" | sed 's/^/rows in the answer: /'
read -r ors op oe < <(run_wrk "$URL///nex/soap" 16 "$WORK/get100.xml")
stop_host
start_host "$BUILD"
read -r prs pp pe < <(run_wrk "$URL///nex/soap" 16 "$WORK/get100.xml")
stop_host
NPORT="$(free_port)"
PPORT="$(free_port)"
mkdir -p "$WORK/nginx/tmp"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid nginx.pid;
error_log error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path tmp/body;
  proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fastcgi;
  uwsgi_temp_path tmp/uwsgi;
  scgi_temp_path tmp/scgi;
  server {
    listen 127.0.0.1:$NPORT ssl;
    listen 127.0.0.1:$PPORT;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $WORK/tlsroot;
    default_type text/xml;
    location / { error_page 405 =200 \$uri; }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=($!)
for _ in $(seq 1 50); do curl -sfk -o /dev/null "https://127.0.0.1:$NPORT/get100.xml" && break; sleep 0.1; done
read -r nrs np ne < <(run_wrk "https://127.0.0.1:$NPORT/get100.xml" 16 "$WORK/get100.xml")
read -r nps npp npe < <(run_wrk "http://127.0.0.1:$PPORT/get100.xml" 16 "$WORK/get100.xml")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf "\n%-28s | %20s | %20s | %6s\n" "get100, c=16, keep-alive" "ours req/s (p99 ms)" "nginx req/s (p99 ms)" ratio
printf "%-28s | %10s (%7s) | %10s (%7s) | %6s\n" "HTTPS" "$ors" "$op" "$nrs" "$np" "$(ratio "$ors" "$nrs")"
printf "%-28s | %10s (%7s) | %10s (%7s) | %6s\n" "plain HTTP" "$prs" "$pp" "$nps" "$npp" "$(ratio "$prs" "$nps")"
printf "TLS keeps %s of our plain throughput and %s of nginx's\n" "$(ratio "$ors" "$prs")" "$(ratio "$nrs" "$nps")"
