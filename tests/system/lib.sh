# shellcheck shell=bash
# What the system tests' drivers share (tests/system/, debian/tests/, and the
# entry points that start a server or a bridge): the wire's facts
# (scripts/wire.sh), a scratch folder, the processes a driver starts, each
# stopped on its exit with its log shown when it fails, failing with the logs
# that explain it, waiting for a port, a network namespace of their own, the
# run's certificate, and players that speak the protocol byte for byte over
# bash's /dev/tcp. Sourced, never run:
#   . "$(dirname "$0")/lib.sh"
# Each line a driver prints starts with its name, $TEST_NAME (the script's
# own name unless it sets another).

TEST_NAME=${TEST_NAME:-$(basename "$0")}
# This folder, whatever the driver's working directory becomes.
LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# SERVER_PORT, GREETING, VERSION_STRING_HEX, FIRST_LAUNCH_HEX and the rest,
# as src/wire/protocol.hpp has them.
# shellcheck source=scripts/wire.sh
. "$LIB_DIR/../../scripts/wire.sh"

# fail WHAT...: WHAT on standard error, then whatever the driver's on_fail
# shows (it may define one, e.g. with show_log), and exit status 1; the exit
# then shows the logs of what the driver started.
fail() {
    echo "$TEST_NAME: $*" >&2
    if declare -F on_fail >/dev/null; then on_fail >&2 || true; fi
    exit 1
}

# show_log LABEL FILE: FILE's lines, each marked with the driver's name and
# LABEL, when it has any.
show_log() {
    if [ -s "$2" ]; then sed "s/^/$TEST_NAME: $1: /" "$2"; fi
}

# The scratch folder, SCRATCH, and what the driver started: made by
# use_scratch, or by the first start, register, at_exit or test_cert, and
# after own_netns, since its re-run would leave them behind. On exit,
# whatever the cause, everything still registered is stopped (in reverse
# order), the logs of what was started are shown when the status is not 0,
# and the folder is removed.
SCRATCH=""
# PID[NAME]: the process started as NAME, while it runs; STOP_SIGNAL[NAME]:
# the signal stop sends it first.
declare -gA PID=() STOP_SIGNAL=()
# How long stop waits after that signal before SIGKILL, in seconds.
STOP_SECONDS=${STOP_SECONDS:-5}
# The exit's steps in the order they were registered ("stop NAME" or "run
# COMMAND", quoted), and the name of every process started.
EXIT_STEPS=()
STARTED=()

# use_scratch: SCRATCH made, and the exit trap set; INT and TERM end the
# driver with status 1, through it.
use_scratch() {
    [ -z "$SCRATCH" ] || return 0
    SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/$TEST_NAME.XXXXXX") ||
        { echo "$TEST_NAME: cannot make a scratch folder" >&2; exit 1; }
    trap on_exit EXIT
    trap 'exit 1' INT TERM
}

# start [--in FILE] [--err] [--signal SIGNAL] NAME COMMAND...: COMMAND in the
# background, its PID in PID[NAME], its standard output and error in
# $SCRATCH/NAME.log (with --err its standard error apart, in
# $SCRATCH/NAME.err), its standard input FILE (a named pipe, say) or none.
# stop and the exit send it SIGNAL first, TERM unless told.
start() {
    local in=/dev/null err="" signal=TERM name
    while :; do
        case $1 in
        --in) in=$2; shift 2 ;;
        --err) err=yes; shift ;;
        --signal) signal=$2; shift 2 ;;
        *) break ;;
        esac
    done
    name=$1
    shift
    use_scratch
    [ -z "${PID[$name]:-}" ] || fail "$name started twice"
    if [ -n "$err" ]; then
        "$@" <"$in" >"$SCRATCH/$name.log" 2>"$SCRATCH/$name.err" &
    else
        "$@" <"$in" >"$SCRATCH/$name.log" 2>&1 &
    fi
    register "$name" $! "$signal"
}

# register NAME PID [SIGNAL]: a child the driver started itself, with
# plumbing of its own, stopped and shown as start's are: its log, if it has
# one to show, in $SCRATCH/NAME.log.
register() {
    use_scratch
    PID[$1]=$2
    STOP_SIGNAL[$1]=${3:-TERM}
    EXIT_STEPS+=("stop $1")
    STARTED+=("$1")
}

# at_exit COMMAND...: COMMAND runs on exit, in its place among the stops
# (a network namespace deleted after the processes started in it, say).
at_exit() {
    use_scratch
    EXIT_STEPS+=("run $(printf '%q ' "$@")")
}

# stop NAME [SIGNAL]: SIGNAL to NAME (its own, from start, unless told),
# SIGKILL when it has not ended STOP_SECONDS later; then its exit status, as
# wait gives it. Nothing, status 0, for a name not running.
stop() {
    local name=$1 pid=${PID[$1]:-} signal tenths=$((STOP_SECONDS * 10)) status=0
    [ -n "$pid" ] || return 0
    signal=${2:-${STOP_SIGNAL[$name]}}
    kill -"$signal" "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$tenths" -le 0 ]; then
            echo "$TEST_NAME: $name still running $STOP_SECONDS s after SIG$signal: killed" >&2
            kill -KILL "$pid" 2>/dev/null || true
            break
        fi
        tenths=$((tenths - 1))
        sleep 0.1
    done
    unset "PID[$name]" "STOP_SIGNAL[$name]"
    wait "$pid" 2>/dev/null || status=$?
    return "$status"
}

# ended NAME: NAME's process has ended, or none runs by that name.
ended() { ! kill -0 "${PID[$1]:-}" 2>/dev/null; }

# reap NAME: waits for NAME to end by itself; its exit status.
reap() {
    local pid=${PID[$1]:-} status=0
    [ -n "$pid" ] || return 0
    unset "PID[$1]" "STOP_SIGNAL[$1]"
    wait "$pid" || status=$?
    return "$status"
}

# The exit trap: what use_scratch promises.
on_exit() {
    local status=$? i step name
    local -A shown=()
    trap - EXIT INT TERM
    for ((i = ${#EXIT_STEPS[@]} - 1; i >= 0; i--)); do
        step=${EXIT_STEPS[i]}
        case $step in
        "stop "*) stop "${step#stop }" || true ;;
        "run "*) eval "${step#run }" || true ;;
        esac
    done
    if [ "$status" -ne 0 ]; then
        for name in "${STARTED[@]}"; do
            [ -z "${shown[$name]:-}" ] || continue
            shown[$name]=yes
            show_log "$name" "$SCRATCH/$name.log"
            show_log "$name stderr" "$SCRATCH/$name.err"
        done >&2
    fi
    rm -rf "$SCRATCH"
    exit "$status"
}

# wait_until SECONDS COMMAND...: runs COMMAND (its output discarded) every
# tenth of a second until it succeeds; status 1 when SECONDS pass first.
wait_until() {
    local tenths=$(($1 * 10))
    shift
    until "$@" >/dev/null 2>&1; do
        tenths=$((tenths - 1))
        [ "$tenths" -gt 0 ] || return 1
        sleep 0.1
    done
}

# await SECONDS WHAT COMMAND...: the same, failing with WHAT.
await() {
    wait_until "$1" "${@:3}" || fail "$2 (after $1 s)"
}

# listening PORT [SS_OPTIONS...]: something listens on TCP port PORT in this
# network namespace (e.g. -6 for IPv6 alone).
listening() {
    local port=$1
    shift
    [ -n "$(ss -Hltn "$@" "sport = :$port")" ]
}

# own_netns "$@": re-runs the calling script, with its arguments, in a
# network namespace of its own, as root or through an unprivileged user
# namespace, and in the re-run brings its loopback up and returns. The
# process keeps its PID across the re-run, which is how the re-run knows
# itself. own_netns_and_mounts "$@": the same in a private mount namespace
# too.
own_netns() { own_namespaces --net -- "$@"; }
own_netns_and_mounts() { own_namespaces --net --mount --propagation private -- "$@"; }
own_namespaces() {
    local unshare=(unshare)
    while [ "$1" != -- ]; do
        unshare+=("$1")
        shift
    done
    shift
    if [ "${VIREZ_OWN_NETNS:-}" != "$$" ]; then
        [ "$(id -u)" -eq 0 ] || unshare+=(--user --map-root-user)
        exec env VIREZ_OWN_NETNS=$$ "${unshare[@]}" -- "$0" "$@"
    fi
    unset VIREZ_OWN_NETNS
    ip link set lo up || fail "cannot bring up loopback in the test's network namespace"
}

# make_cert DIR: DIR/cert.pem, a certificate for 127.0.0.1, ::1 and
# localhost signed by its own key, valid for a day, and that key in
# DIR/key.pem, as tests/system/make-cert, the one recipe, makes them. Made for
# the run, never kept.
make_cert() {
    "$LIB_DIR/make-cert" "$1" || fail "openssl could not make a certificate"
}

# test_cert: TEST_CERT, the folder of the run's certificate, cert.pem and
# key.pem: $VIREZ_TEST_CERT, which the CTest fixture test_certificate made,
# or else (a driver run by hand, or by autopkgtest) one made now in the
# scratch folder, readable by a bridge that runs as another user.
test_cert() {
    if [ -n "${VIREZ_TEST_CERT:-}" ]; then
        TEST_CERT=$VIREZ_TEST_CERT
        if [ ! -r "$TEST_CERT/cert.pem" ] || [ ! -r "$TEST_CERT/key.pem" ]; then
            fail "VIREZ_TEST_CERT=$VIREZ_TEST_CERT holds no cert.pem and key.pem"
        fi
    else
        use_scratch
        TEST_CERT=$SCRATCH/cert
        make_cert "$TEST_CERT"
        chmod 0755 "$SCRATCH" "$TEST_CERT"
    fi
}

# Space-separated hexadecimal bytes of standard input.
hexdump() { od -An -v -tx1 | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

# send FD FORMAT: the bytes of a printf format, in one write. The shell's own
# printf would write a line at a time, splitting a ball message at an 0a byte.
send() { env printf "$2" >&"$1"; }

# expect FD SECONDS "HEX BYTES" WHAT: exactly these bytes arrive within the
# time. dd reads them one by one and writes each at once, so a failure shows
# the bytes that did arrive.
expect() {
    local got
    got=$(timeout "$2" dd bs=1 count="$(wc -w <<<"$3")" status=none <&"$1" | hexdump) || true
    [ "$got" = "$3" ] || fail "$4: got '$got', expected '$3'"
}

# expect_end FD WHAT: the server closes the connection, sending nothing more.
expect_end() {
    local got rc=0
    got=$(
        timeout 3 dd bs=1 count=1 status=none <&"$1" | hexdump
        exit "${PIPESTATUS[0]}"
    ) || rc=$?
    [ $rc -eq 0 ] || fail "$2: connection still open"
    [ -z "$got" ] || fail "$2: got '$got' before the end"
}

# expect_quiet FD WHAT: nothing arrives within a short window.
expect_quiet() {
    local got
    got=$(timeout 0.3 dd bs=1 count=1 status=none <&"$1" | hexdump) || true
    [ -z "$got" ] || fail "$2: got '$got'"
}

# hex_format "HEX BYTES": the printf format of those bytes, for send.
hex_format() {
    local byte format=""
    for byte in $1; do format+="\\x$byte"; done
    echo "$format"
}

# seat FD P1|P2 WHO: a player connected to the server's port on 127.0.0.1 on
# descriptor FD, greeted, its version sent, and seated as P1 or P2; WHO names
# it in a failure ("player one").
seat() {
    eval "exec $1<>/dev/tcp/127.0.0.1/$SERVER_PORT" || fail "$3 cannot connect"
    expect "$1" 3 "$(printf %s "$GREETING" | hexdump)" "greeting to $3"
    send "$1" "$(hex_format "$VERSION_STRING_HEX")"
    expect "$1" 3 "$(printf %s "$2" | hexdump)" "seat of $3"
}
