// virez-bench: seats games on a virez server through the real handshake,
// drives them with traffic whose every byte is checked at the receiving end,
// and reports admission rate, launch accuracy, round-trip latency, throughput
// and the server's cost, beside the same workload over direct connections.
#include "histogram.hpp"
#include "protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bench::histogram;

// The server's countdown: the launch is due this long after "P2".
inline constexpr std::int64_t COUNTDOWN_NS = 5'000'000'000;
// A launch later than this after "P2" counts as missing.
inline constexpr std::int64_t LAUNCH_DEADLINE_NS = COUNTDOWN_NS + 10'000'000'000;
// After the run, messages still on their way get this long to arrive before
// they count as undelivered (a server that fell behind); then the end of each
// game gets as long again.
inline constexpr std::int64_t DRAIN_NS = 10'000'000'000;
// The longest wait for any one step of a handshake.
inline constexpr int HANDSHAKE_WAIT_MS = 10'000;
// Descriptors a bench process keeps for itself beyond its games' connections.
inline constexpr rlim_t SPARE_DESCRIPTORS = 64;
// Bounds the worker array in shared_block, which is mapped at one fixed size before the first
// fork. run() exits with status 2 before it creates a process if the games would need more workers
// than this.
inline constexpr int MAX_WORKERS = 16;
inline constexpr int MAX_LOOPS = 16;
// A byte that is none of the three tags.
inline constexpr std::uint8_t BAD_TAG = 0x58; // 'X'
// Set in an answer's sequence number, so a ping and its answer never match.
inline constexpr std::uint64_t ANSWER_BIT = std::uint64_t{1} << 63;

// Names the message that opens a round trip, in the order of the weights in options::mix. The kind
// decides who answers: player two answers a ball or a tally, while the server itself answers a bad
// tag, with "ED" to the player who sent it.
enum class kind : std::uint8_t { ball, tally, bad };
// The two ends see different bytes in the two modes. A server rewrites a tally into a message with
// a count and replies to a bad tag, while a direct connection delivers the sender's bare bytes.
// The expectations, message_len() and the check of the ending therefore all depend on the mode.
enum class mode : std::uint8_t { server, direct };

struct options {
    std::string host = "127.0.0.1";
    std::uint16_t port = SERVER_PORT;
    long games = 1;
    bool games_max = false;
    double duration = 5;
    double rate = 0; // 0: closed loop
    bool idle = false;
    // Weights of ball, tally and bad tag, in that order. Their sum must not be zero, since pick()
    // takes a random number modulo the sum; parse() refuses three zeros.
    std::array<unsigned, 3> mix{1, 0, 0};
    bool baseline = false;
    pid_t server_pid = 0;
    // Zero stands for "not given" and lasts only until the end of parse(), which puts in 1 to 4 by
    // the number of processors. run_worker() may use fewer still when a process has few games.
    int loops = 0;
    int pipeline = 3;
    bool json = false;
};

// The steady clock does not jump when the wall clock is set, and on Linux it reads the same in
// every process. That is what lets workers compare their own time with the end_ns that the
// coordinator stores.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the games of one event loop, one process or one run add up to.
struct totals {
    std::uint64_t handshakes = 0;
    // Time this process spent seating its games. Processes seat one after another, so the sum over
    // processes is still a fair divisor for the handshake rate. A direct run leaves this and
    // handshakes at zero.
    std::int64_t seat_ns = 0;
    std::uint64_t launches = 0;
    std::uint64_t launches_missing = 0;
    std::uint64_t launches_malformed = 0;
    std::uint64_t launches_late = 0; // further than LAUNCH_TOLERANCE_NS from the countdown
    // Signed, so early and late launches cancel out in the mean; launch_dev_worst_ns keeps the
    // largest absolute deviation beside it. Launches at +2 ms and -1 ms give a mean of +0.5 ms and
    // a worst of 2 ms.
    double launch_dev_sum_ns = 0;
    std::int64_t launch_dev_worst_ns = 0;
    std::uint64_t verified = 0;
    std::uint64_t lost = 0;        // skipped: a later message came instead
    std::uint64_t undelivered = 0; // still on the way when the drain ran out
    std::uint64_t reordered = 0;
    // Messages that match nothing expected, messages that come when nothing is expected, and bytes
    // no message starts with. The first two let the game go on, since the next message can still
    // be found; the last ends it.
    std::uint64_t corrupted = 0;
    std::uint64_t bad_endings = 0;
    std::uint64_t cut_off = 0; // games whose connection the server ended mid-run
    histogram rtt;

    // Adds up loops into a process and processes into a run. Every field is a sum except the worst
    // deviation, which is a maximum. A new field has to be added here too, or it stays zero in the
    // reports.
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
        rtt.merge(o.rtt);
    }
};

// What one bench process reports, in memory shared with the coordinator: live
// counts for the progress line and the run's window, then its totals.
struct worker_stats {
    std::atomic<std::uint64_t> seated{0};
    std::atomic<std::uint64_t> launched{0};
    // Counts messages received while a game plays or drains, whether they verify or not. The
    // launch ball and the bytes of the ending are left out. Loops add to it in batches, so it can
    // trail the true number by one pass of a loop.
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> done{0};
    // Set once this worker has seated its last game. The coordinator waits for it before it lets
    // the next worker start, which keeps two workers from mixing their connections in the server's
    // order of admission.
    std::atomic<int> seating_done{0};
    // Not atomic: the worker fills it before it exits, and the coordinator reads it after it has
    // reaped the worker. The live counters above are atomic because both sides use them at once.
    totals sum;
    int status = 0;
    std::array<char, 256> error{};
};

// Built once in a shared anonymous mapping before the first fork, so coordinator and workers see
// the same memory. Nothing in it may own heap memory that another process would follow, since heap
// addresses mean something only in the process that allocated them.
struct shared_block {
    // Zero means that the window has not opened, and games then play on without an end. The
    // coordinator stores the real time once, when the games have launched.
    std::atomic<std::int64_t> end_ns{0};
    // Set once the server has been looked at with every game still seated:
    // no game leaves before.
    std::atomic<int> peak_seen{0};
    std::array<worker_stats, MAX_WORKERS> workers;
};

// Applies on both sides of the countdown, and a deviation of exactly 20 ms still counts as on
// time. report_table() spells out "within 20 ms" in its text, so the two have to change together.
inline constexpr std::int64_t LAUNCH_TOLERANCE_NS = 20'000'000;

// ---------------------------------------------------------------- a game

struct expectation {
    // Sized for the longest message; a shorter one uses the first len bytes and leaves the rest
    // zero. The comparison covers len bytes and requires the received length to be the same.
    std::array<std::uint8_t, BALL_MSG_LEN> bytes{};
    std::uint8_t len = 0;
    kind what = kind::ball;
    bool ping = false;  // the responder answers it; otherwise it ends a round trip
    bool aside = false; // sent beside a round trip: checked, and nothing follows
    // Set for balls alone, zero for the other kinds. It lets on_message() tell a ball that comes
    // too late from one that is damaged.
    std::uint64_t seq = 0;
    std::int64_t t = 0; // intended send time of the round trip's first message
};

// One player's end of a game: the socket, what it still expects to receive, the start of a message
// not yet complete, and what it has not yet managed to send. Access needs the game's lock, because
// an answer by one player also queues an expectation for the other.
struct side {
    int fd = -1;
    std::deque<expectation> relayed; // from the other player, in its order
    // Kept apart from relayed because the server's replies and the other player's messages come
    // from different sources and may interleave in either order. Within each queue the order is
    // fixed, which is what the checks rely on.
    std::deque<expectation> replies; // the server's answers to this player's own messages
    // Bytes of a message whose end has not arrived, carried from one on_readable() to the next. It
    // must hold at least one byte less than the longest message.
    std::array<std::uint8_t, 32> part{};
    std::size_t part_len = 0;
    std::vector<std::uint8_t> out;
    std::size_t out_off = 0;
    bool want_out = false;
    bool eof = false;
    // How many tallies this player has sent. The server's message to the other player carries the
    // sender's count, so the expected bytes are built from this number after it is raised: the
    // first tally is expected with a count of 1.
    std::uint16_t tallies = 0;
    std::vector<std::uint8_t> tail; // what arrives after the leave
};

// A game moves forward through these, but finish() can take it to done from an earlier one. Direct
// games have no countdown to wait for: adopt() moves them to playing at once. In draining no new
// round trip is opened, in leaving the bytes are collected for the final check.
enum class phase : std::uint8_t { countdown, playing, draining, leaving, done };

// Each player is served by its own event loop where there are two or more, as
// two real clients would be; the game's state is shared under its lock.
struct game {
    // Guards everything in the game once it has been handed over, since its players may be served
    // by different threads. Functions that take a game, such as put(), on_message() and finish(),
    // expect the caller to hold it already; it is not recursive, so they must not take it again.
    std::mutex lock;
    std::array<side, 2> s;
    // The game's index in its process's vector. The epoll events carry it, and run_loop() uses it
    // to find the game again, so it must equal the index.
    std::uint64_t id = 0;
    phase at = phase::countdown;
    // When player two's seat was read, the start of the countdown as the bench sees it. Direct
    // games leave it at zero and do not use it.
    std::int64_t p2_ns = 0;
    std::int64_t deadline = 0; // of the current phase
    std::int64_t next_send = 0;
    std::uint64_t seq = 0;
    std::uint64_t rng = 0;
};

// The SplitMix64 generator: it advances the caller's state and returns a mixed value. The same
// start gives the same sequence, so a game's draws from the mix can be repeated. ball_for() uses
// one step of it as a hash.
std::uint64_t splitmix(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// Puts the bytes together from the lowest up, so the result does not depend on the host's byte
// order. The bytes 01 02 followed by six zeros give 0x0201, or 513.
std::uint64_t get_le64(const std::uint8_t *p) {
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b)
        v |= static_cast<std::uint64_t>(p[b])
             << (8 * b); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    return v;
}

// A ball state that names its game, its sequence number and its send time,
// with a check word over all three: 64-bit words carried as the bits of the
// three values, which the server passes on unread.
std::array<std::uint8_t, BALL_MSG_LEN> ball_for(std::uint64_t game_id, std::uint64_t seq, std::int64_t t) {
    // The game's ID enters the check word alone; the sequence number and the time also travel as
    // they are. Two games that send the same number at the same instant therefore still differ,
    // and a message delivered to the wrong game does not match. The receiver compares all bytes
    // with the expectation and does not compute the word again.
    std::uint64_t h = game_id ^ (seq * 0x9e3779b97f4a7c15) ^ static_cast<std::uint64_t>(t);
    return ball_message(std::bit_cast<double>(seq), std::bit_cast<double>(t),
                        std::bit_cast<double>(splitmix(h)));
}

// One event loop: a thread with its epoll set and the games it owns.
struct loop {
    const options *opt = nullptr;
    mode how = mode::server;
    shared_block *shared = nullptr;
    worker_stats *stats = nullptr;
    int ep = -1;
    int wake = -1;
    // Guards inbox and seating_over, which the seating thread writes while the loop runs. The
    // other members are set before the thread starts or belong to the loop's own thread, and need
    // no lock.
    std::mutex lock;
    std::vector<std::pair<game *, int>> inbox; // players to serve
    bool seating_over = false;                 // under lock
    std::vector<std::pair<game *, int>> players;
    std::vector<game *> games; // whose player one this loop serves: it keeps their time
    using timer = std::pair<std::int64_t, game *>;
    // std::greater turns the queue around, so the earliest send time is on top. In an open loop a
    // game has at most one entry here: firing it removes it and puts in the next.
    std::priority_queue<timer, std::vector<timer>, std::greater<>> timers;
    totals t;                   // added to the process's at the end
    std::uint64_t received = 0; // not yet added to the live count
    std::int64_t interval_ns = 0;
    // One receive buffer for all of the loop's players. Nothing may stay in it between two calls,
    // which is why on_readable() copies an incomplete message back into the player's part.
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(16384);
};

// Adds player p's connection to the loop's epoll set, or changes what it
// waits for; the event names the game and the player.
void watch(const loop &l, const game &g, int p, int op, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0U);
    // Packs the game and the player into one number: player 1 of game 5 gives 5 * 2 + 1 = 11, and
    // run_loop() gets back 11 >> 1 = 5 and 11 & 1 = 1. The value with all bits set is taken by the
    // loop's wake descriptor.
    ev.data.u64 = (g.id << 1) | static_cast<std::uint64_t>(p);
    epoll_ctl(l.ep, op, g.s.at(p).fd, &ev);
}

// Sends as much of the player's waiting output as the socket accepts. What is left stays in out,
// with out_off marking how far it has got, so a later call goes on at the right byte.
void flush(loop &l, game &g, int p) {
    side &s = g.s.at(p);
    while (s.out_off < s.out.size()) {
        const ssize_t n = send(s.fd, s.out.data() + s.out_off, s.out.size() - s.out_off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            // The connection is broken, so the output can no longer be delivered. The game is not
            // ended here, because callers go on using it after put() returns; the receive side
            // ends it instead.
            s.out.clear();
            s.out_off = 0;
            return; // the receive side sees the end
        }
        s.out_off += static_cast<std::size_t>(n);
    }
    if (s.out_off == s.out.size()) {
        s.out.clear();
        s.out_off = 0;
    }
    const bool want = !s.out.empty();
    if (want != s.want_out) {
        s.want_out = want;
        watch(l, g, p, EPOLL_CTL_MOD, want);
    }
}

// Adds to the end of what is still waiting before it sends, so a new message cannot overtake the
// rest of an older one.
void put(loop &l, game &g, int p, const std::uint8_t *data, std::size_t len) {
    side &s = g.s.at(p);
    s.out.insert(s.out.end(), data, data + len); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    flush(l, g, p);
}

// Builds an expectation from a message of fixed length. N must not exceed BALL_MSG_LEN, the size
// of the array it is copied into. seq and aside keep their defaults, and callers that need them
// set them afterwards.
template <std::size_t N>
expectation expect_bytes(const std::array<std::uint8_t, N> &b, kind k, bool ping, std::int64_t t) {
    expectation e;
    std::copy(b.begin(), b.end(), e.bytes.begin());
    e.len = static_cast<std::uint8_t>(N);
    e.what = k;
    e.ping = ping;
    e.t = t;
    return e;
}

// Draws a kind in proportion to its weight. With a mix of 8,1,1 the total is 10: 0 to 7 give a
// ball, 8 a tally and 9 a bad tag. Each draw advances the game's generator.
kind pick(const options &opt, game &g) {
    const unsigned total = opt.mix[0] + opt.mix[1] + opt.mix[2];
    const auto r = static_cast<unsigned>(splitmix(g.rng) % total);
    if (r < opt.mix[0])
        return kind::ball;
    return r < opt.mix[0] + opt.mix[1] ? kind::tally : kind::bad;
}

// Player one opens a round trip with a message drawn from the mix.
void send_ping(loop &l, game &g, std::int64_t t) {
    const kind k = pick(*l.opt, g);
    side &p1 = g.s[0];
    side &p2 = g.s[1];
    const bool direct = l.how == mode::direct;
    switch (k) {
    case kind::ball: {
        // The number goes up with each ball, whatever lies between them in the mix. Balls from
        // player one thus carry rising numbers, which is how a late one is recognised.
        const std::uint64_t seq = g.seq++;
        const auto msg = ball_for(g.id, seq, t);
        auto e = expect_bytes(msg, k, true, t);
        e.seq = seq;
        p2.relayed.push_back(e);
        put(l, g, 0, msg.data(), msg.size());
        return;
    }
    case kind::tally: {
        ++p1.tallies;
        const std::array<std::uint8_t, 1> tag{TAG_TALLY};
        if (direct)
            p2.relayed.push_back(expect_bytes(tag, k, true, t));
        else
            p2.relayed.push_back(expect_bytes(tally_message(p1.tallies), k, true, t));
        put(l, g, 0, tag.data(), tag.size());
        return;
    }
    case kind::bad: {
        // With a server the reply comes straight back to player one, and player two sees nothing,
        // so the expectation goes into p1.replies and ends the round trip when it matches. On a
        // direct connection player two receives the tag and has to answer it.
        const std::array<std::uint8_t, 1> tag{BAD_TAG};
        if (direct)
            p2.relayed.push_back(expect_bytes(tag, k, true, t));
        else
            p1.replies.push_back(expect_bytes(std::array<std::uint8_t, 2>{'E', 'D'}, k, false, t));
        put(l, g, 0, tag.data(), tag.size());
        return;
    }
    }
}

// Player two answers a ping that it has received and verified. With bad tags
// in the mix, it sends them too, now and then, just before an answer.
void send_answer(loop &l, game &g, const expectation &ping) {
    side &p1 = g.s[0];
    // Draws from the mix once more, so with 8,1,1 about one answer in ten has a bad tag before it.
    // Its reply is marked as aside: it is verified like the rest, but it must not end a round
    // trip, or the ping would be counted twice and a closed loop would open two new ones.
    if (l.how == mode::server && l.opt->mix[2] > 0 && pick(*l.opt, g) == kind::bad) {
        const std::array<std::uint8_t, 1> tag{BAD_TAG};
        auto e = expect_bytes(std::array<std::uint8_t, 2>{'E', 'D'}, kind::bad, false, ping.t);
        e.aside = true;
        g.s[1].replies.push_back(e);
        put(l, g, 1, tag.data(), tag.size());
    }
    switch (ping.what) {
    case kind::ball: {
        // The answer keeps the ping's time, so player one measures from the moment the round trip
        // was due to start. Ping 7 is answered as 0x8000000000000007: the low bits still tell the
        // order, and the top bit makes the bytes differ from the ping's.
        const auto msg = ball_for(g.id, ping.seq | ANSWER_BIT, ping.t);
        auto e = expect_bytes(msg, kind::ball, false, ping.t);
        e.seq = ping.seq | ANSWER_BIT;
        p1.relayed.push_back(e);
        put(l, g, 1, msg.data(), msg.size());
        return;
    }
    case kind::tally: {
        side &p2 = g.s[1];
        ++p2.tallies;
        const std::array<std::uint8_t, 1> tag{TAG_TALLY};
        if (l.how == mode::direct)
            p1.relayed.push_back(expect_bytes(tag, kind::tally, false, ping.t));
        else
            p1.relayed.push_back(expect_bytes(tally_message(p2.tallies), kind::tally, false, ping.t));
        put(l, g, 1, tag.data(), tag.size());
        return;
    }
    case kind::bad: { // direct only: player two stands in for the server's reply
        const std::array<std::uint8_t, 2> reply{'E', 'D'};
        p1.replies.push_back(expect_bytes(reply, kind::bad, false, ping.t));
        put(l, g, 1, reply.data(), reply.size());
        return;
    }
    }
}

// True when neither player expects anything more. An answer queues its expectation while the lock
// that covered the ping is still held, so a round trip halfway through does not look finished.
bool idle_now(const game &g) {
    return std::all_of(g.s.begin(), g.s.end(),
                       [](const side &s) { return s.relayed.empty() && s.replies.empty(); });
}

// Player one alone says goodbye; what both players then receive is judged in on_readable() once
// both connections have ended. On a direct connection there is no server to close them, so player
// one shuts down its sending side and player two follows when it sees the end.
void start_leaving(loop &l, game &g, std::int64_t now) {
    g.at = phase::leaving;
    g.deadline = now + DRAIN_NS;
    const std::array<std::uint8_t, 1> leave{TAG_LEAVE};
    put(l, g, 0, leave.data(), leave.size());
    if (l.how == mode::direct)
        shutdown(g.s[0].fd, SHUT_WR);
}

// A round trip is over: player one records it and, in a closed loop, opens
// the next one while the run lasts.
void round_trip_done(loop &l, game &g, std::int64_t t, std::int64_t now) {
    // The time is measured from the intended start, not from the actual send. A negative
    // difference would become a huge number when made unsigned, so it counts as zero.
    l.t.rtt.record(static_cast<std::uint64_t>(std::max<std::int64_t>(now - t, 0)));
    if (g.at == phase::playing && l.opt->rate == 0) {
        const std::int64_t end = l.shared->end_ns.load(std::memory_order_relaxed);
        // An end of zero means that the window has not opened yet, so round trips go on until the
        // last game has launched. Those early ones count in the latency figures too.
        if (end == 0 || now < end)
            send_ping(l, g, now);
    }
}

// Ends a game from whatever phase it is in. Closing the sockets also takes them out of the epoll
// sets, and the phase tells the other player's loop to ignore events it has already fetched.
// Expectations still queued are dropped without being counted; a caller that wants them counted
// has to do so first, as tick() does. Callers must not touch the connections afterwards.
void finish(const loop &l, game &g) {
    for (side &s : g.s) {
        if (s.fd != -1) {
            close(s.fd);
            s.fd = -1;
        }
        s.relayed.clear();
        s.replies.clear();
    }
    g.at = phase::done;
    l.stats->done.fetch_add(1, std::memory_order_relaxed);
}

// A verified launch ball message: 0.5, minus an angle the server can draw, 4.0,
// each bit as the server builds it.
bool launch_well_formed(const std::uint8_t *msg) {
    const auto v =
        std::bit_cast<double>(get_le64(msg + 9)); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    // Written as a negated condition so that a NaN, for which both comparisons are false, is
    // refused as well. It also keeps the value small enough for the rounding below.
    if (!(v <= -0.785398 && v >= -2.356194))
        return false;
    // Recovers the whole number the angle was made from, then builds the full message again from
    // it. Comparing all bytes catches an angle that lies between two possible ones, and errors in
    // the other two values.
    const auto n = static_cast<int>(std::llround(-v * LAUNCH_ANGLE_DIVISOR));
    if (n < LAUNCH_ANGLE_BASE || n >= LAUNCH_ANGLE_BASE + LAUNCH_ANGLE_SPAN)
        return false;
    const auto expected = launch_message(n);
    return std::equal(expected.begin(), expected.end(), msg);
}

// Starts the traffic in the way the options ask for. An idle game stays in playing with nothing
// queued until the window ends. In an open loop the first message is due at once and goes out
// through the loop's timers, not from here.
void begin_play(loop &l, game &g, std::int64_t now) {
    g.at = phase::playing;
    l.stats->launched.fetch_add(1, std::memory_order_relaxed);
    if (l.opt->idle)
        return;
    if (l.opt->rate > 0) {
        g.next_send = now;
        l.timers.emplace(now, &g);
    } else {
        send_ping(l, g, now);
    }
}

// The length of the message that starts with tag, as this player receives
// it, or 0 for a byte no message starts with.
std::size_t message_len(mode how, std::uint8_t tag) {
    // Tells on_readable() where a message ends, since the stream has no other boundaries. A direct
    // connection carries the bare tags that players send, one byte each for tally, leave and bad
    // tag; a server sends longer forms and does not pass a bad tag on. A zero means that the next
    // message cannot be found.
    switch (tag) {
    case TAG_BALL:
        return BALL_MSG_LEN;
    case TAG_TALLY:
        return how == mode::direct ? 1 : TALLY_MSG_LEN;
    case 'E':
    case TAG_LEAVE:
        return how == mode::direct && tag == TAG_LEAVE ? 1 : 2;
    case BAD_TAG:
        return how == mode::direct ? 1 : 0;
    default:
        return 0;
    }
}

// Checks one message that player p received against what it expects.
// Returns false when the stream can no longer be followed.
bool on_message(loop &l, game &g, int p, const std::uint8_t *msg, std::size_t len, std::int64_t now) {
    side &s = g.s.at(p);
    if (g.at == phase::countdown) {
        // The launch ball to player two is the one message allowed in the countdown; anything else
        // ends the game. A launch that is malformed or late is counted, but play begins all the
        // same.
        if (p == 1 && len == BALL_MSG_LEN && msg[0] == TAG_BALL) {
            ++l.t.launches;
            if (!launch_well_formed(msg))
                ++l.t.launches_malformed;
            // Negative when the ball came early. One that arrives 5.003 s after the seat gives
            // 3,000,000 ns, or 3 ms late.
            const std::int64_t dev = now - g.p2_ns - COUNTDOWN_NS;
            l.t.launch_dev_sum_ns += static_cast<double>(dev);
            l.t.launch_dev_worst_ns = std::max(l.t.launch_dev_worst_ns, std::abs(dev));
            if (std::abs(dev) > LAUNCH_TOLERANCE_NS)
                ++l.t.launches_late;
            begin_play(l, g, now);
            return true;
        }
        ++l.t.corrupted;
        return false;
    }
    if (g.at == phase::leaving) {
        // Bytes arrive here one at a time and are not judged yet. The ending is compared as a
        // whole when both connections have closed, so how it was split on the way does not matter.
        s.tail.insert(s.tail.end(), msg,
                      msg + len); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        return true;
    }
    ++l.received;
    if (msg[0] == TAG_LEAVE) { // the game ended under us: the other player is gone
        ++l.t.cut_off;
        return false;
    }
    const bool reply = msg[0] == 'E';
    auto &queue = reply ? s.replies : s.relayed;
    auto matches = [&](const expectation &e) {
        return e.len == len && std::equal(msg, msg + len, e.bytes.begin());
    };
    // A message nobody sent. Its length was known, so the stream can still be followed and the
    // game goes on.
    if (queue.empty()) {
        ++l.t.corrupted;
        return true;
    }
    if (!matches(queue.front())) {
        // A ball that is further down the queue means the ones before it were
        // lost; one that was expected earlier arrived out of order.
        std::size_t k = 1;
        // Looks for the message further down. If 5, 6, 7 and 8 are expected and 7 arrives, k stops
        // at 2: 5 and 6 count as lost and are removed, and 7 is then verified as the front.
        while (k < queue.size() && !matches(queue[k]))
            ++k;
        if (k < queue.size()) {
            l.t.lost += k;
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
        } else if (msg[0] == TAG_BALL && len == BALL_MSG_LEN &&
                   (get_le64(msg + 1) & ~ANSWER_BIT) < (queue.front().seq & ~ANSWER_BIT)) { // NOLINT
            // The ball is older than the one expected next, so it was dealt with before: skipped
            // as lost, or already received. The front stays, because its own message may still
            // come. A ball that was skipped and arrives after all counts both as lost and as
            // reordered.
            ++l.t.reordered;
            return true;
        } else {
            // Takes the message for a damaged copy of the front and removes that expectation, so
            // that the messages after it line up again. In a closed loop the round trip ends here
            // and no new one follows from it.
            ++l.t.corrupted;
            queue.pop_front();
            return true;
        }
    }
    // Copied, since removing it from the queue destroys the original and the steps below still
    // need its fields. Those steps also add to the queues.
    const expectation e = queue.front();
    queue.pop_front();
    ++l.t.verified;
    if (e.ping)
        send_answer(l, g, e);
    else if (!e.aside)
        round_trip_done(l, g, e.t, now);
    return true;
}

void on_readable(loop &l, game &g, int p) {
    side &s = g.s.at(p);
    std::vector<std::uint8_t> &buf = l.buf;
    // Puts the incomplete message from last time in front of the new bytes, so the loop below sees
    // whole messages. One recv() per event is enough: epoll is level-triggered here and reports
    // the socket again while data is left.
    std::copy_n(s.part.begin(), s.part_len, buf.begin());
    const ssize_t n = recv(s.fd, buf.data() + s.part_len, buf.size() - s.part_len, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    const std::int64_t now = now_ns();
    if (n <= 0) {
        // An end or an error before the bench has said goodbye means the other side stopped first.
        // The whole game is closed, since one player alone cannot go on.
        if (g.at != phase::leaving) {
            ++l.t.cut_off;
            finish(l, g);
            return;
        }
        s.eof = true;
        if (l.how == mode::direct && p == 1)
            shutdown(s.fd, SHUT_WR);
        // A socket at its end stays readable, so leaving it in the set would wake the loop again
        // and again while the other player's end is awaited.
        epoll_ctl(l.ep, EPOLL_CTL_DEL, s.fd, nullptr);
        if (g.s[0].eof && g.s[1].eof) {
            const std::vector<std::uint8_t> none;
            const std::vector<std::uint8_t> left = l.how == mode::direct
                                                       ? std::vector<std::uint8_t>{TAG_LEAVE}
                                                       : std::vector<std::uint8_t>{'D', 'D', 'D', 'D'};
            // Player one, who left, must have received nothing more. Player two must have received
            // exactly four D bytes from a server, or the single leave tag on a direct connection;
            // a byte too few or too many is a bad ending.
            if (g.s[0].tail != none || g.s[1].tail != left)
                ++l.t.bad_endings;
            finish(l, g);
        }
        return;
    }
    const std::size_t have = s.part_len + static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (at < have) {
        const std::size_t len = g.at == phase::leaving ? 1 : message_len(l.how, buf.at(at));
        if (len == 0) {
            ++l.t.corrupted;
            finish(l, g);
            return;
        }
        if (have - at < len)
            break;
        if (!on_message(l, g, p, &buf.at(at), len, now)) {
            finish(l, g);
            return;
        }
        at += len;
    }
    // Whatever is left is shorter than one message and so fits into part. With nothing left the
    // length is zero, and the next call starts with an empty buffer.
    s.part_len = have - at;
    std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(at), s.part_len, s.part.begin());
}

// Phase changes that come with time rather than with a message.
void tick(loop &l, std::int64_t now) {
    // Read once, so that all games in this pass see the same end. Each game is in the list of one
    // loop, the one that serves its player one, so a phase change is not made or counted twice.
    const std::int64_t end = l.shared->end_ns.load(std::memory_order_relaxed);
    for (game *gp : l.games) {
        game &g = *gp;
        const std::lock_guard<std::mutex> hold(g.lock);
        switch (g.at) {
        case phase::countdown:
            if (now - g.p2_ns > LAUNCH_DEADLINE_NS) {
                ++l.t.launches_missing;
                finish(l, g);
            }
            break;
        case phase::playing:
            // The deadline is counted from the end of the window and not from this pass, so every
            // game gets the same time to drain. Falling through lets a game with nothing on the
            // way leave in the same pass.
            if (end != 0 && now >= end) {
                g.at = phase::draining;
                g.deadline = end + DRAIN_NS;
            }
            [[fallthrough]];
        case phase::draining:
            // A game leaves when nothing is expected any more or the drain has run out, but in
            // either case not before the coordinator has taken its sample of the server. Otherwise
            // the peak figures would miss the games that finished first.
            if (g.at == phase::draining && l.shared->peak_seen.load(std::memory_order_relaxed) != 0 &&
                (idle_now(g) || now >= g.deadline)) {
                for (side &s : g.s) {
                    // Adds nothing when the game had become idle. After a timeout it counts every
                    // message still expected, and the queues are emptied because the ending is
                    // checked by other means.
                    l.t.undelivered += s.relayed.size() + s.replies.size();
                    s.relayed.clear();
                    s.replies.clear();
                }
                start_leaving(l, g, now);
            }
            break;
        case phase::leaving:
            if (now >= g.deadline) {
                ++l.t.bad_endings;
                finish(l, g);
            }
            break;
        case phase::done:
            break;
        }
    }
}

// Sends every message that is due in an open loop. If one was due at 100 ms with an interval of 1
// ms and the loop gets here at 103 ms, it sends four in a row, stamped 100, 101, 102 and 103 ms,
// and leaves the next for 104 ms.
void fire_timers(loop &l, std::int64_t now) {
    const std::int64_t end = l.shared->end_ns.load(std::memory_order_relaxed);
    while (!l.timers.empty() && l.timers.top().first <= now) {
        game &g = *l.timers.top().second;
        l.timers.pop();
        const std::lock_guard<std::mutex> hold(g.lock);
        // A game that is draining or done gets no further timer, so its entry disappears from the
        // queue here.
        if (g.at != phase::playing)
            continue;
        // Sent for its intended time, however late: a stalled server shows
        // in the latency instead of thinning the load.
        send_ping(l, g, g.next_send);
        g.next_send += l.interval_ns;
        if (end == 0 || g.next_send < end)
            l.timers.emplace(g.next_send, &g);
    }
}

void adopt(loop &l) {
    std::vector<std::pair<game *, int>> fresh;
    {
        const std::lock_guard<std::mutex> hold(l.lock);
        // Takes the whole inbox at once and releases the loop's lock before any game's lock is
        // taken. The seating thread is held up for a moment at most, and the two kinds of lock are
        // not held together.
        fresh.swap(l.inbox);
    }
    const std::int64_t now = now_ns();
    for (const auto &[g, p] : fresh) {
        l.players.emplace_back(g, p);
        const std::lock_guard<std::mutex> hold(g->lock);
        // Data that came before the socket was added is not missed, since a level-triggered set
        // reports what is already there. The launch ball or a first ping may thus arrive before
        // its player is adopted.
        watch(l, *g, p, EPOLL_CTL_ADD, false);
        if (p == 0) {
            l.games.push_back(g);
            if (l.how == mode::direct)
                begin_play(l, *g, now);
        }
    }
}

void run_loop(loop &l, std::vector<game> &all) {
    std::array<epoll_event, 256> events{};
    std::int64_t last_tick = 0;
    // Every player's game is over once seating is: looked at with the tick,
    // since it takes every game's lock.
    auto over = [&l] {
        {
            const std::lock_guard<std::mutex> hold(l.lock);
            // The last player is put into the inbox before seating_over is set, so the flag
            // together with an empty inbox proves that no more will come. Without the second test
            // a loop could end with a player still waiting to be adopted.
            if (!l.seating_over || !l.inbox.empty())
                return false;
        }
        return std::all_of(l.players.begin(), l.players.end(), [](const auto &gp) {
            const std::lock_guard<std::mutex> hold(gp.first->lock);
            return gp.first->at == phase::done;
        });
    };
    for (;;) {
        int timeout = 20;
        if (!l.timers.empty()) {
            // Rounds down to whole milliseconds, so the loop wakes early and not late. With 3.7 ms
            // to go it sleeps 3, then polls without sleeping for the rest. A time already past
            // gives zero, and 20 ms is the longest sleep, so that tick() runs even without
            // traffic.
            const std::int64_t due = (l.timers.top().first - now_ns()) / 1'000'000;
            timeout = static_cast<int>(std::clamp<std::int64_t>(due, 0, timeout));
        }
        const int n = epoll_wait(l.ep, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            const epoll_event &ev = events.at(static_cast<std::size_t>(i));
            if (ev.data.u64 == ~std::uint64_t{0}) {
                std::uint64_t v = 0;
                // Reading sets the counter back to zero, so several hand-overs may end in one
                // wake-up. That loses nothing, because adopt() takes everything in the inbox.
                if (read(l.wake, &v, sizeof v) < 0) {
                }
                adopt(l);
                continue;
            }
            game &g = all.at(ev.data.u64 >> 1);
            const int p = static_cast<int>(ev.data.u64 & 1);
            const std::lock_guard<std::mutex> hold(g.lock);
            // The game may have ended after this event was fetched, through the other player's
            // loop or an earlier event of the same batch. Its descriptors are closed by then and
            // must not be used.
            if (g.at == phase::done)
                continue;
            if ((ev.events & EPOLLOUT) != 0)
                flush(l, g, p);
            if ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && g.at != phase::done && !g.s.at(p).eof)
                on_readable(l, g, p);
        }
        const std::int64_t now = now_ns();
        fire_timers(l, now);
        if (l.received != 0) {
            l.stats->received.fetch_add(l.received, std::memory_order_relaxed);
            l.received = 0;
        }
        if (now - last_tick >= 10'000'000) {
            tick(l, now);
            last_tick = now;
            if (over())
                break;
        }
    }
}

// ---------------------------------------------------------------- seating

[[noreturn]] void fail(worker_stats &st, int status, const char *fmt, const std::string &detail) {
    // Leaves the reason in shared memory for the coordinator, which prints it once it sees the
    // exit status. fmt must hold exactly one %s. _exit() ends the process at once, its loop
    // threads included, and does not run the exit handlers inherited from the coordinator.
    std::snprintf(st.error.data(), st.error.size(), fmt, detail.c_str());
    st.status = status;
    std::fflush(nullptr);
    _exit(status);
}

// Reads len bytes or fails; a timeout, a closed connection and an error all give false. The time
// limit starts again after each piece that arrives, so it bounds a silence and not the whole read.
bool read_exactly(int fd, std::uint8_t *buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, HANDSHAKE_WAIT_MS) <= 0)
            return false;
        const ssize_t n =
            recv(fd, buf + got, len - got, 0); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void make_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    // Every message is a few bytes that must leave at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in address_of(const options &opt) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(opt.port);
    inet_pton(AF_INET, opt.host.c_str(), &addr.sin_addr);
    return addr;
}

int dial(worker_stats &st, const sockaddr_in &addr, const std::string &where) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        fail(st, 2, "socket: %s", std::strerror(errno));
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        fail(st, 2, "%s", "cannot connect to " + where + ": " + std::strerror(errno));
    return fd;
}

void hand_over(std::vector<loop> &loops, game &g) {
    for (int p = 0; p < 2; ++p) {
        // Spreads players over the loops by the sum of game and player. With two loops, game 3 has
        // player one on loop 1 and player two on loop 0; with one loop both share it. A loop may
        // start on the game as soon as its player is in the inbox, so everything in the game must
        // be set before this call.
        loop &l = loops.at((g.id + static_cast<std::uint64_t>(p)) % loops.size());
        {
            const std::lock_guard<std::mutex> hold(l.lock);
            l.inbox.emplace_back(&g, p);
        }
        const std::uint64_t one = 1;
        if (write(l.wake, &one, sizeof one) < 0) {
        }
    }
}

// Seats games one after another, in the order the server admits them. With a
// pipeline, a few connections are made ahead and send their version string
// at once, as a fast client may: the server finds it waiting after the
// greeting instead of waiting a round trip for it. Admission is sequential,
// so those few wait in the server's backlog (LISTEN_BACKLOG is 5) meanwhile.
void seat_server_games(const options &opt, worker_stats &st, std::vector<game> &all,
                       std::vector<loop> &loops) {
    const sockaddr_in addr = address_of(opt);
    const std::string where = opt.host + ":" + std::to_string(opt.port);
    std::deque<int> queued;
    std::size_t dialled = 0;
    const std::size_t total = 2 * all.size();
    const std::int64_t start = now_ns();
    for (std::size_t i = 0; i < total; ++i) {
        // The connection whose handshake is in progress counts as well, so a pipeline of 3 keeps
        // up to four open and a pipeline of 0 keeps one. They are served in the order they were
        // made, which is the order in which the server admits them.
        while (dialled < total && queued.size() <= static_cast<std::size_t>(opt.pipeline)) {
            const int fd = dial(st, addr, where);
            if (opt.pipeline > 0)
                send(fd, VERSION_STRING.data(), VERSION_STRING.size(), MSG_NOSIGNAL);
            queued.push_back(fd);
            ++dialled;
        }
        const int fd = queued.front();
        queued.pop_front();
        std::array<std::uint8_t, 4> greeting{};
        if (!read_exactly(fd, greeting.data(), greeting.size()))
            fail(st, 2, "%s", "no greeting from " + where + " (not a virez server, or it stopped)");
        if (std::memcmp(greeting.data(), GREETING, greeting.size()) != 0)
            fail(st, 2, "%s", "unexpected greeting from " + where + ": not a virez server");
        if (opt.pipeline == 0)
            send(fd, VERSION_STRING.data(), VERSION_STRING.size(), MSG_NOSIGNAL);
        std::array<std::uint8_t, 2> seat{};
        if (!read_exactly(fd, seat.data(), seat.size()))
            fail(st, 2, "%s", "no seat from " + where + " after the version string (the server stopped)");
        // Seats alternate, so an even connection must become player one and an odd one player two.
        // The rejection is tested first, or a server with another version would be reported as
        // another client taking seats.
        const char *want = i % 2 == 0 ? SEAT_PLAYER1 : SEAT_PLAYER2;
        if (std::memcmp(seat.data(), VERSION_REJECTION, 2) == 0)
            fail(st, 2, "%s",
                 "the server at " + where + " rejected the handshake (EP): it speaks another version");
        if (std::memcmp(seat.data(), want, 2) != 0)
            fail(st, 2, "%s",
                 std::string("seated as ") + (i % 2 == 0 ? "P2" : "P1") + " where " + want +
                     " was due: another client is using the server");
        game &g = all.at(i / 2);
        g.s.at(i % 2).fd = fd;
        if (i % 2 == 1) {
            // Taken straight after the seat has been read and before the game is handed over,
            // because a loop measures the launch against it at once.
            g.p2_ns = now_ns();
            make_nonblocking(g.s[0].fd);
            make_nonblocking(g.s[1].fd);
            hand_over(loops, g);
        }
        // Counts complete games: it stays at 0 after the first connection, becomes 1 after the
        // second, and is still 1 after the third.
        st.seated.store((i + 1) / 2, std::memory_order_relaxed);
    }
    st.sum.handshakes = total;
    st.sum.seat_ns = now_ns() - start;
}

// The same pairs over direct loopback connections: each player one connects
// to a listener of the bench's own, and the accepted end is its player two.
void seat_direct_games(worker_stats &st, std::vector<game> &all, std::vector<loop> &loops) {
    const int lsn = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port zero, so the system picks a free one, and getsockname() writes it back
    // into addr for the dials below.
    if (lsn < 0 || bind(lsn, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(lsn, 64) != 0 || getsockname(lsn, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        fail(st, 2, "direct listener: %s", std::strerror(errno));
    for (game &g : all) {
        // The system completes the connection in the listener's backlog, so one thread can connect
        // first and accept afterwards. One pair is made at a time, so the accepted socket is the
        // other end of the one just dialled.
        g.s[0].fd = dial(st, addr, "the direct listener");
        g.s[1].fd = accept(lsn, nullptr, nullptr);
        if (g.s[1].fd < 0)
            fail(st, 2, "accept: %s", std::strerror(errno));
        make_nonblocking(g.s[0].fd);
        make_nonblocking(g.s[1].fd);
        hand_over(loops, g);
        st.seated.fetch_add(1, std::memory_order_relaxed);
    }
    close(lsn);
}

// One bench process: its games, its event loops, its share of the seating.
void run_worker(const options &opt, mode how, shared_block &shared, int index, std::size_t first,
                std::size_t count, int go_fd) {
    worker_stats &st = shared.workers.at(static_cast<std::size_t>(index));
    // Must not be resized afterwards: the loops, their timers and their inboxes keep pointers to
    // the games.
    std::vector<game> all(count);
    for (std::size_t i = 0; i < count; ++i) {
        all[i].id = i;
        // Seeded with the game's number in the whole run, not in this process, so games in
        // different processes draw different sequences and the same run draws the same ones again.
        all[i].rng = (first + i) * 0x9e3779b97f4a7c15 + 1;
    }
    // No more loops than players: a single game with --threads 4 gets two. A further one would
    // have nobody to serve.
    std::vector<loop> loops(
        static_cast<std::size_t>(std::min<long>(opt.loops, 2 * static_cast<long>(count))));
    for (loop &l : loops) {
        l.opt = &opt;
        l.how = how;
        l.shared = &shared;
        l.stats = &st;
        l.ep = epoll_create1(EPOLL_CLOEXEC);
        l.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        l.interval_ns = opt.rate > 0 ? static_cast<std::int64_t>(1e9 / opt.rate) : 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = ~std::uint64_t{0};
        epoll_ctl(l.ep, EPOLL_CTL_ADD, l.wake, &ev);
    }
    std::vector<std::thread> threads;
    threads.reserve(loops.size());
    for (loop &l : loops)
        threads.emplace_back([&l, &all] { run_loop(l, all); }); // cppcheck-suppress useStlAlgorithm

    // Wait for this process's turn: processes seat one after the other, so
    // that both players of every game are in the same process.
    char token = 0;
    // Blocks until the coordinator writes one byte. The loops are already running by then, so each
    // game is served as soon as it is seated.
    if (read(go_fd, &token, 1) != 1)
        _exit(2);
    if (how == mode::server)
        seat_server_games(opt, st, all, loops);
    else
        seat_direct_games(st, all, loops);
    st.seating_done.store(1);
    for (loop &l : loops) {
        {
            const std::lock_guard<std::mutex> hold(l.lock);
            l.seating_over = true;
        }
        const std::uint64_t one = 1;
        if (write(l.wake, &one, sizeof one) < 0) {
        }
    }
    for (std::thread &t : threads)
        t.join();
    // The threads have ended, so their totals can be read without a lock. The coordinator sees the
    // sum after it has reaped this process.
    for (const loop &l : loops)
        st.sum.add(l.t);
    std::fflush(nullptr);
    // This runs in a forked child, and returning would carry it on into the coordinator's own
    // loop, where it would fork workers itself.
    _exit(0);
}

// ---------------------------------------------------------------- the server, from /proc

struct proc_sample {
    // Set when the CPU time could be read; the reports leave out the server's section without it.
    // The other figures stay at zero if their source cannot be opened.
    bool ok = false;
    double cpu_s = 0;
    long rss_kib = 0;
    long threads = 0;
    long fds = 0;
};

// Reads the number after key when line starts with it.
bool number_after(const char *line, const char *key, long &out) {
    // Leaves out unchanged when the line starts with something else, so a caller can try every
    // line of a file in turn. strtol() skips the blanks after the key and stops at the unit.
    const std::size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0)
        return false;
    out = std::strtol(line + n, nullptr, 10); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    return true;
}

proc_sample sample(pid_t pid) {
    proc_sample s;
    if (pid <= 0)
        return s;
    const std::string base = "/proc/" + std::to_string(pid);
    if (FILE *f = std::fopen((base + "/stat").c_str(), "r")) {
        std::array<char, 4096> line{};
        if (std::fgets(line.data(), line.size(), f) != nullptr) {
            // Fields after the command, which ends with the last ')'.
            const char *p = std::strrchr(line.data(), ')');
            // From the state, field 3, on to utime and stime, fields 14 and 15.
            for (int field = 2; p != nullptr && field < 14; ++field) {
                // Each step moves to the blank before the next field. It starts at the bracket
                // that ends field 2, and twelve steps lead to the blank before field 14, which
                // strtoul() skips. Counting from the last bracket matters because the command
                // itself may contain blanks.
                p = std::strchr(p + 1, ' ');
            }
            if (p != nullptr) {
                char *end = nullptr;
                const unsigned long utime = std::strtoul(p, &end, 10);
                const unsigned long stime = std::strtoul(end, nullptr, 10);
                s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
                s.ok = true;
            }
        }
        std::fclose(f);
    }
    if (FILE *f = std::fopen((base + "/status").c_str(), "r")) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), line.size(), f) != nullptr) {
            number_after(line.data(), "VmRSS:", s.rss_kib);
            number_after(line.data(), "Threads:", s.threads);
        }
        std::fclose(f);
    }
    if (DIR *d = opendir((base + "/fd").c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++s.fds;
        closedir(d);
    }
    return s;
}

// How many more games the server's descriptor limit leaves room for.
long games_room(pid_t pid) {
    // Two descriptors for each game, from what is left under the soft limit. With a limit of 1024
    // and 10 in use, (1024 - 10 - 1) / 2 leaves room for 506 games.
    const std::string path = "/proc/" + std::to_string(pid) + "/limits";
    long soft = 0;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), line.size(), f) != nullptr)
            if (number_after(line.data(), "Max open files", soft))
                break;
        std::fclose(f);
    }
    // The connection in its handshake takes one more.
    return (soft - sample(pid).fds - 1) / 2;
}

// ---------------------------------------------------------------- one run

struct result {
    int processes = 0;
    totals total;
    double window_s = 0;
    std::uint64_t window_msgs = 0;
    proc_sample before, peak, after;
    // The server's CPU time between the opening of the window and the peak sample. Seating and the
    // countdown are left out, so it can be divided by window_msgs.
    double cpu_window_s = 0;
};

// The rate covers the time since the previous call, whose count and time the caller keeps in
// last_msgs and last_t. The line is overwritten in place, so it suits a terminal alone.
void progress(const char *what, const shared_block &sh, int workers, std::int64_t start,
              std::uint64_t &last_msgs, std::int64_t &last_t) {
    std::uint64_t seated = 0;
    std::uint64_t msgs = 0;
    for (int w = 0; w < workers; ++w) {
        seated += sh.workers.at(static_cast<std::size_t>(w)).seated.load();
        msgs += sh.workers.at(static_cast<std::size_t>(w)).received.load();
    }
    const std::int64_t now = now_ns();
    const double rate =
        now > last_t ? static_cast<double>(msgs - last_msgs) * 1e9 / static_cast<double>(now - last_t) : 0;
    last_msgs = msgs;
    last_t = now;
    std::fprintf(stderr, "\r\033[K%s: %" PRIu64 " games seated, %.1f s, %.0f messages/s", what, seated,
                 static_cast<double>(now - start) / 1e9, rate);
}

result run(const options &opt, mode how) {
    result r;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const auto per_process = static_cast<long>((lim.rlim_cur - SPARE_DESCRIPTORS) / 2);
    // Rounds up. With a limit of 1024 descriptors a process can hold (1024 - 64) / 2 = 480 games,
    // so 1000 games take 3 processes.
    r.processes = static_cast<int>((opt.games + per_process - 1) / per_process);
    if (r.processes > MAX_WORKERS) {
        std::fprintf(stderr, "virez-bench: %ld games need more than %d processes\n", opt.games, MAX_WORKERS);
        std::exit(2);
    }
    void *mem =
        mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("virez-bench: mmap");
        std::exit(2);
    }
    auto *sh = new (mem) shared_block();
    const pid_t server = how == mode::server ? opt.server_pid : 0;
    r.before = sample(server);

    std::vector<pid_t> kids;
    std::vector<int> go;
    // Also rounded up: 1000 games in 3 processes are split into 334, 334 and 332. The share cannot
    // exceed what one process can hold, and the last process has at least one game.
    const long share = (opt.games + r.processes - 1) / r.processes;
    for (int w = 0; w < r.processes; ++w) {
        const long first = w * share;
        const long count = std::min(share, opt.games - first);
        std::array<int, 2> fds{};
        if (pipe(fds.data()) != 0) {
            std::perror("virez-bench: pipe");
            std::exit(2);
        }
        // A child inherits a copy of any output still in the buffers and flushes it on its way
        // out, which would print it a second time.
        std::fflush(nullptr);
        const pid_t kid = fork();
        if (kid == 0) {
            close(fds[1]);
            run_worker(opt, how, *sh, w, static_cast<std::size_t>(first), static_cast<std::size_t>(count),
                       fds[0]);
        }
        close(fds[0]);
        kids.push_back(kid);
        go.push_back(fds[1]);
    }

    const bool tty = isatty(STDERR_FILENO) != 0;
    const char *label = how == mode::server ? "virez" : "direct";
    const std::int64_t start = now_ns();
    std::int64_t last_progress = 0;
    std::uint64_t last_msgs = 0;
    std::int64_t last_t = start;
    auto show = [&] {
        if (tty && now_ns() - last_progress > 250'000'000) {
            last_progress = now_ns();
            progress(label, *sh, r.processes, start, last_msgs, last_t);
        }
    };
    // A worker that ends early has failed: report it and stop the others.
    auto check_kids = [&] {
        // Does not wait, so it can be called from every waiting loop. Without it, a worker that
        // failed would leave the coordinator waiting for a count that no longer changes. A worker
        // that ended well is marked with -1, which is how any_left() learns of it.
        for (std::size_t w = 0; w < kids.size(); ++w) {
            int status = 0;
            if (kids[w] > 0 && waitpid(kids[w], &status, WNOHANG) == kids[w]) {
                kids[w] = -1;
                const worker_stats &st = sh->workers.at(w);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    if (tty)
                        std::fputs("\r\033[K", stderr);
                    std::fprintf(stderr, "virez-bench: %s\n",
                                 st.error[0] != '\0' ? st.error.data() : "a bench process failed");
                    for (const pid_t k : kids)
                        if (k > 0)
                            kill(k, SIGKILL);
                    for (const pid_t k : kids)
                        if (k > 0)
                            waitpid(k, nullptr, 0);
                    // Uses the status the worker left behind. A worker killed by a signal left
                    // none, and the run then counts as one that could not be made.
                    std::exit(st.status != 0 ? st.status : 2);
                }
            }
        }
    };
    auto count_of = [&](auto field) {
        std::uint64_t n = 0;
        for (int w = 0; w < r.processes; ++w)
            n += (sh->workers.at(static_cast<std::size_t>(w)).*field).load();
        return n;
    };

    for (int w = 0; w < r.processes; ++w) {
        // Lets one worker seat its games and waits until it has finished before the next gets its
        // byte. The server pairs players in the order they come, so two workers at once would
        // split games between processes.
        if (write(go.at(static_cast<std::size_t>(w)), "s", 1) != 1) {
        }
        close(go.at(static_cast<std::size_t>(w)));
        while (sh->workers.at(static_cast<std::size_t>(w)).seating_done.load() == 0) {
            check_kids();
            show();
            std::this_thread::sleep_for(2ms);
        }
    }
    const std::int64_t seated_at = now_ns();
    // The run's window opens when every game has launched (or could no
    // longer), and lasts the duration for every game alike.
    while (count_of(&worker_stats::launched) + count_of(&worker_stats::done) <
               static_cast<std::uint64_t>(opt.games) &&
           now_ns() - seated_at < LAUNCH_DEADLINE_NS) {
        check_kids();
        show();
        std::this_thread::sleep_for(1ms);
    }
    // Starting point for the CPU time and messages of the window. Traffic of games that launched
    // earlier is subtracted with it, though their round trips remain in the latency histogram.
    const proc_sample open_sample = sample(server);
    const std::uint64_t open_msgs = count_of(&worker_stats::received);
    const std::int64_t open_t = now_ns();
    const auto end = open_t + static_cast<std::int64_t>(opt.duration * 1e9);
    sh->end_ns.store(end);
    auto any_left = [&] { return std::any_of(kids.begin(), kids.end(), [](pid_t k) { return k > 0; }); };
    while (now_ns() < end && any_left()) {
        check_kids();
        show();
        std::this_thread::sleep_for(5ms);
    }
    // The order matters: every game is held until peak_seen is set, so the sample shows the server
    // with the connections still open. Setting the flag first would let games leave while it is
    // being read.
    r.peak = sample(server);
    sh->peak_seen.store(1);
    r.window_msgs = count_of(&worker_stats::received) - open_msgs;
    // Measured and not taken from the options, because the loop above and the sample take a little
    // longer than the duration and messages received meanwhile are counted.
    r.window_s = static_cast<double>(now_ns() - open_t) / 1e9;
    r.cpu_window_s = r.peak.cpu_s - open_sample.cpu_s;
    for (;;) {
        check_kids();
        show();
        if (!any_left())
            break;
        std::this_thread::sleep_for(5ms);
    }
    if (tty)
        std::fputs("\r\033[K", stderr);
    // Game threads end a moment after their connections close.
    if (server > 0) {
        // Waits until the server is back at its earlier number of threads and descriptors, for 3 s
        // at most. If it does not get there, the last sample is reported as it is.
        const auto settle = now_ns() + 3'000'000'000;
        do {
            std::this_thread::sleep_for(20ms);
            r.after = sample(server);
        } while ((r.after.threads > r.before.threads || r.after.fds > r.before.fds) && now_ns() < settle);
    }

    // Each worker has been reaped by now, so the plain totals in shared memory are complete and no
    // longer change.
    for (int w = 0; w < r.processes; ++w)
        r.total.add(sh->workers.at(static_cast<std::size_t>(w)).sum);
    sh->~shared_block();
    munmap(mem, sizeof(shared_block));
    return r;
}

// ---------------------------------------------------------------- the report

bool failed(const result &r) {
    // The counts cannot be negative, so the sum is zero only if each of them is. Late launches are
    // left out: they are reported but do not fail a run.
    const totals &t = r.total;
    return t.lost + t.undelivered + t.reordered + t.corrupted + t.bad_endings + t.cut_off +
               t.launches_missing + t.launches_malformed !=
           0;
}

double us(std::uint64_t ns) {
    return static_cast<double>(ns) / 1e3;
}

// One row of both reports. The key gets a prefix for the JSON names (virez_, direct_ and ratio_),
// and ratio says whether dividing by the direct run makes sense, which it does not for plain
// counts.
struct figure {
    const char *key;
    const char *label;
    double (*of)(const result &);
    bool ratio;
};

// The size is written out and must match the rows. With too few of them the remaining entries
// would be empty, and the reports would call a null function pointer.
constexpr std::array<figure, 13> FIGURES{{
    {"rtt_p50_us", "round trip p50 (us)", [](const result &r) { return us(r.total.rtt.quantile(0.50)); },
     true},
    {"rtt_p90_us", "round trip p90 (us)", [](const result &r) { return us(r.total.rtt.quantile(0.90)); },
     true},
    {"rtt_p99_us", "round trip p99 (us)", [](const result &r) { return us(r.total.rtt.quantile(0.99)); },
     true},
    {"rtt_p999_us", "round trip p99.9 (us)", [](const result &r) { return us(r.total.rtt.quantile(0.999)); },
     true},
    {"rtt_max_us", "round trip max (us)", [](const result &r) { return us(r.total.rtt.max); }, true},
    {"round_trips", "round trips", [](const result &r) { return static_cast<double>(r.total.rtt.count); },
     false},
    {"messages_per_s", "messages delivered per second",
     [](const result &r) { return r.window_s > 0 ? static_cast<double>(r.window_msgs) / r.window_s : 0; },
     true},
    {"messages_verified", "messages verified",
     [](const result &r) { return static_cast<double>(r.total.verified); }, false},
    {"lost", "lost", [](const result &r) { return static_cast<double>(r.total.lost); }, false},
    {"undelivered", "undelivered after the drain",
     [](const result &r) { return static_cast<double>(r.total.undelivered); }, false},
    {"reordered", "reordered", [](const result &r) { return static_cast<double>(r.total.reordered); }, false},
    {"corrupted", "corrupted", [](const result &r) { return static_cast<double>(r.total.corrupted); }, false},
    {"games_cut_off", "games ended early",
     [](const result &r) { return static_cast<double>(r.total.cut_off); }, false},
}};

double handshake_rate(const totals &t) {
    // 200 handshakes in 500,000,000 ns give 400 a second. A run without any seating time gives
    // zero and avoids the division.
    return t.seat_ns > 0 ? static_cast<double>(t.handshakes) * 1e9 / static_cast<double>(t.seat_ns) : 0;
}
double launch_mean_ms(const totals &t) {
    return t.launches > 0 ? t.launch_dev_sum_ns / static_cast<double>(t.launches) / 1e6 : 0;
}
double cpu_per_message_us(const result &r) {
    // With 1.5 s of CPU time over 300,000 messages this gives 5 us. Both numbers come from the
    // same window; an idle run has no messages and gives zero.
    return r.window_msgs > 0 ? r.cpu_window_s * 1e6 / static_cast<double>(r.window_msgs) : 0;
}
double rss_per_game_kib(const result &r, long games) {
    return static_cast<double>(r.peak.rss_kib - r.before.rss_kib) / static_cast<double>(games);
}

std::string workload_name(const options &opt) {
    if (opt.idle)
        return "idle";
    return opt.rate > 0 ? "open" : "closed";
}

// d is null when there was no direct run, and the direct and ratio fields are then left out. A
// ratio whose divisor is zero is written as 0, since JSON has no way to write infinity.
void report_json(const options &opt, const result &v, const result *d) {
    const totals &t = v.total;
    std::printf("{\n");
    std::printf("  \"games\": %ld,\n  \"workload\": \"%s\",\n  \"rate\": %g,\n  \"duration_s\": %g,\n",
                opt.games, workload_name(opt).c_str(), opt.rate, opt.duration);
    std::printf("  \"mix_ball\": %u,\n  \"mix_tally\": %u,\n  \"mix_bad\": %u,\n  \"processes\": %d,\n",
                opt.mix[0], opt.mix[1], opt.mix[2], v.processes);
    std::printf("  \"handshakes_per_s\": %.0f,\n", handshake_rate(t));
    std::printf("  \"launches\": %" PRIu64 ",\n  \"launches_missing\": %" PRIu64
                ",\n  \"launches_malformed\": %" PRIu64 ",\n  \"launches_late\": %" PRIu64 ",\n",
                t.launches, t.launches_missing, t.launches_malformed, t.launches_late);
    std::printf("  \"launch_mean_dev_ms\": %.3f,\n  \"launch_worst_dev_ms\": %.3f,\n", launch_mean_ms(t),
                static_cast<double>(t.launch_dev_worst_ns) / 1e6);
    std::printf("  \"bad_endings\": %" PRIu64 ",\n", t.bad_endings);
    for (const figure &f : FIGURES) {
        std::printf("  \"virez_%s\": %.15g,\n", f.key, f.of(v));
        if (d != nullptr) {
            std::printf("  \"direct_%s\": %.15g,\n", f.key, f.of(*d));
            if (f.ratio)
                std::printf("  \"ratio_%s\": %.4g,\n", f.key, f.of(*d) > 0 ? f.of(v) / f.of(*d) : 0);
        }
    }
    if (v.before.ok) {
        std::printf("  \"server_cpu_us_per_message\": %.4g,\n", cpu_per_message_us(v));
        std::printf(
            "  \"server_rss_before_kib\": %ld,\n  \"server_rss_peak_kib\": %ld,\n  \"server_rss_after_kib\": "
            "%ld,\n",
            v.before.rss_kib, v.peak.rss_kib, v.after.rss_kib);
        std::printf("  \"server_rss_per_game_kib\": %.2f,\n", rss_per_game_kib(v, opt.games));
        std::printf(
            "  \"server_threads_before\": %ld,\n  \"server_threads_peak\": %ld,\n  \"server_threads_after\": "
            "%ld,\n",
            v.before.threads, v.peak.threads, v.after.threads);
        std::printf(
            "  \"server_fds_before\": %ld,\n  \"server_fds_peak\": %ld,\n  \"server_fds_after\": %ld,\n",
            v.before.fds, v.peak.fds, v.after.fds);
    }
    // Comes last because it is the one field without a comma after it. The optional blocks above
    // can each end with a comma, whichever of them are printed.
    std::printf("  \"verified\": %s\n}\n", failed(v) || (d != nullptr && failed(*d)) ? "false" : "true");
}

void report_table(const options &opt, const result &v, const result *d) {
    const totals &t = v.total;
    std::printf("virez-bench: %ld games on %s:%u, %s loop", opt.games, opt.host.c_str(), opt.port,
                opt.idle ? "no traffic, idle" : (opt.rate > 0 ? "open" : "closed"));
    if (opt.rate > 0)
        std::printf(" at %g messages/s per player", opt.rate);
    std::printf(", mix ball %u tally %u bad tag %u, %g s, %d process%s\n\n", opt.mix[0], opt.mix[1],
                opt.mix[2], opt.duration, v.processes, v.processes == 1 ? "" : "es");
    std::printf("  admission        %.0f handshakes/s (%" PRIu64 " handshakes)\n", handshake_rate(t),
                t.handshakes);
    // The number within 20 ms is the launches that came less the late ones. Missing launches are
    // in neither number, while malformed ones that came on time are in both.
    std::printf("  launch           mean %+.3f ms, worst %.3f ms from 5 s after P2; %" PRIu64 " of %" PRIu64
                " within 20 ms, %" PRIu64 " missing, %" PRIu64 " malformed\n\n",
                launch_mean_ms(t), static_cast<double>(t.launch_dev_worst_ns) / 1e6,
                t.launches - t.launches_late, t.launches, t.launches_missing, t.launches_malformed);
    std::printf("  %-30s %14s", "", "virez");
    if (d != nullptr)
        std::printf(" %14s %8s", "direct", "ratio");
    std::printf("\n");
    for (const figure &f : FIGURES) {
        std::printf("  %-30s %14.1f", f.label, f.of(v));
        if (d != nullptr) {
            std::printf(" %14.1f", f.of(*d));
            if (f.ratio && f.of(*d) > 0)
                std::printf(" %7.2fx", f.of(v) / f.of(*d));
        }
        std::printf("\n");
    }
    std::printf("  %-30s %14" PRIu64 "\n", "games ended wrongly", t.bad_endings);
    if (v.before.ok) {
        std::printf("\n  server (pid %d)         before       peak      after\n", opt.server_pid);
        std::printf("  resident memory (KiB) %9ld  %9ld  %9ld   (%.2f KiB per game)\n", v.before.rss_kib,
                    v.peak.rss_kib, v.after.rss_kib, rss_per_game_kib(v, opt.games));
        std::printf("  threads               %9ld  %9ld  %9ld\n", v.before.threads, v.peak.threads,
                    v.after.threads);
        std::printf("  descriptors           %9ld  %9ld  %9ld\n", v.before.fds, v.peak.fds, v.after.fds);
        std::printf("  CPU per message       %.3f us (%.2f s over %" PRIu64 " messages)\n",
                    cpu_per_message_us(v), v.cpu_window_s, v.window_msgs);
    }
    std::printf("\n%s\n", failed(v) || (d != nullptr && failed(*d))
                              ? "FAILED: not every message and game checked out"
                              : "every message and game verified");
}

// ---------------------------------------------------------------- options

void usage(FILE *to) {
    std::fputs("usage: virez-bench [options] [HOST [PORT]]     (default 127.0.0.1 57005)\n"
               "  --games N         games to seat (default 1); 'max' with --server-pid: as many as\n"
               "                    the server's descriptor limit allows\n"
               "  --duration S      seconds of traffic after every game has launched (default 5)\n"
               "  --rate R          open loop: player one sends R messages a second, player two\n"
               "                    answers each; without it, closed-loop ping-pong\n"
               "  --idle            no traffic: hold the games seated for the duration\n"
               "  --mix B,T,X       weights of ball, tally and bad-tag messages (default 1,0,0);\n"
               "                    player two sends bad tags too, beside its answers\n"
               "  --baseline direct also run the same workload over direct loopback connections\n"
               "  --server-pid PID  read the server's CPU, memory, threads and descriptors\n"
               "  --threads N       event-loop threads per bench process (default: up to 4)\n"
               "  --pipeline N      connections made ahead of the handshake in progress, each\n"
               "                    sending its version string at once (0 to 4, default 3); 0: one\n"
               "                    connection at a time, the version string after the greeting\n"
               "  --json            one JSON object instead of the table\n"
               "exit status: 0 every message verified, 1 a check failed, 2 the run could not be made\n",
               to);
}

// Accepts a text that is a number from beginning to end: "1e3" gives 1000, while "", "5x", "inf"
// and "nan" are refused. Range and whole numbers are for the caller to check.
bool parse_number(const char *text, double &out) {
    char *end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(out);
}

options parse(int argc, char **argv) {
    options opt;
    const std::array<option, 12> longs{{{"games", required_argument, nullptr, 'g'},
                                        {"duration", required_argument, nullptr, 'd'},
                                        {"rate", required_argument, nullptr, 'r'},
                                        {"idle", no_argument, nullptr, 'i'},
                                        {"mix", required_argument, nullptr, 'm'},
                                        {"baseline", required_argument, nullptr, 'b'},
                                        {"server-pid", required_argument, nullptr, 'p'},
                                        {"threads", required_argument, nullptr, 't'},
                                        {"pipeline", required_argument, nullptr, 'q'},
                                        {"json", no_argument, nullptr, 'j'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}}};
    auto bad = [](const char *what, const char *value) {
        // Does not return, so the code after each call in parse() runs with a valid value.
        std::fprintf(stderr, "virez-bench: bad %s: '%s'\n", what, value);
        usage(stderr);
        std::exit(2);
    };
    int c = 0;
    double v = 0;
    while ((c = getopt_long(argc, argv, "", longs.data(), nullptr)) != -1) {
        switch (c) {
        case 'g':
            if (std::strcmp(optarg, "max") == 0)
                opt.games_max = true;
            else if (!parse_number(optarg, v) || v < 1 || v > 1e6 || v != std::floor(v))
                bad("--games", optarg);
            else
                opt.games = static_cast<long>(v);
            break;
        case 'd':
            if (!parse_number(optarg, v) || v <= 0 || v > 86400)
                bad("--duration", optarg);
            opt.duration = v;
            break;
        case 'r':
            if (!parse_number(optarg, v) || v <= 0 || v > 1e6)
                bad("--rate", optarg);
            opt.rate = v;
            break;
        case 'i':
            opt.idle = true;
            break;
        case 'm': {
            std::array<unsigned, 3> m{};
            const char *at = optarg;
            for (std::size_t i = 0; i < m.size(); ++i) {
                char *end = nullptr;
                const unsigned long w = std::strtoul(at, &end, 10);
                // Each weight must end at a comma and the last one at the end of the text. For
                // "8,1,1" the reading stops at the first comma, goes on behind it, and finds the
                // terminator after the third number; "8,1" and "8,1,1,1" are both refused.
                if (end == at || w > 1000 || *end != (i + 1 < m.size() ? ',' : '\0'))
                    bad("--mix (three weights, e.g. 8,1,1)", optarg);
                m.at(i) = static_cast<unsigned>(w);
                at = end + 1; // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
            }
            if (m[0] + m[1] + m[2] == 0)
                bad("--mix (all weights zero)", optarg);
            opt.mix = m;
            break;
        }
        case 'b':
            if (std::strcmp(optarg, "direct") != 0)
                bad("--baseline (only 'direct')", optarg);
            opt.baseline = true;
            break;
        case 'p':
            // Signal 0 sends nothing and tests whether the process exists and may be signalled. A
            // process of another user can therefore be refused here even though it runs.
            if (!parse_number(optarg, v) || v < 1 || v != std::floor(v) ||
                kill(static_cast<pid_t>(v), 0) != 0)
                bad("--server-pid (no such process)", optarg);
            opt.server_pid = static_cast<pid_t>(v);
            break;
        case 't':
            if (!parse_number(optarg, v) || v < 1 || v > MAX_LOOPS || v != std::floor(v))
                bad("--threads", optarg);
            opt.loops = static_cast<int>(v);
            break;
        case 'q':
            if (!parse_number(optarg, v) || v < 0 || v > 4 || v != std::floor(v))
                bad("--pipeline (0 to 4)", optarg);
            opt.pipeline = static_cast<int>(v);
            break;
        case 'j':
            opt.json = true;
            break;
        case 'h':
            usage(stdout);
            std::exit(0);
        default:
            usage(stderr);
            std::exit(2);
        }
    }
    if (optind < argc)
        opt.host = argv[optind++];
    in_addr probe{};
    if (inet_pton(AF_INET, opt.host.c_str(), &probe) != 1)
        bad("HOST (an IPv4 address)", opt.host.c_str());
    if (optind < argc) {
        if (!parse_number(argv[optind], v) || v < 1 || v > 65535 || v != std::floor(v))
            bad("PORT", argv[optind]);
        opt.port = static_cast<std::uint16_t>(v);
        ++optind;
    }
    if (optind < argc)
        bad("argument", argv[optind]);
    // Done after all options have been read, so --server-pid may come before or after --games max.
    // The room is what the server has left at this moment.
    if (opt.games_max) {
        if (opt.server_pid == 0)
            bad("--games", "max needs --server-pid");
        opt.games = games_room(opt.server_pid);
        if (opt.games < 1)
            bad("--games", "max: the server has no descriptor to spare");
    }
    if (opt.idle && opt.rate > 0)
        bad("--idle", "with --rate");
    // hardware_concurrency() may return 0 when the number is unknown; the lower bound turns that
    // into one loop.
    if (opt.loops == 0)
        opt.loops = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
    return opt;
}

} // namespace

int main(int argc, char **argv) {
    const options opt = parse(argc, argv);
    // Each game holds two of the bench's descriptors: use all the hard limit
    // allows, then spread over processes beyond it.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        // Has to come before run(), which works out the number of processes from the soft limit.
        // The workers inherit the raised limit through fork().
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Writing to the pipe of a worker that has already died would otherwise kill the coordinator
    // before it can report that worker's error.
    std::signal(SIGPIPE, SIG_IGN);
    // The direct run starts after this one has ended completely, so the two do not compete for the
    // processor and their figures can be compared.
    const result v = run(opt, mode::server);
    std::optional<result> d;
    if (opt.baseline)
        d = run(opt, mode::direct);
    if (opt.json)
        report_json(opt, v, d ? &*d : nullptr);
    else
        report_table(opt, v, d ? &*d : nullptr);
    // Goes to standard error, so that standard output with --json remains a single object.
    if (v.total.undelivered != 0)
        std::fprintf(stderr,
                     "virez-bench: %" PRIu64
                     " messages had not arrived %g s after the run: the server fell behind\n",
                     v.total.undelivered, static_cast<double>(DRAIN_NS) / 1e9);
    if (v.total.cut_off != 0)
        std::fprintf(stderr,
                     "virez-bench: the server ended %" PRIu64
                     " of %ld games before the bench did (did it stop?)\n",
                     v.total.cut_off, opt.games);
    return failed(v) || (d && failed(*d)) ? 1 : 0;
}
