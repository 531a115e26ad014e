#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests and benchmarks.
#
#   pg-cluster.sh start [STATE]   create and start a cluster in a new temp folder on a free
#                                 loopback port; prints KEY=VALUE lines on standard output:
#                                 KSH_TEST_PG_URI, KSH_TEST_PG_DIR, KSH_TEST_PG_PORT, KSH_TEST_PG_STATE
#   pg-cluster.sh pause [STATE]   stop the server (the cluster stays; for fault tests)
#   pg-cluster.sh resume [STATE]  start it again on the same port
#   pg-cluster.sh stop [STATE]    stop the server and remove everything
#
# STATE is the file that remembers the cluster (default: pg-cluster.env in the test build folder,
# so that test.sh's start and stop find the same cluster). Run as root, the server runs as an
# unprivileged user (nobody). Progress goes to standard error.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KSH_TEST_BUILD:-$ROOT/build-test}"
cmd="${1:-}"
STATE="${2:-$BUILD/pg-cluster.env}"

PGBIN="${KSH_PG_BIN:-}"
if [ -z "$PGBIN" ]; then
  for d in /usr/lib/postgresql/*/bin; do
    [ -x "$d/initdb" ] && PGBIN="$d"
  done
fi

log() { echo "pg-cluster: $*" >&2; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$PGUSER_OS" -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

load_state() {
  if [ ! -f "$STATE" ]; then
    log "no cluster recorded in $STATE"
    return 1
  fi
  # shellcheck disable=SC1090
  . "$STATE"
  PGUSER_OS="${KSH_TEST_PG_OSUSER:-nobody}"
}

server_start() {
  as_owner "$PGBIN/pg_ctl" -D "$KSH_TEST_PG_DIR/data" -l "$KSH_TEST_PG_DIR/server.log" -w -t 30 \
    -o "-p $KSH_TEST_PG_PORT -k $KSH_TEST_PG_DIR -c listen_addresses=127.0.0.1 -c max_connections=400 \
        -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c shared_buffers=64MB" \
    start >&2
}

case "$cmd" in
  start)
    if [ -z "$PGBIN" ]; then
      log "PostgreSQL server binaries not found (install postgresql)"
      exit 1
    fi
    PGUSER_OS="$(id -un)"
    if [ "$(id -u)" -eq 0 ]; then PGUSER_OS=nobody; fi
    dir="$(mktemp -d /tmp/kshpg.XXXXXX)"
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown "$PGUSER_OS" "$dir"; fi
    port="$(free_port)"
    as_owner "$PGBIN/initdb" -D "$dir/data" -U ksh -A trust -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 || {
      log "initdb failed:"; cat "$dir/initdb.log" >&2; rm -rf "$dir"; exit 1; }
    mkdir -p "$(dirname "$STATE")"
    {
      echo "KSH_TEST_PG_DIR=$dir"
      echo "KSH_TEST_PG_PORT=$port"
      echo "KSH_TEST_PG_OSUSER=$PGUSER_OS"
    } >"$STATE"
    KSH_TEST_PG_DIR="$dir"
    KSH_TEST_PG_PORT="$port"
    if ! server_start; then
      log "server start failed:"; cat "$dir/server.log" >&2 || true
      rm -rf "$dir" "$STATE"
      exit 1
    fi
    log "cluster in $dir listening on 127.0.0.1:$port"
    echo "KSH_TEST_PG_URI=postgresql://ksh@127.0.0.1:$port/postgres"
    echo "KSH_TEST_PG_DIR=$dir"
    echo "KSH_TEST_PG_PORT=$port"
    echo "KSH_TEST_PG_STATE=$STATE"
    ;;
  pause)
    load_state
    as_owner "$PGBIN/pg_ctl" -D "$KSH_TEST_PG_DIR/data" -m fast -w -t 30 stop >&2
    ;;
  resume)
    load_state
    server_start
    ;;
  stop)
    load_state || exit 0
    if [ -f "$KSH_TEST_PG_DIR/data/postmaster.pid" ]; then
      as_owner "$PGBIN/pg_ctl" -D "$KSH_TEST_PG_DIR/data" -m immediate -w -t 30 stop >&2 || true
    fi
    case "$KSH_TEST_PG_DIR" in
      /tmp/kshpg.*) rm -rf "$KSH_TEST_PG_DIR" ;;
    esac
    rm -f "$STATE"
    ;;
  *)
    echo "usage: pg-cluster.sh start|pause|resume|stop [STATE]" >&2
    exit 1
    ;;
esac
