#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the lease service's tests and measurements.
#
#   scripts/lease-postgres.sh start DIR [PORT]   prints the admin address (libpq URL) on stdout
#   scripts/lease-postgres.sh stop DIR           stops the cluster and removes DIR
#
# The cluster lives in DIR (made by the caller, e.g. mktemp -d). It listens on a Unix socket in
# DIR, and on 127.0.0.1:PORT as well when a port is given. initdb refuses to run as root, so as
# root the cluster runs as the "postgres" user (or "nobody"). Trust authentication: loopback
# and the socket only, for the life of the tests.
set -euo pipefail

action=${1:-}
dir=${2:-}
port=${3:-}
if [ -z "$action" ] || [ -z "$dir" ]; then
    echo "usage: $0 start|stop DIR [PORT]" >&2
    exit 2
fi
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "lease-postgres: PostgreSQL is not installed (scripts/setup.sh installs it)" >&2
    exit 1
fi

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
    owner=postgres
    id -u "$owner" >/dev/null 2>&1 || owner=nobody
    as_owner=(runuser -u "$owner" --)
fi

case "$action" in
start)
    mkdir -p "$dir"
    chmod 0700 "$dir"
    if [ ${#as_owner[@]} -gt 0 ]; then
        chown "$owner" "$dir"
    fi
    "${as_owner[@]}" "$bin/initdb" -D "$dir/data" -U sorvanta_test --auth=trust -E UTF8 --locale=C.UTF-8 \
        --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    listen="''"
    socket_port=5432
    if [ -n "$port" ]; then
        listen=127.0.0.1
        socket_port=$port
    fi
    # Durability is of no use to a cluster that is removed afterwards.
    if ! "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-k $dir -p $socket_port -c listen_addresses=$listen -c fsync=off -c synchronous_commit=off \
            -c full_page_writes=off -c max_connections=300" start >/dev/null; then
        cat "$dir/server.log" >&2 || true
        echo "lease-postgres: the cluster did not start" >&2
        exit 1
    fi
    echo "postgresql:///postgres?host=$dir&port=$socket_port&user=sorvanta_test"
    ;;
stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
        "${as_owner[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 start|stop DIR [PORT]" >&2
    exit 2
    ;;
esac
