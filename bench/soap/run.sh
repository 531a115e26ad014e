#!/usr/bin/env bash
# QV_Get throughput over HTTP against the benchmark kit's peers: builds kshhost (Release), then
# runs the shared kit (../shared/bench beside the project, or the folder BENCH_KIT names) with
# our server as "ours": QV_Get of 1, 100 and 10,000 rows of KXX.DISK at concurrency 1, 16 and 64
# (BENCH_* settings of the kit apply), and prints the kit's table, then server CPU microseconds
# per request beside requests/s for ours and each peer, and our ratio to each peer measured in
# the same run. Then the in-process parse benchmark.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${KSH_BENCH_BUILD:-$ROOT/build-bench}"
KIT="${BENCH_KIT:-$ROOT/../shared/bench}"
[ -f "$KIT" ] && KIT="$(dirname "$KIT")"  # a BENCH_KIT that names the kit's run.sh
export KSH_BENCH_BUILD="$BUILD"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF -DKSH_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KSH_JOBS:-8}" --target kshsoap kshhost kshsql bench_soap >/dev/null

if [ -f "$KIT/run.sh" ]; then
  OUT="${BENCH_OUT:-$(mktemp -d /tmp/kshbench-soap.XXXXXX)}"
  [ -n "${BENCH_OUT:-}" ] || trap 'rm -rf "$OUT"' EXIT
  OURS_CMD="bash $HERE/serve.sh {PORT} {DB}" \
  OURS_URL='http://127.0.0.1:{PORT}///nex/soap' \
  OURS_BODY_DIR="$HERE/bodies" \
  OURS_NAME="${OURS_NAME:-ours}" \
  BENCH_WARMUP="${BENCH_WARMUP:-3s}" \
  BENCH_OUT="$OUT" \
    bash "$KIT/run.sh"
  echo
  python3 "$HERE/../cpu_table.py" "$OUT/results.tsv" "${OURS_NAME:-ours}"
else
  echo "soap bench: the benchmark kit ($KIT) is not here; running only the parse benchmark" >&2
fi
"$BUILD/bench_soap" "$@"
