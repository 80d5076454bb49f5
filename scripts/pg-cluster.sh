#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests, owned by an unprivileged
# user, listening only on a unix socket in its own folder.
#
#   scripts/pg-cluster.sh start DIR   makes (once) and starts the cluster in DIR
#   scripts/pg-cluster.sh stop DIR    stops it (fast shutdown)
#   scripts/pg-cluster.sh kill DIR    stops it at once (immediate shutdown)
#   scripts/pg-cluster.sh remove DIR  stops it and removes DIR
#   scripts/pg-cluster.sh url DIR     prints its connection URI
#
# Run as root, the cluster belongs to "nobody" (initdb and the server refuse
# root). The superuser "kq" connects without a password; the role
# "kq_secret" only with its password, which is in DIR/secret (for the tests
# that check a password never shows). Exits 77 when PostgreSQL is not
# installed.
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)"
[ -n "$bin" ] && [ -x "$bin/initdb" ] || { echo "PostgreSQL is not installed" >&2; exit 77; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

url() { echo "postgresql://kq@/kq?host=$dir/socket"; }

case "$cmd" in
  start)
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      mkdir -p "$dir"
      [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
      as_owner mkdir -p "$dir/socket"
      head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$dir/secret.new"
      chmod 644 "$dir/secret.new"
      as_owner "$bin/initdb" -D "$dir/data" -U kq --auth-local=trust --auth-host=reject \
        -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
      as_owner sh -c "cat >'$dir/data/pg_hba.conf'" <<HBA
local all kq_secret scram-sha-256
local all all trust
HBA
      as_owner sh -c "cat >>'$dir/data/postgresql.conf'" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir/socket'
max_connections = 400
shared_buffers = 128MB
fsync = on
synchronous_commit = on
log_min_messages = warning
CONF
      fresh=1
    fi
    if ! as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
    fi
    if [ "${fresh:-0}" = 1 ]; then
      secret="$(cat "$dir/secret.new")"
      # The password goes through standard input, never a command line.
      "$bin/psql" -q -X -v ON_ERROR_STOP=1 -h "$dir/socket" -U kq -d postgres >/dev/null <<SQL
CREATE DATABASE kq;
CREATE ROLE kq_secret LOGIN SUPERUSER PASSWORD '$secret';
SQL
      mv "$dir/secret.new" "$dir/secret"
    fi
    url
    ;;
  stop) as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true ;;
  kill) as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true ;;
  remove)
    [ -f "$dir/data/PG_VERSION" ] && as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  url) url ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
