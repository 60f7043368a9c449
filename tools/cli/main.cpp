// virez-cli: a client of the virez game server for people and for scripts. It
// passes the handshake, shows every message it receives, decoded and stamped
// with the time, and sends and expects messages as its commands say; its
// status command reports a running server's games. This file: the command
// line, reading the commands, and the run.
#include "cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

// The --help text before its facts are filled in (filled_in).
const char *const USAGE_TEXT = R"(usage: virez-cli [--script FILE] [--timeout SECONDS] [HOST [PORT]]
       virez-cli room [CODE] [--script FILE] [--timeout SECONDS] [HOST [PORT]]
       virez-cli status [PID] [--bridge PID] [--json | --prometheus] [--output FILE]
       virez-cli status [PID | --bridge PID] --idle [--output FILE]

Connects to a virez game server (default 127.0.0.1, port {port}), passes the
version handshake, shows the seat, then every message the server sends,
decoded, each line stamped with the time it arrived. Commands come one a
line from standard input, or from FILE:

  ball X Y Z       send a ball message with the three values
  tally            send a tally message
  leave            send the leave message: the game ends
  raw HEX...       send bytes written in hexadecimal, e.g. raw 53 42 00
  sleep SECONDS    pause, still showing what arrives
  expect WHAT      check what came. seat P1 | seat P2: the seat of the
                   handshake. Otherwise the next message not taken by an
                   expect yet, waited for up to the time-out: launch [ANGLE]
                   (radians, to a millionth) | ball [X Y Z] (exact values) |
                   tally [N] | ended | bad tag | closed (the server ended the
                   connection)
  quit             close the connection and exit
  help             this text

virez-cli room joins the room CODE on the room door instead (default port
{room_port}): it sends the version string and the code at once, before the
greeting, then the session is the same. Without CODE it makes one from the
kernel's random source and prints "room: CODE" before it connects, for the
friend to join with. Seat P1 waits in the room for the friend (an "ended"
while waiting: the room's wait ran out, or the server gave the room up);
seat P2: the friend was there. CODE is {code_len} characters of
{alphabet}; upper case is taken as lower case, and a
first word of {code_len} characters with no dot or colon is always taken for a
CODE, never a HOST.

Blank lines and lines that begin with # are skipped. Commands typed on a
terminal are interactive: a malformed command or an unmet expectation is
reported and reading goes on, and expect waits for a message yet to come.
Commands from a file or a pipe are a script: either ends the run.

Player two's first message is the launch, {countdown} seconds after its seat; a
tally reaches the other player with the sender's new count; a leave ends the
game with two ended notices for the other player; a bad tag is answered to
its sender. The wire has no framing: a relayed ball message cut short is
shown when the rest of its 25 bytes has come, or at the close.

virez-cli status reports a virez server running on this machine, the
process PID or, without it, the one listening on port {port} here: its PID,
executable and whether that file has been replaced on disk since the start,
uptime, games in progress, whether a player one waits for a partner, the
rooms waiting for a friend, connections in the handshake, connections,
threads, descriptors and their limit, and resident memory. It reads /proc
only: the server's threads (one a game beside its own two), its sockets on
both doors' ports (two a game, the rest the lobby's: the non-blocking ones
in the handshake, or, on port {room_port}, waiting rooms when the lobby's epoll
set watches them only for their end). Reading another user's server takes
root. With --bridge, also the players that the bridge PID and its children
carry to the server, and whether the server and the bridge are idle: no
game, no player or room waiting, no handshake, no player in the bridge.

Options:
  --script FILE      read a script from FILE ('-' for standard input)
  --timeout SECONDS  bound on the connect, on each step of the handshake and
                     on each expect (default {timeout})
  --json             status: one JSON object, a key a line
  --prometheus       status: Prometheus metrics in the text format, only
                     virez_up 0 when no server is read
  --output FILE      status: write FILE (a temporary file renamed over it)
                     instead of standard output
  --bridge PID       status: also the players the bridge PID and its
                     children carry to the server; counted in idle
  --idle             status: whether the server, or the bridge alone, is
                     idle, in words; exit 0 idle, 1 not
  -h, --help         show this text

Exit statuses:
  0  done: the commands ran to their end and every expectation was met, or,
     interactive, the game ended or input ended; status: reported
  1  an expectation was not met: another message came, or none in time;
     status --idle: not idle
  2  usage: bad arguments, an unreadable script, a malformed command in a
     script
  3  no connection: the host does not resolve, or the connect was refused,
     failed or timed out; status: no server listens on port {port}, or no
     process PID
  4  version rejected: the server answered the version string (room: or
     the code) with "EP"
  5  closed by the server: during the handshake, while a script still had to
     send or expect, or (interactive) without an ended notice
  6  not a virez server: no greeting "VUZU" or no seat in time, or something
     else in their place; status: PID, or what listens on port {port}, is not
     a process named virez listening on that port
  7  status: the server's /proc entries cannot be read (another user's
     server, not as root), or FILE cannot be written
)";

// Filled in before main: should the allocation fail, the program could not
// start either way.
const std::string USAGE_FILLED = filled_in( // NOLINT(cert-err58-cpp)
    USAGE_TEXT,
    {{"port", std::to_string(SERVER_PORT)},
     {"room_port", std::to_string(ROOM_PORT)},
     {"alphabet", std::string(ROOM_CODE_ALPHABET)},
     {"code_len", std::to_string(ROOM_CODE_LEN)},
     {"countdown", std::to_string(COUNTDOWN_SECONDS)},
     {"timeout", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(DEFAULT_TIMEOUT).count())}});

} // namespace

const char *const USAGE = USAGE_FILLED.c_str();

namespace {

constexpr const char *DEFAULT_HOST = "127.0.0.1";

// Reads what the descriptor has for the reader; marks its end.
void fill(line_reader &in) {
    std::array<char, 4096> buf{};
    // One read a call, made after poll has reported the descriptor, so it does not hold up the
    // messages from the server. The bytes may end in the middle of a line or hold several;
    // take_line sorts that out.
    const ssize_t n = read(in.fd, buf.data(), buf.size());
    // Interrupted by a signal: nothing was read and nothing is wrong, so the caller's loop polls
    // again.
    if (n < 0 && errno == EINTR)
        return;
    // A read error ends the input just as the end of the file does. What is already in in.buf
    // stays there for take_line.
    if (n <= 0) {
        in.eof = true;
        return;
    }
    in.buf.append(buf.data(), static_cast<std::size_t>(n));
}

// A whole line from what has been read, or the last one at the end.
bool take_line(line_reader &in, std::string &line) {
    // With "tally\nqu" in the buffer, the first call gives "tally" and leaves "qu". The next
    // returns false until a newline comes, or until eof is set, when "qu" is given as the last
    // line.
    const auto nl = in.buf.find('\n');
    if (nl == std::string::npos && !(in.eof && !in.buf.empty()))
        return false;
    const std::size_t len = nl == std::string::npos ? in.buf.size() : nl;
    line = in.buf.substr(0, len);
    // Removes the newline along with the line. The last line at the end of input has none, so just
    // its own length goes.
    in.buf.erase(0, nl == std::string::npos ? len : len + 1);
    // What is left of an overlong line comes back as an empty line, which run_command ignores. It
    // is not counted here, because run counted the line when it reported it; counting it again
    // would shift the numbers in later messages.
    if (in.skipping) {
        // The end of a line too long to run.
        in.skipping = false;
        line.clear();
        return true;
    }
    ++in.number;
    return true;
}

// Runs the commands as they come, showing what arrives in between.
int run(connection &s, line_reader &in) {
    for (;;) {
        std::string line;
        // Lines already in the buffer are run before the next poll. One read can bring several,
        // and poll knows nothing of bytes that have left the descriptor, so waiting first could
        // leave commands lying there.
        if (take_line(in, line)) {
            // Shows what has already arrived before the command acts, so the output keeps the
            // order of events. In a script these messages stay queued for later expects.
            pump_now(s);
            // Interactively, expect waits for a message yet to come.
            if (!s.script)
                s.unexpected.clear();
            const int status = run_command(s, in, line);
            if (status != CARRY_ON)
                return status;
            continue;
        }
        // take_line gave nothing and the input has ended, so the buffer is empty and the commands
        // are all done. One last pump shows what came in the meantime.
        if (in.eof) {
            pump_now(s);
            return STATUS_DONE;
        }
        // Reached when the buffer holds no newline, so this is an unfinished line that has
        // outgrown the limit. Without the check, input with no newline would grow the buffer
        // without bound.
        if (in.buf.size() > MAX_LINE) {
            // Counted before fail, which puts the number in its message.
            ++in.number;
            const int status = fail(s, in, STATUS_USAGE, "line longer than 4096 characters");
            if (status != CARRY_ON)
                return status;
            // Interactively, the start of the line is dropped and skipping makes take_line discard
            // the rest up to its newline. Otherwise the tail would run as a command of its own.
            in.buf.clear();
            in.skipping = true;
            continue;
        }
        // Once the server has closed, an interactive run has nothing left to do. A script goes on,
        // because its next commands may still expect queued messages or the close itself; a send,
        // or an expect with nothing queued, then fails with STATUS_CLOSED.
        if (!s.script && s.closed) {
            if (s.game_over)
                return STATUS_DONE;
            print_error("connection closed by the server");
            return STATUS_CLOSED;
        }
        // poll ignores an entry whose descriptor is negative. A socket closed by the other side
        // stays readable, so leaving it in would make poll return at once each time and the loop
        // spin while a script's input is still open.
        std::array<pollfd, 2> fds{{{in.fd, POLLIN, 0}, {s.closed ? -1 : s.sock, POLLIN, 0}}};
        // There is no time-out: input, the server or a signal wakes the loop. An interrupted poll
        // is not an error, and the loop just goes round again.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            print_error(std::string("poll: ") + std::strerror(errno));
            return STATUS_USAGE;
        }
        // Tests for any event, not just POLLIN. A pipe whose writer has gone may report POLLHUP
        // alone, and the read in fill must still happen for eof to be set.
        if (fds[0].revents != 0)
            fill(in);
        if (fds[1].revents != 0)
            pump_now(s);
        // Interactively, these messages have been shown and no later expect may take them, so they
        // are dropped here and do not pile up during a long session without commands.
        if (!s.script)
            s.unexpected.clear();
    }
}

// What the command line asks for, with the defaults that hold where it says nothing.
struct options {
    std::string host = DEFAULT_HOST;
    std::string port = std::to_string(SERVER_PORT);
    const char *script = nullptr;
    ms timeout = DEFAULT_TIMEOUT;
    bool help = false;
    bool room = false;             // virez-cli room
    std::optional<room_code> code; // its CODE; none: a new one
};

// Returns CARRY_ON, or the status to exit with at once.
int parse_args(std::span<char *> args, options &opt) {
    std::vector<std::string_view> positional;
    // Index of the first argument still to parse: 1 after the program name, 2 after "room", 3
    // after its CODE.
    std::size_t first = 1;
    // "room" is a command just in the first place; further on it is an ordinary word and may be a
    // host name.
    if (args.size() >= 2 && std::string_view(args[1]) == "room") {
        opt.room = true;
        // Set before the positional words are read, so that a PORT among them can still replace
        // it.
        opt.port = std::to_string(ROOM_PORT);
        first = 2;
        // CODE, when the next word has its length and no dot or colon, as
        // no host name or address that virez-cli is given would.
        const std::string_view word = args.size() >= 3 ? std::string_view(args[2]) : std::string_view();
        if (word.size() == ROOM_CODE_LEN && word.find_first_of(".:") == std::string_view::npos) {
            room_code code{};
            // A word of the right shape that is no valid code is an error and is not tried as a
            // HOST, so a mistyped code does not turn into an attempt to reach some host.
            if (const std::string why = room_code_from_typed(word, code); !why.empty()) {
                print_error("not a room code: '" + std::string(word) + "': " + why);
                return STATUS_USAGE;
            }
            opt.code = code;
            first = 3;
        }
    }
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            // Parsing goes on after --help, so a bad argument elsewhere on the line is still
            // reported and wins over the help text.
            opt.help = true;
        } else if ((arg == "--script" || arg == "--timeout") && i + 1 < args.size()) {
            // The next word is taken as the value whatever it looks like, even when it starts with
            // a dash; "--script -" depends on this. As the last word, an option has no value and
            // falls through to the message below.
            const char *value = args[++i];
            if (arg == "--script") {
                // A time-out must be at least a millisecond after rounding: "0.0004" parses, but
                // becomes 0 ms and is refused like "0".
                opt.script = value;
            } else if (const auto t = parse_seconds(value); t && t->count() > 0) {
                opt.timeout = *t;
            } else {
                print_error(std::string("--timeout needs a number of seconds, not '") + value + "'");
                return STATUS_USAGE;
            }
        } else if (arg.starts_with('-') && arg != "-") {
            print_error("unknown option or missing value: " + std::string(arg) + " (see --help)");
            return STATUS_USAGE;
        } else {
            positional.push_back(arg);
        }
    }
    // Checked after the loop, so HOST and PORT may stand before, between or after the options.
    if (const std::string why = parse_host_port(positional, opt.host, opt.port); !why.empty()) {
        print_error(why);
        return STATUS_USAGE;
    }
    return CARRY_ON;
}

} // namespace

int main(int argc, char **argv) {
    const auto all = std::span(argv, static_cast<std::size_t>(argc));
    // Handled before parse_args, since status has options of its own, such as --json, that
    // parse_args would refuse. The program name and "status" are cut off.
    if (all.size() >= 2 && std::string_view(all[1]) == "status")
        return status_main(all.subspan(2));
    options opt;
    const int parsed = parse_args(all, opt);
    if (parsed != CARRY_ON)
        return parsed;
    // Comes before the script is opened and the server is dialled, so the help needs neither.
    if (opt.help) {
        std::fputs(USAGE, stdout);
        return STATUS_DONE;
    }

    line_reader in;
    in.fd = STDIN_FILENO;
    // The script is opened before the connect, so a wrong file name ends the run without taking a
    // seat on the server. For "-" the descriptor and the name stay those of standard input.
    if (opt.script != nullptr && std::string_view(opt.script) != "-") {
        in.fd = open(opt.script, O_RDONLY | O_CLOEXEC);
        if (in.fd < 0) {
            print_error(std::string("cannot read the script ") + opt.script + ": " + std::strerror(errno));
            return STATUS_USAGE;
        }
        in.name = opt.script;
    }

    // The new code is printed before dial, which may take up to the time-out, so it can be passed
    // on to the friend meanwhile. It is stored in opt.code, and from there on a made code and a
    // typed one are treated alike.
    if (opt.room && !opt.code) {
        room_code code{};
        if (!make_room_code(code)) {
            print_error(std::string("cannot make a room code: getrandom: ") + std::strerror(errno));
            return STATUS_USAGE;
        }
        opt.code = code;
        print_line("room: " + std::string(room_code_text(code)));
    }

    connection s;
    s.timeout = opt.timeout;
    if (opt.code)
        s.code = *opt.code;
    // --script makes a script even of a terminal, as with "--script -". Without it, input that is
    // not a terminal, such as a pipe or a redirected file, counts as one. This choice decides
    // whether failures end the run and whether messages wait in the queue for an expect.
    s.script = opt.script != nullptr || isatty(in.fd) == 0;
    std::string why;
    s.sock = dial(opt.host, opt.port, s.timeout, why);
    // A failed dial leaves its reason in why. No socket exists here, so there is none to close.
    if (s.sock < 0) {
        print_error("cannot connect to " + opt.host + " port " + opt.port + ": " + why);
        return STATUS_NO_CONNECTION;
    }
    print_line("connected to " + opt.host + " port " + opt.port +
               (opt.code ? ", room " + std::string(room_code_text(*opt.code)) : ""));

    // CARRY_ON means seated. Any other value is already the exit status, and no command is read:
    // run relies on s.player_two and the socket being past the handshake.
    int status = pass_handshake(s);
    if (status == CARRY_ON)
        status = run(s, in);
    close(s.sock);
    // Closes the script file opened above; standard input was not opened here and is left alone.
    if (in.fd != STDIN_FILENO)
        close(in.fd);
    return status;
}
