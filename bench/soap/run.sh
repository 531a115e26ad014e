#!/usr/bin/env bash
# QV_Get throughput over HTTP against the benchmark kit's peers: builds kshhost (Release), then
# runs the shared kit (/work/shared/bench/run.sh, or BENCH_KIT) with our server as "ours":
# QV_Get of 1, 100 and 10,000 rows of KXX.DISK at concurrency 1, 16 and 64 (BENCH_* settings of
# the kit apply), and prints requests/s, p99 and the ratios. Then the in-process parse benchmark.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${KSH_BENCH_BUILD:-$ROOT/build-bench}"
KIT="${BENCH_KIT:-/work/shared/bench/run.sh}"
export KSH_BENCH_BUILD="$BUILD"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF -DKSH_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KSH_JOBS:-8}" --target kshsoap kshhost kshsql bench_soap >/dev/null

if [ -x "$KIT" ] || [ -f "$KIT" ]; then
  OURS_CMD="bash $HERE/serve.sh {PORT} {DB}" \
  OURS_URL='http://127.0.0.1:{PORT}///nex/soap' \
  OURS_BODY_DIR="$HERE/bodies" \
  OURS_NAME="${OURS_NAME:-ours}" \
  BENCH_WARMUP="${BENCH_WARMUP:-3s}" \
    bash "$KIT"
else
  echo "soap bench: the benchmark kit ($KIT) is not here; running only the parse benchmark" >&2
fi
"$BUILD/bench_soap" "$@"
