# shellcheck shell=bash
# What the system tests' drivers share (tests/system/, debian/tests/, and the
# entry points that start a server or a bridge): failing with the logs that
# explain it, waiting for a port, a network namespace of their own, a
# self-signed certificate, and players that speak the protocol byte for byte
# over bash's /dev/tcp. Sourced, never run:
#   . "$(dirname "$0")/lib.sh"
# Each line a driver prints starts with its name, $TEST_NAME (the script's
# own name unless it sets another).

TEST_NAME=${TEST_NAME:-$(basename "$0")}

# fail WHAT...: WHAT on standard error, then whatever the driver's on_fail
# shows (it may define one, e.g. with show_log), and exit status 1.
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

# make_cert DIR: DIR/cert.pem, a certificate for 127.0.0.1 and ::1 signed by
# its own key, valid for a day, and that key in DIR/key.pem. Made for the run,
# never kept.
make_cert() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
        -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,IP:::1 \
        -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null || fail "openssl could not make a certificate"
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

# seat FD P1|P2 WHO: a player connected to 127.0.0.1:57005 on descriptor FD,
# greeted, its version sent, and seated as P1 or P2; WHO names it in a
# failure ("player one").
seat() {
    eval "exec $1<>/dev/tcp/127.0.0.1/57005" || fail "$3 cannot connect"
    expect "$1" 3 "56 55 5a 55" "greeting to $3"
    send "$1" 'V0.7-r2\0'
    expect "$1" 3 "$(printf %s "$2" | hexdump)" "seat of $3"
}

# The launch of a server's first game: 0.5, -1.800973 and 4.0, little-endian.
# shellcheck disable=SC2034 # for the drivers that source this
FIRST_LAUNCH="42 00 00 00 00 00 00 e0 3f 04 aa 7f 10 c9 d0 fc bf 00 00 00 00 00 00 10 40"
