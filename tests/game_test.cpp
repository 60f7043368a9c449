// Games: the countdown and launch, the relay by the direction rules, the
// tallies, the end of a game, and the bounds and limits around them.
#include "harness.hpp"
#include "protocol.hpp"
#include "server.hpp"

#include <gtest/gtest.h>

namespace {

using namespace harness;

// The console's countdown of one game, line by line.
const std::string COUNTDOWN_TEXT = [] {
    std::string text;
    for (const std::string &line : countdown_lines())
        text += line + "\n";
    return text;
}();

TEST(Launch, CountsDownThenSendsPlayerTwoTheDrawnAngleInTheGeneratorsOrder) {
    server srv;
    for (int draw = 1; draw <= 2; ++draw) {
        bytes seat;
        conn p1 = admit(&seat);
        ASSERT_EQ(hex(seat), hex(b("P1")));
        conn p2 = admit(&seat);
        ASSERT_EQ(hex(seat), hex(b("P2")));
        const auto seated = clock_type::now();

        EXPECT_EQ(hex(await_launch(p2)), hex(expected_launch(draw))) << "game " << draw;
        const auto delay = clock_type::now() - seated;
        EXPECT_GE(delay, COUNTDOWN - 50ms);
        EXPECT_LE(delay, COUNTDOWN + 1500ms);
        EXPECT_EQ(hex(p1.recv_for(200ms)), "") << "player one gets nothing from the launch";
        EXPECT_EQ(hex(p2.recv_for(0ms)), "");
        if (draw == 1) {
            ASSERT_TRUE(srv.wait_stdout(countdown_lines().back() + "\n"));
            EXPECT_EQ(srv.out(), BANNER + "Got a player one.\n" + COUNTDOWN_TEXT);
        }
    }
}

enum who : std::uint8_t { P1, P2 };

struct step {
    who player;
    bytes data;
    bool close_after = false;
    ms pause_after = 0ms;
};

struct relay_case {
    const char *name;
    // The steps run during the countdown rather than after the launch.
    bool during_countdown;
    std::vector<step> steps;
    // What each player receives after the launch, all of it.
    bytes to_p1, to_p2;
    // The game ends: every open connection is then closed by the server.
    bool ends;
};

void PrintTo(const relay_case &rc, std::ostream *os) {
    *os << rc.name;
}

bytes rep(std::string_view text, std::size_t times) {
    return repeat(b(text), times);
}

const bytes BALL1 = ball(0x01);
const bytes BALL2 = ball(0x61);
const bytes TAG = {0x42};
const bytes TALLY1 = {0x53, 0x00, 0x01};
const bytes TALLY2 = {0x53, 0x00, 0x02};

const relay_case RELAYS[] = {
    {"BallFromPlayerOne", false, {{P1, BALL1}}, {}, BALL1, false},
    {"BallFromPlayerTwo", false, {{P2, BALL2}}, BALL2, {}, false},
    {"BallsBothWays", false, {{P1, BALL1}, {P2, BALL2}, {P1, BALL2}}, BALL2, cat({BALL1, BALL2}), false},
    {"TalliesCountPerSender",
     false,
     {{P1, b("S")}, {P1, b("S")}, {P2, b("S")}},
     {0x53, 0x00, 0x01},
     {0x53, 0x00, 0x01, 0x53, 0x00, 0x02},
     false},
    {"MessagesInOneSegment",
     false,
     {{P1, cat({b("S"), BALL1, b("S")})}},
     {},
     cat({TALLY1, BALL1, TALLY2}),
     false},
    {"BadTagsAnsweredToTheSenderAndTheGameGoesOn",
     false,
     {{P1, b(std::string_view("bsd\0", 4)), false, 200ms}, {P1, BALL1}},
     rep("ED", 4),
     BALL1,
     false},
    {"TallyInTheServersFormIsATallyThenTwoBadTags",
     false,
     {{P1, {0x53, 0x00, 0x07}}},
     rep("ED", 2),
     {0x53, 0x00, 0x01},
     false},
    {"BallStateSplitRelaysTheFirstPieceAndReadsTheRestAsTags",
     false,
     {{P1, bytes(BALL1.begin(), BALL1.begin() + 11), false, 300ms},
      {P1, bytes(BALL1.begin() + 11, BALL1.end())}},
     rep("ED", 14),
     bytes(BALL1.begin(), BALL1.begin() + 11),
     false},
    {"BallStateArrivingWithinTheBound",
     false,
     {{P1, TAG, false, 1000ms}, {P1, bytes(BALL1.begin() + 1, BALL1.end())}},
     {},
     BALL1,
     false},
    {"LeaveFromPlayerOne", false, {{P1, b("D")}}, {}, b("DDDD"), true},
    {"LeaveFromPlayerTwo", false, {{P2, b("D")}}, b("DDDD"), {}, true},
    {"PlayerOneCloses", false, {{P1, {}, true}}, {}, b("DD"), true},
    {"PlayerTwoCloses", false, {{P2, {}, true}}, b("DD"), {}, true},
    {"BallTagThenClose", false, {{P1, TAG, true}}, {}, cat({TAG, b("DD")}), true},
    // Queued before the launch, handled after it: one message of each
    // player a pass, player one's first, each in the order sent.
    {"QueuedDuringTheCountdownAlternateFromPlayerOne",
     true,
     {{P1, b("S")}, {P1, BALL1}, {P1, b("x")}, {P2, BALL2}, {P2, b("S")}},
     cat({BALL2, TALLY1, b("ED")}),
     cat({TALLY1, BALL1}),
     false},
    {"PlayerTwoGoneDuringTheCountdown", true, {{P2, {}, true}}, b("DD"), {}, true},
};

class Relay : public testing::TestWithParam<relay_case> {};

TEST_P(Relay, DeliversByTheDirectionRules) {
    const auto &rc = GetParam();
    server srv;
    game g = seat_game();
    std::array<conn *, 2> players{&g.p1, &g.p2};
    if (!rc.during_countdown) {
        ASSERT_EQ(await_launch(g.p2).size(), 25u);
    }
    for (const auto &s : rc.steps) {
        if (!s.data.empty()) {
            ASSERT_TRUE(players.at(s.player)->send(s.data));
        }
        if (s.close_after)
            players.at(s.player)->close();
        std::this_thread::sleep_for(s.pause_after);
    }
    if (rc.during_countdown && g.p2.fd >= 0) {
        ASSERT_EQ(await_launch(g.p2).size(), 25u);
    }
    // Without player two to read the launch from, the game may still be
    // counting down.
    const ms end_within = g.p2.fd >= 0 ? 3s : 8s;

    for (const who p : {P1, P2}) {
        const conn &c = *players.at(p);
        if (c.fd < 0)
            continue;
        const bytes &expected = p == P1 ? rc.to_p1 : rc.to_p2;
        bytes got;
        bool closed = false;
        if (rc.ends) {
            got = c.recv_to_end(closed, end_within);
            EXPECT_TRUE(closed) << "player " << p + 1 << " still open";
        } else {
            got = cat({c.recv(expected.size()), c.recv_for(200ms)});
        }
        EXPECT_EQ(hex(got), hex(expected)) << "to player " << p + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Relay, testing::ValuesIn(RELAYS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Game, TallyWrapsToZeroAtTheSixtyFifthThousandFiveHundredThirtySixth) {
    server srv;
    game g = seat_game();
    ASSERT_EQ(await_launch(g.p2).size(), 25u);
    constexpr std::size_t count = 65536;
    // Sent from another thread: the relay's output must be read as it comes.
    std::thread sender([&] { g.p1.send(rep("S", count)); });
    const bytes got = g.p2.recv(3 * count, 30s);
    sender.join();
    ASSERT_EQ(got.size(), 3 * count);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t expected = (i + 1) % 65536;
        if (got[3 * i] != 0x53 || got[(3 * i) + 1] != expected >> 8 || got[(3 * i) + 2] != (expected & 0xff))
            ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(hex(bytes(got.end() - 3, got.end())), "53 00 00");
}

TEST(Game, BallTagWithNoStateEndsTheGameWhenTheBoundRunsOut) {
    server srv;
    game g = seat_game();
    ASSERT_EQ(await_launch(g.p2).size(), 25u);
    ASSERT_TRUE(g.p1.send(TAG));
    const auto stalled = clock_type::now();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(g.p2.send(BALL2)); // never relayed: the game is waiting on player one

    bool closed = false;
    EXPECT_EQ(hex(g.p2.recv_to_end(closed, 8s)), hex(b("DD")));
    EXPECT_TRUE(closed);
    const auto ended_after = clock_type::now() - stalled;
    EXPECT_GE(ended_after, BALL_STATE_TIMEOUT - 200ms);
    EXPECT_LE(ended_after, BALL_STATE_TIMEOUT + 1500ms);
    EXPECT_EQ(hex(g.p1.recv_to_end(closed)), "");
    EXPECT_TRUE(closed);
}

TEST(Game, PlayerOneGoneBeforeItsPartnerArrivesEndsThatGameOnly) {
    server srv;
    bytes seat;
    conn p1 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    p1.close();
    conn p2 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P2")));
    conn next = admit(&seat);
    EXPECT_EQ(hex(seat), hex(b("P1")));

    EXPECT_EQ(await_launch(p2).size(), 25u);
    bool closed = false;
    EXPECT_EQ(hex(p2.recv_to_end(closed)), hex(b("DD")));
    EXPECT_TRUE(closed);
}

// More games than a soft limit of 1024 descriptors would allow, all at once:
// connections numbered past 1023 are relayed like any other, and when every
// game has ended the server holds what it held at the start.
TEST(Game, HundredsOfConcurrentGamesLeaveNoThreadOrDescriptorBehind) {
    constexpr std::size_t games = 600;
    raise_own_descriptor_limit();
    server srv; // started with the soft limit at 1024
    std::vector<game> all;
    for (std::size_t i = 0; i < games; ++i) {
        all.push_back(seat_game());
        ASSERT_GE(all.back().p2.fd, 0);
    }
    EXPECT_GT(srv.descriptors(), 1024);
    // The lobby starts a game's thread just after its "P2": on a loaded
    // machine the last one may not be running yet when "P2" has arrived.
    EXPECT_TRUE(eventually([&] { return srv.threads() == BASELINE_THREADS + static_cast<int>(games); }, 5s))
        << srv.threads();

    std::size_t launched = 0;
    std::size_t relayed = 0;
    std::size_t ended = 0;
    for (std::size_t i = 0; i < games; ++i) {
        const auto &g = all[i];
        launched += await_launch(g.p2).size() == 25 ? 1 : 0;
        const bytes msg = ball(static_cast<std::uint8_t>(i));
        g.p1.send(msg);
        relayed += g.p2.recv(msg.size()) == msg ? 1 : 0;
        g.p2.send(b("D"));
        bool closed = false;
        ended += g.p1.recv_to_end(closed) == b("DDDD") && closed ? 1 : 0;
    }
    EXPECT_EQ(launched, games);
    EXPECT_EQ(relayed, games);
    EXPECT_EQ(ended, games);
    EXPECT_TRUE(eventually([&] { return srv.threads() == BASELINE_THREADS; }, 5s)) << srv.threads();
    EXPECT_TRUE(eventually([&] { return srv.descriptors() == BASELINE_DESCRIPTORS; }, 5s))
        << srv.descriptors();
}

} // namespace
