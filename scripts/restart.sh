#!/usr/bin/env bash
# scripts/restart.sh [ROUNDS]: kills kshhost with SIGKILL under the load of 64 clients and starts
# it again on the same home and port, ROUNDS (5) times, on SQLite and then on PostgreSQL: it must
# answer a read and a write within 2 seconds of the kill (no stale lock), leave no half-written
# file, and keep every write answered before the kill (the SQLite hub's WAL recovered).
# KSH_RESTART_LIMIT changes the 2 seconds (0: print only); KSH_SOAK_BACKENDS the backends.
set -euo pipefail
ROUNDS="${1:-5}"
. "$(dirname "${BASH_SOURCE[0]}")/soak-env.sh"
status=0
for backend in ${KSH_SOAK_BACKENDS:-sqlite postgresql}; do
  [ "$backend" = postgresql ] && soak_pg_cluster
  python3 tests/soak/kshsoak.py restart --rounds "$ROUNDS" --backend "$backend" --limit "${KSH_RESTART_LIMIT:-2}" || status=1
done
exit $status
