# A private Firebird server on a loopback port, with its own configuration,
# security database, lock folder and login. Sourced by scripts/test.
#   kvr_firebird_start DIR   sets up DIR once and starts the server
#   kvr_firebird_stop DIR    stops it
# DIR/env holds what the tests need to reach and control the server; start
# exports it.

kvr_fb_home=/usr/lib/x86_64-linux-gnu/firebird/3.0

kvr_firebird_setup() {
  local dir=$1 port password
  mkdir -p "$dir/root" "$dir/lock" "$dir/data"
  local f
  for f in UDF intl lib plugins firebird.msg plugins.conf fbtrace.conf; do
    ln -sfn "$kvr_fb_home/$f" "$dir/root/$f"
  done
  port=$(kvr_free_port)
  password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)
  cat > "$dir/root/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $dir/root/security3.fdb
IpcName = kvrtest$port
UdfAccess = None
CONF
  cat > "$dir/root/databases.conf" <<CONF
security.db = $dir/root/security3.fdb
{
	RemoteAccess = false
}
CONF
  rm -f "$dir/root/security3.fdb"
  FIREBIRD="$dir/root" FIREBIRD_LOCK="$dir/lock" isql-fb -q -user SYSDBA >/dev/null <<SQL
create database '$dir/root/security3.fdb';
create user SYSDBA password '$password' using plugin Srp;
commit;
SQL
  cat > "$dir/env" <<ENV
KVR_FB_HOST=127.0.0.1/$port
KVR_FB_PASSWORD=$password
KVR_FB_DATA=$dir/data
KVR_FB_CTL=$KVR_ROOT/scripts/firebird-ctl
KVR_FB_DIR=$dir
ENV
}

kvr_firebird_start() {
  local dir=$1
  [ -f "$dir/env" ] || kvr_firebird_setup "$dir"
  set -a
  # shellcheck disable=SC1091
  . "$dir/env"
  set +a
  local port=${KVR_FB_HOST#*/}
  FIREBIRD="$dir/root" FIREBIRD_LOCK="$dir/lock" setsid /usr/sbin/firebird >>"$dir/server.log" 2>&1 &
  echo $! > "$dir/pid"
  local i
  for i in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "Firebird did not start; see $dir/server.log" >&2
  return 1
}

kvr_firebird_stop() {
  local dir=$1 pid
  [ -f "$dir/pid" ] || return 0
  pid=$(cat "$dir/pid")
  kill "$pid" 2>/dev/null || true
  local i
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/pid"
}
