# Shared pieces of the HTTP benchmarks that measure kshhost against nginx: settings, tools, a
# work folder whose processes are stopped by PID at exit, nginx with the shared kit's
# configuration, kshhost on a free port, and one wrk measurement. Sourced by bench/*/run.sh after
# they set BENCH_NAME.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KSH_BUILD_DIR:-$ROOT/build}"
DURATION="${BENCH_DURATION:-5s}"
CONC="${BENCH_CONCURRENCY:-1 16 64}"
KIT="${BENCH_KIT:-$ROOT/../shared/bench}"  # the shared kit beside the project
[ -f "$KIT" ] && KIT="$(dirname "$KIT")"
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

# Builds the Release tree when any of the named programs is missing from it.
bench_build() {
  local p
  for p in "$@"; do
    if [ ! -x "$BUILD/$p" ]; then
      cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF >/dev/null
      cmake --build "$BUILD" -j 8 >/dev/null
      return
    fi
  done
}

WORK="$(mktemp -d "/tmp/kshbench-${BENCH_NAME:-run}.XXXXXX")"
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# nginx serving the folder $1 on a free port (NPORT), waited for until it answers the path $2.
start_nginx() {
  NPORT="$(free_port)"
  mkdir -p "$WORK/nginx/tmp"
  sed -e "s#@PORT@#$NPORT#" -e "s#@ROOT@#$1#" "$CONF_IN" > "$WORK/nginx/nginx.conf"
  "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
  NGINX_PID=$!
  PIDS+=($NGINX_PID)
  for _ in $(seq 1 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$NPORT/$2" && break
    sleep 0.1
  done
}

# kshhost in START mode on the home $1 and a free port: sets KSH_PID and OURS (the soap service).
# wrk opens every connection from one address, up to 64 of them: above the default cap per address.
start_ksh() {
  KSH_TRACE=0x80 KSH_TRACE_FILE="$WORK/ksh.trace" KSH_HTTP_PER_IP="${KSH_HTTP_PER_IP:-1024}" \
    "$BUILD/kshhost" --home "$1" --port 0 --parm START > "$WORK/ksh.out" 2>&1 &
  KSH_PID=$!
  PIDS+=($KSH_PID)
  for _ in $(seq 1 100); do
    grep -q 'kshhost: listening on' "$WORK/ksh.out" 2>/dev/null && break
    sleep 0.1
  done
  local base
  base="$(sed -n 's/^kshhost: listening on \(http:[^ ]*\).*/\1/p' "$WORK/ksh.out" | head -1)"
  [ -n "$base" ] || { echo "kshhost did not start:" >&2; cat "$WORK/ksh.out" >&2; exit 1; }
  OURS="$base///nex/soap"
}

# One wrk run: prints "req/s p99ms non2xx". $3, when given, is one request header ("Name: value").
measure() {
  local url="$1" c="$2" t
  local hdr=()
  [ -n "${3:-}" ] && hdr=(-H "$3")
  t=$(( c < 4 ? c : 4 ))
  wrk -t"$t" -c"$c" -d"$DURATION" --latency "${hdr[@]}" "$url" | awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
               ms = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v }
    /Non-2xx/ { bad = $NF }
    END { printf "%.0f %.2f %s\n", rps, ms, (bad == "" ? 0 : bad) }'
}

# CPU seconds used so far by a server and its children (the kit's tool).
cpu_of() { python3 "$KIT/proctree-cpu.py" "$1"; }

# One wrk run with the server's CPU measured around it: prints "req/s p99ms non2xx us/request".
measure_cpu() {
  local url="$1" c="$2" pid="$3" a b rs p bad secs
  secs="${DURATION%s}"
  if [ -z "$pid" ]; then
    read -r rs p bad < <(measure "$url" "$c")
    echo "$rs $p $bad -"
    return
  fi
  a="$(cpu_of "$pid")"
  read -r rs p bad < <(measure "$url" "$c")
  b="$(cpu_of "$pid")"
  echo "$rs $p $bad $(awk -v a="$a" -v b="$b" -v r="$rs" -v d="$secs" \
    'BEGIN { printf (r > 0 ? "%.1f" : "-"), (b - a) * 1e6 / (r * d) }')"
}

# The header of compare_row's table, the first column's title given.
compare_head() {
  printf "%-10s %5s | %12s %9s %9s | %12s %9s %9s | %6s\n" "$1" conc "ours req/s" "p99 ms" "CPU us/rq" \
    "nginx req/s" "p99 ms" "CPU us/rq" ratio
}

# One table row from two measurements: prints the label, concurrency, both figures (requests/s,
# p99, server CPU microseconds per request) and the ratio. KSH_PID and NGINX_PID name the servers.
compare_row() {
  local label="$1" c="$2" ours_url="$3" nginx_url="$4" ors op obad ocpu nrs np nbad ncpu ratio note=""
  read -r ors op obad ocpu < <(measure_cpu "$ours_url" "$c" "${KSH_PID:-}")
  read -r nrs np nbad ncpu < <(measure_cpu "$nginx_url" "$c" "${NGINX_PID:-}")
  ratio="$(awk -v a="$ors" -v b="$nrs" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }')"
  [ "$obad" != 0 ] && note=" (ours: $obad non-2xx)"
  [ "$nbad" != 0 ] && note="$note (nginx: $nbad non-2xx)"
  printf "%-10s %5s | %12s %9s %9s | %12s %9s %9s | %6s%s\n" "$label" "$c" "$ors" "$op" "$ocpu" "$nrs" "$np" \
    "$ncpu" "$ratio" "$note"
}
