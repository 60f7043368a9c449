// The virez wire protocol: constants, message layouts and builders, and what
// the lobby hands to a game thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

// A connection, as the server sees it:
//
//   server -> client   "VUZU"                      greeting, on accept
//   client -> server   "V0.7-r2" 00                version string (7 bytes also admitted)
//   server -> client   "EP"                        version rejection, then close
//   server -> client   "P1" | "P2"                 seat message
//   server -> P2       42 <ball state>             launch ball message, 5 s after "P2"
//
// Game messages, each starting with a one-byte tag:
//
//   client -> server   42 <24 bytes>   ball      -> other player, 42 + what one receive got
//   client -> server   53              tally     -> other player, 53 <count hi> <count lo>
//   client -> server   44              leave     -> other player, "DD"; game ends
//   client -> server   anything else   bad tag   -> sender, "ED"
//   server -> client   "DD"            ended notice, when the game ends
//
// Ball state: three IEEE 754 binary64 values, each little-endian:
//
//   offset  0   1 ........ 8   9 ....... 16   17 ...... 24
//          +---+-------------+--------------+--------------+
//          |42 |  value one  |  value two   | value three  |
//          +---+-------------+--------------+--------------+

inline constexpr std::uint16_t SERVER_PORT = 57005; // 0xdead
inline constexpr const char *PROTOCOL_VERSION = "0.7-r2";

inline constexpr std::uint8_t TAG_BALL = 0x42;  // 'B'
inline constexpr std::uint8_t TAG_TALLY = 0x53; // 'S'
inline constexpr std::uint8_t TAG_LEAVE = 0x44; // 'D'

inline constexpr std::size_t BALL_STATE_LEN = 24;
inline constexpr std::size_t BALL_MSG_LEN = 1 + BALL_STATE_LEN;
inline constexpr std::size_t TALLY_MSG_LEN = 3;

// Fixed texts, sent without their terminator.
inline constexpr const char *GREETING = "VUZU";
inline constexpr const char *VERSION_REJECTION = "EP";
inline constexpr const char *SEAT_PLAYER1 = "P1";
inline constexpr const char *SEAT_PLAYER2 = "P2";
inline constexpr const char *ENDED_NOTICE = "DD";
inline constexpr const char *BAD_TAG_REPLY = "ED";

// "V", the protocol version, and a NUL that is part of it: built from
// PROTOCOL_VERSION so that the banner and the handshake always agree.
inline constexpr std::size_t VERSION_STRING_LEN = 8;
inline constexpr std::array<char, VERSION_STRING_LEN> VERSION_STRING = [] {
    std::array<char, VERSION_STRING_LEN> s{'V'};
    for (std::size_t i = 0; PROTOCOL_VERSION[i] != '\0'; ++i)
        s.at(i + 1) = PROTOCOL_VERSION[i];
    return s;
}();
static_assert(VERSION_STRING[6] == '2' && VERSION_STRING[7] == '\0');

// The handshake's answer: exactly the bytes one receive of at most 8 bytes
// brought into a zeroed buffer. Seven characters without the NUL pass, since
// the buffer's own zero stands for it.
constexpr bool version_accepted(std::span<const char, VERSION_STRING_LEN> received) {
    for (std::size_t i = 0; i < VERSION_STRING_LEN; ++i)
        if (received[i] != VERSION_STRING.at(i))
            return false;
    return true;
}

// A ball message from three values, each stored least significant byte first
// whatever the host's byte order.
constexpr std::array<std::uint8_t, BALL_MSG_LEN> ball_message(double v1, double v2, double v3) {
    std::array<std::uint8_t, BALL_MSG_LEN> msg{TAG_BALL};
    const std::array<double, 3> values{v1, v2, v3};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(values.at(i));
        for (std::size_t b = 0; b < 8; ++b)
            msg.at(1 + (8 * i) + b) = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return msg;
}

// The server's tally message: the tag, then the count big-endian.
constexpr std::array<std::uint8_t, TALLY_MSG_LEN> tally_message(std::uint16_t count) {
    return {TAG_TALLY, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xff)};
}

// Launch angle: n millionths of a radian, n from LAUNCH_ANGLE_BASE to
// LAUNCH_ANGLE_BASE + LAUNCH_ANGLE_SPAN - 1 (just below pi/4 to just below 3pi/4).
inline constexpr int LAUNCH_ANGLE_BASE = 785398;
inline constexpr int LAUNCH_ANGLE_SPAN = 1570796;
inline constexpr int LAUNCH_ANGLE_DIVISOR = 1000000;

// The launch's second value for n: minus n / 10^6, rounded to nearest-even
// first to a 64-bit significand (the x87 extended format's precision), then to
// binary64. Done in exact integer arithmetic, so every platform sends the same
// bits, including for the 401 values of n where the double rounding differs
// from rounding once.
constexpr double launch_value(int n) {
    constexpr std::uint64_t divisor = LAUNCH_ANGLE_DIVISOR;
    constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;
    // Long division: the quotient's leading 64 bits in sig, value sig * 2^exp.
    std::uint64_t sig = static_cast<std::uint64_t>(n) / divisor;
    std::uint64_t rem = static_cast<std::uint64_t>(n) % divisor;
    int exp = 0;
    while (sig < top_bit) {
        rem <<= 1;
        sig = (sig << 1) | (rem >= divisor ? 1 : 0);
        if (rem >= divisor)
            rem -= divisor;
        --exp;
    }
    // First rounding, to 64 bits, on the remainder.
    if (2 * rem > divisor || (2 * rem == divisor && (sig & 1) != 0)) {
        // Rounding up all ones carries into a new leading bit.
        if (sig == ~std::uint64_t{0}) {
            sig = top_bit;
            ++exp;
        } else {
            ++sig;
        }
    }
    // Second rounding, to the 53 bits of binary64, on the 11 bits dropped.
    constexpr std::uint64_t half = std::uint64_t{1} << 10;
    const std::uint64_t dropped = sig & ((half << 1) - 1);
    std::uint64_t sig53 = sig >> 11;
    exp += 11;
    if (dropped > half || (dropped == half && (sig53 & 1) != 0)) {
        if (++sig53 == std::uint64_t{1} << 53) {
            sig53 >>= 1;
            ++exp;
        }
    }
    const int biased = exp + 52 + 1023;
    const std::uint64_t sign = top_bit;
    return std::bit_cast<double>(sign | (static_cast<std::uint64_t>(biased) << 52) |
                                 (sig53 & ((std::uint64_t{1} << 52) - 1)));
}

inline constexpr double LAUNCH_FIRST_VALUE = 0.5;
inline constexpr double LAUNCH_THIRD_VALUE = 4.0;

// The launch ball message for n millionths of a radian.
constexpr std::array<std::uint8_t, BALL_MSG_LEN> launch_message(int n) {
    return ball_message(LAUNCH_FIRST_VALUE, launch_value(n), LAUNCH_THIRD_VALUE);
}

// The record that carries one game's two admitted connections from the lobby to
// its game thread. The peer addresses are filled by accept and never read.
struct player_pair {
    std::int32_t player1_sock;
    std::int32_t player2_sock;
    sockaddr_in player1_addr;
    sockaddr_in player2_addr;
};
static_assert(sizeof(player_pair) == 40);

// Bounds on the two waits for a client that could otherwise last for ever.
// A client that has not answered the greeting within HANDSHAKE_TIMEOUT of its
// accept is rejected; the lobby waits on every handshake at once, so a silent
// client holds up no other. A ball tag whose ball state has not begun to
// arrive within BALL_STATE_TIMEOUT counts as its sender gone, so one stalled
// player cannot freeze its game. Bytes that do arrive in time are handled
// exactly as without the bound.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds BALL_STATE_TIMEOUT{5000};

// How many connections may be in their handshake at once: each holds a
// descriptor for at most HANDSHAKE_TIMEOUT, so handshakes never take more
// than 1,024 of the descriptors the games need (20,000 on our hosts). An
// honest client answers within a round trip, so a full lobby is one flooded
// with silent connections; the next connection accepted then closes the
// oldest handshake, judged on what it sent ("EP" for nothing, as when its
// bound runs out). Making accepting wait instead would let a flood hold the
// door again.
inline constexpr std::size_t MAX_HANDSHAKES = 1024;

// Bound on a send to a connection that takes nothing. A send waits only once
// the peer's receive buffer and the connection's send buffer are full: a few
// hundred kilobytes at the least, which a client that reads at all never lets
// pile up at the pace of a game. So the bound meets only a reader that has
// stopped while its partner floods, and while it runs that game is frozen.
// 5 s, like the two bounds above: a game with a stopped reader ends within
// about 10 s (its relayed message, then its ended notice). The sends of every
// accepted connection wait at most SEND_SLICE at a time (SO_SNDTIMEO, set once
// at the accept: nothing per message), and a message that has not found room
// in the connection's send buffer within SEND_BOUND of such waits counts as
// not sent.
inline constexpr std::chrono::milliseconds SEND_BOUND{5000};
inline constexpr std::chrono::milliseconds SEND_SLICE{1000};
static_assert(SEND_BOUND % SEND_SLICE == std::chrono::milliseconds{0});

// Sends a message in one send that raises no SIGPIPE, and returns what send
// returned, unless that send waited SEND_SLICE in vain: then the rest goes in
// further sends, and -1 is returned when SEND_BOUND passes before it has all
// gone. A message is never cut short by the bound: it counts as sent only
// whole.
ssize_t send_message(int sock, const void *data, std::size_t len);

// Sends text without its terminator with send_message.
ssize_t send_text(int sock, const char *text);

// Like send_text, a short send counting as success; on failure closes sock
// and sets it to -1, so the caller sees that the connection is gone. Returns
// 0 or -1.
std::int8_t sendstr(int &sock, const char *text);

// Waits until fd is readable, at its end or in error, for at most timeout
// (an interrupted wait goes on until the same deadline). Returns 1 when fd is
// ready, 0 when the time ran out, -1 when the wait failed.
int wait_readable(int fd, std::chrono::milliseconds timeout);

// The first half of the handshake: sends a new connection the greeting.
// Returns 1 when it went, 0 when it could not be sent (the connection is then
// closed).
int greet(int sock);

// The second half: takes one receive of at most 8 bytes, without waiting, and
// compares. Returns 1 when admitted (the connection stays open), 0 when
// rejected ("EP" sent when it can be, the connection closed).
int checkplayer(int sock);

// What handling one message leaves the game with.
enum class handler_status : std::uint8_t {
    carry_on = 0,
    send_failed = 1,
    sender_gone = 2,
};

// Reads one message from `from` and acts on it by the direction rules; `from`
// must be readable, at its end or in error. `tally` is the sender's. `from` or
// `to` is set to -1 when a send on it fails and sendstr closes it.
handler_status handle_incoming_data(int &from, int &to, std::uint16_t &tally);

// Entry of a game thread. Takes ownership of the player_pair (allocated with
// new) and of both its connections; releases and closes them all itself.
void *game_thread(void *arg);
