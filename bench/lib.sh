# shellcheck shell=bash disable=SC2034
# Shared by bench/run.sh, bench/syscalls.sh and bench/abuse.sh (sourced, not run): starting
# and stopping talomer and nginx pinned to one processor inside the caller's
# private network namespace, and reading what the kernel counts for them.
#
# The caller sets HERE (the bench folder), WORK (a scratch folder) and
# SERVER_CPU, and calls bench_namespace_setup first.

TALOMER_PORT=8080
NGINX_PORT=8081
STOP_WAIT_S=45 # talomer's graceful stop may take its grace period plus a check interval
CLK_TCK=$(getconf CLK_TCK)

log() { echo "bench: $*" >&2; }

# The source a binary was built from: the last commit that changed src/ in
# the work tree that holds the binary.
source_commit_of() { # source_commit_of BINARY
  local tree commit=unknown
  tree=$(git -C "$(dirname "$1")" rev-parse --show-toplevel 2>/dev/null) || tree=
  if [ -n "$tree" ]; then
    commit=$(git -C "$tree" log -1 --format=%h -- src 2>/dev/null || echo unknown)
    if [ -n "$(git -C "$tree" status --porcelain -- src 2>/dev/null)" ]; then
      commit="$commit with uncommitted changes in src/"
    fi
  fi
  echo "$commit"
}

# Sets BIN to the real path of the talomer binary given (default: the release
# build), and checks that it and every tool named exist. Only existence is
# checked: an older build is as welcome as the current one, and the record
# names the commit each binary was built from (source_commit_of).
bench_require() { # bench_require "$@" -- TOOL...
  BIN=${1:-$ROOT/build/release/talomer}
  shift $(($# > 0 ? 1 : 0))
  [ "${1:-}" = -- ] && shift
  if [ ! -x "$BIN" ]; then
    echo "usage: $0 [path/to/talomer]  (no executable at $BIN; build the release preset first)" >&2
    exit 2
  fi
  BIN=$(realpath "$BIN")
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$0: $tool not found; run scripts/ensure-deps.sh bench" >&2
      exit 2
    }
  done
}

# Loopback up, room for tens of thousands of connections a run: a wide port
# range keeps wrk's connection-per-request runs clear of the server's
# TIME_WAIT entries, and descriptors for 10,000 idle connections on each side.
bench_namespace_setup() {
  ip link set lo up
  echo "10000 65000" >/proc/sys/net/ipv4/ip_local_port_range
  echo 65535 >/proc/sys/net/core/somaxconn
  echo 65535 >/proc/sys/net/ipv4/tcp_max_syn_backlog
  ulimit -Hn 262144 2>/dev/null || true
  ulimit -n "$(ulimit -Hn)"
}

wait_port() { # wait_port PORT PID: true once PORT accepts, false if PID exits or 10 s pass
  local port=$1 pid=$2
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Checks a second talomer binary to compare against (an older build, say):
# sets BASELINE_BIN to its real path, or leaves it empty when none is given.
# Its label names it in the tables and the records, one word that is
# neither of the other servers' names.
bench_require_baseline() { # bench_require_baseline PATH LABEL
  BASELINE_BIN=
  [ -n "$1" ] || return 0
  if [ ! -x "$1" ]; then
    echo "$0: no executable baseline at $1 (BENCH_BASELINE)" >&2
    exit 2
  fi
  case $2 in
    '' | talomer | nginx | baseline | *[!A-Za-z0-9._-]*)
      echo "$0: the baseline's label must be one word of letters, digits, '.', '_' or '-'," \
        "other than talomer, nginx and baseline (BENCH_BASELINE_LABEL=$2)" >&2
      exit 2
      ;;
  esac
  BASELINE_BIN=$(realpath "$1")
}

TALOMER_PID=
BASELINE_PID=
NGINX_PID=

# launch_talomer BINARY NAME: a fresh working directory each time, pinned to
# SERVER_CPU, so that it sizes itself to one worker thread beside its
# acceptor; sets LAUNCHED_PID. Every talomer binary starts this same way.
launch_talomer() {
  local dir
  dir=$(mktemp -d "$WORK/$2.XXXXXX")
  (cd "$dir" && exec taskset -c "$SERVER_CPU" "$1" >"$dir/out" 2>"$dir/err") &
  LAUNCHED_PID=$!
  if ! wait_port "$TALOMER_PORT" "$LAUNCHED_PID"; then
    log "$2 did not start listening on $TALOMER_PORT"
    cat "$dir/err" >&2
    exit 1
  fi
}

start_talomer() {
  launch_talomer "$BIN" talomer
  TALOMER_PID=$LAUNCHED_PID
}

# The baseline listens on talomer's port too (the port is built in): the two
# never run at the same time.
start_baseline() {
  launch_talomer "$BASELINE_BIN" "$BASELINE_LABEL"
  BASELINE_PID=$LAUNCHED_PID
}

# The threads of a process by name, e.g. "main talomer-w0 talomer-accept".
thread_names() {
  local t
  for t in /proc/"$1"/task/*; do cat "$t/comm" 2>/dev/null; done | tr '\n' ' ' | sed 's/ $//'
}

# write_nginx_conf PAGE_TYPE JSON_TYPE JSON: nginx.conf.in filled in, one worker.
# NGINX_TEMPLATE names another template (its further at-sign names come from
# the environment).
write_nginx_conf() {
  PAGE_TYPE=$1 JSON_TYPE=$2 JSON=$3 DIR=$WORK/nginx WORKERS=1 PORT=$NGINX_PORT python3 -c '
import os, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
sys.stdout.write(re.sub(r"@([A-Z_]+)@", lambda m: os.environ[m.group(1)], text))
' "${NGINX_TEMPLATE:-$HERE/nginx.conf.in}" >"$WORK/nginx/nginx.conf"
}

# The page and JSON that nginx serves are taken from a running talomer.
prepare_nginx() {
  mkdir -p "$WORK/nginx/www" "$WORK/nginx/client_body"
  chmod 755 "$WORK" "$WORK/nginx" "$WORK/nginx/www" # nginx's worker reads the page unprivileged
  local page_type json_type json
  page_type=$(curl -s -o "$WORK/nginx/www/page.html" -w '%{content_type}' \
    "http://127.0.0.1:$TALOMER_PORT/")
  json_type=$(curl -s -X POST -d 'municipio=Cali' -o "$WORK/formular.json" \
    -w '%{content_type}' "http://127.0.0.1:$TALOMER_PORT/formular")
  : >"$WORK/nginx/www/empty-404"
  chmod 644 "$WORK/nginx/www/page.html" "$WORK/nginx/www/empty-404"
  log "talomer GET / -> $(stat -c %s "$WORK/nginx/www/page.html") bytes ($page_type)," \
    "POST /formular -> $(stat -c %s "$WORK/formular.json") bytes ($json_type)"
  json=$(cat "$WORK/formular.json")
  case "$json" in
    *[\$\'\\]*)
      log "the JSON answer holds a character that the nginx return text cannot carry as is"
      exit 1
      ;;
  esac
  PAGE_TYPE=$page_type
  JSON_TYPE=$json_type
  write_nginx_conf "$page_type" "$json_type" "$json"
}

start_nginx() {
  taskset -c "$SERVER_CPU" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" \
    -e "$WORK/nginx/error.log" -g 'daemon off;' 2>"$WORK/nginx/stderr" &
  NGINX_PID=$!
  if ! wait_port "$NGINX_PORT" "$NGINX_PID"; then
    log "nginx did not start listening on $NGINX_PORT"
    cat "$WORK/nginx/stderr" "$WORK/nginx/error.log" >&2 2>/dev/null || true
    exit 1
  fi
  for _ in $(seq 1 50); do # the worker is forked after the master listens
    [ -n "$(nginx_workers)" ] && return 0
    sleep 0.1
  done
  log "nginx started no worker"
  exit 1
}

nginx_workers() { cat /proc/"$NGINX_PID"/task/*/children 2>/dev/null | tr -s ' \n' ' ' | sed 's/ $//'; }

# Both servers must give the same bodies and content types, or the race is unfair.
check_same_answers() {
  local n_type n_json_type t404 n404
  n_type=$(curl -s -o "$WORK/nginx-page" -w '%{content_type}' "http://127.0.0.1:$NGINX_PORT/")
  n_json_type=$(curl -s -X POST -d 'municipio=Cali' -o "$WORK/nginx-json" -w '%{content_type}' \
    "http://127.0.0.1:$NGINX_PORT/formular")
  t404=$(curl -s -w '%{http_code} %{size_download}' -o /dev/null "http://127.0.0.1:$TALOMER_PORT/nope")
  n404=$(curl -s -w '%{http_code} %{size_download}' -o /dev/null "http://127.0.0.1:$NGINX_PORT/nope")
  if ! cmp -s "$WORK/nginx-page" "$WORK/nginx/www/page.html" || [ "$n_type" != "$PAGE_TYPE" ] ||
    ! cmp -s "$WORK/nginx-json" "$WORK/formular.json" || [ "$n_json_type" != "$JSON_TYPE" ] ||
    [ "$t404" != "$n404" ]; then
    log "nginx does not answer as talomer does ($n_type / $n_json_type / 404: $t404 vs $n404)"
    exit 1
  fi
}

# The processes whose time and memory count for a server: talomer is one
# process; nginx is its master and its worker.
server_pids() {
  case $1 in
    talomer) echo "$TALOMER_PID" ;;
    baseline) echo "$BASELINE_PID" ;;
    nginx) echo "$NGINX_PID $(nginx_workers)" ;;
  esac
}

server_port() {
  case $1 in
    talomer | baseline) echo "$TALOMER_PORT" ;;
    nginx) echo "$NGINX_PORT" ;;
  esac
}

# cpu_ticks PIDS...: "user system" clock ticks, summed over the processes. A
# process's /proc/PID/stat counts all its threads, those gone included.
cpu_ticks() {
  local pid u=0 s=0 f
  for pid in "$@"; do
    # The name in parentheses may hold spaces: split after its closing one
    # (f[0] is then field 3, the state; utime and stime are fields 14 and 15).
    read -r -a f < <(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    u=$((u + f[11])) s=$((s + f[12]))
  done
  echo "$u $s"
}

# cpu_ns PIDS...: nanoseconds on a processor, summed over every live thread
# (finer than clock ticks, for short runs; threads gone are not counted).
cpu_ns() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/schedstat 2>/dev/null; done |
    awk '{ n += $1 } END { printf "%d\n", n }'
}

# ctxt_switches PIDS...: "voluntary nonvoluntary", summed over every thread.
ctxt_switches() {
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/status 2>/dev/null; done |
    awk '/^voluntary_ctxt_switches:/ { v += $2 } /^nonvoluntary_ctxt_switches:/ { n += $2 }
         END { print v + 0, n + 0 }'
}

# processor_time CPU: "nice steal total" clock ticks of one processor since boot.
# Our servers and clients run unniced, so nice time is other people's
# background work (fuzzers run at nice 19); steal is the hypervisor's.
processor_time() {
  awk -v cpu="cpu$1" '$1 == cpu { print $3, $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat
}

# Connections the namespace's TCP has accepted so far (a server's side of
# each connection counts once): tells how many connections a run opened.
passive_opens() {
  awk '/^Tcp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "PassiveOpens") c = i; h = 1 }
                 else print $c }' /proc/net/snmp
}

# stop_talomer_pid PID NAME: SIGTERM, then wait for the graceful stop.
stop_talomer_pid() {
  local pid=$1 name=$2
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    local t0=$SECONDS
    while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - t0)) -lt $STOP_WAIT_S ]; do
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
      log "$name still running ${STOP_WAIT_S}s after SIGTERM, killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    local rc=0
    wait "$pid" 2>/dev/null || rc=$?
    [ "$rc" = 0 ] || log "$name stopped with exit status $rc"
  fi
}

stop_talomer() {
  stop_talomer_pid "$TALOMER_PID" talomer
  TALOMER_PID=
}

stop_baseline() {
  stop_talomer_pid "$BASELINE_PID" "${BASELINE_LABEL:-baseline}"
  BASELINE_PID=
}

stop_nginx() {
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    local t0=$SECONDS
    while kill -0 "$NGINX_PID" 2>/dev/null && [ $((SECONDS - t0)) -lt 10 ]; do sleep 0.05; done
    kill -KILL "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  NGINX_PID=
}

stop_servers() {
  stop_talomer
  stop_baseline
  stop_nginx
}

start_server() {
  case $1 in
    talomer) start_talomer ;;
    baseline) start_baseline ;;
    nginx) start_nginx ;;
  esac
}

stop_server() {
  case $1 in
    talomer) stop_talomer ;;
    baseline) stop_baseline ;;
    nginx) stop_nginx ;;
  esac
}

# The machine is shared: say how busy it was.
load_average() { cut -d' ' -f1-3 /proc/loadavg; }
