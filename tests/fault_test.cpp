// Faults: players whose connections end badly, a player that stops reading
// while the other floods, silent clients held to their bounds, and SIGINT
// under full load. Each time the server's answer, and another game already in
// play that goes on unharmed.
#include "harness.hpp"
#include "protocol.hpp"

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

// The witness: a game seated and launched before the fault comes (so its
// launch is the first draw), with one ball relayed each way.
game start_witness() {
    game w = seat_game();
    EXPECT_EQ(hex(await_launch(w.p2)), hex(expected_launch(1))) << "witness launch";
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
        ASSERT_EQ(hex(await_launch(g.p2)), hex(expected_launch(2)));
    }

    if (!bc.last_words.empty()) {
        ASSERT_TRUE(faulty.send(bc.last_words));
    }
    end_badly(faulty, bc.end);

    if (launch_read_after) {
        EXPECT_EQ(hex(await_launch(g.p2)), hex(expected_launch(2))) << "launch after the fault";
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

// Player one floods ball messages at a player two that never reads: that
// game's thread blocks in its send once the buffers are full, and with it
// only that game. When the non-reader goes, the stalled send fails, the game
// ends and the flooder's connection is closed.
TEST(Stall, PlayerThatStopsReadingHoldsUpOnlyItsOwnGame) {
    constexpr std::size_t round_trips = 200;
    constexpr std::size_t flood_limit = 64 << 20;
    server srv;
    const game w = start_witness();
    const latency before = measure_round_trips(w, round_trips);
    report("before", before);
    EXPECT_EQ(before.completed, round_trips);

    game f = seat_game();
    // Flooding starts once the game relays, so that the buffers fill behind a
    // blocked send and not behind the countdown.
    ASSERT_TRUE(eventually([&] { return occurrences(srv.out(), "Launching ball...\n") == 2; }, 10s))
        << srv.out();

    const bytes chunk = repeat(ball(0x70), 2600); // 65,000 bytes: whole ball messages
    std::size_t flooded = 0;
    std::size_t offset = 0; // into chunk: the stream stays whole messages
    bool stalled = false;
    // Generous for a loaded machine: a few megabytes of 25-byte messages are
    // relayed before the non-reader's side is full.
    const auto flood_start = clock_type::now();
    const auto flood_end = flood_start + 10s;
    auto last_progress = clock_type::now();
    while (flooded < flood_limit && clock_type::now() < flood_end) {
        const ssize_t n =
            send(f.p1.fd, chunk.data() + offset, chunk.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            flooded += static_cast<std::size_t>(n);
            offset = (offset + static_cast<std::size_t>(n)) % chunk.size();
            last_progress = clock_type::now();
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "flood send: " << errno;
        if (clock_type::now() - last_progress > 500ms) {
            stalled = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    const auto flood_ms = std::chrono::duration_cast<ms>(last_progress - flood_start);
    std::printf("flooder's sends stalled after %zu bytes in %lld ms\n", flooded,
                static_cast<long long>(flood_ms.count()));
    RecordProperty("flooded_bytes", static_cast<int>(flooded));
    ASSERT_TRUE(stalled) << flooded << " bytes taken without a stall";
    EXPECT_TRUE(holds_games(srv, 2));

    const latency during = measure_round_trips(w, round_trips);
    report("during", during);
    EXPECT_EQ(during.completed, round_trips);
    EXPECT_LT(during.worst, 1s);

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
    // Whole ball messages on the wire leave the flooder no reply but the
    // bad-tag replies for a ball state that happened to arrive in pieces.
    EXPECT_EQ(to_flooder, repeat(b("ED"), to_flooder.size() / 2));

    witness_outlives_the_fault(srv, w);
    EXPECT_EQ(srv.err(), "");
}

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
        ASSERT_EQ(hex(await_launch(g.p2)), hex(expected_launch(2)));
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
