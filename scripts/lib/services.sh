# Private MariaDB and Redis for the scripts and the tests, run as plain
# processes (no systemd) with all their data under one folder.
#
#   source scripts/lib/services.sh
#   services_start DIR [DB_PORT REDIS_PORT]   # start (or reuse) and export settings
#   SERVICES_DB_NAME=vexo4d_test services_start DIR   # the database's name
#                                             # (default vexo4d), on first start
#   SERVICES_REDIS_AUTH=1 services_start DIR  # Redis with a generated password
#                                             # (requirepass), on first start
#   SERVICES_BINLOG=1 services_start DIR      # MariaDB keeps its binary log
#                                             # (DIR/mysql-bin.*, 14 days) for
#                                             # point-in-time recovery
#   SERVICES_FAST_COMMIT=1 services_start DIR # MariaDB flushes its log once a
#                                             # second instead of at each commit
#                                             # (tests only: a crash may lose the
#                                             # last second of commits)
#   SERVICES_SKIP_DB=1 services_start DIR     # no MariaDB (another one is used)
#   SERVICES_SKIP_REDIS=1 services_start DIR  # no Redis (another one is used)
#   services_schema                           # vexo4d-admin migrate (built)
#   services_stop DIR
#
# services_start exports DB_HOST DB_PORT DB_USER DB_PASS DB_NAME DB_REDIS_HOST
# DB_REDIS_PASSWORD DB_REDIS_NAME and VEXO_DB_SOCKET (root access for set-up).

_services_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

_free_port() {
  python3 "$_services_root/scripts/lib/free_port.py"
}

_wait_for() {  # _wait_for SECONDS COMMAND...
  local limit=$1; shift
  local i
  for ((i = 0; i < limit * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

_random_secret() { head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 24; }

services_start() {
  local dir=$1 db_port=${2:-} redis_port=${3:-}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local state="$dir/services.env"

  if [ -f "$state" ]; then
    # shellcheck disable=SC1090
    source "$state"
  else
    [ -n "$db_port" ] || db_port=$(_free_port)
    [ -n "$redis_port" ] || redis_port=$(_free_port)
    local redis_password=
    if [ "${SERVICES_REDIS_AUTH:-}" = 1 ]; then redis_password=$(_random_secret); fi
    cat >"$state" <<STATE
DB_HOST=127.0.0.1
DB_PORT=$db_port
DB_USER=vexo4d
DB_PASS=$(_random_secret)
DB_NAME=${SERVICES_DB_NAME:-vexo4d}
DB_REDIS_HOST=127.0.0.1:$redis_port
DB_REDIS_PASSWORD=$redis_password
DB_REDIS_NAME=0
VEXO_DB_SOCKET=$dir/mysql.sock
STATE
    chmod 600 "$state"
    # shellcheck disable=SC1090
    source "$state"
  fi
  export DB_HOST DB_PORT DB_USER DB_PASS DB_NAME DB_REDIS_HOST DB_REDIS_PASSWORD DB_REDIS_NAME VEXO_DB_SOCKET

  local run_as=()
  if [ "$(id -u)" -eq 0 ]; then run_as=(--user=root); fi
  # Every commit reaches the disk before it is answered, unless a test run
  # asks for speed instead.
  local flush=1
  if [ "${SERVICES_FAST_COMMIT:-}" = 1 ]; then flush=2; fi
  # The binary log: every committed change since the last backup, replayed
  # after its restore; the tests and benchmarks go without it.
  local binlog=(--skip-log-bin)
  if [ "${SERVICES_BINLOG:-}" = 1 ]; then
    binlog=(--log-bin="$dir/mysql-bin" --server-id=1 --binlog-format=ROW
      --binlog-expire-logs-seconds=1209600 --sync-binlog="$flush")
  fi

  # MariaDB
  if [ "${SERVICES_SKIP_DB:-0}" != 1 ]; then
    if ! mariadb-admin --no-defaults --socket="$VEXO_DB_SOCKET" -uroot ping >/dev/null 2>&1; then
      if [ ! -d "$dir/mysql/mysql" ]; then
        mariadb-install-db --no-defaults --datadir="$dir/mysql" "${run_as[@]}" \
          --auth-root-authentication-method=socket --skip-test-db >"$dir/mysql-install.log" 2>&1 || {
          cat "$dir/mysql-install.log" >&2; return 1; }
      fi
      mariadbd --no-defaults --datadir="$dir/mysql" "${run_as[@]}" \
        --port="$DB_PORT" --bind-address=127.0.0.1 --socket="$VEXO_DB_SOCKET" \
        --pid-file="$dir/mysql.pid" --log-error="$dir/mysql.err" \
        --innodb-buffer-pool-size=128M --max-connections=500 \
        "${binlog[@]}" --innodb-flush-log-at-trx-commit="$flush" >/dev/null 2>&1 &
      if ! _wait_for 60 mariadb-admin --no-defaults --socket="$VEXO_DB_SOCKET" -uroot ping; then
        echo "MariaDB did not start; see $dir/mysql.err" >&2
        tail -n 20 "$dir/mysql.err" >&2 || true
        return 1
      fi
    fi
    mariadb --no-defaults --socket="$VEXO_DB_SOCKET" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASS';
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$DB_NAME\`.* TO '$DB_USER'@'localhost';
SQL
  fi

  # Redis
  [ "${SERVICES_SKIP_REDIS:-0}" != 1 ] || return 0
  local redis_port=${DB_REDIS_HOST##*:}
  local auth=()
  # The password reaches redis-server through a config read from standard
  # input and redis-cli through its environment, never a command line.
  if [ -n "$DB_REDIS_PASSWORD" ]; then auth=(-); fi
  if ! REDISCLI_AUTH="$DB_REDIS_PASSWORD" redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>/dev/null | grep -q PONG; then
    printf 'requirepass "%s"\n' "$DB_REDIS_PASSWORD" |
      redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$dir" \
        --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" \
        --save "" --appendonly no "${auth[@]}" >/dev/null
    if ! _wait_for 20 bash -c "REDISCLI_AUTH='$DB_REDIS_PASSWORD' redis-cli -h 127.0.0.1 -p $redis_port ping | grep -q PONG"; then
      echo "Redis did not start; see $dir/redis.log" >&2
      return 1
    fi
  fi
}

services_schema() {
  # The built admin command applies the migrations, as in production; run
  # away from any .env, so that the settings exported above decide alone.
  local admin=${VEXO_ADMIN_BIN:-$_services_root/build/vexo4d-admin}
  (cd / && "$admin" migrate) >&2
}

services_stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  if [ -f "$dir/redis.pid" ]; then
    kill "$(cat "$dir/redis.pid")" 2>/dev/null || true
  fi
  if [ -f "$dir/mysql.pid" ]; then
    local pid
    pid=$(cat "$dir/mysql.pid")
    kill "$pid" 2>/dev/null || true
    _wait_for 30 bash -c "! kill -0 $pid" || kill -9 "$pid" 2>/dev/null || true
  fi
}
