// The client's side of the virez wire, for every tool: connecting, the
// handshake, framing the server's byte stream into messages (and a client's
// stream, for a tool that stands where the server does), and what the
// tools' command lines share.
#pragma once

#include "protocol.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

// Exit statuses every client tool gives for the same ends, as their --help
// texts list them; what 0, 1 and 7 mean is each tool's own.
inline constexpr int STATUS_USAGE = 2;
inline constexpr int STATUS_NO_CONNECTION = 3;
inline constexpr int STATUS_REJECTED = 4;
inline constexpr int STATUS_CLOSED = 5;
inline constexpr int STATUS_NOT_VIREZ = 6;

// How long a client tool waits by default for the connect and for each step
// of the handshake: long enough for the countdown between the seat "P2" and
// the launch, with room to spare on a busy machine.
inline constexpr std::chrono::milliseconds DEFAULT_PATIENCE{10000};
static_assert(DEFAULT_PATIENCE > std::chrono::seconds{COUNTDOWN_SECONDS});

// The positional arguments HOST [PORT] that follow a tool's options: host and
// port take those given and keep their defaults otherwise. Returns what is
// wrong with them, for the tool to show as a usage error, or "" when nothing
// is: more than two, or a port that is not a number from 1 to 65535.
std::string parse_host_port(std::span<const std::string_view> positional, std::string &host,
                            std::string &port);

// A --help text with every "{name}" of it replaced by its value, so that the
// facts it states (the port, the countdown, a default) come from where the
// program has them.
struct text_value {
    std::string_view name;
    std::string value;
};
std::string filled_in(std::string_view text, std::initializer_list<text_value> values);

// Connects to host (a name or an address) on port within timeout, trying each
// address the name has in turn; from the numeric address source when one is
// given (bound before the connect). Returns a blocking connected descriptor
// with TCP_NODELAY set, or -1 with the reason, readable as it stands, in error.
int dial(const std::string &host, const std::string &port, std::chrono::milliseconds timeout,
         std::string &error, const std::string &source = {});

enum class handshake_result : std::uint8_t { seat_one, seat_two, rejected, not_virez, closed, timed_out };

// How far a handshake got, for a client that reports each step.
struct handshake_state {
    // In: the version string has already gone out, ahead of the greeting, as
    // a client in a hurry sends it.
    bool version_sent = false;
    // Out: the greeting came (the version string was then sent, or its send
    // failed and the result is closed).
    bool greeted = false;
    // Out: the bytes that came where the greeting or the seat belonged, as
    // many as had come when the handshake ended.
    std::array<std::uint8_t, 4> got{};
    std::size_t got_len = 0;
};

// Takes the greeting, sends the version string and takes the seat ("P1",
// "P2") or the version rejection; each of the two waits lasts at most
// timeout. It reads exactly the bytes of the greeting and of the seat and
// never past them, so whatever the server sends next stays in the socket for
// the caller. A send that fails counts as the connection closed.
handshake_result handshake(int fd, std::chrono::milliseconds timeout, handshake_state &state);
// Whether bytes are the whole of one of the server's fixed texts.
bool same_text(std::span<const std::uint8_t> bytes, const char *text);
// What the two bytes that answer the version string say: a seat, the
// rejection, or neither (not a virez server).
handshake_result seat_result(std::span<const std::uint8_t, 2> seat);
handshake_result handshake(int fd, std::chrono::milliseconds timeout);

// --- The room door ----------------------------------------------------------

// A room code as the wire carries it: ROOM_CODE_LEN characters of
// ROOM_CODE_ALPHABET.
using room_code = std::array<char, ROOM_CODE_LEN>;

// A new room code from the kernel's random source (getrandom), each
// character drawn uniformly from the alphabet's 32: a byte's low five bits,
// which 256 divides evenly, so no character is likelier than another.
// Returns false with errno set when the kernel gives no random bytes.
bool make_room_code(room_code &out);
// What is wrong with text as a room code, "" when nothing is: its length, or
// the first character outside the alphabet. Upper case is wrong here like
// any other character: a tool that lets people type a code lower-cases it
// first (room_code_from_typed).
std::string room_code_problem(std::string_view text);
// A code as a person types it: lower-cased (the server takes no upper case),
// then checked. Returns what is wrong with it, or "" with out set.
std::string room_code_from_typed(std::string_view typed, room_code &out);
std::string_view room_code_text(const room_code &code);

// The room door's hello: the version string, NUL included, then the code.
std::array<char, ROOM_HELLO_LEN> room_hello(const room_code &code);

// Joins a room on a connection to the room door (ROOM_PORT): sends the hello
// at once, before the greeting, then takes the greeting and the seat as
// handshake does. seat_one: the client waits in the room for its friend
// (an ended notice "DD" then means the room's wait ran out, or the server
// gave the room up); seat_two: the friend was there, and the game begins.
handshake_result join_room(int fd, const room_code &code, std::chrono::milliseconds timeout,
                           handshake_state &state);

// What a message from the server is, told by its first byte and its text.
enum class message_kind : std::uint8_t {
    greeting,  // "VUZU"
    rejection, // "EP"
    seat_one,  // "P1"
    seat_two,  // "P2"
    ball,      // 42 and 24 bytes of ball state
    tally,     // 53 and a count
    ended,     // "DD"
    bad_tag,   // "ED"
    unknown,   // one byte that begins none of the above: not a virez message
};

inline constexpr std::size_t MAX_MESSAGE_LEN = BALL_MSG_LEN;

// One whole message, its bytes copied out of the stream.
struct message {
    message_kind kind = message_kind::unknown;
    std::array<std::uint8_t, MAX_MESSAGE_LEN> bytes{};
    std::size_t len = 0;
};

// The beginning of a message whose rest has not arrived yet.
struct framer {
    std::array<std::uint8_t, MAX_MESSAGE_LEN> part{};
    std::size_t part_len = 0;
};

// Takes the next whole message from what the framer holds followed by data,
// in any cuts, and moves data past the bytes it used. Returns false when
// data ends inside a message; its beginning then waits in the framer for the
// next call. A byte that begins no message, or a text that departs from
// every message its first byte could begin, is taken as one unknown byte,
// and framing goes on with the byte after it.
bool next_message(framer &f, std::span<const std::uint8_t> &data, message &out);

// The three values of a ball message, each stored least significant byte
// first (the reverse of ball_message).
std::array<double, 3> ball_values(const message &m);
// The same from a whole ball message's 25 bytes, the tag first.
std::array<double, 3> ball_values(std::span<const std::uint8_t, BALL_MSG_LEN> bytes);

// What a client sends once it is past its version string, as the server
// reads it: a ball message (the tag and 24 bytes), a tally, a leave, or a
// byte that is none of the three tags.
enum class client_kind : std::uint8_t { ball, tally, leave, bad_tag };

struct client_message {
    client_kind kind = client_kind::bad_tag;
    std::array<std::uint8_t, MAX_MESSAGE_LEN> bytes{};
    std::size_t len = 0;
};

// Takes the next whole client message from what the framer holds followed by
// data, in any cuts, as next_message does for the server's stream. Returns
// false when data ends inside a ball message, whose beginning then waits in
// the framer.
bool next_client_message(framer &f, std::span<const std::uint8_t> &data, client_message &out);

// The count of a tally message, stored high byte first (the reverse of
// tally_message).
std::uint16_t tally_count(const message &m);
