// virez-cli: a client of the virez game server for people and for scripts. It
// passes the handshake, shows every message it receives, decoded and stamped
// with the time, and sends and expects messages as its commands say.
#include "protocol.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Exit statuses, as --help lists them.
constexpr int STATUS_DONE = 0;
constexpr int STATUS_UNMET = 1;
constexpr int STATUS_USAGE = 2;
constexpr int STATUS_NO_CONNECTION = 3;
constexpr int STATUS_REJECTED = 4;
constexpr int STATUS_CLOSED = 5;
constexpr int STATUS_NOT_VIREZ = 6;
// What a command returns when reading goes on.
constexpr int CARRY_ON = -1;

// Printed as it stands by --help and by the help command, so a change to a command, a default or
// an exit status has to be made here by hand as well.
const char *const USAGE = R"(usage: virez-cli [--script FILE] [--timeout SECONDS] [HOST [PORT]]

Connects to a virez game server (default 127.0.0.1, port 57005), passes the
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

Blank lines and lines that begin with # are skipped. Commands typed on a
terminal are interactive: a malformed command or an unmet expectation is
reported and reading goes on, and expect waits for a message yet to come.
Commands from a file or a pipe are a script: either ends the run.

Player two's first message is the launch, five seconds after its seat; a
tally reaches the other player with the sender's new count; a leave ends the
game with two ended notices for the other player; a bad tag is answered to
its sender. The wire has no framing: a relayed ball message cut short is
shown when the rest of its 25 bytes has come, or at the close.

Options:
  --script FILE      read a script from FILE ('-' for standard input)
  --timeout SECONDS  bound on the connect, on each step of the handshake and
                     on each expect (default 10)
  -h, --help         show this text

Exit statuses:
  0  done: the commands ran to their end and every expectation was met, or,
     interactive, the game ended or input ended
  1  an expectation was not met: another message came, or none in time
  2  usage: bad arguments, an unreadable script, a malformed command in a
     script
  3  no connection: the host does not resolve, or the connect was refused,
     failed or timed out
  4  version rejected: the server answered the version string with "EP"
  5  closed by the server: during the handshake, while a script still had to
     send or expect, or (interactive) without an ended notice
  6  not a virez server: no greeting "VUZU" or no seat in time, or something
     else in their place
)";

constexpr const char *DEFAULT_HOST = "127.0.0.1";
// Long enough for the five-second countdown, and for a handshake queued
// behind a silent client that the server holds for five seconds.
constexpr ms DEFAULT_TIMEOUT = 10s;
// Bounds the text held without a newline. run tests it once take_line has found no whole line, and
// fill adds at most 4096 bytes a call, so the buffer stays within 8192 bytes.
constexpr std::size_t MAX_LINE = 4096;

// take_message yields ball, tally, ended, bad_tag and unknown from the bytes themselves. The other
// three need context: report turns a ball into launch, and pump makes incomplete and closed when
// the connection ends.
enum class kind : std::uint8_t { launch, ball, tally, ended, bad_tag, unknown, incomplete, closed };

// A message from the server, decoded.
struct message {
    kind what = kind::unknown;
    std::array<double, 3> values{}; // launch, ball
    std::uint16_t count = 0;        // tally
    std::vector<std::uint8_t> raw;  // unknown, incomplete
};

// What an expect command asks for; the optional parts are checked when given.
struct expectation {
    // The words after "expect", joined by single spaces, for quoting in error messages.
    std::string text;
    // When set, player_two is compared with the seat of the handshake and the fields below are not
    // looked at.
    bool seat = false;
    bool player_two = false;
    kind what = kind::unknown;
    std::optional<double> angle;
    std::optional<std::array<double, 3>> values;
    std::optional<std::uint16_t> count;
};

// State of one session, shared by the functions that receive, show and check. Bytes go from the
// socket to inbox, become messages in decode_inbox, are printed by report and then wait in
// unexpected until an expect takes them or, interactively, run drops them.
struct connection {
    int sock = -1;
    // Decides what a failed command does: with it set, fail returns a status that ends the run;
    // otherwise the error is printed and reading goes on.
    bool script = false;
    ms timeout = DEFAULT_TIMEOUT;
    bool player_two = false;
    bool launched = false;           // player two's first message has come
    bool closed = false;             // the server has ended the connection
    bool game_over = false;          // an ended notice came, or this client left
    std::vector<std::uint8_t> inbox; // received, not yet a whole message
    std::deque<message> unexpected;  // whole messages no expect has taken yet
};

// Commands, read from a descriptor as they come.
struct line_reader {
    // Opened and closed by main; the reader itself only reads from it.
    int fd = -1;
    std::string name = "stdin"; // shown before a script's line numbers
    // Text read but not yet taken as a line; it may hold several lines or the start of one.
    std::string buf;
    bool eof = false;
    bool skipping = false; // the rest of a line too long to run
    // Counts from 1 once the first line is taken, blank lines and comments included, so that it
    // agrees with an editor's line numbers.
    int number = 0;
};

void print_line(const std::string &text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // "HH:MM:SS" and its terminator take 9 of the 16 characters. The milliseconds are cut, not
    // rounded: 45678901 ns prints as .045.
    std::array<char, 16> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%H:%M:%S", &local);
    std::printf("%s.%03ld %s\n", stamp.data(), now.tv_nsec / 1000000, text.c_str());
    // A script driving this client reads each line as it comes.
    std::fflush(stdout);
}

void print_error(const std::string &text) {
    std::fprintf(stderr, "virez-cli: %s\n", text.c_str());
}

std::string hex(std::span<const std::uint8_t> data) {
    std::string s;
    // Two digits, a space and the terminator fill the four characters exactly.
    std::array<char, 4> buf{};
    for (const auto byte : data) {
        std::snprintf(buf.data(), buf.size(), "%02x ", byte);
        s += buf.data();
    }
    // Drops the space after the last byte, so 53 42 has none at its end. The test matters because
    // pop_back on an empty string is undefined.
    if (!s.empty())
        s.pop_back();
    return s;
}

// The shortest text that reads back as the same double, with ".0" on whole
// numbers so that a value never looks like a count.
std::string number(double v) {
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308,
    // so to_chars cannot run out of room here.
    std::array<char, 32> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    std::string s(buf.data(), res.ptr);
    // Text of digits and a minus sign alone gets the suffix: 3 becomes 3.0 and -0 becomes -0.0.
    // Forms such as 0.5, 1e+22, inf and nan hold another character and stay as they are.
    if (s.find_first_not_of("-0123456789") == std::string::npos)
        s += ".0";
    return s;
}

std::optional<double> parse_double(std::string_view text) {
    double v = 0;
    // from_chars ignores the locale and skips no blanks. The check of res.ptr demands that the
    // whole text was used, so 1.5x is refused although 1.5 was read from it; empty text and values
    // out of range come back as an error in res.ec.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size())
        return std::nullopt;
    return v;
}

std::optional<unsigned long> parse_unsigned(std::string_view text, unsigned long max) {
    unsigned long v = 0;
    // A minus sign is refused, as the type is unsigned, and a number too big for it sets res.ec,
    // so v > max is left to catch values that fit the type but not the caller's range.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || v > max)
        return std::nullopt;
    return v;
}

std::optional<ms> parse_seconds(std::string_view text) {
    const auto v = parse_double(text);
    // Limits the time to one day. Written as a negated range so that nan, for which both
    // comparisons are false, is refused too.
    if (!v || !(*v >= 0 && *v <= 86400))
        return std::nullopt;
    // Rounds to the nearest millisecond: 1.5 gives 1500, and 0.0004 gives 0, which is why
    // parse_args tests the result again for being above zero.
    return ms(std::llround(*v * 1000));
}

// The three values of a ball state, each least significant byte first.
std::array<double, 3> ball_values(std::span<const std::uint8_t, BALL_STATE_LEN> state) {
    std::array<double, 3> values{};
    // Builds each value with shifts, so the result does not depend on the byte order of the host.
    // For 1.0 the wire carries six zero bytes, then f0 and 3f; they land at bits 48 and 56 and
    // make 0x3ff0000000000000.
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t bits = 0;
        for (std::size_t b = 0; b < 8; ++b)
            bits |= std::uint64_t{state[(8 * i) + b]} << (8 * b);
        values.at(i) = std::bit_cast<double>(bits);
    }
    return values;
}

bool starts_with_text(std::span<const std::uint8_t> buf, const char *text) {
    // The terminator of text is not part of the comparison, and a buffer shorter than the text
    // does not match, so callers need no length check of their own.
    const std::size_t n = std::strlen(text);
    return buf.size() >= n && std::equal(text, text + n, buf.begin(), [](char c, std::uint8_t byte) {
               return static_cast<std::uint8_t>(c) == byte;
           });
}

// Takes the message at the front of buf, as its tag says: returns how many
// bytes it spans, or 0 while it has not arrived whole.
std::size_t take_message(std::span<const std::uint8_t> buf, message &msg) {
    // Whenever 0 is returned msg is left untouched and the bytes must stay in the buffer, to be
    // offered again with more behind them.
    if (buf.empty())
        return 0;
    switch (buf[0]) {
    // The tag alone gives the length, as the wire has no framing. Whatever follows a ball tag is
    // therefore taken as its values, even if the sender stopped short and the bytes belong to the
    // next message.
    case TAG_BALL:
        if (buf.size() < BALL_MSG_LEN)
            return 0;
        msg.what = kind::ball;
        msg.values = ball_values(buf.subspan<1, BALL_STATE_LEN>());
        return BALL_MSG_LEN;
    case TAG_TALLY:
        if (buf.size() < TALLY_MSG_LEN)
            return 0;
        msg.what = kind::tally;
        // The count comes most significant byte first, unlike the ball values: 01 02 is 258.
        msg.count = static_cast<std::uint16_t>((buf[1] << 8) | buf[2]);
        return TALLY_MSG_LEN;
    // A lone D or E may be the first half of a two-byte notice, so it is held until the second
    // byte tells.
    case 'D':
    case 'E':
        if (buf.size() < 2)
            return 0;
        if (starts_with_text(buf, ENDED_NOTICE)) {
            msg.what = kind::ended;
            return 2;
        }
        if (starts_with_text(buf, BAD_TAG_REPLY)) {
            msg.what = kind::bad_tag;
            return 2;
        }
        // Neither notice: falls to the unknown case, which takes the first byte alone and leaves
        // the second to be looked at as a tag.
        break;
    default:
        break;
    }
    // Giving up one byte at a time lets decoding pick up again at the next byte that is a known
    // tag. It also means that 0 is returned only for a message still arriving, so the loop in
    // decode_inbox moves on past any other byte.
    msg.what = kind::unknown;
    msg.raw = {buf[0]};
    return 1;
}

std::string describe(const message &msg) {
    // snprintf cuts the text to this size; %.6f of a huge double alone can run past 300 digits.
    std::array<char, 256> buf{};
    switch (msg.what) {
    case kind::launch:
        // The angle is the second value with its sign turned: -0.5 on the wire shows as 0.500000.
        // matches applies the same sign, so the angle shown here can be given to expect launch.
        std::snprintf(buf.data(), buf.size(), "launch: angle %.6f rad, values %s %s %s", -msg.values[1],
                      number(msg.values[0]).c_str(), number(msg.values[1]).c_str(),
                      number(msg.values[2]).c_str());
        return buf.data();
    case kind::ball:
        return "ball: 25 bytes, values " + number(msg.values[0]) + " " + number(msg.values[1]) + " " +
               number(msg.values[2]);
    case kind::tally:
        return "tally: " + std::to_string(msg.count);
    case kind::ended:
        return "ended";
    case kind::bad_tag:
        return "bad tag";
    case kind::unknown:
        return "unknown byte: " + hex(msg.raw);
    case kind::incomplete:
        return "incomplete message: " + hex(msg.raw);
    case kind::closed:
        return "closed by the server";
    }
    // Every enumerator returns above. The switch has no default label, which lets a compiler warn
    // when a new kind lacks its case.
    return "";
}

// Shows a message and keeps it for expect. Player two's first message is the
// server's launch.
void report(connection &s, message msg) {
    // A launch has the wire form of a ball, so only its place as the first message for player two
    // tells them apart.
    if (msg.what == kind::ball && s.player_two && !s.launched)
        msg.what = kind::launch;
    // Any message but the close uses up the first place: when a tally comes first, a ball after it
    // stays a ball.
    if (msg.what != kind::closed)
        s.launched = true;
    // Lets run treat a later close as the normal end of an interactive game, with status 0.
    if (msg.what == kind::ended)
        s.game_over = true;
    print_line(describe(msg));
    // Queued after it is printed, since the move leaves msg without its contents.
    s.unexpected.push_back(std::move(msg));
}

void decode_inbox(connection &s) {
    // Counts the bytes taken so that the inbox is trimmed once, after the loop. With a 25-byte
    // ball and the first 10 bytes of another, at ends at 25 and the 10 bytes stay for the next
    // receive.
    std::size_t at = 0;
    for (;;) {
        message msg;
        const std::size_t n = take_message(std::span(s.inbox).subspan(at), msg);
        if (n == 0)
            break;
        at += n;
        report(s, std::move(msg));
    }
    s.inbox.erase(s.inbox.begin(), s.inbox.begin() + static_cast<std::ptrdiff_t>(at));
}

int millis_until(clock_type::time_point deadline) {
    // Rounds up, so 0.4 ms left makes poll wait 1 ms; rounded down to 0, the callers' loops would
    // spin until the deadline. The clamp turns a deadline already past into 0, because a negative
    // time-out would make poll wait without end, and its upper bound of one day in milliseconds
    // fits an int.
    const auto left = std::chrono::ceil<ms>(deadline - clock_type::now()).count();
    return static_cast<int>(std::clamp<long>(left, 0, 86400000));
}

// Receives once what the server has sent, waiting for it up to the deadline.
// Returns the bytes added to the inbox; marks the connection closed at the end of
// the connection or when it fails.
long receive(connection &s, clock_type::time_point deadline) {
    // A return of 0 covers a close, a time-out and an interruption alike. Callers tell them apart
    // by s.closed and by their own deadline.
    if (s.closed)
        return 0;
    pollfd pfd{s.sock, POLLIN, 0};
    // Neither a time-out nor a signal says anything about the connection, so closed stays as it
    // was.
    if (poll(&pfd, 1, millis_until(deadline)) <= 0)
        return 0;
    std::array<std::uint8_t, 4096> buf{};
    // poll has reported the socket ready, for data, an end or an error, so this recv on a blocking
    // socket does not wait for more.
    const ssize_t n = recv(s.sock, buf.data(), buf.size(), 0);
    if (n > 0) {
        s.inbox.insert(s.inbox.end(), buf.begin(), buf.begin() + n);
        return n;
    }
    if (n < 0 && errno == EINTR)
        return 0;
    // A reset counts as one more way for the server to end the connection and is not reported;
    // other errors are printed, and then end it too.
    if (n < 0 && errno != ECONNRESET)
        print_error(std::string("recv: ") + std::strerror(errno));
    s.closed = true;
    return 0;
}

// Receives within the deadline and shows every whole message; at the close,
// shows what is left of a message cut short, and the close itself.
void pump(connection &s, clock_type::time_point deadline) {
    // Keeps the close from being reported twice: the call that finds the connection ended queues
    // the closed message, and later calls stop here.
    if (s.closed)
        return;
    receive(s, deadline);
    // Whole messages come first, then the cut-off rest, then the close, so that expect meets them
    // in the order of the wire.
    decode_inbox(s);
    if (s.closed) {
        if (!s.inbox.empty()) {
            message rest;
            rest.what = kind::incomplete;
            rest.raw = s.inbox;
            s.inbox.clear();
            report(s, std::move(rest));
        }
        message end;
        end.what = kind::closed;
        report(s, std::move(end));
    }
}

void pump_now(connection &s) {
    // A deadline of now makes poll return at once: one receive of at most 4096 bytes, with no
    // waiting.
    pump(s, clock_type::now());
}

// Connects within the time-out to the first address of host that answers.
// Returns the socket, or -1 with the reason in why.
int connectsock(const char *host, const char *port, ms timeout, std::string &why) {
    addrinfo hints{};
    // Accepts IPv4 and IPv6 addresses alike. AI_NUMERICSERV below demands a port in digits, so no
    // service name is looked up.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int gai = getaddrinfo(host, port, &hints, &found);
    if (gai != 0) {
        why = gai_strerror(gai);
        return -1;
    }
    // Taken after the name lookup, which the time-out does not cover, and shared by all addresses:
    // with 10 s, a first address that fails after 4 s leaves 6 s for the rest.
    const auto deadline = clock_type::now() + timeout;
    int sock = -1;
    for (const addrinfo *ai = found; ai != nullptr && sock < 0; ai = ai->ai_next) {
        // Non-blocking, so that connect returns with EINPROGRESS and the wait can be bounded by
        // poll.
        sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (sock < 0) {
            why = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd pfd{sock, POLLOUT, 0};
                // The socket turns writable when the attempt is over, whether it succeeded or not;
                // SO_ERROR then gives the outcome, 0 for a connection.
                if (poll(&pfd, 1, millis_until(deadline)) == 1) {
                    socklen_t len = sizeof err;
                    getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
                } else {
                    err = ETIMEDOUT;
                }
            }
        }
        // Resetting sock to -1 keeps the loop going to the next address. why is overwritten each
        // time, so the caller sees the reason of the last failure.
        if (err != 0) {
            why = std::strerror(err);
            close(sock);
            sock = -1;
        }
    }
    // Must wait until the loop is over, as ai walks through this list.
    freeaddrinfo(found);
    if (sock < 0)
        return -1;
    // Blocking from now on: every wait is a poll with a deadline, and each
    // message is a few bytes that one send takes whole.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) & ~O_NONBLOCK);
    // Each command's message goes out at once, in a segment of its own, as a
    // game client's would.
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

// Receives until the inbox holds n bytes, the connection ends or the time-out
// runs out. Returns whether it holds them.
bool await_bytes(connection &s, std::size_t n) {
    // One deadline covers the whole wait, however many pieces the bytes arrive in. receive is used
    // rather than pump because handshake bytes must not be decoded as game messages.
    const auto deadline = clock_type::now() + s.timeout;
    while (s.inbox.size() < n && !s.closed && clock_type::now() < deadline)
        receive(s, deadline);
    // Bytes that arrived before a close still count, and the inbox may hold more than n; the
    // surplus stays for the next step.
    return s.inbox.size() >= n;
}

std::string seconds_text(ms t) {
    // number adds the ".0", so 10000 ms reads "10.0 s" and 1500 ms reads "1.5 s".
    return number(static_cast<double>(t.count()) / 1000).append(" s");
}

// Greeting, version string, seat. Returns CARRY_ON when seated, otherwise the
// exit status.
int handshake(connection &s) {
    // Fewer than four bytes can mean a close or silence, and the two get different statuses;
    // s.closed tells which it was.
    if (!await_bytes(s, 4)) {
        if (s.closed) {
            print_error("connection closed by the server before the greeting");
            return STATUS_CLOSED;
        }
        print_error("not a virez server: no greeting within " + seconds_text(s.timeout) +
                    (s.inbox.empty() ? "" : ", got " + hex(s.inbox)));
        return STATUS_NOT_VIREZ;
    }
    if (!starts_with_text(s.inbox, GREETING)) {
        print_error("not a virez server: greeting " + hex(std::span(s.inbox).first(4)) + ", not \"VUZU\"");
        return STATUS_NOT_VIREZ;
    }
    // Removes the greeting alone, since the server's next bytes may already be behind it.
    s.inbox.erase(s.inbox.begin(), s.inbox.begin() + 4);
    print_line(std::string("greeting: ") + GREETING);

    // MSG_NOSIGNAL turns a broken connection into an error return; without it SIGPIPE would end
    // the process before anything could be reported.
    if (send(s.sock, VERSION_STRING.data(), VERSION_STRING.size(), MSG_NOSIGNAL) < 0) {
        print_error(std::string("cannot send the version string: ") + std::strerror(errno));
        return STATUS_CLOSED;
    }
    // The rejection and both seats are two bytes long, so one wait serves for all three answers.
    if (!await_bytes(s, 2)) {
        if (s.closed) {
            print_error("connection closed by the server during the handshake");
            return STATUS_CLOSED;
        }
        print_error("not a virez server: no seat within " + seconds_text(s.timeout));
        return STATUS_NOT_VIREZ;
    }
    if (starts_with_text(s.inbox, VERSION_REJECTION)) {
        print_line("version rejected: EP");
        print_error(std::string("version rejected: the server does not speak protocol ") + PROTOCOL_VERSION);
        return STATUS_REJECTED;
    }
    if (!starts_with_text(s.inbox, SEAT_PLAYER1) && !starts_with_text(s.inbox, SEAT_PLAYER2)) {
        print_error("not a virez server: " + hex(std::span(s.inbox).first(2)) + " where a seat belongs");
        return STATUS_NOT_VIREZ;
    }
    // Has to be set before decode_inbox runs below, as report needs it to recognise the launch.
    s.player_two = starts_with_text(s.inbox, SEAT_PLAYER2);
    s.inbox.erase(s.inbox.begin(), s.inbox.begin() + 2);
    print_line(s.player_two ? "seat: P2 (player two)" : "seat: P1 (player one)");
    // Whatever came with the seat is the game's.
    decode_inbox(s);
    return CARRY_ON;
}

// The results are views into line and hold only as long as its text does. The carriage return
// counts as a blank, so scripts with CRLF line ends work.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos)
            return out;
        // find_first_of gives npos for the last word, a value larger than any size, so min turns
        // it into the end of the line.
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        out.push_back(line.substr(at, end - at));
        at = end;
    }
}

std::optional<std::array<double, 3>> three_values(std::span<const std::string_view> args) {
    // Exactly three, since a missing value must not pass as 0.
    if (args.size() != 3)
        return std::nullopt;
    std::array<double, 3> v{};
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto d = parse_double(args[i]);
        if (!d)
            return std::nullopt;
        v.at(i) = *d;
    }
    return v;
}

std::optional<std::vector<std::uint8_t>> hex_bytes(std::span<const std::string_view> args) {
    // Joins the words first, so the grouping of digits is free: "53 42 00" and "5342 00" give the
    // same three bytes. No digits, or an odd number of them, is refused.
    std::string digits;
    for (const auto arg : args)
        digits += arg;
    if (digits.empty() || digits.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::uint8_t byte = 0;
        const auto res = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
        // Both characters must be used: for "4g" from_chars reads 4 and stops at the g, which the
        // pointer check catches. It refuses a 0x prefix in the same way.
        if (res.ec != std::errc() || res.ptr != digits.data() + i + 2)
            return std::nullopt;
        out.push_back(byte);
    }
    return out;
}

// Parses what follows "expect"; an empty text says what is wrong in why.
std::optional<expectation> parse_expectation(std::span<const std::string_view> args, std::string &why) {
    // text is filled before anything is checked, so the message for an unknown expectation can
    // quote it.
    expectation e;
    for (const auto arg : args)
        e.text += (e.text.empty() ? "" : " ") + std::string(arg);
    if (args.empty()) {
        why = "expect needs what to expect";
        return std::nullopt;
    }
    const auto what = args[0];
    const auto rest = args.subspan(1);
    // A seat other than P1 or P2, or none, falls through to the general message at the end, which
    // lists the accepted forms.
    if (what == "seat" && rest.size() == 1 && (rest[0] == "P1" || rest[0] == "P2")) {
        e.seat = true;
        e.player_two = rest[0] == "P2";
        return e;
    }
    if (what == "launch" && rest.size() <= 1) {
        e.what = kind::launch;
        // The single = is meant: it stores the parsed angle, and the condition then tests whether
        // there is one.
        if (!rest.empty() && !(e.angle = parse_double(rest[0]))) {
            why = "expect launch takes an angle in radians";
            return std::nullopt;
        }
        return e;
    }
    if (what == "ball" && (rest.empty() || rest.size() == 3)) {
        e.what = kind::ball;
        if (!rest.empty() && !(e.values = three_values(rest))) {
            why = "expect ball takes three numbers";
            return std::nullopt;
        }
        return e;
    }
    if (what == "tally" && rest.size() <= 1) {
        e.what = kind::tally;
        if (!rest.empty()) {
            const auto n = parse_unsigned(rest[0], 65535);
            if (!n) {
                why = "expect tally takes a count from 0 to 65535";
                return std::nullopt;
            }
            // Loses nothing, as parse_unsigned has already limited the value to 65535.
            e.count = static_cast<std::uint16_t>(*n);
        }
        return e;
    }
    if (rest.empty() && (what == "ended" || what == "closed")) {
        e.what = what == "ended" ? kind::ended : kind::closed;
        return e;
    }
    // words has split "bad tag" in two, so the second half arrives as an argument.
    if (what == "bad" && rest.size() == 1 && rest[0] == "tag") {
        e.what = kind::bad_tag;
        return e;
    }
    why = "cannot expect '" + e.text +
          "' (seat P1|P2, launch [ANGLE], ball [X Y Z], tally [N], ended, "
          "bad tag, closed)";
    return std::nullopt;
}

// Compares bit patterns, so 0.0 and -0.0 differ and a nan equals one with the same bits. Since
// number prints text that reads back as the same double, finite values copied from a ball line
// match exactly.
bool same_bits(const std::array<double, 3> &a, const std::array<double, 3> &b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a.at(i)) != std::bit_cast<std::uint64_t>(b.at(i)))
            return false;
    return true;
}

bool matches(const expectation &e, const message &msg) {
    // The kind must agree before the optional parts are read, because a field has meaning for
    // certain kinds only. For an angle of 0.7853981634, 0.785398 is about 1.6e-7 away and matches,
    // while 0.785399 is about 8.4e-7 away and does not. A nan angle matches nothing.
    if (msg.what != e.what)
        return false;
    // The angle as shown: millionths of a radian.
    if (e.angle && !(std::fabs(-msg.values[1] - *e.angle) <= 5e-7))
        return false;
    if (e.values && !same_bits(*e.values, msg.values))
        return false;
    return !e.count || *e.count == msg.count;
}

// Reports a failed command: at the line in a script, which then ends with
// status; interactively, and reading goes on.
int fail(const connection &s, const line_reader &in, int status, const std::string &why) {
    // A script's error names its place, for example "stdin:3: expected tally, got ended".
    // Interactively the status is dropped, so callers can pass one without asking which mode is
    // on.
    if (!s.script) {
        print_error(why);
        return CARRY_ON;
    }
    print_error(in.name + ":" + std::to_string(in.number) + ": " + why);
    return status;
}

int expect(connection &s, const line_reader &in, const expectation &e) {
    // Answered from the handshake, without waiting and without taking a message from the queue.
    if (e.seat) {
        if (e.player_two == s.player_two)
            return CARRY_ON;
        return fail(s, in, STATUS_UNMET,
                    "expected " + e.text + ", got seat " + (s.player_two ? SEAT_PLAYER2 : SEAT_PLAYER1));
    }
    // Matters only when the queue is empty: a message that came earlier is compared at once.
    const auto deadline = clock_type::now() + s.timeout;
    while (s.unexpected.empty()) {
        // pump queues the close as a message of its own, which can meet an "expect closed" further
        // down. At this point the connection has ended and nothing is left to compare.
        if (s.closed)
            return fail(s, in, STATUS_CLOSED, "connection closed by the server while expecting " + e.text);
        if (clock_type::now() >= deadline)
            return fail(s, in, STATUS_UNMET,
                        "expected " + e.text + ", nothing came within " + seconds_text(s.timeout));
        // One call may bring only part of a ball message and queue nothing, hence the loop.
        pump(s, deadline);
    }
    // The message is taken whether it matches or not: an expectation does not search ahead for a
    // later match. The copy is needed because pop_front destroys the original.
    const message got = s.unexpected.front();
    s.unexpected.pop_front();
    if (matches(e, got))
        return CARRY_ON;
    // Tested after matches, so an expected close is a success; an unexpected one gets its own
    // status rather than that of an unmet expectation.
    if (got.what == kind::closed)
        return fail(s, in, STATUS_CLOSED, "connection closed by the server while expecting " + e.text);
    return fail(s, in, STATUS_UNMET, "expected " + e.text + ", got " + describe(got));
}

int send_message(connection &s, const line_reader &in, std::span<const std::uint8_t> msg) {
    if (s.closed)
        return fail(s, in, STATUS_CLOSED, "cannot send: the server has closed the connection");
    if (send(s.sock, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) {
        // Copied before pump_now, whose own calls may change errno.
        const std::string why = std::strerror(errno);
        // Shows what the server sent before the connection broke, perhaps the reason for it.
        // closed is set afterwards, since pump does nothing once it is set.
        pump_now(s);
        s.closed = true;
        return fail(s, in, STATUS_CLOSED, "cannot send: " + why);
    }
    return CARRY_ON;
}

// Runs one line. Returns CARRY_ON, or the status the run ends with.
int run_command(connection &s, const line_reader &in, std::string_view line) {
    // The words point into line, which the caller keeps until the command is done.
    const auto all = words(line);
    if (all.empty() || all[0].starts_with('#'))
        return CARRY_ON;
    const auto cmd = all[0];
    const auto args = std::span(all).subspan(1);
    // fail decides by the mode whether a malformed command ends the run.
    const auto malformed = [&](const std::string &why) { return fail(s, in, STATUS_USAGE, why); };

    if (cmd == "ball") {
        const auto v = three_values(args);
        if (!v)
            return malformed("ball needs three numbers: ball X Y Z");
        const auto msg = ball_message((*v)[0], (*v)[1], (*v)[2]);
        return send_message(s, in, msg);
    }
    if (cmd == "tally" || cmd == "leave") {
        if (!args.empty())
            return malformed(std::string(cmd) + " takes no arguments");
        const std::uint8_t tag = cmd == "tally" ? TAG_TALLY : TAG_LEAVE;
        const int status = send_message(s, in, std::span(&tag, 1));
        // send_message sets closed when the send fails, so the game counts as over only if the
        // leave went out. A close by the server after that ends an interactive run with status 0.
        if (tag == TAG_LEAVE && !s.closed)
            s.game_over = true;
        return status;
    }
    if (cmd == "raw") {
        const auto data = hex_bytes(args);
        if (!data)
            return malformed("raw needs bytes in hexadecimal, two digits each: raw 53 42 00");
        // Sent without looking at the tag or the length, so unknown tags and partial messages can
        // be tried.
        return send_message(s, in, *data);
    }
    if (cmd == "sleep") {
        const auto t = args.size() == 1 ? parse_seconds(args[0]) : std::nullopt;
        if (!t)
            return malformed("sleep needs a number of seconds");
        const auto deadline = clock_type::now() + *t;
        // pump returns after each arrival, so it is called until the time is up. The test of
        // closed ends the pause early; without it the loop would spin, as pump returns at once on
        // a closed connection.
        while (clock_type::now() < deadline && !s.closed)
            pump(s, deadline);
        return CARRY_ON;
    }
    if (cmd == "expect") {
        std::string why;
        const auto e = parse_expectation(args, why);
        if (!e)
            return malformed(why);
        return expect(s, in, *e);
    }
    if (cmd == "quit" && args.empty())
        return STATUS_DONE;
    if (cmd == "help" && args.empty()) {
        std::fputs(USAGE, stdout);
        return CARRY_ON;
    }
    return malformed("unknown command '" + std::string(line.substr(line.find_first_not_of(" \t"))) +
                     "' (try help)");
}

// Reads what the descriptor has for the reader; marks its end.
void fill(line_reader &in) {
    std::array<char, 4096> buf{};
    const ssize_t n = read(in.fd, buf.data(), buf.size());
    // A signal is not the end of the input; the next poll in run brings the reader back here.
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        in.eof = true;
        return;
    }
    in.buf.append(buf.data(), static_cast<std::size_t>(n));
}

// A whole line from what has been read, or the last one at the end.
bool take_line(line_reader &in, std::string &line) {
    const auto nl = in.buf.find('\n');
    // Text without a newline waits for more, except at the end of the input, where it is the last
    // line. From "tally\nlea" the first call takes "tally" and leaves "lea".
    if (nl == std::string::npos && !(in.eof && !in.buf.empty()))
        return false;
    const std::size_t len = nl == std::string::npos ? in.buf.size() : nl;
    line = in.buf.substr(0, len);
    in.buf.erase(0, nl == std::string::npos ? len : len + 1);
    if (in.skipping) {
        // The end of a line too long to run.
        in.skipping = false;
        // The remains are handed over as an empty line, which run_command skips. The number is not
        // raised, as run counted the line when it refused it.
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
        // Lines already read are run before waiting again; poll would not wake for text that has
        // left the descriptor.
        if (take_line(in, line)) {
            // Shows what arrived before the command runs, so that the output keeps its order and
            // an interactive expect is not met by an older message.
            pump_now(s);
            // Interactively, expect waits for a message yet to come.
            if (!s.script)
                s.unexpected.clear();
            const int status = run_command(s, in, line);
            if (status != CARRY_ON)
                return status;
            continue;
        }
        // Reached after take_line has found nothing more, so a last line without a newline has
        // already run.
        if (in.eof) {
            pump_now(s);
            return STATUS_DONE;
        }
        if (in.buf.size() > MAX_LINE) {
            ++in.number;
            const int status = fail(s, in, STATUS_USAGE, "line longer than 4096 characters");
            if (status != CARRY_ON)
                return status;
            // Reached interactively, where the run goes on: the part read so far is dropped, and
            // take_line discards the rest up to the newline.
            in.buf.clear();
            in.skipping = true;
            continue;
        }
        // A script goes on after a close, because messages still queued, the close among them, may
        // be what its next lines expect.
        if (!s.script && s.closed) {
            if (s.game_over)
                return STATUS_DONE;
            print_error("connection closed by the server");
            return STATUS_CLOSED;
        }
        // poll ignores a negative descriptor. A socket at its end stays readable, so leaving it in
        // would wake the loop again and again while a script's input is awaited.
        std::array<pollfd, 2> fds{{{in.fd, POLLIN, 0}, {s.closed ? -1 : s.sock, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            print_error(std::string("poll: ") + std::strerror(errno));
            return STATUS_USAGE;
        }
        // Any event counts, not just POLLIN: a pipe whose writer has gone may report a hang-up
        // alone, and the read is what finds the end.
        if (fds[0].revents != 0)
            fill(in);
        if (fds[1].revents != 0)
            pump_now(s);
        // The messages have been shown already; dropping them keeps the queue from growing through
        // a long interactive session.
        if (!s.script)
            s.unexpected.clear();
    }
}

// The pointers refer to the program's arguments or to constants, so nothing here is freed. A null
// port stands for SERVER_PORT, and a null script for standard input.
struct options {
    const char *host = DEFAULT_HOST;
    const char *port = nullptr;
    const char *script = nullptr;
    ms timeout = DEFAULT_TIMEOUT;
    bool help = false;
};

// Returns CARRY_ON, or the status to exit with at once.
int parse_args(std::span<char *> args, options &opt) {
    std::vector<const char *> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            // Only noted here: the remaining arguments are still checked, so a bad one is reported
            // instead of the help.
            opt.help = true;
        } else if ((arg == "--script" || arg == "--timeout") && i + 1 < args.size()) {
            // The next argument is taken as the value whatever it looks like, which lets "--script
            // -" through.
            const char *value = args[++i];
            if (arg == "--script") {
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
            positional.push_back(args[i]);
        }
    }
    if (positional.size() > 2) {
        print_error("too many arguments (see --help)");
        return STATUS_USAGE;
    }
    if (!positional.empty())
        opt.host = positional[0];
    if (positional.size() == 2) {
        // Checked as a number but kept as text, the form getaddrinfo takes.
        const auto port = parse_unsigned(positional[1], 65535);
        if (!port || *port == 0) {
            print_error(std::string("not a port number: '") + positional[1] + "'");
            return STATUS_USAGE;
        }
        opt.port = positional[1];
    }
    return CARRY_ON;
}

} // namespace

int main(int argc, char **argv) {
    options opt;
    const int parsed = parse_args(std::span(argv, static_cast<std::size_t>(argc)), opt);
    if (parsed != CARRY_ON)
        return parsed;
    if (opt.help) {
        std::fputs(USAGE, stdout);
        return STATUS_DONE;
    }

    line_reader in;
    in.fd = STDIN_FILENO;
    // "-" keeps standard input, yet still makes the run a script below, even on a terminal.
    if (opt.script != nullptr && std::string_view(opt.script) != "-") {
        // Opened before connecting, so an unreadable script is reported without the server seeing
        // a client.
        in.fd = open(opt.script, O_RDONLY | O_CLOEXEC);
        if (in.fd < 0) {
            print_error(std::string("cannot read the script ") + opt.script + ": " + std::strerror(errno));
            return STATUS_USAGE;
        }
        in.name = opt.script;
    }

    connection s;
    s.timeout = opt.timeout;
    // Input from a pipe or a file is a script even without --script.
    s.script = opt.script != nullptr || isatty(in.fd) == 0;
    const std::string port = opt.port != nullptr ? opt.port : std::to_string(SERVER_PORT);
    std::string why;
    s.sock = connectsock(opt.host, port.c_str(), s.timeout, why);
    if (s.sock < 0) {
        print_error(std::string("cannot connect to ") + opt.host + " port " + port + ": " + why);
        return STATUS_NO_CONNECTION;
    }
    print_line(std::string("connected to ") + opt.host + " port " + port);

    int status = handshake(s);
    // Commands run only once seated; any other status from the handshake goes straight to the
    // exit.
    if (status == CARRY_ON)
        status = run(s, in);
    close(s.sock);
    if (in.fd != STDIN_FILENO)
        close(in.fd);
    return status;
}
