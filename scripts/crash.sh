#!/usr/bin/env bash
# scripts/crash.sh [ROUNDS]: kills kshhost with SIGKILL at random moments of add-hub and
# delete-hub traffic (and warehouse exports, where the server offers the meta requests), ROUNDS
# (100) times on one home; after each round the hubs file and its backup must parse, every hub an
# answered add-hub reported must be there, and the warehouse must hold only whole rows, every
# answered export once.
set -euo pipefail
ROUNDS="${1:-100}"
. "$(dirname "${BASH_SOURCE[0]}")/soak-env.sh"
exec python3 tests/soak/kshsoak.py crash --rounds "$ROUNDS"
