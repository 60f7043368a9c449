// virez-bot as its users run it: a child process playing against another bot
// or a raw client through the real server, or meeting a listener that plays a
// server's part, in this test's own network namespace.
#include "harness.hpp"
#include "protocol.hpp"

#include "client.hpp"
#include "game.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <numbers>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace harness;

server_options bot(std::vector<std::string> args) {
    return program(VIREZ_BOT_BINARY, std::move(args));
}

std::vector<std::string> lines(const std::string &out) {
    std::vector<std::string> all;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// The three values of a whole ball message as received.
std::array<double, 3> values(const bytes &msg) {
    message m;
    m.kind = message_kind::ball;
    std::copy(msg.begin(), msg.end(), m.bytes.begin());
    m.len = msg.size();
    return ball_values(m);
}

// One match as a bot reported it: its seat, its points in order (the bot's
// score first), and its result line.
struct match_report {
    std::string seat;
    std::vector<std::pair<int, int>> points;
    std::string result;
    int own = -1, other = -1; // the result's score
};

// Splits a bot's output into its matches; a line that fits no match's shape
// fails the test.
std::vector<match_report> matches(const std::string &out) {
    static const std::regex seat("match ([0-9]+): seat (P1|P2), waiting for (a partner|the launch)");
    static const std::regex point("point: bot ([0-9]+), partner ([0-9]+)");
    static const std::regex result("match ([0-9]+): (won|lost) ([0-9]+)-([0-9]+)");
    std::vector<match_report> all;
    std::smatch m;
    for (const auto &line : lines(out)) {
        if (std::regex_match(line, m, seat)) {
            EXPECT_EQ(std::stoul(m[1]), all.size() + 1) << line;
            all.push_back({m[2], {}, "", -1, -1});
        } else if (!all.empty() && std::regex_match(line, m, point)) {
            all.back().points.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
        } else if (!all.empty() && std::regex_match(line, m, result)) {
            all.back().result = m[2];
            all.back().own = std::stoi(m[3]);
            all.back().other = std::stoi(m[4]);
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    return all;
}

TEST(BotMatch, TwoBotsPlayTwoMatchesAndAgreeOnEveryPoint) {
    constexpr int points = 2;
    server srv;
    const std::vector<std::string> args = {"--games", "2",  "--points", std::to_string(points),
                                           "--skill", "0.5"};
    server one(bot(args));
    ASSERT_TRUE(one.wait_stdout("match 1: seat P1")) << one.err();
    server two(bot(args));

    EXPECT_EQ(exit_status(one, 120s), 0) << one.err();
    EXPECT_EQ(exit_status(two, 120s), 0) << two.err();
    EXPECT_EQ(one.err() + two.err(), "");
    const auto a = matches(one.out());
    const auto b = matches(two.out());
    ASSERT_EQ(a.size(), 2U) << one.out();
    ASSERT_EQ(b.size(), 2U) << two.out();
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("match " + std::to_string(i + 1));
        EXPECT_NE(a[i].seat, b[i].seat);
        // One point at a time, each to one side, the last the result.
        std::pair<int, int> score{0, 0};
        for (const auto &p : a[i].points) {
            EXPECT_EQ((p.first - score.first) + (p.second - score.second), 1);
            EXPECT_TRUE(p.first >= score.first && p.second >= score.second);
            score = p;
        }
        EXPECT_EQ(score, std::make_pair(a[i].own, a[i].other));
        EXPECT_EQ(std::max(a[i].own, a[i].other), points);
        EXPECT_EQ(a[i].result, a[i].own == points ? "won" : "lost");
        // The partner saw the same points in the same order, from its side.
        std::vector<std::pair<int, int>> mirrored;
        for (const auto &p : b[i].points)
            mirrored.emplace_back(p.second, p.first);
        EXPECT_EQ(mirrored, a[i].points);
        EXPECT_EQ(b[i].result, a[i].result == "won" ? "lost" : "won");
        EXPECT_EQ(std::make_pair(b[i].own, b[i].other), std::make_pair(a[i].other, a[i].own));
    }
    EXPECT_EQ(occurrences(srv.out(), "Got a player one."), 2);
}

// Two bots meet in a room by its code on the real server's room door, and
// come back to it for their second match (the rematch): the first to return
// waits. A public player one waiting meanwhile is never their partner.
TEST(BotRoom, TwoBotsMeetByCodeTwiceAndAPublicPlayerWaitsOn) {
    constexpr int points = 2;
    server srv;
    conn stranger = admit();
    const std::vector<std::string> args = {"--games", "2",  "--points", std::to_string(points),
                                           "--skill", "0.5"};
    std::vector<std::string> first_args = args;
    first_args.insert(first_args.end(), {"--room", "new"});
    server one(bot(first_args));
    ASSERT_TRUE(one.wait_stdout("match 1: seat P1")) << one.err();
    const std::string code = one.out().substr(0, one.out().find('\n'));
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9a-hjkmnp-tv-z]{12}"))) << one.out();
    // Typed in upper case, the code is the same room.
    std::string typed = code;
    for (char &ch : typed)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::vector<std::string> second_args = args;
    second_args.insert(second_args.end(), {"--room", typed, "127.0.0.1"});
    server two(bot(second_args));

    EXPECT_EQ(exit_status(one, 120s), 0) << one.err();
    EXPECT_EQ(exit_status(two, 120s), 0) << two.err();
    EXPECT_EQ(one.err() + two.err(), "");
    const auto a = matches(one.out().substr(code.size() + 1));
    const auto b = matches(two.out());
    ASSERT_EQ(a.size(), 2U) << one.out();
    ASSERT_EQ(b.size(), 2U) << two.out();
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("match " + std::to_string(i + 1));
        EXPECT_NE(a[i].seat, b[i].seat);
        EXPECT_EQ(std::max(a[i].own, a[i].other), points);
        EXPECT_EQ(std::make_pair(b[i].own, b[i].other), std::make_pair(a[i].other, a[i].own));
    }
    // The public door's player one was nobody's partner: still waiting,
    // sent nothing.
    EXPECT_EQ(hex(stranger.recv_for(100ms)), "");
    EXPECT_EQ(occurrences(srv.out(), "Got a player one."), 1);
}

// A raw client as player one, the bot (which returns every ball) as player
// two: its returns are balls a client accepts, each sent when the ball
// reaches the net; a ball state out of range is played as the straight
// serve; a tally scores for the bot; a leave ends the match.
TEST(BotMatch, ReturnsBallsAndReportsAPartnerWhoLeaves) {
    server srv;
    bytes seat;
    const conn p1 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    server bot_two(bot({"--skill", "1", "--points", "3"}));

    const bytes first = p1.recv(BALL_MSG_LEN, 12s);
    ASSERT_EQ(first.size(), BALL_MSG_LEN) << "the launch, returned";
    const auto v1 = values(first);
    EXPECT_TRUE(valid_ball({v1[0], v1[1], v1[2]})) << v1[0] << " " << v1[1] << " " << v1[2];
    EXPECT_DOUBLE_EQ(v1[2], SERVE_SPEED * SPEEDUP);

    // Heading away from the bot's field: out of range.
    const auto sent = clock_type::now();
    ASSERT_TRUE(p1.send(of(ball_message(0.5, 0.25, 4.0))));
    const bytes second = p1.recv(BALL_MSG_LEN, 8s);
    ASSERT_EQ(second.size(), BALL_MSG_LEN) << "the straight serve, returned";
    // Straight down at 4 units a second to the baseline, then back to the net
    // at most 45 degrees off straight at 4.24: not before 1.25 + 1.18 s.
    EXPECT_GE(clock_type::now() - sent, 2400ms);
    const auto v2 = values(second);
    EXPECT_TRUE(valid_ball({v2[0], v2[1], v2[2]})) << v2[0] << " " << v2[1] << " " << v2[2];
    EXPECT_DOUBLE_EQ(v2[2], SERVE_SPEED * SPEEDUP);

    ASSERT_TRUE(p1.send(b("S")));
    ASSERT_TRUE(bot_two.wait_stdout("point: bot 1, partner 0\n")) << bot_two.out();
    ASSERT_TRUE(p1.send(b("D")));
    EXPECT_EQ(exit_status(bot_two), 1) << bot_two.err();
    const std::vector<std::string> expected = {
        "match 1: seat P2, waiting for the launch",
        "invalid ball: 0.5 0.25 4, replaced by the straight serve",
        "point: bot 1, partner 0",
        "match 1: partner left at 1-0",
    };
    EXPECT_EQ(lines(bot_two.out()), expected);
    EXPECT_EQ(bot_two.err(), "");
}

// The bot that never returns a ball: a tally for each, its serve a second
// after each point it lost but the last, and after the last its tally and
// its leave.
TEST(BotMatch, ConcedesWithATallyAServeAndAtLastTheLeave) {
    server srv;
    bytes seat;
    const conn p1 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    server bot_two(bot({"--skill", "0", "--points", "2"}));

    EXPECT_EQ(hex(p1.recv(TALLY_MSG_LEN, 12s)), hex(of(tally_message(1)))) << "the launch missed";
    const auto tallied = clock_type::now();
    const bytes serve = p1.recv(BALL_MSG_LEN, 5s);
    ASSERT_EQ(serve.size(), BALL_MSG_LEN);
    // SERVE_DELAY after the moment of the tally, less what a late wake-up
    // under load took from it: never sent at once.
    EXPECT_GE(clock_type::now() - tallied, 800ms) << "SERVE_DELAY after the tally";
    const auto v = values(serve);
    EXPECT_EQ(v[0], 0.5);
    EXPECT_GE(-v[1], std::numbers::pi / 4);
    EXPECT_LE(-v[1], 3 * std::numbers::pi / 4);
    EXPECT_EQ(v[2], 4.0);

    ASSERT_TRUE(p1.send(of(ball_message(0.5, -std::numbers::pi / 2, 4.0))));
    bool closed = false;
    EXPECT_EQ(hex(p1.recv_to_end(closed, 6s)), hex(cat({of(tally_message(2)), b("DDDD")})));
    EXPECT_TRUE(closed);
    EXPECT_EQ(exit_status(bot_two), 0) << bot_two.err();
    const std::vector<std::string> expected = {
        "match 1: seat P2, waiting for the launch",
        "point: bot 0, partner 1",
        "point: bot 0, partner 2",
        "match 1: lost 0-2",
    };
    EXPECT_EQ(lines(bot_two.out()), expected);
    EXPECT_EQ(bot_two.err(), "");
}

// Seconds of the game's bounds as the test's durations.
ms millis(double seconds) {
    return ms(static_cast<long>(seconds * 1000));
}

// A ball message sent as a partner whose path cuts it: the tag and the first
// `head` bytes of the state in one write, the rest in another a moment later.
// The state (0.25, -2, 5) holds no byte 42, 53 or 44, so the server reads
// each late byte as a bad tag and answers the sender ED for it.
bool send_cut_ball(const conn &c, std::size_t head) {
    const bytes whole = of(ball_message(0.25, -2.0, 5.0));
    const auto cut = whole.begin() + static_cast<std::ptrdiff_t>(1 + head);
    if (!c.send(bytes(whole.begin(), cut)))
        return false;
    std::this_thread::sleep_for(300ms);
    return c.send(bytes(cut, whole.end()));
}

struct cut_case {
    const char *name;
    std::size_t head; // bytes of the state in the first piece, 1 to 23
};

void PrintTo(const cut_case &cc, std::ostream *os) {
    *os << cc.name;
}

const cut_case CUTS[] = {
    {"AfterOneByte", 1},
    {"InTheHeading", 12},
    {"OneByteShort", 23},
};

class BotCutBall : public testing::TestWithParam<cut_case> {};

// The server relays a ball message split in transit short and reads its rest
// as tags; the bot, whose framing then holds a ball that never finishes,
// drops it after CUT_BALL_TIMEOUT and plays the straight serve in its place,
// so the rally goes on: its return reaches the partner.
TEST_P(BotCutBall, PlaysTheStraightServeInItsPlace) {
    const auto &cc = GetParam();
    server srv;
    bytes seat;
    const conn p1 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    server bot_two(bot({"--skill", "1"}));
    ASSERT_EQ(p1.recv(BALL_MSG_LEN, 12s).size(), BALL_MSG_LEN) << "the launch, returned";

    const auto sent = clock_type::now();
    ASSERT_TRUE(send_cut_ball(p1, cc.head));
    EXPECT_EQ(hex(p1.recv(2 * (BALL_STATE_LEN - cc.head), 3s)),
              hex(repeat(b("ED"), BALL_STATE_LEN - cc.head)))
        << "a bad-tag reply for each late byte";
    const bytes back = p1.recv(BALL_MSG_LEN, 10s);
    ASSERT_EQ(back.size(), BALL_MSG_LEN) << "the straight serve, returned";
    // Not before the cut-short ball's bound and the straight serve's flight
    // to the baseline, straight down at 4 units a second.
    EXPECT_GE(clock_type::now() - sent, millis(CUT_BALL_TIMEOUT + 1.25));
    const auto v = values(back);
    EXPECT_TRUE(valid_ball({v[0], v[1], v[2]})) << v[0] << " " << v[1] << " " << v[2];
    EXPECT_DOUBLE_EQ(v[2], SERVE_SPEED * SPEEDUP) << "the straight serve's speed, once returned";

    ASSERT_TRUE(p1.send(b("D")));
    EXPECT_EQ(exit_status(bot_two), 1) << bot_two.err();
    const std::vector<std::string> expected = {
        "match 1: seat P2, waiting for the launch",
        "cut-short ball: replaced by the straight serve",
        "match 1: partner left at 0-0",
    };
    EXPECT_EQ(lines(bot_two.out()), expected);
    EXPECT_EQ(bot_two.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Splits, BotCutBall, testing::ValuesIn(CUTS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Player one's match starts with the first byte of its game: its first ball,
// cut short, is replaced by the straight serve as any later one is, and the
// partner receives its return.
TEST(BotMatch, PlayerOneReplacesAFirstBallCutShort) {
    server srv;
    server bot_one(bot({"--skill", "1"}));
    ASSERT_TRUE(bot_one.wait_stdout("match 1: seat P1")) << bot_one.err();
    bytes seat;
    const conn p2 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P2")));
    ASSERT_EQ(p2.recv(BALL_MSG_LEN, 8s).size(), BALL_MSG_LEN) << "the launch";

    const auto sent = clock_type::now();
    ASSERT_TRUE(send_cut_ball(p2, 10));
    EXPECT_EQ(hex(p2.recv(2 * (BALL_STATE_LEN - 10), 3s)), hex(repeat(b("ED"), BALL_STATE_LEN - 10)));
    const bytes back = p2.recv(BALL_MSG_LEN, 10s);
    ASSERT_EQ(back.size(), BALL_MSG_LEN) << "the straight serve, returned";
    EXPECT_GE(clock_type::now() - sent, millis(CUT_BALL_TIMEOUT + 1.25));
    const auto v = values(back);
    EXPECT_DOUBLE_EQ(v[2], SERVE_SPEED * SPEEDUP) << "the straight serve's speed, once returned";

    ASSERT_TRUE(p2.send(b("D")));
    EXPECT_EQ(exit_status(bot_one), 1) << bot_one.err();
    const std::vector<std::string> expected = {
        "match 1: seat P1, waiting for a partner",
        "cut-short ball: replaced by the straight serve",
        "match 1: partner left at 0-0",
    };
    EXPECT_EQ(lines(bot_one.out()), expected);
}

// A partner that keeps its connection open and sends nothing more: the bot,
// waiting for the return of its ball, leaves STALL_TIMEOUT after sending it.
TEST(BotMatch, LeavesAPartnerThatStopsResponding) {
    server srv;
    bytes seat;
    const conn p1 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    server bot_two(bot({"--skill", "1"}));
    ASSERT_EQ(p1.recv(BALL_MSG_LEN, 12s).size(), BALL_MSG_LEN) << "the launch, returned";
    const auto returned = clock_type::now();

    bool closed = false;
    EXPECT_EQ(hex(p1.recv_to_end(closed, millis(STALL_TIMEOUT + 10))), hex(b("DDDD")));
    EXPECT_TRUE(closed);
    EXPECT_GE(clock_type::now() - returned, millis(STALL_TIMEOUT - 1)) << "not before the bound";
    EXPECT_EQ(exit_status(bot_two), 1) << bot_two.err();
    const std::vector<std::string> expected = {
        "match 1: seat P2, waiting for the launch",
        "match 1: partner stopped responding at 0-0",
    };
    EXPECT_EQ(lines(bot_two.out()), expected);
    EXPECT_EQ(bot_two.err(), "");
}

// Two bots that play to different match points: whichever wins by its own
// count, both end their match. The one that returns every ball plays player
// one; the other misses every ball, from the launch on.
struct points_case {
    const char *name;
    const char *returner_points;
    const char *misser_points;
    std::vector<std::string> returner;
    std::vector<std::string> misser;
    int returner_status;
    int misser_status;
};

void PrintTo(const points_case &pc, std::ostream *os) {
    *os << pc.name;
}

const points_case POINTS[] = {
    // The winner plays to fewer: no leave comes, it leaves after
    // END_NOTICE_TIMEOUT while the other serves on.
    {"WinnerPlaysToFewer",
     "2",
     "3",
     {"match 1: seat P1, waiting for a partner", "point: bot 1, partner 0", "point: bot 2, partner 0",
      "match 1: won 2-0"},
     {"match 1: seat P2, waiting for the launch", "point: bot 0, partner 1", "point: bot 0, partner 2",
      "match 1: partner left at 0-2"},
     0,
     1},
    // The loser plays to fewer: it concedes and leaves.
    {"LoserPlaysToFewer",
     "3",
     "2",
     {"match 1: seat P1, waiting for a partner", "point: bot 1, partner 0", "point: bot 2, partner 0",
      "match 1: partner left at 2-0"},
     {"match 1: seat P2, waiting for the launch", "point: bot 0, partner 1", "point: bot 0, partner 2",
      "match 1: lost 0-2"},
     1,
     0},
};

class BotPoints : public testing::TestWithParam<points_case> {};

TEST_P(BotPoints, BothEndTheirMatch) {
    const auto &pc = GetParam();
    server srv;
    server returner(bot({"--points", pc.returner_points, "--skill", "1"}));
    ASSERT_TRUE(returner.wait_stdout("match 1: seat P1")) << returner.err();
    server misser(bot({"--points", pc.misser_points, "--skill", "0"}));
    // The launch and the serve a second after it, each missed.
    ASSERT_TRUE(returner.wait_stdout("point: bot 2, partner 0\n", 20s)) << returner.out();
    // Both are done within the winner's wait for the ended notice, its wait
    // for the server's close and room for a loaded machine.
    const ms bound = millis(END_NOTICE_TIMEOUT) + 2s + 3s;
    EXPECT_EQ(exit_status(returner, bound), pc.returner_status) << returner.err();
    EXPECT_EQ(exit_status(misser, bound), pc.misser_status) << misser.err();
    EXPECT_EQ(lines(returner.out()), pc.returner);
    EXPECT_EQ(lines(misser.out()), pc.misser);
    EXPECT_EQ(returner.err() + misser.err(), "");
}

INSTANTIATE_TEST_SUITE_P(MatchPoints, BotPoints, testing::ValuesIn(POINTS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

struct stop_case {
    const char *name;
    int signal;
    const char *games;
    int status;
};

void PrintTo(const stop_case &sc, std::ostream *os) {
    *os << sc.name;
}

const stop_case STOPS[] = {
    {"SigintEndsARunForEver", SIGINT, "0", 0},
    {"SigtermInterruptsARunOfThree", SIGTERM, "3", 7},
};

class BotStop : public testing::TestWithParam<stop_case> {};

// Told to stop while it waits for a partner, the bot leaves its game at once:
// the partner who comes later finds the game left right after the launch.
TEST_P(BotStop, LeavesTheGameItWaitsIn) {
    const auto &sc = GetParam();
    server srv;
    server bot_one(bot({"--games", sc.games}));
    ASSERT_TRUE(bot_one.wait_stdout("match 1: seat P1, waiting for a partner\n")) << bot_one.err();
    ASSERT_EQ(kill(bot_one.pid, sc.signal), 0);
    EXPECT_EQ(exit_status(bot_one), sc.status) << bot_one.err();
    const std::vector<std::string> expected = {
        "match 1: seat P1, waiting for a partner",
        "match 1: stopped at 0-0",
    };
    EXPECT_EQ(lines(bot_one.out()), expected);
    EXPECT_EQ(bot_one.err(), "");

    bytes seat;
    const conn p2 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P2")));
    EXPECT_EQ(await_launch(p2).size(), BALL_MSG_LEN);
    bool closed = false;
    EXPECT_EQ(hex(p2.recv_to_end(closed)), hex(b("DDDD"))) << "the leave's ended notice, then the game's end";
    EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(Signals, BotStop, testing::ValuesIn(STOPS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The fake server hangs up after its last chunk, once the bot has had time
// to read it.
constexpr fake_server_options FAKE_HANGS_UP{.hang_up = true, .linger = 200ms};

struct failure_case {
    const char *name;
    std::vector<bytes> chunks; // none: nothing listens
    int status;
    const char *error;
};

void PrintTo(const failure_case &fc, std::ostream *os) {
    *os << fc.name;
}

// Ball states a client must not play, whole and framed, in one segment with
// tallies that leave the match undecided: each is played as the straight
// serve or dropped, and the ended notice finds the bot still playing.
bytes hostile_stream() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::array<std::array<double, 3>, 9> states{{
        {nan, -1.5, 4},
        {0.5, nan, 4},
        {0.5, -1.5, inf},
        {-inf, -1.5, 4},
        {1.0000001, -1.5, 4},
        {0.5, -0.5, 4}, // 29 degrees from the net
        {0.5, -1.5, 1e-300},
        {0.5, -1.5, 16.5},
        {5e-324, -1e308, 1e308},
    }};
    bytes all;
    for (int round = 0; round < 20; ++round) {
        for (const auto &v : states)
            all = cat({all, of(ball_message(v[0], v[1], v[2]))});
        all = cat({all, of(tally_message(static_cast<std::uint16_t>(round % 3)))});
    }
    return all;
}

const failure_case FAILURES[] = {
    {"NothingListening", {}, 3, "virez-bot: cannot connect to 127.0.0.1 port 47005: Connection refused\n"},
    {"VersionRejected",
     {b("VUZU"), AWAIT_VERSION, b("EP")},
     4,
     "virez-bot: version rejected: the server does not speak protocol 0.7-r2\n"},
    {"NoGreeting", {b("HTTP/1.0 400")}, 6, "virez-bot: not a virez server: no greeting \"VUZU\"\n"},
    {"ClosedInTheHandshake",
     {b("VUZU"), AWAIT_VERSION},
     5,
     "virez-bot: connection closed by the server during the handshake\n"},
    {"ClosedWithoutAnEndedNotice",
     {b("VUZU"), AWAIT_VERSION, b("P2")},
     5,
     "virez-bot: connection closed by the server without an ended notice\n"},
    {"ByteNoServerSends",
     {b("VUZU"), AWAIT_VERSION, b("P1"), {0x7f}},
     6,
     "virez-bot: not a virez server: byte 7f in a game\n"},
    {"SeatInAGame",
     {b("VUZU"), AWAIT_VERSION, b("P2"), b("P1")},
     6,
     "virez-bot: not a virez server: \"P1\" in a game\n"},
    // The handshake's texts out of their place, as docs/game.md settles them.
    {"GreetingInAGame",
     {b("VUZU"), AWAIT_VERSION, b("P1"), b("VUZU")},
     6,
     "virez-bot: not a virez server: \"VUZU\" in a game\n"},
    {"RejectionInAGame",
     {b("VUZU"), AWAIT_VERSION, b("P2"), b("EP")},
     6,
     "virez-bot: not a virez server: \"EP\" in a game\n"},
    {"OutOfRangeFloodThenEnded", {b("VUZU"), AWAIT_VERSION, b("P2"), hostile_stream(), b("DDDD")}, 1, ""},
};

class BotFailure : public testing::TestWithParam<failure_case> {};

TEST_P(BotFailure, EndsWithItsStatusAndReason) {
    const auto &fc = GetParam();
    std::optional<fake_server> fake;
    if (!fc.chunks.empty())
        fake.emplace(fc.chunks, FAKE_HANGS_UP);
    server client(bot({"127.0.0.1", std::to_string(FAKE_PORT)}));
    EXPECT_EQ(exit_status(client), fc.status) << client.err();
    EXPECT_EQ(client.err(), fc.error);
}

INSTANTIATE_TEST_SUITE_P(Servers, BotFailure, testing::ValuesIn(FAILURES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

struct usage_case {
    const char *name;
    std::vector<std::string> args;
    const char *error;
};

void PrintTo(const usage_case &uc, std::ostream *os) {
    *os << uc.name;
}

const usage_case USAGES[] = {
    {"SkillAboveOne", {"--skill", "1.5"}, "virez-bot: --skill needs a number from 0 to 1, not '1.5'\n"},
    {"NoPoints", {"--points", "0"}, "virez-bot: --points needs a whole number from 1 to 65535, not '0'\n"},
    {"GamesNotANumber", {"--games", "many"}, "virez-bot: --games needs a whole number, not 'many'\n"},
    {"MissingValue", {"--skill"}, "virez-bot: unknown option or missing value: --skill (see --help)\n"},
    {"PortTooBig", {"127.0.0.1", "65536"}, "virez-bot: not a port number: '65536'\n"},
    {"TooManyArguments", {"a", "1", "b"}, "virez-bot: too many arguments (see --help)\n"},
    {"RoomCodeWithAnO",
     {"--room", "k7m2q9xc8f4o"},
     "virez-bot: --room needs a room code or new, not 'k7m2q9xc8f4o': character 12 of the room code is not "
     "one "
     "of 0123456789abcdefghjkmnpqrstvwxyz\n"},
    {"RoomCodeShort",
     {"--room", "k7m2"},
     "virez-bot: --room needs a room code or new, not 'k7m2': a room code has 12 characters, not 4\n"},
};

class BotUsage : public testing::TestWithParam<usage_case> {};

TEST_P(BotUsage, RefusesBadArgumentsWithStatusTwo) {
    const auto &uc = GetParam();
    enter_private_network();
    server client(bot(uc.args));
    EXPECT_EQ(exit_status(client), 2);
    EXPECT_EQ(client.err(), uc.error);
    EXPECT_EQ(client.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, BotUsage, testing::ValuesIn(USAGES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
