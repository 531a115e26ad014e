#!/usr/bin/env bash
# Static files: kshhost's file server against nginx (the shared bench kit's configuration), the
# same 10 KB and 1 MB files, wrk at each concurrency, one run. Prints requests/s, p99 latency
# and our throughput as a ratio of nginx's. Every process started here is stopped by its PID.
#
# Settings: BENCH_DURATION (5s), BENCH_CONCURRENCY ("1 16 64"), BENCH_KIT (/work/shared/bench,
# for nginx/nginx.conf.in), KSH_BUILD_DIR (build; built in Release when kshhost is missing),
# BENCH_OURS_URL (measure a server that is already running, e.g. http://127.0.0.1:8089///nex/soap,
# whose file directory holds static10k.htm and static1m.htm), BENCH_NO_INSTALL=1.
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

WORK="$(mktemp -d /tmp/kshbench-static.XXXXXX)"
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# The two files, deterministic text.
mkdir -p "$WORK/root" "$WORK/home/HTML"
python3 - "$WORK/root" <<'PY'
import sys, os
line = "".join(chr(33 + (i * 7) % 90) for i in range(99)) + "\n"
for name, size in (("static10k.htm", 10 * 1024), ("static1m.htm", 1024 * 1024)):
    data = (line * (size // len(line) + 1))[:size]
    open(os.path.join(sys.argv[1], name), "w").write(data)
PY
chmod -R a+rX "$WORK/root"

# nginx with the kit's configuration.
NPORT="$(free_port)"
mkdir -p "$WORK/nginx/tmp"
sed -e "s#@PORT@#$NPORT#" -e "s#@ROOT@#$WORK/root#" "$CONF_IN" > "$WORK/nginx/nginx.conf"
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=($!)

# kshhost, unless a running server is given.
if [ -n "${BENCH_OURS_URL:-}" ]; then
  OURS="$BENCH_OURS_URL"
else
  if [ ! -x "$BUILD/kshhost" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j 8 >/dev/null
  fi
  cp -r "$ROOT/data/html/." "$WORK/home/HTML/"
  cp "$WORK/root/"*.htm "$WORK/home/HTML/"
  KSH_TRACE=0x80 KSH_TRACE_FILE="$WORK/ksh.trace" \
    "$BUILD/kshhost" --home "$WORK/home" --port 0 --parm START > "$WORK/ksh.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do
    grep -q 'kshhost: listening on' "$WORK/ksh.out" 2>/dev/null && break
    sleep 0.1
  done
  base="$(sed -n 's/^kshhost: listening on \(http:[^ ]*\).*/\1/p' "$WORK/ksh.out" | head -1)"
  [ -n "$base" ] || { echo "kshhost did not start:" >&2; cat "$WORK/ksh.out" >&2; exit 1; }
  OURS="$base///nex/soap"
fi
for _ in $(seq 1 50); do
  curl -sf -o /dev/null "http://127.0.0.1:$NPORT/static10k.htm" && break
  sleep 0.1
done

# One wrk run: prints "req/s p99ms".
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

for f in static10k.htm static1m.htm; do
  curl -sf "$OURS/$f" | cmp -s - "$WORK/root/$f" || { echo "our server does not serve $f correctly" >&2; exit 1; }
done

printf "%-10s %5s | %12s %9s | %12s %9s | %6s\n" file conc "ours req/s" "p99 ms" "nginx req/s" "p99 ms" ratio
for f in static10k.htm static1m.htm; do
  for c in $CONC; do
    read -r ors op obad < <(measure "$OURS/$f" "$c")
    read -r nrs np nbad < <(measure "http://127.0.0.1:$NPORT/$f" "$c")
    ratio="$(awk -v a="$ors" -v b="$nrs" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }')"
    note=""
    [ "$obad" != 0 ] && note=" (ours: $obad non-2xx)"
    [ "$nbad" != 0 ] && note="$note (nginx: $nbad non-2xx)"
    printf "%-10s %5s | %12s %9s | %12s %9s | %6s%s\n" "${f%.htm}" "$c" "$ors" "$op" "$nrs" "$np" "$ratio" "$note"
  done
done
