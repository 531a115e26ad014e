#!/usr/bin/env bash
# Static files: kshhost's file server against nginx (the shared bench kit's configuration), the
# same 10 KB and 1 MB files, wrk at each concurrency, one run. Prints requests/s, p99 latency
# and our throughput as a ratio of nginx's. Every process started here is stopped by its PID.
#
# Settings: BENCH_DURATION (5s), BENCH_CONCURRENCY ("1 16 64"), BENCH_KIT (../shared/bench beside the project,
# for nginx/nginx.conf.in), KSH_BUILD_DIR (build; built in Release when kshhost is missing),
# BENCH_OURS_URL (measure a server that is already running, e.g. http://127.0.0.1:8089///nex/soap,
# whose file directory holds static10k.htm and static1m.htm), BENCH_NO_INSTALL=1.
set -euo pipefail

BENCH_NAME=static
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

# The two files, deterministic text.
mkdir -p "$WORK/root" "$WORK/home/HTML"
python3 - "$WORK/root" <<'PY'
import sys, os
line = "".join(chr(33 + (i * 7) % 90) for i in range(99)) + "\n"
for name, size in (("static10k.htm", 10 * 1024), ("static1m.htm", 1024 * 1024)):
    data = (line * (size // len(line) + 1))[:size]
    open(os.path.join(sys.argv[1], name), "w").write(data)
PY
chmod -R a+rX "$WORK/root"

# kshhost, unless a running server is given.
if [ -n "${BENCH_OURS_URL:-}" ]; then
  OURS="$BENCH_OURS_URL"
else
  bench_build kshhost
  cp -r "$ROOT/data/html/." "$WORK/home/HTML/"
  cp "$WORK/root/"*.htm "$WORK/home/HTML/"
  start_ksh "$WORK/home"
fi

# nginx with the kit's configuration.
start_nginx "$WORK/root" static10k.htm

for f in static10k.htm static1m.htm; do
  curl -sf "$OURS/$f" | cmp -s - "$WORK/root/$f" || { echo "our server does not serve $f correctly" >&2; exit 1; }
done

compare_head file
for f in static10k.htm static1m.htm; do
  for c in $CONC; do
    compare_row "${f%.htm}" "$c" "$OURS/$f" "http://127.0.0.1:$NPORT/$f"
  done
done
