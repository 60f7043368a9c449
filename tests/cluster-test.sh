#!/usr/bin/env bash
# Two virez servers behind HAProxy, on a small network of namespaces: games
# form and play on both servers through the balancer, and a server taken down
# ends only its own games while the other's goes on and takes the new ones.
#
#   tests/cluster-test.sh [BUILD_DIR]     (root; make test-cluster)
#
# Hosts, each a network namespace with one veth link to a bridge that lives
# in a namespace of its own (nothing is created in the machine's own):
#   s1 10.77.0.11, s2 10.77.0.12   virez
#   lb 10.77.0.2                   haproxy with deploy/haproxy.cfg, as it is
#   cl 10.77.0.100                 virez-cli clients
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
VIREZ=$BUILD/virez
CLI=$BUILD/tools/virez-cli
CONFIG=$ROOT/deploy/haproxy.cfg
BALANCER=10.77.0.2
# Every wait's bound, in seconds.
WAIT=15

for f in "$VIREZ" "$CLI"; do
  [ -x "$f" ] || { echo "cluster-test: $f missing: build first (make test-cluster)" >&2; exit 1; }
done
command -v haproxy >/dev/null && command -v ip >/dev/null ||
  { echo "cluster-test: needs haproxy and ip (scripts/install-deps cluster)" >&2; exit 1; }

RUN=vz$$
TMP=$(mktemp -d "/tmp/cluster-test.$RUN.XXXXXX")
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
  for f in "$TMP"/*.out; do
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

step "network $RUN: bridge, s1, s2, lb, cl"
ip netns add "$(host br)"
NAMESPACES+=("$(host br)")
ip -n "$(host br)" link add br0 type bridge
ip -n "$(host br)" link set br0 up
add_host s1 10.77.0.11
add_host s2 10.77.0.12
add_host lb "$BALANCER"
add_host cl 10.77.0.100

listening() { [ -n "$(ip netns exec "$(host "$1")" ss -Hltn 'sport = :57005')" ]; }
# Established game connections on a server's port.
connections() { ip netns exec "$(host "$1")" ss -Htn state established 'sport = :57005' | wc -l; }

declare -A PID
for s in s1 s2; do
  ip netns exec "$(host "$s")" "$VIREZ" >"$TMP/$s.out" 2>&1 &
  PID[$s]=$!
  PIDS+=("$!")
done
for s in s1 s2; do
  wait_for "virez listening on $s" listening "$s"
done
haproxy -c -q -f "$CONFIG" || fail "haproxy rejects $CONFIG"
ip netns exec "$(host lb)" haproxy -db -f "$CONFIG" >"$TMP/haproxy.out" 2>&1 &
PIDS+=("$!")
wait_for "haproxy listening" listening lb
step "virez on s1 and s2, haproxy on lb"

# start_client NAME: virez-cli on cl through the balancer, its script read
# from a pipe that the test writes as the game goes on.
# Each pipe has one writer, this script, so that closing it ends the script.
declare -A FD
start_client() {
  local name=$1 fd
  mkfifo "$TMP/$name.in"
  (
    for fd in "${FD[@]}"; do exec {fd}>&-; done
    exec ip netns exec "$(host cl)" "$CLI" --timeout "$WAIT" "$BALANCER" 57005 \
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
seated() { grep -q "seat: $2 " "$TMP/$1.out"; }
shows() { grep -q "$2" "$TMP/$1.out"; }

# Round robin sends consecutive clients to alternate servers: c1 and c2 are
# both seated as player one, each on its own server, and c3 and c4 complete
# the two games there.
for c in c1:P1 c2:P1 c3:P2 c4:P2; do
  start_client "${c%:*}"
  wait_for "seat ${c#*:} for ${c%:*}" seated "${c%:*}" "${c#*:}"
done
for c in c3 c4; do
  say "$c" "expect launch"
  wait_for "launch for $c" shows "$c" "launch: angle"
done
# A health check may be caught connected for a moment: count until it is gone.
players_on() { [ "$(connections "$1")" -eq 2 ]; }
for s in s1 s2; do
  wait_for "two players connected to $s" players_on "$s"
done
step "two games launched through the balancer, one on each server"

kill -INT "${PID[s1]}"
await_exit "${PID[s1]}"
[ "$EXIT" -eq 1 ] || fail "s1 did not end with status 1 on SIGINT"
step "s1 taken down"

# Every client goes on with the rest of a game: on s2 it plays to its end,
# on s1 the connections are gone.
for c in c1 c2; do
  say "$c" "tally"
  say "$c" "expect tally 1"
  say "$c" "leave"
  say "$c" "expect closed"
done
for c in c3 c4; do
  say "$c" "expect tally 1"
  say "$c" "tally"
  say "$c" "expect ended"
  say "$c" "expect ended"
  say "$c" "expect closed"
done
declare -A STATUS
for c in c1 c2 c3 c4; do
  done_with "$c"
  await_exit "${PID[$c]}"
  STATUS[$c]=$EXIT
done
# c1 and c3 played on one server, c2 and c4 on the other.
if [ "${STATUS[c1]}${STATUS[c3]}" = 00 ] && [ "${STATUS[c2]}${STATUS[c4]}" = 55 ]; then
  lost=(c2 c4)
elif [ "${STATUS[c1]}${STATUS[c3]}" = 55 ] && [ "${STATUS[c2]}${STATUS[c4]}" = 00 ]; then
  lost=(c1 c3)
else
  fail "exit statuses c1 ${STATUS[c1]}, c2 ${STATUS[c2]}, c3 ${STATUS[c3]}, c4 ${STATUS[c4]}:" \
    "one game should have played to its end (0), the other lost its server (5)"
fi
for c in "${lost[@]}"; do
  shows "$c" "closed by the server" || fail "$c: no report of the lost connection"
done
step "the game on s1 ended with its server, the game on s2 played to its end"

# New clients can only land on s2 now.
for c in c5:P1 c6:P2; do
  start_client "${c%:*}"
  wait_for "seat ${c#*:} for ${c%:*}" seated "${c%:*}" "${c#*:}"
done
say c6 "expect launch"
say c5 "tally"
say c6 "expect tally 1"
say c6 "leave"
say c5 "expect ended"
say c5 "expect ended"
for c in c5 c6; do
  done_with "$c"
  await_exit "${PID[$c]}"
  [ "$EXIT" -eq 0 ] || fail "$c did not play its game to its end"
done
step "a new game played on s2"

kill -INT "${PID[s2]}"
await_exit "${PID[s2]}"
[ "$EXIT" -eq 1 ] || fail "s2 did not end with status 1 on SIGINT"
games() { grep -c '^Launching ball\.\.\.$' "$TMP/$1.out" || true; }
players_one() { grep -c '^Got a player one\.$' "$TMP/$1.out" || true; }
[ "$(players_one s1)" -eq 1 ] && [ "$(games s1)" -eq 1 ] ||
  fail "s1 should have seated one player one and launched one game"
[ "$(players_one s2)" -eq 2 ] && [ "$(games s2)" -eq 2 ] ||
  fail "s2 should have seated two players one and launched two games"
grep -q 'virez1.*DOWN' "$TMP/haproxy.out" || fail "haproxy never marked virez1 down"
step "passed: s1 served one game, s2 two, haproxy took s1 out (${SECONDS}s)"
