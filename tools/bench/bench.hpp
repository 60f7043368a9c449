// virez-bench's parts, each in a file of its own: the command line and the
// run (main.cpp), connections and seating over the server, direct or socat
// (seating.cpp), the event loops and the game's messages and their checks
// (traffic.cpp), the server's and a bridge's figures from /proc (proc.cpp),
// WebSocket clients of a bridge (websocket.cpp), the table and the JSON of a
// run and the hostile load's section of the page (report.cpp), a set of runs
// read (runs.cpp) and the rest of the page, docs/benchmarks.md, from them
// (page.cpp).
#pragma once

#include "client.hpp"
#include "histogram.hpp"
#include "number.hpp"
#include "protocol.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <queue>
#include <span>
#include <string>
#include <thread>
#include <vector>

// OpenSSL's SSL_CTX, for the few who hold one.
struct ssl_ctx_st;

namespace bench {

using namespace std::chrono_literals;

// The server's countdown: the launch is due this long after "P2".
inline constexpr std::int64_t COUNTDOWN_NS = 5'000'000'000;
// A launch later than this after "P2" counts as missing.
inline constexpr std::int64_t LAUNCH_DEADLINE_NS = COUNTDOWN_NS + 10'000'000'000;
// After the run, messages still on their way get this long to arrive before
// they count as undelivered (a server that fell behind); then the end of each
// game gets as long again.
inline constexpr std::int64_t DRAIN_NS = 10'000'000'000;
// The longest wait for any one step of a handshake, and for a connect.
inline constexpr std::chrono::milliseconds HANDSHAKE_WAIT{10'000};
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10'000};
// A socat just started, or one waiting for its first player, is tried
// again this often for this long before it counts as failed.
inline constexpr std::chrono::milliseconds RELAY_RETRY{1};
inline constexpr std::chrono::milliseconds RELAY_WAIT{10'000};
// Descriptors a bench process keeps for itself beyond its games' connections.
inline constexpr rlim_t SPARE_DESCRIPTORS = 64;
inline constexpr int MAX_WORKERS = 16;
inline constexpr int MAX_LOOPS = 16;
// A byte that is none of the three tags.
inline constexpr std::uint8_t BAD_TAG = 0x58; // 'X'
// Set in an answer's sequence number, so a ping and its answer never match.
inline constexpr std::uint64_t ANSWER_BIT = std::uint64_t{1} << 63;
// The most one receive takes from a connection.
inline constexpr std::size_t RECEIVE_BYTES = 16384;

enum class kind : std::uint8_t { ball, tally, bad };

// --attack: the hostile loads, each from one source address.
enum class attack_case : std::uint8_t {
    silent,         // connections that take the greeting and send nothing, renewed as they close
    trickle,        // the version string a byte every 4 s
    flood,          // as many connections as fast as they are taken, until refused and after
    foreign_origin, // WebSocket upgrades to the bridge from another site's page
    bridge_silent,  // WebSockets with the page's own Origin, silent once open
};
// The Origin of the foreign-origin upgrades: a page that is not the game's.
inline const std::string FOREIGN_ORIGIN = "https://evil.example";
inline const std::string ATTACK_SOURCE = "127.0.0.2";
// Honest players in an attack run unless --honest says otherwise.
inline constexpr long HONEST_PLAYERS = 40;

// A bridge's address, ws://HOST:PORT/PATH or wss://...: the bench then plays
// through it as a browser does, over WebSocket (TLS with wss).
struct bridge_url {
    bool tls = false;
    std::string host;
    std::uint16_t port = 0;
    std::string path = "/";
    std::string text; // as given
};
// Through the server, or between two players of the bench's own: over a
// direct connection, or through a socat process per pair.
enum class mode : std::uint8_t { server, direct, socat };

// The baselines run the same workload with no server: what one player sends,
// the other receives unchanged.
constexpr bool peer_to_peer(mode how) {
    return how != mode::server;
}

struct options {
    std::string host = "127.0.0.1";
    std::uint16_t port = SERVER_PORT;
    long games = 1;
    bool games_max = false;
    double duration = 5;
    double rate = 0; // 0: closed loop
    bool idle = false;
    std::array<unsigned, 3> mix{1, 0, 0};
    bool direct = false; // --baseline direct
    bool socat = false;  // --baseline socat
    pid_t server_pid = 0;
    int loops = 0;
    int pipeline = 3;
    bool json = false;
    bool via = false; // through a bridge, over WebSocket
    bridge_url bridge;
    pid_t bridge_pid = 0; // the bridge's process, read with its children
    bool attack = false;  // --attack CASE
    attack_case what = attack_case::silent;
    long attackers = 0; // 0: the case's own number
    long honest = HONEST_PLAYERS;
    std::string attack_source = ATTACK_SOURCE;
};

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the games of one event loop, one process or one run add up to.
struct totals {
    std::uint64_t handshakes = 0;
    std::int64_t seat_ns = 0;
    std::uint64_t launches = 0;
    std::uint64_t launches_missing = 0;
    std::uint64_t launches_malformed = 0;
    std::uint64_t launches_late = 0; // further than LAUNCH_TOLERANCE_NS from the countdown
    double launch_dev_sum_ns = 0;
    std::int64_t launch_dev_worst_ns = 0;
    std::uint64_t verified = 0;
    std::uint64_t lost = 0;        // skipped: a later message came instead
    std::uint64_t undelivered = 0; // still on the way when the drain ran out
    std::uint64_t reordered = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t bad_endings = 0;
    std::uint64_t cut_off = 0;   // games whose connection the server ended mid-run
    std::uint64_t ws_broken = 0; // WebSockets that broke the protocol (bad frames, a text frame, TLS)
    histogram rtt;

    void add(const totals &o) {
        handshakes += o.handshakes;
        seat_ns += o.seat_ns;
        launches += o.launches;
        launches_missing += o.launches_missing;
        launches_malformed += o.launches_malformed;
        launches_late += o.launches_late;
        launch_dev_sum_ns += o.launch_dev_sum_ns;
        launch_dev_worst_ns = std::max(launch_dev_worst_ns, o.launch_dev_worst_ns);
        verified += o.verified;
        lost += o.lost;
        undelivered += o.undelivered;
        reordered += o.reordered;
        corrupted += o.corrupted;
        bad_endings += o.bad_endings;
        cut_off += o.cut_off;
        ws_broken += o.ws_broken;
        rtt.merge(o.rtt);
    }
};

// What one bench process reports, in memory shared with the coordinator: live
// counts for the progress line and the run's window, then its totals.
struct worker_stats {
    std::atomic<std::uint64_t> seated{0};
    std::atomic<std::uint64_t> launched{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<int> seating_done{0};
    totals sum;
    int status = 0;
    std::array<char, 256> error{};
    // The first WebSocket's break in this process, in words.
    std::atomic<int> ws_noted{0};
    std::array<char, 256> ws_note{};
};

struct shared_block {
    std::atomic<std::int64_t> end_ns{0};
    // Set once the server has been looked at with every game still seated:
    // no game leaves before.
    std::atomic<int> peak_seen{0};
    std::array<worker_stats, MAX_WORKERS> workers;
};

inline constexpr std::int64_t LAUNCH_TOLERANCE_NS = 20'000'000;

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

// ---------------------------------------------------------------- seating.cpp

// One socat process, joining the two players of one pair.
struct relay {
    pid_t pid = -1;
    std::uint16_t first_port = 0;  // player one's
    std::uint16_t second_port = 0; // player two's
};

// A seated player's socket as the event loops take it: non-blocking, with
// TCP_NODELAY.
void make_nonblocking(int fd);
// Gives a game whose two players are seated to the event loops (each player
// to a loop of its own where there are two or more).
void hand_over(std::vector<loop> &loops, game &g);
// Sets up the event loops for the games in all, with opt's traffic, and
// starts a thread for each; end_loops tells them that no game is to come,
// waits for them to serve every game to its end, and adds their totals to
// sum.
std::vector<std::thread> start_loops(const options &opt, mode how, shared_block &shared, worker_stats &st,
                                     std::vector<loop> &loops, std::vector<game> &all);
void end_loops(std::vector<loop> &loops, std::vector<std::thread> &threads, totals &sum);
// One bench process: its games, its event loops, its share of the seating,
// begun when the coordinator writes to go_fd; relays holds every pair's socat
// in socat mode. Ends the process.
[[noreturn]] void run_worker(const options &opt, mode how, shared_block &shared, int index, std::size_t first,
                             std::size_t count, std::span<const relay> relays, int go_fd);

// ---------------------------------------------------------------- socat.cpp

// Why this machine has no room for socat processes for so many pairs (socat
// missing, too few ports below the ephemeral range, too few tasks or too
// little memory left), or an empty text when it has.
std::string relays_unfit(long pairs);
// Starts one socat per pair on ports it picks, each listening on 127.0.0.1
// for player one and, once that has come, for player two. Each one ends
// with this process at the latest; SIGINT and SIGTERM stop them first.
// Returns false with the reason in error.
bool start_relays(long pairs, std::vector<relay> &relays, std::string &error);
// Stops every socat still running, by its PID, and reaps them all.
void stop_relays(std::vector<relay> &relays);

// ---------------------------------------------------------------- websocket.cpp

// Takes ws:// or wss://, a host, an optional port and an optional path.
bool parse_bridge_url(const std::string &text, bridge_url &out);
// One process's TLS settings for wss: no check of the certificate.
ssl_ctx_st *ws_tls_context(std::string &error);
void ws_tls_free(ssl_ctx_st *tls);
// Connects to the bridge (from the numeric address source, when given),
// makes the TLS handshake for wss and the upgrade, each within timeout, and
// returns the WebSocket on a non-blocking socket with TCP_NODELAY; or nullptr
// with the reason in error. The upgrade names origin as its Origin, or the
// page's own (own_origin) when origin is empty.
ws_conn *ws_open(const bridge_url &url, ssl_ctx_st *tls, std::chrono::milliseconds timeout,
                 std::string &error, const std::string &origin = {}, const std::string &source = {});
// The origin of a page served where the bridge listens, as a browser names
// it: http://HOST:PORT, or https:// for wss.
std::string own_origin(const bridge_url &url);
// The upgrade request for url with the key and the Origin given (the page's
// own when empty).
std::string ws_request(const bridge_url &url, const std::string &key, const std::string &origin);
// The virez handshake over the WebSocket, as handshake() makes it over TCP
// (the version string after the greeting). What follows the seat stays in
// the WebSocket for ws_receive.
handshake_result ws_handshake(ws_conn &c, std::chrono::milliseconds timeout, handshake_state &state);
int ws_fd(const ws_conn &c);
// Why the WebSocket broke, or nothing.
const std::string &ws_error(const ws_conn &c);
// Whether payload is waiting that the socket will not signal.
bool ws_pending(const ws_conn &c);
enum class ws_status : std::uint8_t { open, ended, broken };
// Appends the payload of the binary messages the socket has to data, and
// sends what wslay owes the bridge (pongs, the answer to a close).
ws_status ws_receive(ws_conn &c, std::vector<std::uint8_t> &data);
// Queues one binary message; ws_flush sends what the socket takes now of
// all that is queued.
bool ws_send(ws_conn &c, std::span<const std::uint8_t> message);
bool ws_flush(ws_conn &c);
bool ws_want_write(const ws_conn &c);
// Frees the WebSocket and closes its socket.
void ws_close(ws_conn *c);

// ---------------------------------------------------------------- proc.cpp

struct proc_sample {
    bool ok = false;
    double cpu_s = 0;
    long rss_kib = 0;
    long threads = 0;
    long fds = 0;
};

// The server's CPU time, memory, threads and descriptors now; not ok when
// pid is 0 or gone.
proc_sample sample(pid_t pid);
// How many more games the server's descriptor limit leaves room for.
long games_room(pid_t pid);

// A bridge's whole process tree, children included: CPU time (with that of
// children already reaped), proportional memory (PSS, from smaps_rollup),
// processes and descriptors. Its anonymous memory apart: the share of
// file-backed pages (code, libraries) moves as other processes map the same
// files, the bench's own among them.
struct tree_sample {
    bool ok = false;
    double cpu_s = 0;
    long pss_kib = 0;
    long pss_anon_kib = 0;
    long processes = 0;
    long fds = 0;
};
tree_sample sample_tree(pid_t root);

// ---------------------------------------------------------------- attack.cpp

// What the attack did, from its side.
struct attack_figures {
    std::uint64_t connects = 0;       // begun
    std::uint64_t connected = 0;      // established
    std::uint64_t never_greeted = 0;  // established, but no greeting within 3 s: never accepted
    std::uint64_t refused = 0;        // reset or refused
    std::uint64_t timed_out = 0;      // no answer to the SYN within 3 s
    std::uint64_t local_errors = 0;   // the bench's own socket or bind failed
    std::uint64_t closed_by_peer = 0; // held connections the far end closed
    std::uint64_t rejected = 0;       // of those, after the greeting and "EP"
    std::uint64_t trickled = 0;       // bytes sent a byte at a time
    std::uint64_t upgrades_accepted = 0;
    std::uint64_t upgrades_forbidden = 0; // answered 403
    std::uint64_t upgrades_other = 0;     // any other answer, or none
    long held_peak = 0;
    long held_at_first_refusal = -1;
    // The shortest life of a held connection that the far end closed (-1:
    // none was): a silent one lives its handshake bound, no less.
    std::int64_t held_min_ns = -1;
};

// What the honest players saw: the seat from the connect (with the upgrade
// through a bridge) to "P1" or "P2".
struct honest_figures {
    long players = 0;
    long seated = 0;
    long unpaired = 0; // seated, but the other player of its game never was
    long games_seated = 0;
    long reconnects = 0; // connects made again after one the server never greeted
    histogram seat;
    std::string first_failure;
};

struct attack_result {
    long attackers = 0;
    std::int64_t ramp_ns = 0; // until the attack was at strength
    long held_at_start = 0;   // the most held at once by then
    attack_figures attack;
    honest_figures honest;
    totals games;
    proc_sample before, peak, after; // peak: each figure's highest
    tree_sample bridge_before, bridge_peak, bridge_after;
    long bridge_to_server = -1; // connections the bridge opened to the server; -1 not counted
};

bool parse_attack_case(const std::string &text, attack_case &out);
const char *attack_case_name(attack_case what);
// Whether the case attacks the bridge, with --via.
bool attack_via_bridge(attack_case what);
long attack_default_count(attack_case what);
// Runs the case against the server (or the bridge) of opt.
attack_result run_attack(const options &opt);

// ---------------------------------------------------------------- report.cpp

struct result {
    int processes = 0;
    totals total;
    double window_s = 0;
    std::uint64_t window_msgs = 0;
    proc_sample before, peak, after;
    double cpu_window_s = 0;
    tree_sample bridge_before, bridge_peak, bridge_after;
    double bridge_cpu_window_s = 0;
    std::string ws_note; // the first WebSocket's break, in words
};

// Whether any check of the run failed.
bool failed(const result &r);
// The run through the server beside its baselines, each absent when null.
void report_json(const options &opt, const result &v, const result *d, const result *so);
void report_table(const options &opt, const result &v, const result *d, const result *so);

// Whether every honest player was seated and every honest game checked out,
// no foreign upgrade got through, and the server and the bridge gave back
// every descriptor.
bool attack_verified(const options &opt, const attack_result &r);
void report_attack_json(const options &opt, const attack_result &r);

} // namespace bench
