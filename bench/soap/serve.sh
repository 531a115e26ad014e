#!/usr/bin/env bash
# The benchmark's server command: prepares the hub for the benchmark database (once per run
# folder) and runs kshhost on it. Usage: serve.sh PORT BENCH_DB
set -euo pipefail
PORT="$1"
DB="$2"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${KSH_BENCH_BUILD:-$ROOT/build-bench}"
WORK="${KSH_BENCH_WORK:-$(dirname "$DB")/ksh-soap}"
if [ ! -f "$WORK/ready" ]; then
  rm -rf "$WORK"
  mkdir -p "$WORK/home"
  python3 "$HERE/prepare.py" "$DB" "$ROOT" "$WORK" "$BUILD/kshsql" >&2
  touch "$WORK/ready"
fi
export KSH_HUB_DATA="$WORK/hubdata" QV_ATTRLIB="$WORK/attrlib" KSH_TRACE="${KSH_TRACE:-0}"
export KSH_HTTP_THREADS="${KSH_HTTP_THREADS:-64}"
exec "$BUILD/kshhost" --home "$WORK/home" --port "$PORT" --bind 127.0.0.1 --hub-db "sqlite:$WORK/home/hub.db"
