// virez-cli's parts, each in a file of its own: the session with the server
// and what it shows (session.cpp), the commands (commands.cpp), the command
// line and the run (main.cpp); and the status command, which reads a running
// server's figures from /proc (proc.cpp) and reports them (status.cpp).
#pragma once

#include "client.hpp"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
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
// status: the server's /proc entries cannot be read, or the output file
// cannot be written.
inline constexpr int STATUS_UNREADABLE = 7;
// What a command returns when reading goes on.
inline constexpr int CARRY_ON = -1;

// The bound on the connect, each step of the handshake and each expect,
// unless --timeout says otherwise.
inline constexpr ms DEFAULT_TIMEOUT = DEFAULT_PATIENCE;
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
    bool launched = false;         // player two's first message has come
    bool closed = false;           // the server has ended the connection
    bool game_over = false;        // an ended notice came, or this client left
    framer inbox;                  // received, not yet a whole message
    std::deque<event> unexpected;  // whole messages no expect has taken yet
    std::optional<room_code> code; // on the room door: the room joined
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

// ---------------------------------------------------------------- proc.cpp

// The server's program name, as /proc/PID/status gives it.
inline constexpr std::string_view SERVER_NAME = "virez";

// A server's figures, as /proc gives them.
struct server_figures {
    pid_t pid = -1;
    std::string binary;           // the path of the executable it runs
    bool binary_replaced = false; // the path names another file now, or none
    double uptime_seconds = 0;
    double start_time_seconds = 0; // since the epoch
    int threads = 0;
    int runtime_threads = 0; // a sanitizer runtime's own, counted in threads
    int descriptors = 0;
    long long descriptor_limit = 0; // the soft limit; -1 for unlimited
    int connections = 0;            // TCP sockets on either door's port, but the listeners
    int handshakes = 0;             // connections non-blocking: the lobby's in their handshake
    int rooms_waiting = 0;          // room door connections the lobby watches only for their end
    int hung_up = 0;                // the others whose client has closed its end, not yet noticed
    std::uint64_t resident_bytes = 0;
};

// Finds the process that holds the socket listening on the game port in this
// network namespace, then checks it as check_server does. Returns
// STATUS_DONE with pid set, or an exit status with the reason in why.
int find_server(pid_t &pid, std::string &why);
// Checks that pid is a virez server: a process named virez that listens on
// the game port. A thread's ID is taken for its process's.
int check_server(pid_t &pid, std::string &why);
// Reads the server's figures: those that move with the games until two
// readings in a row agree, at most a few times.
int read_server(pid_t pid, server_figures &f, std::string &why);

// ---------------------------------------------------------------- status.cpp

// virez-cli status [PID] [--json | --prometheus] [--output FILE]: args are
// those after "status".
int status_main(std::span<char *const> args);
