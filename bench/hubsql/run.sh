#!/usr/bin/env bash
# Builds and runs the hub SQL benchmark once: a 10,000-row SELECT through the hub SQL client
# against a plain library loop, on SQLite and on PostgreSQL (a throw-away cluster from
# scripts/pg-cluster.sh unless KSH_TEST_PG_URI names a server). Prints the ratios.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${KSH_BENCH_BUILD:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF -DKSH_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KSH_JOBS:-8}" --target bench_hubsql >/dev/null
PGURI="${KSH_TEST_PG_URI:-}"
STATE=""
if [ -z "$PGURI" ]; then
  STATE="$(mktemp -u /tmp/kshbenchpg.XXXXXX.env)"
  trap 'bash "$ROOT/scripts/pg-cluster.sh" stop "$STATE" >/dev/null 2>&1 || true' EXIT
  PGURI="$(bash "$ROOT/scripts/pg-cluster.sh" start "$STATE" 2>/dev/null | sed -n 's/^KSH_TEST_PG_URI=//p')"
fi
"$BUILD/bench_hubsql" --rows "${ROWS:-10000}" --repeat "${REPEAT:-5}" ${PGURI:+--pg "$PGURI"}
