// virez-conform's parts: its options (options.cpp), the runner that stands
// where a server does and starts the client under test for each case
// (runner.cpp), the cases (cases.cpp) and the report (report.cpp).
#pragma once

#include "client.hpp"
#include "game.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

using clock_type = std::chrono::steady_clock;
using seconds = std::chrono::duration<double>;

// Exit statuses, as --help lists them. A case the client never gave the
// situation it needs (a return off the paddle's end, a miss) is not
// exercised: the run passes without it, and only a run in which no case was
// exercised at all exits with STATUS_NOTHING_EXERCISED.
inline constexpr int STATUS_ALL_PASSED = 0;
inline constexpr int STATUS_SOME_FAILED = 1;
inline constexpr int STATUS_BAD_USAGE = 2;
inline constexpr int STATUS_NO_LISTENER = 3;
inline constexpr int STATUS_NOTHING_EXERCISED = 4;

// The environment variable that carries the port to the client under test,
// and the placeholder replaced by it in the command's arguments.
inline constexpr const char *PORT_VARIABLE = "VIREZ_CONFORM_PORT";
inline constexpr const char *PORT_PLACEHOLDER = "{port}";
// With --room: the room code the client is to join, the same two ways.
inline constexpr const char *CODE_VARIABLE = "VIREZ_CONFORM_CODE";
inline constexpr const char *CODE_PLACEHOLDER = "{code}";

struct conform_options {
    std::string address = "127.0.0.1";
    std::uint16_t port = SERVER_PORT;
    bool serve = false;               // clients started by hand, one connection per case
    bool fast = false;                // the kit's own waits short where a case allows
    bool json = false;                // the report as JSON
    bool room = false;                // the client joins rooms: the room door's handshake
    std::vector<std::string> cases;   // globs: the cases to run (all when empty)
    std::vector<std::string> skip;    // globs: the cases not to run
    int points = MATCH_POINTS;        // what the client plays a match to
    double late = 0.3;                // seconds a client's move may come after its moment
    double early = 0.05;              // seconds it may come before
    bool list = false;                // list the cases and stop
    std::vector<std::string> command; // after --: the client, started for each case
};

// Returns -1 when the run goes on, else the status to exit with at once.
int parse_options(std::span<char *> args, conform_options &opt);

enum class verdict : std::uint8_t { passed, failed, not_exercised };

struct outcome {
    verdict result = verdict::passed;
    std::string rule;     // the rule a failure broke
    std::string expected; // what the documents ask for, or what the case needed
    std::string got;      // what the client did
    double seconds = 0;
    std::string needs; // a case not exercised: return, miss or match
};

// What the client under test did, as the kit saw it: a whole message of its
// stream, the end of its stream, or nothing before a time-out.
enum class event_kind : std::uint8_t { ball, tally, leave, bad_byte, closed, timeout };

struct client_event {
    event_kind kind = event_kind::timeout;
    ball_state ball{};
    std::uint8_t byte = 0;
    clock_type::time_point at{};
};

// What one receive from the client brought, and when it arrived.
struct arrival {
    std::vector<std::uint8_t> bytes;
    clock_type::time_point at{};
};

// One connection of a client under test, the kit standing where the server
// and the partner are. Whatever the kit does meanwhile (a pause of its own,
// pieces of a message sent apart), the client's bytes are read as they
// arrive and each message keeps the moment its last byte came.
struct peer {
    int fd = -1;
    framer frames;
    std::deque<arrival> unread; // bytes received, not yet framed
    std::deque<client_event> queued;
    bool ended = false; // the client's stream has ended
    clock_type::time_point ended_at{};

    // One send of the bytes, as the server sends each message.
    void send(std::span<const std::uint8_t> bytes) const;
    void send_text(const char *text) const;
    void send_ball(const ball_state &state) const;
    void send_tally(std::uint16_t count) const;
    // The next thing the client does, waiting at most until the deadline.
    client_event next(clock_type::time_point deadline);
    // Bytes of the client's version string: up to len (8, or the room door's
    // 20 of the hello), gathered within timeout; first_read is how many of
    // them its first receive brought.
    std::vector<std::uint8_t> version(seconds timeout, std::size_t &first_read,
                                      std::size_t len = VERSION_STRING_LEN);
    // Whether bytes have come by the deadline, without taking them: at least
    // len of them, or the stream has ended.
    bool has_bytes(std::size_t len, clock_type::time_point deadline);
    // The kit's own wait, receiving what comes meanwhile.
    void idle_until(clock_type::time_point deadline);
    void idle(seconds spell);

  private:
    // One receive, when the client sends before the deadline: false when
    // nothing came by then, or the stream has ended.
    bool receive(clock_type::time_point deadline);
};

// The client under test as the runner gives it to each case.
struct runner;

struct case_context {
    runner *run = nullptr;
    peer *client = nullptr;
    const conform_options *opt = nullptr;
    outcome out;
    // The client's own misses in its match so far, as the kit has counted them.
    int misses = 0;
    // With --room: the code the client in c.client was given.
    room_code code{};
};

struct conform_case {
    const char *name;
    const char *group;
    const char *section; // the document and section it checks
    const char *checks;  // one line: what it checks
    const char *needs;   // what it needs of the client beyond playing, or ""
    void (*body)(case_context &);
    // With --fast and a command, run beside the other cases: its time is a
    // clock of the document's, not the kit's.
    bool beside = false;
    // A case of the room door: run with --room, not exercised without.
    bool room = false;
};

std::span<const conform_case> all_cases();

// Lines of text and JSON for the cases run.
struct case_report {
    const conform_case *which = nullptr;
    outcome out;
};
void print_line(const case_report &r);
void print_summary(const std::vector<case_report> &all, double total_seconds);
// The JSON document, streamed: its head before the first case, a line for
// each case as it ends (index of total), its summary after the last.
void print_json_head();
void print_json_case(const case_report &r, std::size_t index, std::size_t total);
void print_json_summary(const std::vector<case_report> &all, double total_seconds);
// A double as the report writes it: 17 significant digits.
std::string number(double v);
std::string ball_text(const ball_state &b);

// The runner: listening, a client per case (started or waited for), and the
// end of each case's connection.
// A second client of a case (the friend in a room, a stranger with another
// code), started or waited for beside the first.
struct other_client {
    peer conn;
    pid_t child = -1;
    room_code code{};
};

struct runner {
    const conform_options *opt = nullptr;
    int listener = -1;
    std::uint16_t port = 0;
    pid_t child = -1;
    peer current;
    // With --room: the code the current client was given, fresh for each
    // case; and the case's other clients.
    room_code code{};
    std::deque<other_client> others;
    // With --serve, the case the kit waits for a client for, as it tells
    // the one who starts it by hand.
    std::string waiting_for;

    // Listens on the options' address and the port given (0: one the system
    // picks), which is then the one listened on.
    bool listen_now(std::uint16_t on, std::string &error);
    // A new connection for the next case, or again within one (the client
    // lost its match); false with the reason in why when none came. With
    // --serve it says which case it waits for, on standard error.
    bool connect_client(std::string &why, bool again = false);
    // Another client beside the current one, given code; null with the
    // reason in why when none came. what names it for --serve.
    other_client *connect_other(const room_code &with, const std::string &what, std::string &why);
    // The connection closed and the client ended; failed: its case failed,
    // and it has the whole wait to end by itself, its log complete.
    void finish_client(bool failed = false);
};
