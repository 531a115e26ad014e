#!/usr/bin/env bash
# scripts/faults.sh [SECONDS]: faults under the load of 64 clients, each held SECONDS (20): the
# PostgreSQL hub stopped and started again, the SQLite hub file made unreadable and restored, the
# file directory's disk full (a 1 MiB tmpfs) while hubs are added, and (where the server offers
# the meta requests) a redirect endpoint and a mail server that stop answering. Fails on a request
# past its time-out, a failure that is not a clean fault, a failure after the fault ended, or a
# situation row lost or written twice. KSH_FAULTS chooses the faults
# ("pg-stop,sqlite-unreadable,disk-full,meta-peers").
set -euo pipefail
HOLD="${1:-20}"
. "$(dirname "${BASH_SOURCE[0]}")/soak-env.sh"
FAULTS="${KSH_FAULTS:-pg-stop,sqlite-unreadable,disk-full,meta-peers}"
case ",$FAULTS," in *,pg-stop,*) soak_pg_cluster ;; esac
exec python3 tests/soak/kshsoak.py faults --only "$FAULTS" --hold "$HOLD"
