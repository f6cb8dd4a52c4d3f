# Throwaway PostgreSQL cluster for the test run and the demo. Source this file, then:
#   pg_cluster_start DIR   initdb into DIR, start on a free port of 127.0.0.1, create the roles and the
#                          database, export ZTEST_PG_* for the tests
#   pg_cluster_stop        stop the server and remove DIR
# The cluster runs as the postgres user when we are root (PostgreSQL refuses to run as root).

pg_bin_dir() {
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -n "$d" ] || { echo "pg-cluster: no PostgreSQL server binaries under /usr/lib/postgresql" >&2; return 1; }
  echo "$d"
}

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pg_cluster_start() {
  PG_CLUSTER_DIR=$1
  PG_BIN=$(pg_bin_dir) || return 1
  mkdir -p "$PG_CLUSTER_DIR"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$PG_CLUSTER_DIR"
  chmod 700 "$PG_CLUSTER_DIR"
  pg_as_owner "$PG_BIN/initdb" -D "$PG_CLUSTER_DIR/data" -U postgres --auth-local=trust \
      --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$PG_CLUSTER_DIR/initdb.log" 2>&1 \
    || { cat "$PG_CLUSTER_DIR/initdb.log" >&2; return 1; }

  local port tries=0
  while :; do
    # Below the kernel's ephemeral range, where the tests' outgoing connections cannot take it.
    port=$(( 20000 + RANDOM % 12000 ))
    tries=$((tries + 1))
    port_in_use "$port" && continue
    if pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_CLUSTER_DIR/data" -l "$PG_CLUSTER_DIR/server.log" -w -t 30 \
        -o "-p $port -k $PG_CLUSTER_DIR -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300" \
        start >/dev/null; then
      break
    fi
    [ $tries -ge 5 ] && { cat "$PG_CLUSTER_DIR/server.log" >&2; return 1; }
  done

  export ZTEST_PG_HOST=127.0.0.1 ZTEST_PG_PORT=$port ZTEST_PG_DB=ztest ZTEST_PG_USER=ztest \
         ZTEST_PG_PASSWORD=ztest ZTEST_PG_RO_USER=zreader ZTEST_PG_RO_PASSWORD=zreader \
         ZTEST_PG_DATA=$PG_CLUSTER_DIR/data ZTEST_PG_BIN=$PG_BIN ZTEST_PG_SOCKET_DIR=$PG_CLUSTER_DIR
  # The read-only role is what the data-dump plugin should run under: it may read, never write.
  pg_as_owner "$PG_BIN/psql" -q -v ON_ERROR_STOP=1 -h "$PG_CLUSTER_DIR" -p "$port" -U postgres -d postgres <<SQL >/dev/null
CREATE ROLE ztest LOGIN PASSWORD 'ztest';
CREATE DATABASE ztest OWNER ztest;
CREATE ROLE zreader LOGIN PASSWORD 'zreader';
\c ztest
GRANT CONNECT ON DATABASE ztest TO zreader;
ALTER DEFAULT PRIVILEGES FOR ROLE ztest IN SCHEMA public GRANT SELECT ON TABLES TO zreader;
ALTER ROLE zreader SET default_transaction_read_only = on;
SQL
}

pg_cluster_stop() {
  [ -n "${PG_CLUSTER_DIR:-}" ] || return 0
  if [ -f "$PG_CLUSTER_DIR/data/postmaster.pid" ]; then
    pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_CLUSTER_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$PG_CLUSTER_DIR"
  PG_CLUSTER_DIR=
}
