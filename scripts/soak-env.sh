# Sourced by soak.sh, faults.sh, crash.sh and restart.sh: the build to run and, on request, a
# throw-away PostgreSQL cluster.
#
# Without KSH_BUILD_DIR the product is built (Release, in build/) and run from there; test.sh sets
# it to its sanitizer build. soak_pg_cluster starts a cluster with scripts/pg-cluster.sh unless
# KSH_TEST_PG_URI already names one, exports KSH_TEST_PG_URI and KSH_TEST_PG_STATE, and removes
# the cluster when the script exits.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
if [ -z "${KSH_BUILD_DIR:-}" ]; then
  bash scripts/deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF -DKSH_BENCH=OFF >/dev/null
  cmake --build build -j "${KSH_JOBS:-4}" >/dev/null
  export KSH_BUILD_DIR="$ROOT/build"
fi
export KSH_SOURCE_DIR="$ROOT"

SOAK_PG_STATE=""
soak_pg_cluster() {
  [ -n "${KSH_TEST_PG_URI:-}" ] && [ -n "${KSH_TEST_PG_STATE:-}" ] && return 0
  SOAK_PG_STATE="$(mktemp -d /tmp/kshsoak-pg.XXXXXX)/state"
  trap 'bash "$ROOT/scripts/pg-cluster.sh" stop "$SOAK_PG_STATE" || true; rm -rf "$(dirname "$SOAK_PG_STATE")"' EXIT
  local line
  while IFS= read -r line; do
    case "$line" in *=*) export "$line" ;; esac
  done < <(bash "$ROOT/scripts/pg-cluster.sh" start "$SOAK_PG_STATE")
}
