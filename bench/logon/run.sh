#!/usr/bin/env bash
# Logon side channels and the hashing pool, measured on kshhost over HTTP: the time of a logon
# for an unknown user, for a known user with a wrong password and for a logon verified before;
# then the latency of requests that need no hash (a static file, a SOAP request with a verified
# logon) alone and during a flood of wrong logons from many clients. Prints the figures; nothing
# is asserted. Every process started here is stopped by its PID.
#
# Settings: BENCH_SAMPLES (40 logons of each kind, 200 probes), BENCH_FLOOD_CLIENTS (64),
# BENCH_DURATION (5 seconds of flood), KSH_BUILD_DIR (build; built in Release when kshhost or
# kshsql is missing), KSH_LOGON_HASHES and KSH_LOGON_QUEUE (passed to kshhost when set),
# BENCH_COMPARE (1: measure again with a pool whose waiting line has no bound; 0: do not).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${KSH_BUILD_DIR:-$ROOT/build}"
for p in kshhost kshsql; do
  if [ ! -x "$BUILD/$p" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKSH_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j "${KSH_JOBS:-8}" >/dev/null
    break
  fi
done

WORK="$(mktemp -d /tmp/kshbench-logon.XXXXXX)"
KSH_PID=""
cleanup() {
  if [ -n "$KSH_PID" ]; then
    kill "$KSH_PID" 2>/dev/null || true
    wait "$KSH_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/home"
(cd "$WORK/home" && echo "s3cret" | "$BUILD/kshsql" "sqlite:hub.db" --add-user admin >/dev/null)

# kshhost on the validating hub with the extra settings given as NAME=VALUE words; sets BASE.
start_host() {
  : > "$WORK/ksh.out"
  env "$@" KSH_TRACE=0x80 KSH_TRACE_FILE="$WORK/ksh.trace" \
    "$BUILD/kshhost" --home "$WORK/home" --port 0 --validate YES > "$WORK/ksh.out" 2>&1 &
  KSH_PID=$!
  for _ in $(seq 1 100); do
    grep -q 'kshhost: listening on' "$WORK/ksh.out" 2>/dev/null && break
    sleep 0.1
  done
  BASE="$(sed -n 's/^kshhost: listening on \(http:[^ ]*\).*/\1/p' "$WORK/ksh.out" | head -1)"
  [ -n "$BASE" ] || { echo "kshhost did not start:" >&2; cat "$WORK/ksh.out" >&2; exit 1; }
}
stop_host() {
  kill "$KSH_PID" 2>/dev/null || true
  wait "$KSH_PID" 2>/dev/null || true
  KSH_PID=""
}
measure() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/logon.py" "$BASE///nex/soap" \
    --samples "${BENCH_SAMPLES:-40}" --clients "${BENCH_FLOOD_CLIENTS:-64}" --seconds "${BENCH_DURATION:-5}"
}

settings=()
[ -n "${KSH_LOGON_HASHES:-}" ] && settings+=("KSH_LOGON_HASHES=$KSH_LOGON_HASHES")
[ -n "${KSH_LOGON_QUEUE:-}" ] && settings+=("KSH_LOGON_QUEUE=$KSH_LOGON_QUEUE")
echo "== hashing pool as configured (${settings[*]:-KSH_LOGON_HASHES=2 KSH_LOGON_QUEUE=8, the defaults})"
start_host "${settings[@]}"
measure
stop_host
if [ "${BENCH_COMPARE:-1}" = 1 ]; then
  # For comparison: four hashes at once and a waiting line longer than the request threads, so
  # that wrong logons may hold every request thread (the pool without its bound).
  echo
  echo "== for comparison, a pool without a bound on its waiting line (KSH_LOGON_HASHES=4 KSH_LOGON_QUEUE=1024)"
  start_host KSH_LOGON_HASHES=4 KSH_LOGON_QUEUE=1024
  measure
  stop_host
fi
