// virez-cli's parts, each in a file of its own: the session with the server
// and what it shows (session.cpp), the commands (commands.cpp), and the
// command line and the run (main.cpp).
#pragma once

#include "client.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Exit statuses, as --help lists them; 2 to 6 are every client tool's
// (client.hpp).
inline constexpr int STATUS_DONE = 0;
inline constexpr int STATUS_UNMET = 1;
// What a command returns when reading goes on.
inline constexpr int CARRY_ON = -1;

// Long enough for the five-second countdown, and for a handshake queued
// behind a silent client that the server holds for five seconds.
inline constexpr ms DEFAULT_TIMEOUT = 10s;
inline constexpr std::size_t MAX_LINE = 4096;

// The --help text, which the help command shows too.
extern const char *const USAGE;

// What the session shows: the server's messages, decoded, and what becomes
// of the connection.
enum class event_kind : std::uint8_t { launch, ball, tally, ended, bad_tag, unknown, incomplete, closed };

struct event {
    event_kind what = event_kind::unknown;
    std::array<double, 3> values{}; // launch, ball
    std::uint16_t count = 0;        // tally
    std::vector<std::uint8_t> raw;  // unknown, incomplete
};

// What an expect command asks for; the optional parts are checked when given.
struct expectation {
    std::string text;
    bool seat = false;
    bool player_two = false;
    event_kind what = event_kind::unknown;
    std::optional<double> angle;
    std::optional<std::array<double, 3>> values;
    std::optional<std::uint16_t> count;
};

struct connection {
    int sock = -1;
    bool script = false;
    ms timeout = DEFAULT_TIMEOUT;
    bool player_two = false;
    bool launched = false;        // player two's first message has come
    bool closed = false;          // the server has ended the connection
    bool game_over = false;       // an ended notice came, or this client left
    framer inbox;                 // received, not yet a whole message
    std::deque<event> unexpected; // whole messages no expect has taken yet
};

// Commands, read from a descriptor as they come.
struct line_reader {
    int fd = -1;
    std::string name = "stdin"; // shown before a script's line numbers
    std::string buf;
    bool eof = false;
    bool skipping = false; // the rest of a line too long to run
    int number = 0;
};

// ---------------------------------------------------------------- session.cpp

// A line on standard output, stamped with the wall-clock time.
void print_line(const std::string &text);
void print_error(const std::string &text);
std::string describe(const event &msg);
std::string seconds_text(ms t);

// Receives within the deadline and shows every whole message; at the close,
// shows what is left of a message cut short, and the close itself.
void pump(connection &s, clock_type::time_point deadline);
void pump_now(connection &s);

// Greeting, version string, seat, each shown as it passes. Returns CARRY_ON
// when seated, otherwise the exit status.
int pass_handshake(connection &s);

// ---------------------------------------------------------------- commands.cpp

std::optional<double> parse_double(std::string_view text);
std::optional<unsigned long> parse_unsigned(std::string_view text, unsigned long max);
std::optional<ms> parse_seconds(std::string_view text);

// Reports a failed command: at the line in a script, which then ends with
// status; interactively, and reading goes on.
int fail(const connection &s, const line_reader &in, int status, const std::string &why);

// Runs one line. Returns CARRY_ON, or the status the run ends with.
int run_command(connection &s, const line_reader &in, std::string_view line);
