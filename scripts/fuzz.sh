#!/usr/bin/env bash
# The fuzzing budget: builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 600) from its seed corpus
# fuzz/seeds/<name>, the corpus it grew before and the words of fuzz/dicts/<name>.dict when there
# is one. The grown corpora stay in the build folder (build-fuzz/corpus/fuzz_<name>, outside
# version control, shared with scripts/test.sh); every input that crashed, leaked, timed out or ran
# out of memory is copied into fuzz/regressions/<name>/, one input per fault, which scripts/test.sh
# replays on every run. A target that fails is started again for the rest of its time, so one
# fault does not end the search for others.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (TARGET: hubsql, xml, ... ; default every target)
#
# Settings (environment): KSH_FUZZ_BUILD build folder (build-fuzz), KSH_FUZZ_PARALLEL targets run
# at once (4), KSH_JOBS build jobs (4), KSH_FUZZ_TIMEOUT seconds one input may take (25).
# Prints per target the executions, the coverage (cov and ft of its last run), the inputs of its
# corpus (corp of its last run) and the faults found, each with its kind, place and input; the
# table is also written to build-fuzz/fuzz-summary.txt. Exits 1 when any target found a fault.
set -euo pipefail

# The whole script is one function, read by bash before it runs, and its call and exit are one
# line: editing the file while a long run goes on does not disturb that run.
main() {
  SECONDS_PER_TARGET="${1:-600}"
  shift || true
  ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  cd "$ROOT"
  FUZZ_BUILD="${KSH_FUZZ_BUILD:-$ROOT/build-fuzz}"
  PARALLEL="${KSH_FUZZ_PARALLEL:-4}"
  JOBS="${KSH_JOBS:-4}"
  UNIT_TIMEOUT="${KSH_FUZZ_TIMEOUT:-25}"
  MAX_RESTARTS=20

  case "$SECONDS_PER_TARGET" in
    ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$SECONDS_PER_TARGET'" >&2; exit 2 ;;
  esac

  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  # The trace lines of millions of inputs are still formatted (that code is fuzzed too), but go
  # nowhere: the logs keep libFuzzer's own lines and the fault reports.
  export KSH_TRACE_FILE="${KSH_TRACE_FILE:-/dev/null}"

  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -DCMAKE_BUILD_TYPE=Debug -DKSH_FUZZ=ON \
    -DKSH_TESTS=OFF -DKSH_BENCH=OFF >/dev/null
  cmake --build "$FUZZ_BUILD" -j "$JOBS" >/dev/null

  targets=()
  if [ $# -gt 0 ]; then
    for t in "$@"; do
      [ -x "$FUZZ_BUILD/fuzz_$t" ] || { echo "fuzz.sh: no fuzz target '$t'" >&2; exit 2; }
      targets+=("$t")
    done
  else
    for f in "$FUZZ_BUILD"/fuzz_*; do
      [ -x "$f" ] && [ -f "$f" ] && targets+=("$(basename "$f" | sed 's/^fuzz_//')")
    done
  fi
  [ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz targets built" >&2; exit 2; }

  RESULTS="$FUZZ_BUILD/fuzz-results"
  rm -rf "$RESULTS"
  mkdir -p "$RESULTS"

  # The kind of the fault a run log reports and the first source line of ours on its stack.
  signature() {
    local summary kind where
    summary=$(grep -m1 -E '^SUMMARY: ' "$1" | sed 's/^SUMMARY: //' || true)
    case "$summary" in
      *" leaked in "*) kind="memory leak" ;;
      "libFuzzer: "*) kind="${summary#libFuzzer: }" ;;
      "UndefinedBehaviorSanitizer: "*) kind="undefined behaviour" ;;
      *Sanitizer:*) kind=$(sed -E 's/^[A-Za-z]+: ([A-Za-z-]+).*/\1/' <<<"$summary") ;;
      *) kind="fault" ;;
    esac
    where=$(grep -E '^ *#[0-9]+ 0x[0-9a-f]+ in .* '"$ROOT"'/' "$1" | head -1 |
      sed -E 's|.* in ([^ ]+) '"$ROOT"'/([^:]+:[0-9]+).*|\2 (\1)|' || true)
    echo "$kind at ${where:-an unknown place}"
  }

  # Runs one target for its whole budget; writes RESULTS/<name>.result as
  # "executions cov ft corpus faults restarts".
  run_target() {
    local name="$1"
    local bin="$FUZZ_BUILD/fuzz_$name"
    local corpus="$FUZZ_BUILD/corpus/fuzz_$name"
    local seeds="$ROOT/fuzz/seeds/$name"
    local artifacts="$FUZZ_BUILD/artifacts/$name"
    local regress="$ROOT/fuzz/regressions/$name"
    local log="$RESULTS/$name.log"
    mkdir -p "$corpus" "$artifacts"
    rm -f "$artifacts"/*
    local args=("$corpus")
    [ -d "$seeds" ] && args+=("$seeds")
    [ -f "$ROOT/fuzz/dicts/$name.dict" ] && args=("-dict=$ROOT/fuzz/dicts/$name.dict" "${args[@]}")
    local start end left execs=0 faults=0 restarts=0 cov=0 ft=0 corp=0 n rc
    start=$(date +%s)
    end=$((start + SECONDS_PER_TARGET))
    : > "$log"
    while :; do
      left=$((end - $(date +%s)))
      [ "$left" -gt 0 ] || break
      echo "== run $((restarts + 1)), ${left}s left" >> "$log"
      "$bin" -max_total_time="$left" -timeout="$UNIT_TIMEOUT" -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${args[@]}" > "$RESULTS/$name.run.log" 2>&1 && rc=0 || rc=$?
      cat "$RESULTS/$name.run.log" >> "$log"
      n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$RESULTS/$name.run.log" | tail -1)
      execs=$((execs + ${n:-0}))
      # cov and ft of the last status line of the run (its final "DONE" line when it ran to the end)
      local line
      line=$(grep -E '^#[0-9]+.*cov: [0-9]+ ft: [0-9]+' "$RESULTS/$name.run.log" | tail -1 || true)
      if [ -n "$line" ]; then
        cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$line")
        ft=$(sed -E 's/.*ft: ([0-9]+).*/\1/' <<<"$line")
        corp=$(sed -E 's/.*corp: ([0-9]+).*/\1/' <<<"$line")
      fi
      # One input per fault: a fault is known by its kind and the first frame of ours on its stack,
      # so the same fault found again through another input is not kept twice.
      local found=0 a sig
      for a in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
        [ -f "$a" ] || continue
        found=1
        sig="$(signature "$RESULTS/$name.run.log")"
        if ! grep -qxF "$sig" "$RESULTS/$name.sigs" 2>/dev/null; then
          echo "$sig" >> "$RESULTS/$name.sigs"
          mkdir -p "$regress"
          cp "$a" "$regress/"
          faults=$((faults + 1))
          echo "fault: $sig -> fuzz/regressions/$name/$(basename "$a")" | tee -a "$log" >> "$RESULTS/$name.faults"
        else
          echo "fault seen before: $sig ($(basename "$a") not kept)" >> "$log"
        fi
        rm -f "$a"
      done
      if [ "$found" -eq 0 ]; then
        # the run ended by its time; a failure without an input to keep is a fault of its own
        if [ "$rc" -ne 0 ]; then
          faults=$((faults + 1))
          echo "fault: fuzz_$name failed (status $rc) without an input; see $log" >> "$log"
        fi
        break
      fi
      restarts=$((restarts + 1))
      [ "$restarts" -lt "$MAX_RESTARTS" ] || break
    done
    rm -f "$RESULTS/$name.run.log"
    echo "$execs $cov $ft $corp $faults $restarts" > "$RESULTS/$name.result"
  }

  echo "fuzz.sh: ${#targets[@]} targets, ${SECONDS_PER_TARGET}s each, $PARALLEL at a time"
  running=0
  for t in "${targets[@]}"; do
    if [ "$running" -ge "$PARALLEL" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    echo "== fuzz_$t started $(date -u +%T)"
    run_target "$t" &
    running=$((running + 1))
  done
  wait

  status=0
  {
    printf '%-10s %12s %8s %8s %8s %7s\n' target executions cov ft corpus faults
    for t in "${targets[@]}"; do
      execs=0 cov=0 ft=0 size=0 faults=1
      [ -f "$RESULTS/$t.result" ] && read -r execs cov ft size faults _ < "$RESULTS/$t.result"
      printf '%-10s %12s %8s %8s %8s %7s\n' "$t" "$execs" "$cov" "$ft" "$size" "$faults"
    done
    cat "$RESULTS"/*.faults 2>/dev/null | sed 's/^/  /' || true
  } | tee "$FUZZ_BUILD/fuzz-summary.txt"
  for t in "${targets[@]}"; do
    faults=1
    [ -f "$RESULTS/$t.result" ] && read -r _ _ _ _ faults _ < "$RESULTS/$t.result"
    [ "$faults" -eq 0 ] || status=1
  done
  if [ $status -ne 0 ]; then
    echo "fuzz.sh: faults found; inputs in fuzz/regressions/<target>/, logs in $RESULTS/"
    return 1
  fi
  echo "fuzz.sh: no faults"
}

main "$@"; exit $?  # on one line: bash has read the exit before main runs
