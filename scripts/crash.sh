#!/usr/bin/env bash
# scripts/crash.sh [ROUNDS]: kills kshhost with SIGKILL at random moments of add-hub and
# delete-hub traffic, ROUNDS (100) times on one home; after each round the hubs file and its
# backup must parse and every hub an answered add-hub reported must be there.
set -euo pipefail
ROUNDS="${1:-100}"
. "$(dirname "${BASH_SOURCE[0]}")/soak-env.sh"
exec python3 tests/soak/kshsoak.py crash --rounds "$ROUNDS"
