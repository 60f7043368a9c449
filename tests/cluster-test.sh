#!/usr/bin/env bash
# Two virez servers behind HAProxy, on a small network of namespaces: players
# who arrive one after the other are paired at once on the first server, the
# second takes players only when the first is full, a server taken down
# ends only its own games while new players go to the other, and a source
# over its cap of connections is refused while another is served.
#
#   tests/cluster-test.sh [BUILD_DIR]     (root; make test-cluster)
#
# Hosts, each a network namespace with one veth link to a bridge that lives
# in a namespace of its own (nothing is created in the machine's own):
#   s1 10.77.0.11, s2 10.77.0.12   virez
#   lb 10.77.0.2                   haproxy with deploy/haproxy.cfg, as it is
#   cl 10.77.0.100, cl2 .101, cl3 .102   virez-cli clients, two at most at
#                                  a time from each source
# HAProxy runs as Debian runs it (user haproxy, chroot /var/lib/haproxy, its
# socket in /run/haproxy), in a private mount namespace where the test's own
# directories are mounted over those two: a haproxy the machine runs keeps its
# socket, and the test reads its own socket and log.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
VIREZ=$BUILD/virez
CLI=$BUILD/tools/virez-cli
CONFIG=$ROOT/deploy/haproxy.cfg
BALANCER=10.77.0.2
# Two games a server, so that six players fill the first and overflow; two
# connections held per source, so that a third from one is refused while a
# server has room.
export VIREZ_MAXCONN=4 VIREZ_SRC_CONN_MAX=2
# Every wait's bound, in seconds.
WAIT=15
# A player's seat, from its arrival: a player one's at once, and a player
# two's as soon as it is paired.
SEAT_MS=1000

for f in "$VIREZ" "$CLI"; do
  [ -x "$f" ] || { echo "cluster-test: $f missing: build first (make test-cluster)" >&2; exit 1; }
done
for c in haproxy ip socat unshare; do
  command -v "$c" >/dev/null ||
    { echo "cluster-test: needs $c (scripts/install-deps cluster)" >&2; exit 1; }
done

RUN=vz$$
TMP=$(mktemp -d "/tmp/cluster-test.$RUN.XXXXXX")
ADMIN=$TMP/run/admin.sock
NAMESPACES=()
PIDS=()

cleanup() {
  local status=$? pid ns
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${NAMESPACES[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$TMP"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { echo "cluster-test: $*"; }

fail() {
  echo "cluster-test: FAILED: $*" >&2
  local f
  for f in "$TMP"/*.out "$TMP"/haproxy.log; do
    [ -e "$f" ] && { echo "--- ${f##*/}" >&2; cat "$f" >&2; }
  done
  exit 1
}

# wait_for WHAT COMMAND...: polls until the command succeeds, within WAIT.
wait_for() {
  local what=$1 deadline=$((SECONDS + WAIT))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no $what within ${WAIT}s"
    sleep 0.1
  done
}

# await_exit PID: waits for a process of this script to end, within WAIT,
# and leaves its exit status in EXIT.
await_exit() {
  local pid=$1 deadline=$((SECONDS + WAIT))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "process $pid still running after ${WAIT}s"
    sleep 0.1
  done
  EXIT=0
  wait "$pid" || EXIT=$?
}

# The clock in microseconds.
now_us() { echo "${EPOCHREALTIME/./}"; }

# The default maxconn in the file stays under what a server of the package
# holds: its unit's descriptor limit less 4, and even, so games fit whole.
nofile=$(sed -n 's/^LimitNOFILE=//p' "$ROOT/dist/virez.service.in")
# shellcheck disable=SC2016 # the file's own ${...}, not the shell's
default=$(sed -n 's/.*maxconn "${VIREZ_MAXCONN-\([0-9]*\)}".*/\1/p' "$CONFIG")
if ! { [ -n "$default" ] && [ "$default" -le $((nofile - 4)) ] && [ $((default % 2)) -eq 0 ]; }; then
  fail "$CONFIG: the default maxconn '$default' should be even and under $((nofile - 4))" \
    "(LimitNOFILE=$nofile of dist/virez.service.in, less 4)"
fi
env -u VIREZ_MAXCONN haproxy -c -q -f "$CONFIG" || fail "haproxy rejects $CONFIG"

# Debian's haproxy package makes the user and both directories; make what is
# missing as it would. The directories are only mount points here.
if ! getent passwd haproxy >/dev/null; then
  step "adding the system user haproxy, as Debian's package does"
  useradd --system --user-group --home-dir /var/lib/haproxy --no-create-home \
    --shell /usr/sbin/nologin haproxy
fi
mkdir -p /var/lib/haproxy /run/haproxy
# The chroot holds only the log socket; the runtime directory is as Debian's
# tmpfiles.d makes it.
mkdir -m 755 "$TMP/chroot" "$TMP/chroot/dev"
install -d -m 2775 -o haproxy -g haproxy "$TMP/run"

host() { echo "$RUN-$1"; }

# The network: a bridge in its own namespace, one veth link to each host.
add_host() {
  local name=$1 addr=$2 ns
  ns=$(host "$name")
  ip netns add "$ns"
  NAMESPACES+=("$ns")
  ip -n "$(host br)" link add "$name" type veth peer name eth0 netns "$ns"
  ip -n "$(host br)" link set "$name" master br0 up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
}

step "network $RUN: bridge, s1, s2, lb, cl, cl2, cl3"
ip netns add "$(host br)"
NAMESPACES+=("$(host br)")
ip -n "$(host br)" link add br0 type bridge
ip -n "$(host br)" link set br0 up
add_host s1 10.77.0.11
add_host s2 10.77.0.12
add_host lb "$BALANCER"
add_host cl 10.77.0.100
add_host cl2 10.77.0.101
add_host cl3 10.77.0.102

listening() { [ -n "$(ip netns exec "$(host "$1")" ss -Hltn 'sport = :57005')" ]; }

declare -A PID
for s in s1 s2; do
  ip netns exec "$(host "$s")" "$VIREZ" >"$TMP/$s.out" 2>&1 &
  PID[$s]=$!
  PIDS+=("$!")
done
for s in s1 s2; do
  wait_for "virez listening on $s" listening "$s"
done

# HAProxy's log, sent after the chroot to /dev/log inside it.
socat -u "UNIX-RECV:$TMP/chroot/dev/log,mode=666" - >"$TMP/haproxy.log" &
PIDS+=("$!")
wait_for "log socket" test -S "$TMP/chroot/dev/log"
# unshare and sh exec in turn: the PID is haproxy's.
# shellcheck disable=SC2016 # expanded by that sh
ip netns exec "$(host lb)" unshare --mount --propagation private sh -c '
  mount --bind "$1/run" /run/haproxy && mount --bind "$1/chroot" /var/lib/haproxy &&
  exec haproxy -db -f "$2"' sh "$TMP" "$CONFIG" >"$TMP/haproxy.out" 2>&1 &
PID[lb]=$!
PIDS+=("$!")
wait_for "haproxy listening" listening lb
wait_for "admin socket" test -S "$ADMIN"

# stat SERVER FIELD: a field of the server's line of "show stat" on the admin
# socket (scur: sessions now, stot: in all, slim: maxconn, status: UP, DOWN).
stat() {
  echo "show stat -1 4 -1" | timeout 5 socat - "UNIX-CONNECT:$ADMIN" |
    awk -F, -v srv="$1" -v name="$2" '
      NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) if ($i == name) f = i; next }
      $2 == srv && f { print $f }'
}
# sessions S1 S2: the sessions virez1 and virez2 hold now, and have held.
sessions() {
  echo "virez1 $(stat virez1 scur)/$(stat virez1 stot)," \
    "virez2 $(stat virez2 scur)/$(stat virez2 stot)"
}
expect_sessions() {
  local want="virez1 $1, virez2 $2" got
  got=$(sessions)
  [ "$got" = "$want" ] || fail "sessions now/in all: $got, should be $want"
}
checked() { [ "$(stat "$1" check_status)" = L7OK ]; }
# frontend_stat FIELD: a field of the frontend's line (dcon: connections
# refused by its tcp-request connection rules).
frontend_stat() {
  echo "show stat -1 1 -1" | timeout 5 socat - "UNIX-CONNECT:$ADMIN" |
    awk -F, -v name="$1" '
      NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) if ($i == name) f = i; next }
      $1 == "game" && f { print $f }'
}

uid=$(awk '/^Uid:/ { print $2 }' /proc/"${PID[lb]}"/status)
[ "$uid" = "$(id -u haproxy)" ] || fail "haproxy runs as uid $uid, not as user haproxy"
[ "$(readlink /proc/"${PID[lb]}"/root)" = /var/lib/haproxy ] ||
  fail "haproxy is not chrooted to /var/lib/haproxy"
[ "$(stat virez1 slim)" = "$VIREZ_MAXCONN" ] || fail "maxconn of virez1 is not VIREZ_MAXCONN"
for s in virez1 virez2; do
  wait_for "health check passed on $s" checked "$s"
done
step "virez on s1 and s2; haproxy on lb as user haproxy in /var/lib/haproxy," \
  "maxconn $VIREZ_MAXCONN, both servers checked"

# start_client NAME [HOST]: virez-cli on HOST (cl) through the balancer, its
# script read from a pipe that the test writes as the game goes on.
# Each pipe has one writer, this script, so that closing it ends the script.
declare -A FD START
start_client() {
  local name=$1 from=${2:-cl} fd
  mkfifo "$TMP/$name.in"
  START[$name]=$(now_us)
  (
    for fd in "${FD[@]}"; do exec {fd}>&-; done
    exec ip netns exec "$(host "$from")" "$CLI" --timeout "$WAIT" "$BALANCER" 57005 \
      <"$TMP/$name.in" >"$TMP/$name.out" 2>&1
  ) &
  PID[$name]=$!
  PIDS+=("$!")
  # Read and write, so that the open never blocks.
  exec {fd}<>"$TMP/$name.in"
  FD[$name]=$fd
}
say() { echo "$2" >&"${FD[$1]}"; }
done_with() {
  local fd=${FD[$1]}
  exec {fd}>&-
  unset "FD[$1]"
}
seated() { grep -qs "seat: $2 " "$TMP/$1.out"; }
shows() { grep -qs "$2" "$TMP/$1.out"; }

# arrive NAME SEAT [HOST]: a player arrives and must have that seat within
# SEAT_MS.
arrive() {
  local name=$1 seat=$2 ms
  start_client "$name" "${3:-cl}"
  until seated "$name" "$seat"; do
    ms=$((($(now_us) - START[$name]) / 1000))
    [ "$ms" -lt "$SEAT_MS" ] || fail "$name: no seat $seat within ${SEAT_MS} ms"
    sleep 0.02
  done
  ms=$((($(now_us) - START[$name]) / 1000))
  SEATS="$SEATS $name $seat ${ms}ms,"
}

# One after the other, the first four players form two games on virez1; it
# is full then, and the next two form a game on virez2.
SEATS=""
arrive c1 P1
expect_sessions 1/1 0/0
arrive c2 P2
expect_sessions 2/2 0/0
arrive c3 P1 cl2
arrive c4 P2 cl2
expect_sessions 4/4 0/0
arrive c5 P1 cl3
arrive c6 P2 cl3
expect_sessions 4/4 2/2
step "seated:${SEATS%,}"
for c in c2 c4 c6; do
  say "$c" "expect launch"
done
for c in c2 c4 c6; do
  wait_for "launch for $c" shows "$c" "launch: angle"
done
step "two games launched on virez1 and, when it was full, one on virez2"

kill -INT "${PID[s1]}"
await_exit "${PID[s1]}"
[ "$EXIT" -eq 1 ] || fail "s1 did not end with status 1 on SIGINT"
step "s1 taken down"

# The four players on s1 lose their connections; the game on s2 goes on.
for c in c1 c2 c3 c4; do
  say "$c" "expect tally 1"
  done_with "$c"
done
for c in c1 c2 c3 c4; do
  await_exit "${PID[$c]}"
  if ! { [ "$EXIT" -eq 5 ] && shows "$c" "closed by the server"; }; then
    fail "$c: exit status $EXIT, should be 5 with a report of the lost connection"
  fi
done
say c5 "tally"
say c6 "expect tally 1"
wait_for "tally for c6 after s1 went down" shows c6 "tally: 1"
down() { [ "$(stat virez1 status)" = DOWN ]; }
wait_for "virez1 marked down" down
step "the games on s1 ended with it, the game on s2 plays on; virez1 is down"

# New players go to virez2, which has room for one more game.
SEATS=""
arrive c7 P1
arrive c8 P2
expect_sessions 0/4 4/4
step "seated:${SEATS%,}"

# Both games on s2 play to their end.
say c8 "expect launch"
wait_for "launch for c8" shows c8 "launch: angle"
say c7 "tally"
say c8 "expect tally 1"
for g in c5:c6 c7:c8; do
  one=${g%:*} two=${g#*:}
  say "$two" "leave"
  say "$one" "expect ended"
  say "$one" "expect ended"
  done_with "$one"
  done_with "$two"
done
for c in c5 c6 c7 c8; do
  await_exit "${PID[$c]}"
  [ "$EXIT" -eq 0 ] || fail "$c did not play its game to its end (exit status $EXIT)"
done
step "both games on s2 played to their end"

# A source that holds its cap of connections (f1 and f2, a game on s2) has
# its next one refused as HAProxy accepts it, without the greeting and
# before any server is chosen, while a player from another source is seated
# on the same server.
SEATS=""
arrive f1 P1
arrive f2 P2
say f2 "expect launch"
start_client f3
await_exit "${PID[f3]}"
ms=$((($(now_us) - START[f3]) / 1000))
# Refused (status 3) or closed before the greeting (5), as the reset meets
# the connect or follows it.
if shows f3 "seat:" || [ "$ms" -ge "$SEAT_MS" ] || { [ "$EXIT" -ne 3 ] && [ "$EXIT" -ne 5 ]; }; then
  fail "f3, a third connection from cl, was not refused at once (${ms} ms, exit status $EXIT)"
fi
[ "$(frontend_stat dcon)" = 1 ] || fail "haproxy counts $(frontend_stat dcon) refused connections, not 1"
arrive h1 P1 cl2
step "cl over its cap of $VIREZ_SRC_CONN_MAX: f3 refused in ${ms} ms (exit status $EXIT);" \
  "seated:${SEATS%,}"
wait_for "launch for f2" shows f2 "launch: angle"
say f2 "leave"
say f1 "expect ended"
say f1 "expect ended"
for c in f1 f2 h1; do
  done_with "$c"
done
for c in f1 f2; do
  await_exit "${PID[$c]}"
  [ "$EXIT" -eq 0 ] || fail "$c did not play its game to its end (exit status $EXIT)"
done

kill -INT "${PID[s2]}"
await_exit "${PID[s2]}"
[ "$EXIT" -eq 1 ] || fail "s2 did not end with status 1 on SIGINT"
# The health checks never seated anyone: each server seated its players one
# (s2 also f1 and h1, and launched f1's game).
games() { grep -c '^Launching ball\.\.\.$' "$TMP/$1.out" || true; }
players_one() { grep -c '^Got a player one\.$' "$TMP/$1.out" || true; }
for expected in s1:2:2 s2:4:3; do
  IFS=: read -r s ones launched <<<"$expected"
  if [ "$(players_one "$s")" -ne "$ones" ] || [ "$(games "$s")" -ne "$launched" ]; then
    fail "$s should have seated $ones players one and launched $launched games"
  fi
done
grep -q 'Server virez/virez1 is DOWN' "$TMP/haproxy.log" ||
  fail "haproxy's log has no line for virez1 going down"
step "passed: two games on each server, pairs kept together, s1's loss ended only its own," \
  "a source over its cap refused while another was seated (${SECONDS}s)"
