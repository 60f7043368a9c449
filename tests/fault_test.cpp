// Faults: players whose connections end badly, a player that stops reading
// while the other floods (for good, or for a while), silent clients held to
// their bounds, and SIGINT under full load. Each time the server's answer, and another game already in
// play that goes on unharmed.
#include "harness.hpp"
#include "server.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

namespace {

using namespace harness;

const std::string TERMINATION = "virez terminating... \n";

// The launch of the game seated after the witness: a fresh server's second.
const bytes SECOND_LAUNCH = of(launch_message(SECOND_LAUNCH_ANGLE));

// The witness: a game seated and launched before the fault comes (so its
// launch is the first draw), with one ball relayed each way.
game start_witness() {
    game w = seat_game();
    EXPECT_EQ(hex(await_launch(w.p2)), hex(of(FIRST_LAUNCH))) << "witness launch";
    const bytes there = ball(0x10);
    const bytes back = ball(0x20);
    EXPECT_TRUE(w.p1.send(there));
    EXPECT_EQ(hex(w.p2.recv(there.size())), hex(there));
    EXPECT_TRUE(w.p2.send(back));
    EXPECT_EQ(hex(w.p1.recv(back.size())), hex(back));
    return w;
}

// The witness after the fault: a ball and a tally still relayed byte for byte,
// nothing else arriving, and a clean end on a leave. The tally is player
// two's first.
void finish_witness(const game &w) {
    const bytes msg = ball(0x30);
    ASSERT_TRUE(w.p1.send(msg));
    EXPECT_EQ(hex(w.p2.recv(msg.size())), hex(msg)) << "witness ball";
    ASSERT_TRUE(w.p2.send(b("S")));
    EXPECT_EQ(hex(w.p1.recv(3)), "53 00 01") << "witness tally";
    EXPECT_EQ(hex(w.p1.recv_for(100ms)), "");
    EXPECT_EQ(hex(w.p2.recv_for(0ms)), "");

    ASSERT_TRUE(w.p1.send(b("D")));
    bool closed = false;
    EXPECT_EQ(hex(w.p2.recv_to_end(closed)), hex(b("DDDD")));
    EXPECT_TRUE(closed) << "witness player two still open";
    EXPECT_EQ(hex(w.p1.recv_to_end(closed)), "");
    EXPECT_TRUE(closed) << "witness player one still open";
}

// The server holds a thread and two descriptors for each game in play, and
// nothing else beyond what it holds idle.
bool holds_games(const server &srv, int games) {
    return srv.threads() == BASELINE_THREADS + games &&
           srv.descriptors() == BASELINE_DESCRIPTORS + (2 * games);
}

// Once the faulty game is over: the server holds the witness alone, the
// witness plays on and ends cleanly, and nothing is left or printed.
void witness_outlives_the_fault(const server &srv, const game &w) {
    EXPECT_TRUE(eventually([&] { return holds_games(srv, 1); }, 5s))
        << srv.threads() << " threads, " << srv.descriptors() << " descriptors";
    finish_witness(w);
    EXPECT_TRUE(eventually([&] { return holds_games(srv, 0); }, 5s))
        << srv.threads() << " threads, " << srv.descriptors() << " descriptors";
}

// ---------------------------------------------------------------- bad ends

enum who : std::uint8_t { P1, P2 };

enum class how : std::uint8_t {
    reset,      // SO_LINGER {1, 0}, then close: a reset, no end of stream
    half_close, // shutdown(SHUT_WR): the end of stream, the peer still reading
    vanish,     // close: the end of stream, nothing read any more
};

enum class when : std::uint8_t { countdown, play };

struct bad_end_case {
    const char *name;
    who player;
    how end;
    when at;
    // Sent by that player just before it ends.
    bytes last_words;
    // What each player receives up to its close, after the launch when that
    // player reads one; nothing is checked for a player that reads no more.
    bytes to_faulty, to_partner;
};

void PrintTo(const bad_end_case &bc, std::ostream *os) {
    *os << bc.name;
}

void end_badly(conn &c, how end) {
    switch (end) {
    case how::reset: {
        const linger abort_on_close{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        c.close();
        break;
    }
    case how::half_close:
        shutdown(c.fd, SHUT_WR);
        break;
    case how::vanish:
        c.close();
        break;
    }
}

const bytes DD = b("DD");

// A player whose connection ends, however it ends, counts as gone: the other
// player gets one ended notice, the gone one none, and both are closed. A
// player two gone before the launch is sent it all the same, in vain.
const bad_end_case BAD_ENDS[] = {
    {"ResetByPlayerOneInPlay", P1, how::reset, when::play, {}, {}, DD},
    {"ResetByPlayerTwoInPlay", P2, how::reset, when::play, {}, {}, DD},
    {"ResetByPlayerOneInTheCountdown", P1, how::reset, when::countdown, {}, {}, DD},
    {"ResetByPlayerTwoInTheCountdown", P2, how::reset, when::countdown, {}, {}, DD},
    {"HalfCloseByPlayerOneInPlay", P1, how::half_close, when::play, {}, {}, DD},
    {"HalfCloseByPlayerTwoInPlayAfterABall",
     P2,
     how::half_close,
     when::play,
     ball(0x61),
     {},
     cat({ball(0x61), DD})},
    {"HalfCloseByPlayerOneInTheCountdownAfterATally",
     P1,
     how::half_close,
     when::countdown,
     b("S"),
     {},
     cat({{0x53, 0x00, 0x01}, DD})},
    {"HalfCloseByPlayerTwoInTheCountdown", P2, how::half_close, when::countdown, {}, {}, DD},
    {"VanishOfPlayerOneInTheCountdown", P1, how::vanish, when::countdown, {}, {}, DD},
    {"VanishOfPlayerTwoInTheCountdown", P2, how::vanish, when::countdown, {}, {}, DD},
};

class BadEnd : public testing::TestWithParam<bad_end_case> {};

TEST_P(BadEnd, EndsThatGameAloneWithOneEndedNoticeToThePartner) {
    const auto &bc = GetParam();
    server srv;
    const game w = start_witness();
    game g = seat_game();
    // The game thread starts just after player two's seat message.
    ASSERT_TRUE(eventually([&] { return holds_games(srv, 2); }));
    conn &faulty = bc.player == P1 ? g.p1 : g.p2;
    const conn &partner = bc.player == P1 ? g.p2 : g.p1;
    // Player two reads the launch, unless it is the one that ended before it
    // and can no longer read.
    const bool launch_read_before = bc.at == when::play;
    const bool launch_read_after = !launch_read_before && (bc.player == P1 || bc.end == how::half_close);
    if (launch_read_before) {
        ASSERT_EQ(hex(await_launch(g.p2)), hex(SECOND_LAUNCH));
    }

    if (!bc.last_words.empty()) {
        ASSERT_TRUE(faulty.send(bc.last_words));
    }
    end_badly(faulty, bc.end);

    if (launch_read_after) {
        EXPECT_EQ(hex(await_launch(g.p2)), hex(SECOND_LAUNCH)) << "launch after the fault";
    }
    // Before the launch, the game notices nothing until its countdown is over.
    const ms end_within = launch_read_before ? 3s : 8s;
    bool closed = false;
    EXPECT_EQ(hex(partner.recv_to_end(closed, end_within)), hex(bc.to_partner)) << "to the partner";
    EXPECT_TRUE(closed) << "partner still open";
    if (faulty.fd >= 0) {
        EXPECT_EQ(hex(faulty.recv_to_end(closed, end_within)), hex(bc.to_faulty)) << "to the faulty player";
        EXPECT_TRUE(closed) << "faulty player still open";
    }

    witness_outlives_the_fault(srv, w);
    EXPECT_EQ(srv.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadEnd, testing::ValuesIn(BAD_ENDS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------- stall

using micros = std::chrono::microseconds;

// One ball from the witness's player one to player two and straight back;
// its time, or nothing when a byte went astray or did not come within 3 s.
std::optional<micros> round_trip(const game &w, std::uint8_t first) {
    const bytes msg = ball(first);
    const auto sent = clock_type::now();
    if (!w.p1.send(msg) || w.p2.recv(msg.size()) != msg || !w.p2.send(msg) || w.p1.recv(msg.size()) != msg)
        return std::nullopt;
    return std::chrono::duration_cast<micros>(clock_type::now() - sent);
}

struct latency {
    std::size_t completed = 0;
    micros median{}, p99{}, worst{};
};

latency measure_round_trips(const game &w, std::size_t count) {
    std::vector<micros> times;
    // Up to the first that fails: a witness held up fails at once, not once a
    // round trip.
    for (std::size_t i = 0; i < count; ++i) {
        const auto t = round_trip(w, static_cast<std::uint8_t>(i));
        if (!t)
            break;
        times.push_back(*t);
    }
    latency l{.completed = times.size()};
    if (times.empty())
        return l;
    std::sort(times.begin(), times.end());
    l.median = times[times.size() / 2];
    l.p99 = times[((times.size() * 99) + 99) / 100 - 1];
    l.worst = times.back();
    return l;
}

void report(const char *phase, const latency &l) {
    std::printf("witness round trips %s the stall: %zu, median %lld us, p99 %lld us, worst %lld us\n", phase,
                l.completed, static_cast<long long>(l.median.count()), static_cast<long long>(l.p99.count()),
                static_cast<long long>(l.worst.count()));
    const std::string key = std::string("witness_rtt_") + phase + "_";
    testing::Test::RecordProperty(key + "median_us", static_cast<int>(l.median.count()));
    testing::Test::RecordProperty(key + "p99_us", static_cast<int>(l.p99.count()));
}

struct flood_result {
    std::size_t flooded = 0;
    bool stalled = false;
    // When the server last took a byte of the flood.
    clock_type::time_point last_progress{};
};

// Floods ball messages from c, whole ones, until the server has taken none
// for 500 ms (its game thread blocked in a send and every buffer behind it
// full), 64 MB went, or 10 s passed: generous for a loaded machine, since a
// few megabytes of 25-byte messages are relayed before the non-reader's side
// is full.
flood_result flood_until_stalled(const conn &c) {
    constexpr std::size_t flood_limit = 64 << 20;
    const bytes chunk = repeat(ball(0x70), 2600); // 65,000 bytes: whole ball messages
    std::size_t offset = 0;                       // into chunk: the stream stays whole messages
    flood_result r;
    const auto flood_start = clock_type::now();
    const auto flood_end = flood_start + 10s;
    r.last_progress = flood_start;
    while (r.flooded < flood_limit && clock_type::now() < flood_end) {
        const ssize_t n =
            send(c.fd, chunk.data() + offset, chunk.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            r.flooded += static_cast<std::size_t>(n);
            offset = (offset + static_cast<std::size_t>(n)) % chunk.size();
            r.last_progress = clock_type::now();
            continue;
        }
        EXPECT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "flood send: " << errno;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return r;
        if (clock_type::now() - r.last_progress > 500ms) {
            r.stalled = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    const auto flood_ms = std::chrono::duration_cast<ms>(r.last_progress - flood_start);
    std::printf("flooder's sends stalled after %zu bytes in %lld ms\n", r.flooded,
                static_cast<long long>(flood_ms.count()));
    testing::Test::RecordProperty("flooded_bytes", static_cast<int>(r.flooded));
    return r;
}

// A game seated beside the witness and launched, so that its traffic meets a
// relaying thread and not the countdown.
game start_flooded_game(server &srv) {
    game f = seat_game();
    EXPECT_EQ(hex(await_launch(f.p2)), hex(SECOND_LAUNCH)) << "launch of the flooded game";
    EXPECT_TRUE(eventually([&] { return occurrences(srv.out(), "Launching ball...\n") == 2; }, 10s))
        << srv.out();
    return f;
}

long long ms_since(clock_type::time_point from) {
    return std::chrono::duration_cast<ms>(clock_type::now() - from).count();
}

// Player one floods ball messages at a player two that never reads: that
// game's thread blocks in its send once the buffers are full, and with it
// only that game. When the non-reader goes, before the send bound has run
// out, the stalled send fails at once, the game ends and the flooder's
// connection is closed.
TEST(Stall, PlayerThatStopsReadingHoldsUpOnlyItsOwnGame) {
    constexpr std::size_t round_trips = 200;
    server srv;
    const game w = start_witness();
    const latency before = measure_round_trips(w, round_trips);
    report("before", before);
    EXPECT_EQ(before.completed, round_trips);

    game f = start_flooded_game(srv);
    const flood_result flood = flood_until_stalled(f.p1);
    ASSERT_TRUE(flood.stalled) << flood.flooded << " bytes taken without a stall";
    EXPECT_TRUE(holds_games(srv, 2));

    const latency during = measure_round_trips(w, round_trips);
    report("during", during);
    EXPECT_EQ(during.completed, round_trips);
    EXPECT_LT(during.worst, 1s);

    // Still the reset's doing below, not the bound's: the game is in play and
    // its send has waited less than the bound.
    ASSERT_LT(clock_type::now() - flood.last_progress, SEND_BOUND - SEND_SLICE);
    ASSERT_TRUE(holds_games(srv, 2));
    // Closed with unread bytes, the non-reader's connection resets: the
    // stalled send fails.
    f.p2.close();
    const auto gone = clock_type::now();
    bool closed = false;
    const bytes to_flooder = f.p1.recv_to_end(closed, 5s);
    EXPECT_TRUE(closed) << "the flooder is still connected";
    const auto closed_after = std::chrono::duration_cast<ms>(clock_type::now() - gone);
    std::printf("flooder closed %lld ms after the non-reader left, having received %zu bytes\n",
                static_cast<long long>(closed_after.count()), to_flooder.size());
    RecordProperty("flooder_closed_after_ms", static_cast<int>(closed_after.count()));
    EXPECT_LT(closed_after, SEND_SLICE);
    // Whole ball messages on the wire leave the flooder no reply but the
    // bad-tag replies for a ball state that happened to arrive in pieces.
    EXPECT_EQ(to_flooder, repeat(b("ED"), to_flooder.size() / 2));

    witness_outlives_the_fault(srv, w);
    EXPECT_EQ(srv.err(), "");
}

// The same flood at a player two that never reads again and stays connected:
// the relayed message's send fails once the bound has passed with nothing
// taken, and the ended notice's send to the non-reader then does the same, so
// the game ends within twice the bound. The flooder, whose message was being
// handled, is closed without a notice, the non-reader's connection too, and
// the thread and both descriptors are given back.
TEST(Stall, PlayerThatStopsReadingForGoodEndsItsGameWithinTwiceTheSendBound) {
    server srv;
    const game w = start_witness();
    game f = start_flooded_game(srv);
    const flood_result flood = flood_until_stalled(f.p1);
    ASSERT_TRUE(flood.stalled) << flood.flooded << " bytes taken without a stall";
    // The witness is served while the game waits out its bound.
    const latency during = measure_round_trips(w, 50);
    EXPECT_EQ(during.completed, 50u);

    // Timed from the flooder's last progress, just after the thread blocked.
    bool closed = false;
    const bytes to_flooder = f.p1.recv_to_end(closed, (2 * SEND_BOUND) + 10s);
    const auto ended_after = std::chrono::duration_cast<ms>(clock_type::now() - flood.last_progress);
    std::printf("stopped reader's game ended %lld ms after the flooder's sends stalled (bound %lld ms)\n",
                static_cast<long long>(ended_after.count()), static_cast<long long>(SEND_BOUND.count()));
    RecordProperty("stopped_reader_game_ended_after_ms", static_cast<int>(ended_after.count()));
    EXPECT_TRUE(closed) << "the flooder is still connected";
    EXPECT_GE(ended_after, SEND_BOUND) << "ended before the bound had passed";
    // Two bounds, and slack for a loaded machine: 13.7 s was seen under
    // ThreadSanitizer on two cores shared with the rest of the suite.
    EXPECT_LE(ended_after, (2 * SEND_BOUND) + 5s);
    EXPECT_EQ(to_flooder, repeat(b("ED"), to_flooder.size() / 2));
    EXPECT_TRUE(eventually([&] { return holds_games(srv, 1); }, 1s))
        << srv.threads() << " threads, " << srv.descriptors() << " descriptors";
    // The non-reader, reading at last, finds its connection closed behind
    // what was queued for it.
    f.p2.recv_to_end(closed, 10s);
    EXPECT_TRUE(closed) << "the non-reader is still connected";

    witness_outlives_the_fault(srv, w);
    EXPECT_EQ(srv.err(), "");
}

// A player two that stops reading for a while and then reads again, under a
// flood from player one: its game's send waits, but while the wait stays
// below the bound, or the reader keeps taking bytes, nothing is lost.
enum class reading : std::uint8_t {
    pauses_below_the_bound, // nothing for 3/5 of the bound after the stall, then everything
    trickles,               // a chunk at every step for twice the bound, then everything
};

struct slow_reader_case {
    const char *name;
    reading how;
    std::size_t chunk = 0;
    ms step{};
};

const slow_reader_case SLOW_READERS[] = {
    {"PausesBelowTheBound", reading::pauses_below_the_bound},
    // 128 KB a second: the kernel would not wake the waiting send before a
    // third of its buffer, megabytes, had gone.
    {"ReadsSlowlyForTwiceTheBound", reading::trickles, 128 << 10, 1000ms},
};

void PrintTo(const slow_reader_case &rc, std::ostream *os) {
    *os << rc.name;
}

// The ball state of the flood's message i: its first byte numbers it (mod
// 64), and no byte is a tag, so that a piece of a state read as a tag draws
// a bad-tag reply and nothing else.
bytes numbered_state(std::size_t i) {
    bytes state{static_cast<std::uint8_t>(0x80 | (i & 0x3f))};
    for (std::uint8_t j = 1; j < 24; ++j)
        state.push_back(static_cast<std::uint8_t>(0x60 + j));
    return state;
}

// Takes what fd holds now, without waiting, into into; at most limit bytes.
std::size_t take_now(int fd, bytes &into, std::size_t limit = ~std::size_t{0}) {
    std::size_t taken = 0;
    std::uint8_t buf[65536];
    while (taken < limit) {
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - taken), MSG_DONTWAIT);
        if (n <= 0)
            break;
        into.insert(into.end(), buf, buf + n);
        taken += static_cast<std::size_t>(n);
    }
    return taken;
}

class SlowReader : public testing::TestWithParam<slow_reader_case> {};

TEST_P(SlowReader, ReceivesEveryByteAndKeepsItsGame) {
    const slow_reader_case &rc = GetParam();
    // 16 MB: about twice what the buffers on the way hold before the stall.
    constexpr std::size_t messages = 640'000;
    server srv;
    const game w = start_witness();
    game f = start_flooded_game(srv);

    bytes stream;
    stream.reserve(messages * BALL_MSG_LEN);
    for (std::size_t i = 0; i < messages; ++i) {
        stream.push_back(TAG_BALL);
        const bytes state = numbered_state(i);
        stream.insert(stream.end(), state.begin(), state.end());
    }
    std::size_t offset = 0;
    bytes to_reader;
    bytes to_flooder;
    // The flooder sends what the server takes and reads its replies: one
    // step of the loops below.
    const auto flood_step = [&] {
        if (offset < stream.size()) {
            const ssize_t n =
                send(f.p1.fd, stream.data() + offset, stream.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                offset += static_cast<std::size_t>(n);
        }
        take_now(f.p1.fd, to_flooder);
        return offset;
    };

    // Until the server takes no more: its thread waits in a send to the
    // reader, which reads nothing.
    const auto flood_start = clock_type::now();
    auto last_progress = flood_start;
    for (std::size_t was = 0; clock_type::now() - last_progress < 500ms;) {
        ASSERT_LT(ms_since(flood_start), 30'000) << "no stall";
        if (flood_step() != was) {
            was = offset;
            last_progress = clock_type::now();
        }
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_LT(offset, stream.size()) << "the whole flood went without a stall";
    const auto blocked_from = last_progress;

    if (rc.how == reading::pauses_below_the_bound) {
        while (clock_type::now() - blocked_from < SEND_BOUND * 3 / 5) {
            flood_step();
            std::this_thread::sleep_for(5ms);
        }
    } else {
        for (int k = 0; clock_type::now() - blocked_from < 2 * SEND_BOUND;) {
            if (clock_type::now() - blocked_from >= k * rc.step) {
                take_now(f.p2.fd, to_reader, rc.chunk);
                ++k;
            }
            flood_step();
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_TRUE(holds_games(srv, 2)) << "the game ended while its reader was slow";
    const latency during = measure_round_trips(w, 20);
    EXPECT_EQ(during.completed, 20u) << "the witness held up";
    std::printf("reader back after %lld ms, %zu bytes received so far, %zu of %zu flooded\n",
                ms_since(blocked_from), to_reader.size(), offset, stream.size());

    // Every byte of the flood is relayed, or a piece of a state that arrived
    // split is answered as a bad tag, one "ED" a byte. How fast depends on the
    // cores the machine gives the server: the drain goes on for as long as
    // bytes keep coming, and gives up only when none has moved for twice the
    // send bound, longer than a live game's send ever waits.
    auto moved_at = clock_type::now();
    while (to_reader.size() + (to_flooder.size() / 2) < stream.size() &&
           clock_type::now() - moved_at < 2 * SEND_BOUND) {
        const std::size_t was = to_flooder.size();
        const std::size_t sent = offset;
        flood_step();
        if (take_now(f.p2.fd, to_reader) > 0 || offset != sent || to_flooder.size() != was)
            moved_at = clock_type::now();
        else
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(to_flooder, repeat(b("ED"), to_flooder.size() / 2));
    ASSERT_EQ(to_reader.size() + (to_flooder.size() / 2), stream.size())
        << to_reader.size() << " bytes relayed, " << to_flooder.size() / 2 << " answered";

    // The reader's stream: each message in order, its tag and a beginning of
    // its state, whole unless the state's rest was answered as bad tags.
    std::size_t at = 0;
    std::size_t pieces = 0;
    for (std::size_t i = 0; i < messages; ++i) {
        ASSERT_LT(at, to_reader.size()) << "message " << i << " missing";
        ASSERT_EQ(to_reader[at], TAG_BALL) << "message " << i << " at " << at;
        const std::size_t next = std::min(
            static_cast<std::size_t>(std::find(to_reader.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                               to_reader.end(), TAG_BALL) -
                                     to_reader.begin()),
            at + BALL_MSG_LEN);
        const bytes got(to_reader.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                        to_reader.begin() + static_cast<std::ptrdiff_t>(next));
        const bytes state = numbered_state(i);
        ASSERT_GE(got.size(), 1u) << "message " << i << ": a lone tag";
        ASSERT_EQ(hex(got),
                  hex(bytes(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(got.size()))))
            << "message " << i;
        pieces += BALL_STATE_LEN - got.size();
        at = next;
    }
    EXPECT_EQ(at, to_reader.size()) << "bytes after the last message";
    EXPECT_EQ(pieces, to_flooder.size() / 2);

    // The game plays on, and ends as any other.
    ASSERT_TRUE(f.p1.send(b("D")));
    bool closed = false;
    EXPECT_EQ(hex(f.p2.recv_to_end(closed)), hex(b("DDDD")));
    EXPECT_TRUE(closed);
    witness_outlives_the_fault(srv, w);
    EXPECT_EQ(srv.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowReader, testing::ValuesIn(SLOW_READERS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------- bounds

// A client that connects and says nothing, or a player that stops after a ball
// tag: the server waits out its bound for that connection alone, while the
// game already in play relays as before.
enum class silence : std::uint8_t { in_the_handshake, after_a_ball_tag };

struct bound_case {
    const char *name;
    silence where;
};

const bound_case BOUNDS[] = {
    {"SilentInTheHandshake", silence::in_the_handshake},
    {"SilentAfterABallTag", silence::after_a_ball_tag},
};

void PrintTo(const bound_case &bc, std::ostream *os) {
    *os << bc.name;
}

class Bound : public testing::TestWithParam<bound_case> {};

TEST_P(Bound, HoldsUpOnlyTheSilentConnectionUntilItRunsOut) {
    const bound_case &bc = GetParam();
    server srv;
    const game w = start_witness();
    conn silent;
    conn partner;
    if (bc.where == silence::in_the_handshake) {
        silent = connect_server();
        ASSERT_EQ(hex(silent.recv(4)), hex(b("VUZU")));
    } else {
        game g = seat_game();
        ASSERT_EQ(hex(await_launch(g.p2)), hex(SECOND_LAUNCH));
        ASSERT_TRUE(g.p1.send(b("B")));
        silent = std::move(g.p1);
        partner = std::move(g.p2);
    }
    const auto silent_from = clock_type::now();

    // Round trips on the witness while the bound runs.
    for (std::uint8_t i = 0; i < 20; ++i) {
        const bytes there = ball(static_cast<std::uint8_t>(0x40 + i));
        ASSERT_TRUE(w.p1.send(there));
        ASSERT_EQ(hex(w.p2.recv(there.size(), 1s)), hex(there)) << "witness ball " << int{i};
        ASSERT_TRUE(w.p2.send(there));
        ASSERT_EQ(hex(w.p1.recv(there.size(), 1s)), hex(there)) << "witness ball back " << int{i};
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(clock_type::now() - silent_from, HANDSHAKE_TIMEOUT) << "the witness outlasted the bound";

    bool closed = false;
    if (bc.where == silence::in_the_handshake) {
        EXPECT_EQ(hex(silent.recv_to_end(closed, 8s)), hex(b("EP")));
    } else {
        EXPECT_EQ(hex(partner.recv_to_end(closed, 8s)), hex(b("DD")));
        EXPECT_TRUE(closed) << "partner still open";
        EXPECT_EQ(hex(silent.recv_to_end(closed)), "");
    }
    EXPECT_TRUE(closed) << "silent connection still open";
    witness_outlives_the_fault(srv, w);
    EXPECT_EQ(srv.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Bound, testing::ValuesIn(BOUNDS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------- SIGINT

// A thousand games launched and exchanging mixed traffic when SIGINT comes:
// the termination line last, status 1, and every game's connections closed
// under the load generator.
TEST(Interrupt, UnderFullLoadEndsEveryGameWithTheTerminationLineLast) {
    constexpr int games = 1000;
    raise_own_descriptor_limit();
    server srv;
    const auto started = clock_type::now();
    server run(program(VIREZ_BENCH_BINARY, {"--games", std::to_string(games), "--duration", "30", "--rate",
                                            "50", "--mix", "8,1,1"}));
    ASSERT_TRUE(eventually([&] { return occurrences(srv.out(), "Launching ball...\n") == games; }, 40s))
        << occurrences(srv.out(), "Launching ball...\n") << " launched; bench: " << run.err();
    const auto launched = std::chrono::duration_cast<ms>(clock_type::now() - started);
    EXPECT_EQ(srv.threads(), BASELINE_THREADS + games);
    std::this_thread::sleep_for(1s); // traffic on every game

    const auto interrupted = clock_type::now();
    kill(srv.pid, SIGINT);
    const int status = exit_status(srv, 10s);
    const auto exit_after = std::chrono::duration_cast<ms>(clock_type::now() - interrupted);
    EXPECT_EQ(status, 1);
    const std::string out = srv.out();
    ASSERT_GE(out.size(), TERMINATION.size() + 1);
    EXPECT_EQ(out.substr(out.size() - TERMINATION.size() - 1), "\n" + TERMINATION);
    EXPECT_EQ(occurrences(out, TERMINATION), 1);
    EXPECT_EQ(srv.err(), "");

    const int bench_status = exit_status(run, 20s);
    const auto bench_after = std::chrono::duration_cast<ms>(clock_type::now() - interrupted);
    EXPECT_EQ(bench_status, 1);
    const std::string ended = "virez-bench: the server ended " + std::to_string(games) + " of " +
                              std::to_string(games) + " games before the bench did";
    EXPECT_NE(run.err().find(ended), std::string::npos) << run.err();

    std::printf("%d games launched in %lld ms; exit %lld ms after SIGINT, bench done after %lld ms\n", games,
                static_cast<long long>(launched.count()), static_cast<long long>(exit_after.count()),
                static_cast<long long>(bench_after.count()));
    RecordProperty("launched_ms", static_cast<int>(launched.count()));
    RecordProperty("sigint_to_exit_ms", static_cast<int>(exit_after.count()));
    RecordProperty("sigint_to_bench_end_ms", static_cast<int>(bench_after.count()));
}

} // namespace
