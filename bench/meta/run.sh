#!/usr/bin/env bash
# Meta request benchmark: builds kshhost and bench_meta (Release), starts kshhost on the demo hub
# on a free port in a temporary home, and prints (1) a bundle of ten QV_Get sub-requests with a
# style sheet against the same ten requests sent one by one and transformed by the client with
# libxslt, and (2) the transform alone on a 10,000-row answer against xsltproc. One run each.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${KSH_BENCH_BUILD:-$ROOT/build-bench}"
command -v xsltproc >/dev/null || apt-get install -y xsltproc >/dev/null

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF -DKSH_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KSH_JOBS:-8}" --target kshsoap kshhost bench_meta >/dev/null

WORK="$(mktemp -d)"
HOST_PID=""
cleanup() {
  [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null && wait "$HOST_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkfifo "$WORK/out"
"$BUILD/kshhost" --home "$WORK/home" --port 0 > "$WORK/out" 2>&1 &
HOST_PID=$!
URL=""
while read -r line; do
  if [[ "$line" =~ listening\ on\ (http://[^ ]+) ]]; then URL="${BASH_REMATCH[1]}"; break; fi
done < "$WORK/out"
cat "$WORK/out" > /dev/null &
[ -n "$URL" ] || { echo "kshhost did not start" >&2; exit 1; }

echo "== meta bundle against its parts ($URL)"
"$BUILD/bench_meta" bundle "$URL///nex/soap" "$WORK/home/HTML" "${BENCH_ROUNDS:-20}"
echo "== transform alone"
mkdir -p "$WORK/xslt"
"$BUILD/bench_meta" transform "$WORK/xslt" "${BENCH_XSLT_ROUNDS:-10}"
