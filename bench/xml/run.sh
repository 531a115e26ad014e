#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs the XML parse benchmark: the document model against the
# bare parser with empty handlers, on documents of 1 KB, 100 KB and 10 MB.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
BUILD="${KSH_BENCH_BUILD:-$ROOT/build}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF -DKSH_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KSH_JOBS:-8}" --target bench_xml
"$BUILD/bench_xml"
