// The C++ clients' physics and rules: against the table of ball paths the page
// shares (docs/ball-paths.csv), the ball states they accept, the serve's draw
// and a match kept from both sides.
#include "game.hpp"
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using std::numbers::pi;

// The table's tolerance: relative or absolute.
constexpr double TOLERANCE = 1e-9;

void expect_near(double actual, double expected, const char *what) {
    EXPECT_LE(std::abs(actual - expected), TOLERANCE * std::max(1.0, std::abs(expected)))
        << what << ": " << actual << ", expected " << expected;
}

void expect_straight_serve(const ball_state &s) {
    EXPECT_EQ(s.entry, 0.5);
    EXPECT_EQ(s.heading, -pi / 2);
    EXPECT_EQ(s.speed, 4.0);
}

using row = std::map<std::string, std::string>;

std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');)
        cells.push_back(cell);
    // getline drops a last empty cell.
    if (!line.empty() && line.back() == ',')
        cells.emplace_back();
    return cells;
}

std::vector<row> read_table() {
    std::ifstream in(BALL_PATHS_CSV);
    std::vector<std::string> header;
    std::vector<row> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#')
            continue;
        const auto cells = split(line);
        if (header.empty()) {
            header = cells;
            continue;
        }
        EXPECT_EQ(cells.size(), header.size()) << line;
        row r;
        for (std::size_t i = 0; i < std::min(cells.size(), header.size()); ++i)
            r[header[i]] = cells[i];
        rows.push_back(r);
    }
    return rows;
}

double num(const row &r, const char *column) {
    return std::stod(r.at(column));
}

TEST(BallPaths, EveryRowOfTheTable) {
    const auto rows = read_table();
    ASSERT_GE(rows.size(), 20U) << BALL_PATHS_CSV;
    for (const row &r : rows) {
        const ball_state in{num(r, "entry"), num(r, "heading"), num(r, "speed")};
        SCOPED_TRACE(r.at("entry") + ", " + r.at("heading") + ", " + r.at("speed") + " onto " +
                     r.at("paddle"));
        EXPECT_TRUE(valid_ball(in));
        const flight f = entering(in);
        const double t = time_to_baseline(f);
        expect_near(t, num(r, "baseline_time"), "baseline_time");
        const field_point landing = position_at(f, t);
        expect_near(landing.x, num(r, "baseline_x"), "baseline_x");
        expect_near(landing.y, 0, "y at the baseline");
        const auto back = return_ball(f, num(r, "paddle"));
        ASSERT_EQ(back.has_value(), r.at("returned") == "1");
        if (!back) {
            EXPECT_EQ(r.at("exit_entry") + r.at("exit_heading") + r.at("exit_speed") + r.at("net_time"), "");
            continue;
        }
        expect_near(time_to_net(*back), num(r, "net_time"), "net_time");
        const ball_state out = exit_state(*back);
        expect_near(out.entry, num(r, "exit_entry"), "exit_entry");
        expect_near(out.heading, num(r, "exit_heading"), "exit_heading");
        expect_near(out.speed, num(r, "exit_speed"), "exit_speed");
        EXPECT_TRUE(valid_ball(out)) << "the other player accepts the return";
    }
}

TEST(BallPaths, WallsFoldTheLineIntoTheField) {
    const std::array<std::array<double, 2>, 10> cases{{
        {0, 0},
        {1.5, 1.5},
        {4, 4},
        {4.5, 3.5},
        {8, 0},
        {9.25, 1.25},
        {12, 4},
        {-0.5, 0.5},
        {-4, 4},
        {-8.5, 0.5},
    }};
    for (const auto &[u, x] : cases)
        EXPECT_DOUBLE_EQ(fold(u), x) << "fold(" << u << ")";
}

TEST(BallPaths, PaddleIsTakenWithinTheField) {
    const flight left = entering({0, -pi / 2, 4});
    const auto a = return_ball(left, -3);
    const auto b = return_ball(left, PADDLE_MIN_X);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->heading, b->heading);
    const flight right = entering({1, -pi / 2, 4});
    const auto c = return_ball(right, 10);
    const auto d = return_ball(right, PADDLE_MAX_X);
    ASSERT_TRUE(c && d);
    EXPECT_EQ(c->heading, d->heading);
    EXPECT_EQ(time_to_net(entering(straight_serve())), std::numeric_limits<double>::infinity());
}

TEST(AcceptedBalls, InRangeStatesArePlayedAsTheyAre) {
    const std::array<ball_state, 5> accepted{{
        {0.5, -pi / 2, 4},
        {0, -pi / 4, 1},
        {1, -3 * pi / 4, 16},
        {0.5, (-pi / 6) - 1e-9, 4},
        {0.5, 3 * pi / 2, 4},
    }};
    for (const ball_state &s : accepted) {
        EXPECT_TRUE(valid_ball(s)) << s.entry << " " << s.heading << " " << s.speed;
        EXPECT_EQ(accepted_ball(s).heading, s.heading);
    }
}

TEST(AcceptedBalls, OthersAreReplacedByTheStraightServe) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::array<std::pair<const char *, ball_state>, 12> refused{{
        {"entry NaN", {nan, -1.5, 4}},
        {"heading NaN", {0.5, nan, 4}},
        {"speed NaN", {0.5, -1.5, nan}},
        {"speed infinite", {0.5, -1.5, inf}},
        {"entry below 0", {-0.01, -1.5, 4}},
        {"entry above 1", {1.01, -1.5, 4}},
        {"too near the net", {0.5, (-pi / 6) + 0.01, 4}},
        {"along the net", {0.5, 0, 4}},
        {"towards the net", {0.5, pi / 2, 4}},
        {"too slow", {0.5, -1.5, 0.99}},
        {"too fast", {0.5, -1.5, 16.01}},
        {"standing still", {0.5, -1.5, 0}},
    }};
    for (const auto &[why, s] : refused) {
        SCOPED_TRACE(why);
        EXPECT_FALSE(valid_ball(s));
        expect_straight_serve(accepted_ball(s));
    }
}

// A ball message that reached the server in two pieces is relayed short, and
// the receiver's framing takes the next message's first bytes as its rest.
TEST(AcceptedBalls, StateCutShortAndRunIntoTheNextMessageIsReplaced) {
    const auto first = ball_message(0.3, -2.0, 4.24);
    const auto next = ball_message(0.7, -1.2, 4.4944);
    const auto tally = tally_message(2);
    for (const std::size_t cut : {0U, 5U, 8U, 13U, 16U, 20U}) {
        std::vector<std::uint8_t> stream(first.begin() + 1, first.begin() + 1 + cut);
        if (cut % 2 == 1)
            stream.insert(stream.end(), tally.begin(), tally.end());
        stream.insert(stream.end(), next.begin(), next.end());
        std::array<double, 3> v{};
        std::memcpy(v.data(), stream.data(), BALL_STATE_LEN); // little-endian, as the host
        const ball_state s{v[0], v[1], v[2]};
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        EXPECT_FALSE(valid_ball(s)) << s.entry << " " << s.heading << " " << s.speed;
        expect_straight_serve(accepted_ball(s));
    }
}

TEST(Serve, SplitmixGivesItsPublishedSequence) {
    std::uint64_t state = 0;
    EXPECT_EQ(next_random(state), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(next_random(state), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(next_random(state), 0x06c45d188009454fULL);
}

TEST(Serve, DrawsAreRepeatableAndCoverTheLaunchRange) {
    std::uint64_t a = 42;
    std::uint64_t b = 42;
    double low = 0;
    double high = -pi;
    for (int i = 0; i < 10000; ++i) {
        const ball_state s = serve_state(a);
        ASSERT_EQ(s.heading, serve_state(b).heading) << "draw " << i;
        ASSERT_EQ(s.entry, SERVE_ENTRY);
        ASSERT_EQ(s.speed, SERVE_SPEED);
        ASSERT_TRUE(s.heading <= -pi / 4 && s.heading >= -3 * pi / 4) << s.heading;
        ASSERT_TRUE(valid_ball(s));
        low = std::min(low, s.heading);
        high = std::max(high, s.heading);
    }
    EXPECT_LT(low, (-3 * pi / 4) + 0.01);
    EXPECT_GT(high, (-pi / 4) - 0.01);
    std::uint64_t c = 43;
    EXPECT_NE(serve_state(c).heading, serve_state(a).heading) << "another seed, other draws";
}

TEST(Serve, UniformStaysBelowOne) {
    std::uint64_t s = 7;
    double sum = 0;
    for (int i = 0; i < 10000; ++i) {
        const double u = uniform(s);
        ASSERT_TRUE(u >= 0 && u < 1) << u;
        sum += u;
    }
    EXPECT_NEAR(sum / 10000, 0.5, 0.02);
}

// Two clients' records through a model of the server, which counts each
// player's tallies and tells the other player the new count; the player who
// misses is drawn.
TEST(Match, BothSidesKeepTheSameScoreAndAgreeOnTheResult) {
    std::uint64_t rng = 1;
    for (const int points : {1, 3, MATCH_POINTS, 21}) {
        for (int game = 0; game < 20; ++game) {
            SCOPED_TRACE("first to " + std::to_string(points) + ", match " + std::to_string(game));
            std::array<match, 2> side{new_match(points), new_match(points)};
            std::array<int, 2> tallies{};
            miss_action last{};
            int misses = 0;
            while (!last.leave && misses < 4 * points) {
                const std::size_t loser = uniform(rng) < 0.5 ? 0 : 1;
                last = own_miss(side.at(loser));
                ++misses;
                ASSERT_TRUE(last.tally);
                tally_received(side.at(1 - loser), ++tallies.at(loser));
                ASSERT_EQ(side[0].own, side[1].other);
                ASSERT_EQ(side[1].own, side[0].other);
                if (!last.leave) {
                    ASSERT_TRUE(last.serve_after.has_value());
                    ASSERT_EQ(*last.serve_after, SERVE_DELAY);
                }
            }
            ASSERT_TRUE(last.leave);
            EXPECT_FALSE(last.serve_after.has_value());
            EXPECT_EQ(std::max(tallies[0], tallies[1]), points);
            EXPECT_EQ(misses, tallies[0] + tallies[1]);
            const bool first_won = result_of(side[0]) == match_result::won;
            EXPECT_EQ(result_of(side[first_won ? 1 : 0]), match_result::lost);
            EXPECT_TRUE(match_over(side[0]) && match_over(side[1]));
        }
    }
}

TEST(Match, LeavesAfterTheLastPointAndAMissAfterTheEndAsksNothing) {
    EXPECT_EQ(new_match().points, 7);
    match m = new_match(2);
    EXPECT_EQ(own_miss(m).serve_after, SERVE_DELAY);
    EXPECT_EQ(result_of(m), match_result::playing);
    const miss_action last = own_miss(m);
    EXPECT_TRUE(last.tally && last.leave && !last.serve_after);
    const miss_action after = own_miss(m);
    EXPECT_FALSE(after.tally || after.leave || after.serve_after);
    EXPECT_EQ(m.other, 2);
    EXPECT_EQ(result_of(m), match_result::lost);
}

TEST(Match, ServerCountIsOwnScoreAndWinsAtThePoints) {
    match m = new_match(3);
    tally_received(m, 2);
    EXPECT_EQ(m.own, 2);
    EXPECT_FALSE(match_over(m));
    tally_received(m, 3);
    EXPECT_EQ(result_of(m), match_result::won);
    EXPECT_FALSE(own_miss(m).tally);
    EXPECT_EQ(m.other, 0);
}

} // namespace
