// virez-bot's parts: what the command line chooses, and one match played on a
// connection of its own (match.cpp), which the run (main.cpp) repeats.
#pragma once

#include "client.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// Exit statuses, as --help lists them; 2 to 6 are every client tool's
// (client.hpp).
inline constexpr int STATUS_DONE = 0;
inline constexpr int STATUS_PARTNER_LEFT = 1;
inline constexpr int STATUS_INTERRUPTED = 7;

// The bot's patience with the connect and with each step of the handshake.
inline constexpr std::chrono::milliseconds JOIN_PATIENCE = DEFAULT_PATIENCE;

struct bot_options {
    std::string host = "127.0.0.1";
    std::string port = std::to_string(SERVER_PORT);
    unsigned long games = 1; // 0: for ever, until SIGINT or SIGTERM
    int points = 7;          // a match is won by the first to this many points
    double skill = 0.8;      // the chance of returning each ball
    // --room: each match joins this room on the room door (ROOM_PORT unless
    // a port is given) instead of the public door's next partner.
    std::optional<room_code> room;
};

enum class match_end : std::uint8_t {
    won,
    lost,
    partner_left,   // an ended notice before either side had won
    partner_silent, // no ball or tally for STALL_TIMEOUT: the bot left the game
    stopped,        // SIGINT or SIGTERM: the bot left the game
    failed,         // the run ends: see the status
};

struct match_outcome {
    match_end end = match_end::failed;
    int status = STATUS_DONE; // for failed: the status the run exits with
};

// Plays match `number` of the run on a new connection to the server and
// prints its lines on standard output, a failure's reason on standard error.
// stop_fd becomes readable when the bot is to stop (a signalfd); rng is the
// run's random state, which each draw advances.
match_outcome play_match(const bot_options &opt, unsigned long number, int stop_fd, std::uint64_t &rng);
