#!/usr/bin/env bash
# Builds (Release) and runs the catalog benchmark: load time of 200 generated attribute files
# with 20,000 entries, and look-ups per second by object and by attribute name.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${KSH_BENCH_BUILD:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF -DKSH_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KSH_JOBS:-8}" --target bench_catalog >/dev/null
"$BUILD/bench_catalog" "$@"
