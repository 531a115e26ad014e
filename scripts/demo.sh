#!/usr/bin/env bash
# Builds the product (Release), prepares the demo home build/demo-home from data/ when it is
# absent, and starts kshhost there in "START" mode on the demo hub. Ctrl-C stops it cleanly.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF >/dev/null
cmake --build build -j "${KSH_JOBS:-$(nproc)}"

HOME_DIR="$ROOT/build/demo-home"
mkdir -p "$HOME_DIR"
PORT="${KSH_HTTP_PORT:-8089}"
echo "Demo home: $HOME_DIR"
echo "Open:      http://127.0.0.1:$PORT///nex/soap          (browser client)"
echo "           http://127.0.0.1:$PORT///nex/soap?action=start&table=KXX.DISK"
echo "Stop with Ctrl-C."
exec "$ROOT/build/kshhost" --home "$HOME_DIR" --port "$PORT" --parm START "$@"
