#!/usr/bin/env bash
# scripts/soak.sh [MINUTES]: 64 clients against kshhost on the demo hub for MINUTES (10) each on
# SQLite and then on PostgreSQL, mixing QV_Get of 1, 100 and 10,000 rows, query-string starts,
# static files, alerts, acknowledgements, resets and persisted requests resumed by handle. Every
# answer is checked; it prints requests, faults and p50/p99 per kind and resident memory every
# 30 s, and fails on any wrong answer or when memory grows by more than 5% after the first two
# minutes. KSH_SOAK_BACKENDS chooses the backends ("sqlite postgresql").
set -euo pipefail
MINUTES="${1:-10}"
. "$(dirname "${BASH_SOURCE[0]}")/soak-env.sh"
status=0
for backend in ${KSH_SOAK_BACKENDS:-sqlite postgresql}; do
  [ "$backend" = postgresql ] && soak_pg_cluster
  python3 tests/soak/kshsoak.py soak --minutes "$MINUTES" --backend "$backend" || status=1
done
exit $status
