// A game as the bench plays it, and the event loops that serve its players:
// the messages sent and expected, their checks (traffic.cpp).
#pragma once

#include "client.hpp"
#include "common.hpp"
#include "options.hpp"

#include <deque>
#include <mutex>
#include <queue>
#include <vector>

namespace bench {

// ---------------------------------------------------------------- a game

struct expectation {
    std::array<std::uint8_t, BALL_MSG_LEN> bytes{};
    std::uint8_t len = 0;
    kind what = kind::ball;
    bool ping = false;  // the responder answers it; otherwise it ends a round trip
    bool aside = false; // sent beside a round trip: checked, and nothing follows
    std::uint64_t seq = 0;
    std::int64_t t = 0; // intended send time of the round trip's first message
};

struct ws_conn;

struct side {
    int fd = -1;
    ws_conn *ws = nullptr;               // through a bridge: the WebSocket on fd
    std::deque<expectation> relayed;     // from the other player, in its order
    std::deque<expectation> replies;     // the server's answers to this player's own messages
    framer frame;                        // the server's stream
    std::array<std::uint8_t, 32> part{}; // a peer's stream: a message begun
    std::size_t part_len = 0;
    std::vector<std::uint8_t> out;
    std::size_t out_off = 0;
    bool want_out = false;
    bool eof = false;
    std::uint16_t tallies = 0;
    std::vector<std::uint8_t> tail; // what arrives after the leave
};

enum class phase : std::uint8_t { countdown, playing, draining, leaving, done };

// Each player is served by its own event loop where there are two or more, as
// two real clients would be; the game's state is shared under its lock.
struct game {
    std::mutex lock;
    std::array<side, 2> s;
    std::uint64_t id = 0;
    phase at = phase::countdown;
    std::int64_t p2_ns = 0;
    std::int64_t deadline = 0; // of the current phase
    std::int64_t next_send = 0;
    std::uint64_t seq = 0;
    std::uint64_t rng = 0;
};

// One event loop: a thread with its epoll set and the games it owns.
struct loop {
    const options *opt = nullptr;
    mode how = mode::server;
    shared_block *shared = nullptr;
    worker_stats *stats = nullptr;
    int ep = -1;
    int wake = -1;
    std::mutex lock;
    std::vector<std::pair<game *, int>> inbox; // players to serve
    bool seating_over = false;                 // under lock
    std::vector<std::pair<game *, int>> players;
    std::vector<game *> games; // whose player one this loop serves: it keeps their time
    using timer = std::pair<std::int64_t, game *>;
    std::priority_queue<timer, std::vector<timer>, std::greater<>> timers;
    totals t;                   // added to the process's at the end
    std::uint64_t received = 0; // not yet added to the live count
    std::int64_t interval_ns = 0;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(RECEIVE_BYTES);
    // A peer's stream: the beginning of a message, then what one receive got.
    std::vector<std::uint8_t> peer_buf = std::vector<std::uint8_t>(RECEIVE_BYTES + BALL_MSG_LEN);
    // A WebSocket's payload, as one receive got it.
    std::vector<std::uint8_t> ws_data;
};

// ---------------------------------------------------------------- traffic.cpp

// The bench's pseudo-random numbers (splitmix64): the traffic's choices and
// the WebSocket masks.
std::uint64_t splitmix(std::uint64_t &state);

// One event loop's thread: serves its players until every game it holds is
// over and seating has ended.
void run_loop(loop &l, std::vector<game> &all);

} // namespace bench
