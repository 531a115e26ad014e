#!/usr/bin/env bash
# Builds (Release) and runs the all-managed-systems benchmark: QV_Get of KXX.DISK for every
# managed system of a generated hub with 1,000 managing servers and 20,000 managed systems; first
# request (cache fill), warm requests against the same request with an explicit AT list, and the
# cache lock under 64 threads. Arguments: [servers] [systems] [warm requests] [threads].
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${KSH_BENCH_BUILD:-$ROOT/build-bench}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF -DKSH_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KSH_JOBS:-8}" --target bench_allnodes >/dev/null
KSH_SOURCE_DIR="$ROOT" "$BUILD/bench_allnodes" "$@"
