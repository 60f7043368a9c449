// The virez wire protocol: constants, message layouts and builders, the one
// owner of every fact on the wire. What the server's own units share besides
// lives in server.hpp; the page and the shell read these facts from
// web/wire.js and scripts/wire.sh, which wire-facts prints from this file.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A connection, as the server sees it:
//
//   server -> client   "VUZU"                      greeting, on accept
//   client -> server   "V0.7-r2" 00                version string (7 bytes also admitted)
//   server -> client   "EP"                        version rejection, then close
//   server -> client   "P1" | "P2"                 seat message
//   server -> P2       42 <ball state>             launch ball message, COUNTDOWN_SECONDS after "P2"
//
// Game messages, each starting with a one-byte tag:
//
//   client -> server   42 <24 bytes>   ball      -> other player, 42 + what one receive got
//   client -> server   53              tally     -> other player, 53 <count hi> <count lo>
//   client -> server   44              leave     -> other player, "DD"; game ends
//   client -> server   anything else   bad tag   -> sender, "ED"
//   server -> client   "DD"            ended notice, when the game ends
//
// The room door, ROOM_PORT, pairs two connections that give the same room
// code, and takes the version and the code together, which the client may
// send before the greeting arrives:
//
//   server -> client   "VUZU"                      greeting, on accept
//   client -> server   "V0.7-r2" 00 <code>         ROOM_HELLO_LEN bytes, code ROOM_CODE_LEN
//   server -> client   "EP"                        rejection: wrong version or malformed code
//   server -> client   "P1"                        first of its code: waits in the room
//   server -> client   "DD"                        no friend came within ROOM_WAIT_SECONDS
//   server -> client   "P2"                        second of its code: the game begins
//
// From the seat on, a room's game is the same as the public door's.
//
// Ball state: three IEEE 754 binary64 values, each little-endian:
//
//   offset  0   1 ........ 8   9 ....... 16   17 ...... 24
//          +---+-------------+--------------+--------------+
//          |42 |  value one  |  value two   | value three  |
//          +---+-------------+--------------+--------------+

inline constexpr std::uint16_t SERVER_PORT = 57005; // 0xdead
// The room door: private matches by code, beside the public door.
inline constexpr std::uint16_t ROOM_PORT = 57006; // 0xdeae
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

// A room code: ROOM_CODE_LEN characters of ROOM_CODE_ALPHABET (digits and
// lowercase letters without i, l, o and u, so a code read aloud or typed is
// not mistaken), 60 bits when drawn from a browser's or the kernel's random
// source: a code cannot be guessed while its room waits.
inline constexpr std::size_t ROOM_CODE_LEN = 12;
inline constexpr std::string_view ROOM_CODE_ALPHABET = "0123456789abcdefghjkmnpqrstvwxyz";
static_assert(ROOM_CODE_ALPHABET.size() == 32);

// The room door's handshake: the version string, NUL included, then the code.
inline constexpr std::size_t ROOM_HELLO_LEN = VERSION_STRING_LEN + ROOM_CODE_LEN;

// How long a room's first player waits for its friend before "DD" and the
// close: long enough to send a link and have it opened, short enough that an
// abandoned page does not hold its descriptor for long.
inline constexpr int ROOM_WAIT_SECONDS = 600;

constexpr bool room_code_valid(std::span<const char, ROOM_CODE_LEN> code) {
    return std::ranges::all_of(code,
                               [](char c) { return ROOM_CODE_ALPHABET.find(c) != std::string_view::npos; });
}

// How far a room hello's first n bytes can still be the start of a good one:
// false as soon as a byte is wrong, so a bad hello is rejected without waiting
// for the rest.
constexpr bool room_hello_prefix_valid(std::span<const char> got) {
    for (std::size_t i = 0; i < got.size() && i < ROOM_HELLO_LEN; ++i) {
        const bool good = i < VERSION_STRING_LEN ? got[i] == VERSION_STRING.at(i)
                                                 : ROOM_CODE_ALPHABET.find(got[i]) != std::string_view::npos;
        if (!good)
            return false;
    }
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

// The seconds between the seat "P2" and the launch: the server counts them
// down on its console, one line a second.
inline constexpr int COUNTDOWN_SECONDS = 5;

// The launch angle for a draw r of the C library's rand(), one draw a game.
constexpr int launch_angle(int r) {
    return (r % LAUNCH_ANGLE_SPAN) + LAUNCH_ANGLE_BASE;
}
// rand() is never seeded, so with the GNU C library every run of the server
// launches its first two games with these draws (docs/protocol.md).
inline constexpr int FIRST_RAND_DRAW = 1804289383;
inline constexpr int SECOND_RAND_DRAW = 846930886;
inline constexpr int FIRST_LAUNCH_ANGLE = launch_angle(FIRST_RAND_DRAW);
inline constexpr int SECOND_LAUNCH_ANGLE = launch_angle(SECOND_RAND_DRAW);
static_assert(FIRST_LAUNCH_ANGLE == 1800973 && SECOND_LAUNCH_ANGLE == 1057240);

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

// The launch of a fresh server's first game, as the GNU C library draws it.
inline constexpr std::array<std::uint8_t, BALL_MSG_LEN> FIRST_LAUNCH = launch_message(FIRST_LAUNCH_ANGLE);
