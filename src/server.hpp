// The server's own declarations, shared by its units: the record the lobby
// hands to a game thread, the bounds on its waits and sends, and the
// procedures of one connection and of one game.
#pragma once

#include "protocol.hpp"

#include <netinet/in.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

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

// How many connections may be in their handshake at once. Each holds a
// descriptor for at most HANDSHAKE_TIMEOUT. An honest client answers within
// a round trip, so a full lobby is one flooded with silent connections; the
// next connection accepted then closes a handshake (the oldest of the source
// that holds the most), judged on what it sent ("EP" for nothing, as when
// its bound runs out). Making accepting wait instead would let a flood hold
// the door again.
//
// The cap is how long a handshake lives under a flood from many sources,
// each holding one: the cap over the flood's rate. It must outlast an
// honest client's slowest answer at the highest rate the edge lets in, and
// leave the games their descriptors: so one descriptor in
// HANDSHAKE_SHARE of the process's limit, and at most MAX_HANDSHAKES. At
// our hosts' 20,000 that is 4,000, 0.67 s at 6,000 connections a second,
// beside 7,997 games; a limit of 1,024 gives 204, which leaves a flood
// 80% of the descriptors to the games.
inline constexpr std::size_t MAX_HANDSHAKES = 4096;
inline constexpr std::uint64_t HANDSHAKE_SHARE = 5;

constexpr std::size_t handshake_cap(std::uint64_t descriptor_limit) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(MAX_HANDSHAKES, descriptor_limit / HANDSHAKE_SHARE));
}

// A room's first player waits at most ROOM_WAIT for its friend, then gets
// "DD" and is closed. A test build may set a shorter wait, to see it run out.
#ifndef VIREZ_ROOM_WAIT_SECONDS
#define VIREZ_ROOM_WAIT_SECONDS ROOM_WAIT_SECONDS // NOLINT(cppcoreguidelines-macro-usage)
#endif
inline constexpr std::chrono::seconds ROOM_WAIT{VIREZ_ROOM_WAIT_SECONDS};

// How many rooms may wait for their second player at once. Each holds a
// descriptor for up to ROOM_WAIT, far longer than a handshake, so the cap
// keeps abandoned or hoarded rooms to a small share of the descriptors the
// games need: 1,024 of 20,000. A full lobby gives up the oldest waiting room
// of the source that holds the most (its player gets "DD"), as it does with
// handshakes, so one source's hoard costs only its own rooms.
inline constexpr std::size_t MAX_WAITING_ROOMS = 1024;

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

// Every procedure of the server that can fail says so the same way: true
// when it did what its name says, false when it could not; one with more than
// two outcomes returns an enum class that names each.

// Sends a message in one send that raises no SIGPIPE, unless that send waited
// SEND_SLICE in vain: then the rest goes in further sends. Returns true when
// the whole message went, false when a send failed or SEND_BOUND passed
// before it had all gone. A message is never cut short by the bound: it
// counts as sent only whole.
bool send_message(int sock, const void *data, std::size_t len);

// Sends text without its terminator with send_message.
bool send_text(int sock, const char *text);

// send_text, on failure closing sock and setting it to -1, so the caller sees
// that the connection is gone.
bool send_text_or_close(int &sock, const char *text);

// The milliseconds from now to deadline, rounded up and never below 0, as
// poll's time-out.
int poll_millis(std::chrono::steady_clock::time_point deadline);

// Waits until fd is readable, at its end or in error, for at most timeout
// (an interrupted wait goes on until the same deadline). Returns false when
// the time ran out or the wait failed.
bool readable_within(int fd, std::chrono::milliseconds timeout);

// The first half of the handshake: sends a new connection the greeting.
// Returns false when it could not be sent; the connection is then closed.
bool greet(int sock);

// The second half: takes one receive of at most 8 bytes, without waiting, and
// compares. Returns true when admitted (the connection stays open), false
// when rejected ("EP" sent when it can be, the connection closed).
bool check_version(int sock);

// What handling one message leaves the game with.
enum class handler_status : std::uint8_t {
    carry_on = 0,
    send_failed = 1,
    sender_gone = 2,
};

// Reads one message from `from` and acts on it by the direction rules; `from`
// must be readable, at its end or in error. `tally` is the sender's. `from` or
// `to` is set to -1 when a fixed text cannot be sent on it and
// send_text_or_close closes it.
handler_status handle_message(int &from, int &to, std::uint16_t &tally);

// Entry of a game thread. Takes ownership of the player_pair (allocated with
// new) and of both its connections; releases and closes them all itself.
void *game_thread(void *arg);
