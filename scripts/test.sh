#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts the servers the tests need (a throw-away PostgreSQL
# cluster), runs every test through CTest, then builds with ThreadSanitizer and runs the
# concurrency tests (CTest label "concurrency") again, then replays each fuzz target's regression
# inputs (fuzz/regressions/<target>/) and runs the target for a short bounded time.
# Exits non-zero on any failure.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${KSH_JOBS:-$(nproc)}"
BUILD="${KSH_TEST_BUILD:-$ROOT/build-test}"
FUZZ_BUILD="${KSH_FUZZ_BUILD:-$ROOT/build-fuzz}"
FUZZ_SECONDS="${KSH_FUZZ_SECONDS:-20}"
TSAN_BUILD="${KSH_TSAN_BUILD:-$ROOT/build-tsan}"

bash scripts/deps.sh

# Includes point down the layers and third-party headers stay in platform/ (before the build).
python3 scripts/check-includes.py

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKSH_SANITIZE=ON -DKSH_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"

cleanup() {
  if [ -f "$ROOT/scripts/pg-cluster.sh" ]; then bash "$ROOT/scripts/pg-cluster.sh" stop || true; fi
}
trap cleanup EXIT

# Servers the tests need. A script prints the settings the tests read (KEY=VALUE lines).
if [ -f "$ROOT/scripts/pg-cluster.sh" ]; then
  while IFS= read -r line; do
    case "$line" in *=*) export "$line" ;; esac
  done < <(bash "$ROOT/scripts/pg-cluster.sh" start)
fi

# The browser tests' npm package, installed into a cache folder; without it they are skipped.
python3 tests/browser/run.py --install || true

status=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 600) || status=1

# The concurrency tests again under ThreadSanitizer (only what they need is built). A report
# fails the test: unit tests exit with TSan's exit code, and the end-to-end fixture finds the
# report in kshhost's output. Some kernels place mappings where this TSan runtime does not
# expect them ("unexpected memory mapping"); the tests then run without address randomisation.
cmake -S . -B "$TSAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DKSH_TSAN=ON -DKSH_BENCH=OFF >/dev/null
cmake --build "$TSAN_BUILD" -j "$JOBS" --target ksh_concurrency
tsan_run=()
if ! TSAN_OPTIONS= "$TSAN_BUILD/tests/unit_common" --gtest_list_tests >/dev/null 2>&1; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    tsan_run=(setarch "$(uname -m)" -R)
    echo "test.sh: ThreadSanitizer runs without address randomisation"
  fi
fi
(cd "$TSAN_BUILD" && \
   TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=0:exitcode=66:second_deadlock_stack=1}" \
   "${tsan_run[@]}" ctest -L concurrency --output-on-failure -j "$JOBS" --timeout 600) || status=1

# The long runs in short, against the sanitizer build (scripts/soak.sh, faults.sh, crash.sh and
# restart.sh run them in full): a soak of 64 checked clients (2 minutes on SQLite, 1 on
# PostgreSQL), each fault held 10 s, 20 rounds of SIGKILL during add-hub and delete-hub traffic,
# 3 restarts after a SIGKILL under load. Under the sanitizer, resident memory holds its
# quarantine of freed blocks and grows by design, so memory is printed here, not judged; leaks
# are LeakSanitizer's to report when each kshhost stops. Nor is the restart's time judged here.
soak=(env KSH_BUILD_DIR="$BUILD" KSH_SOURCE_DIR="$ROOT" python3 tests/soak/kshsoak.py)
"${soak[@]}" soak --minutes 2 --backend sqlite --max-growth -1 || status=1
"${soak[@]}" soak --minutes 1 --backend postgresql --max-growth -1 || status=1
"${soak[@]}" faults --hold 10 --settle 3 || status=1
"${soak[@]}" crash --rounds 20 || status=1
"${soak[@]}" restart --rounds 3 --load-seconds 3 --limit 0 || status=1

# Fuzz targets, each for a bounded time, with clang's libFuzzer.
if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -DCMAKE_BUILD_TYPE=Debug -DKSH_FUZZ=ON \
    -DKSH_TESTS=OFF -DKSH_BENCH=OFF >/dev/null
  cmake --build "$FUZZ_BUILD" -j "$JOBS"
  for f in "$FUZZ_BUILD"/fuzz_*; do
    [ -x "$f" ] || continue
    name="$(basename "$f")"
    # Every input a longer fuzzing run (scripts/fuzz.sh) found a fault with, once each.
    regress="$ROOT/fuzz/regressions/${name#fuzz_}"
    inputs=()
    for r in "$regress"/*; do [ -f "$r" ] && inputs+=("$r"); done
    if [ ${#inputs[@]} -gt 0 ]; then
      echo "== $name: ${#inputs[@]} regression inputs"
      if ! "$f" -rss_limit_mb=2048 -timeout=60 "${inputs[@]}" > "$FUZZ_BUILD/$name.regressions.log" 2>&1; then
        echo "fuzz target $name failed on a regression input:"; tail -50 "$FUZZ_BUILD/$name.regressions.log"; status=1
      fi
    fi
    corpus="$FUZZ_BUILD/corpus/$name"
    mkdir -p "$corpus"
    seeds="$ROOT/fuzz/seeds/${name#fuzz_}"
    echo "== $name (${FUZZ_SECONDS}s)"
    args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    dict="$ROOT/fuzz/dicts/${name#fuzz_}.dict"
    [ -f "$dict" ] && args=("-dict=$dict" "${args[@]}")
    if ! "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
         -artifact_prefix="$FUZZ_BUILD/" "${args[@]}" > "$FUZZ_BUILD/$name.log" 2>&1; then
      echo "fuzz target $name failed:"; tail -50 "$FUZZ_BUILD/$name.log"; status=1
    fi
  done
fi

if [ $status -ne 0 ]; then echo "test.sh: FAILED"; else echo "test.sh: all tests passed"; fi
exit $status
