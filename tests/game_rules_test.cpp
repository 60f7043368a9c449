// The C++ clients' physics and rules: against the table of ball paths the page
// shares (docs/ball-paths.csv), the ball states they accept, the serve's draw
// and a match kept from both sides.
#include "game.hpp"
#include "number.hpp"
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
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

// The bound is absolute for expected values up to 1 and relative above: an expected 0 allows 1e-9,
// an expected 4 allows 4e-9. A NaN compares false and so fails.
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

// Plain commas, with no quoting: "a,,b" gives three cells with the middle one empty, and "a,"
// gives two, the second from the check after the loop.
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

// The first line that is neither blank nor a comment names the columns; each later one becomes a
// map by column name, so column order doesn't matter. A file that can't be opened gives no rows,
// which the row count asserted below catches.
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

// A cell as a number: whole_number reads NaN, Infinity, -0 and subnormals as
// the table spells them (std::stod would throw on a subnormal); an empty cell
// is 0.
double num(const row &r, const char *column) {
    double v = 0;
    whole_number(r.at(column), v);
    return v;
}

// Tells -0.0 from 0.0, which == takes as equal, and lets a NaN match itself, which == never does.
std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// Plays each row as a receiving client would: accept or replace the state, fly it to the baseline,
// return it with the row's paddle, and turn it into the state sent back. Each stage works on the
// computed result before it, so an early error shows in later columns too.
TEST(BallPaths, EveryRowOfTheTable) {
    const auto rows = read_table();
    ASSERT_GE(rows.size(), 60U) << BALL_PATHS_CSV;
    int turned = 0;
    int straight = 0;
    for (const row &r : rows) {
        const ball_state in{num(r, "entry"), num(r, "heading"), num(r, "speed")};
        SCOPED_TRACE(r.at("entry") + ", " + r.at("heading") + ", " + r.at("speed") + " onto " +
                     r.at("paddle"));
        ASSERT_EQ(valid_ball(in), r.at("accepted") == "1");
        const ball_state played = accepted_ball(in);
        if (valid_ball(in))
            EXPECT_TRUE(bits(played.entry) == bits(in.entry) && bits(played.heading) == bits(in.heading) &&
                        bits(played.speed) == bits(in.speed));
        else
            expect_straight_serve(played);
        const flight f = entering(played);
        const double t = time_to_baseline(f);
        expect_near(t, num(r, "baseline_time"), "baseline_time");
        const field_point landing = position_at(f, t);
        expect_near(landing.x, num(r, "baseline_x"), "baseline_x");
        expect_near(landing.y, 0, "y at the baseline");
        const auto back = return_ball(f, num(r, "paddle"));
        ASSERT_EQ(back.has_value(), r.at("returned") == "1");
        // For a missed ball the four cells are joined so that one comparison proves them all
        // empty; num would read each as 0.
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
        // The message's heading is -h after an odd number of reflections, else h - pi.
        if (valid_ball(in))
            ++(num(r, "exit_heading") == -back->heading ? turned : straight);
    }
    // The two counts prove that the table exercises both ways of sending a heading. A return
    // straight up, pi/2, is sent as -pi/2 either way and counts as turned.
    EXPECT_GE(turned, 5) << "returns the walls turn an odd number of times";
    EXPECT_GE(straight, 5) << "returns they turn an even number of times";
}

// The check of a return that virez-conform makes: every return of the table
// is one some paddle within reach gives; its speed one ulp off, the other
// heading away from a wall and off straight up (the old rule, phi - pi
// whatever the walls did, among them) and an entry moved along the net are
// not.
TEST(BallPaths, EveryReturnOfTheTablePassesTheReturnCheck) {
    int other_heading = 0;
    for (const row &r : read_table()) {
        if (r.at("returned") != "1")
            continue;
        SCOPED_TRACE(r.at("entry") + ", " + r.at("heading") + ", " + r.at("speed") + " onto " +
                     r.at("paddle"));
        const flight in = entering(accepted_ball({num(r, "entry"), num(r, "heading"), num(r, "speed")}));
        const ball_state sent{num(r, "exit_entry"), num(r, "exit_heading"), num(r, "exit_speed")};
        const return_check check = check_return(in, sent);
        EXPECT_EQ(check.verdict, return_verdict::consistent);
        EXPECT_LE(std::abs(check.expected.entry - sent.entry), TOLERANCE);
        // One ulp towards 0 is the smallest change there is, so this holds the speed to exact
        // equality.
        EXPECT_EQ(check_return(in, {sent.entry, sent.heading, std::nextafter(sent.speed, 0.0)}).verdict,
                  return_verdict::wrong_speed);
        // A quarter of the net sideways, wrapped to stay below 1: an entry of 0.9 becomes 0.15.
        EXPECT_EQ(check_return(in, {std::fmod(sent.entry + 0.25, 1.0), sent.heading, sent.speed}).verdict,
                  return_verdict::unreachable);
        // phi from the heading sent, and the other of its two headings.
        const double phi = check.reflections % 2 == 1 ? -sent.heading : sent.heading + pi;
        // An entry runs against the sender's x: on a field 4 wide, entry 0.25 is x = 3. A crossing
        // at a wall lies just at a reflection, where the count can go either way, so the condition
        // below leaves those rows out.
        const double x_net = FIELD_WIDTH * (1 - sent.entry);
        // Applies the rule for the wrong parity. With phi = 1 and an odd count the heading sent is
        // -1, and the other is 1 - pi, about -2.14.
        const double other = check.reflections % 2 == 1 ? phi - pi : -phi;
        // Near straight up the two headings are the same ball.
        if (std::min(x_net, FIELD_WIDTH - x_net) > TOLERANCE && std::abs(other - sent.heading) > TOLERANCE) {
            EXPECT_EQ(check_return(in, {sent.entry, other, sent.speed}).verdict,
                      return_verdict::wrong_heading_choice);
            ++other_heading;
        }
    }
    EXPECT_GE(other_heading, 20);
}

// The row-by-row tests are only as good as their rows, so this checks that the table holds the
// special values and edges; losing one would otherwise go unnoticed.
TEST(BallPaths, TheTableHasItsEdgesAndCorners) {
    const auto rows = read_table();
    const auto any = [&rows](auto pred) { return std::any_of(rows.begin(), rows.end(), pred); };
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (const char *column : {"entry", "heading", "speed"}) {
        SCOPED_TRACE(column);
        EXPECT_TRUE(any([column](const row &r) { return std::isnan(num(r, column)); }));
        EXPECT_TRUE(any([column](const row &r) { return num(r, column) == inf; }));
        EXPECT_TRUE(any([column](const row &r) { return num(r, column) == -inf; }));
        EXPECT_TRUE(any([column](const row &r) { return bits(num(r, column)) == bits(-0.0); }));
    }
    for (const double edge : {MIN_BALL_HEADING, MAX_BALL_HEADING, MIN_BALL_SPEED, MAX_BALL_SPEED}) {
        SCOPED_TRACE(edge);
        // The bound and the doubles next to it on both sides. Searching both columns at once is
        // enough: the heading bounds are negative and the speed bounds positive, so one can't
        // stand in for the other.
        for (const double v : {std::nextafter(edge, -1e300), edge, std::nextafter(edge, 1e300)})
            EXPECT_TRUE(any([v](const row &r) { return num(r, "heading") == v || num(r, "speed") == v; }));
    }
    // Compares the text, not the number: num would also take the empty cell of a missed ball for
    // 0.
    EXPECT_TRUE(any([](const row &r) { return r.at("exit_entry") == "0"; })) << "a corner at the net";
    EXPECT_TRUE(any([](const row &r) { return r.at("exit_entry") == "1"; })) << "a corner at the net";
    EXPECT_TRUE(any([](const row &r) { return r.at("baseline_x") == "0"; })) << "a corner at the baseline";
    EXPECT_TRUE(any([](const row &r) { return r.at("baseline_x") == "4"; })) << "a corner at the baseline";
}

// Where a returned ball crosses the net and how it moves there, in the
// sender's frame, against the receiver's ball just after, turned back by the
// half turn: the same point, the same velocity.
TEST(BallPaths, TheReceiversBallGoesOnAlongTheSendersLine) {
    // At speed 4.24 the ball moves about 4.24e-7 in one step, far less than the 1e-5 that clear
    // keeps from the walls, so no reflection falls inside a step.
    constexpr double dt = 1e-7;
    // A wall within the step bends the line there; such steps prove nothing.
    const auto clear = [](double x) { return x > 1e-5 && x < FIELD_WIDTH - 1e-5; };
    int checked = 0;
    for (int i = 0; i <= 40; ++i) {
        for (int j = 0; j <= 24; ++j) {
            const double xb = FIELD_WIDTH * i / 40;
            // Headings fan from 3 pi / 4 at j = 0 through straight up at j = 12 to pi / 4 at j =
            // 24; with 41 starting points that makes 1025 flights.
            const flight back{xb, 0, (pi / 2) - ((j - 12) / 12.0 * (pi / 4)), 4.24};
            SCOPED_TRACE(std::to_string(xb) + ", " + std::to_string(back.heading));
            const double end = time_to_net(back);
            const field_point before = position_at(back, end - dt);
            const field_point at_net = position_at(back, end);
            const ball_state out = exit_state(back);
            EXPECT_TRUE(valid_ball(out));
            const flight in = entering(out);
            expect_near(FIELD_WIDTH - at_net.x, in.x0, "entry");
            if (!clear(at_net.x) || !clear(before.x))
                continue;
            const field_point after = position_at(in, dt);
            // The half turn takes (x, y) to (width - x, 2 depth - y). A point d short of the
            // sender's net, at y = depth - d, lands at depth + d, just behind the net as the
            // receiver sees it.
            const field_point mirrored{FIELD_WIDTH - before.x, (2 * FIELD_DEPTH) - before.y};
            // The receiver's entry point must lie midway between the mirrored point and the point
            // one step on, which means equal velocity on both sides of the net.
            EXPECT_LT(std::abs(after.x - in.x0 - (in.x0 - mirrored.x)), 1e-9) << "across";
            EXPECT_LT(std::abs(after.y - FIELD_DEPTH - (FIELD_DEPTH - mirrored.y)), 1e-9) << "along";
            ++checked;
        }
    }
    EXPECT_GT(checked, 900);
}

TEST(BallPaths, WallsFoldTheLineIntoTheField) {
    // Unfolded x against its place in the field. The pattern repeats every 8, twice the width:
    // 9.25 is 1.25 past a full period, and 4.5 is 0.5 past the right wall and comes back to 3.5.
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

// A remainder of -0 is not negative: fold keeps it, and it is a ball at the
// left wall, which a ball message at the net sends as the entry 1.
TEST(BallPaths, FoldKeepsMinusZeroAtTheLeftWall) {
    // Needs signbit, because -0.0 == 0.0 holds and the next line alone would pass with the sign
    // lost.
    EXPECT_TRUE(std::signbit(fold(-0.0)));
    EXPECT_EQ(fold(-0.0), 0.0);
    const flight in = entering({-0.0, -pi / 2, 4});
    EXPECT_TRUE(std::signbit(in.x0));
    EXPECT_EQ(1 - (fold(in.x0) / FIELD_WIDTH), 1.0);
}

// A paddle beyond its limits plays as one at the nearer limit: -3 like PADDLE_MIN_X, 10 like
// PADDLE_MAX_X. The balls come straight down along each wall, where a paddle at that limit still
// reaches them.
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

TEST(AcceptedBalls, BoundsAreTheBinary64ValuesTheDocGives) {
    EXPECT_EQ(bits(MAX_BALL_HEADING), 0xBFE0C152382D7365ULL);
    EXPECT_EQ(bits(MIN_BALL_HEADING), 0xC004F1A6C638D03FULL);
    double max_heading = 0;
    double min_heading = 0;
    ASSERT_TRUE(whole_number("-0.52359877559829882", max_heading));
    ASSERT_TRUE(whole_number("-2.6179938779914944", min_heading));
    EXPECT_EQ(MAX_BALL_HEADING, max_heading);
    EXPECT_EQ(MIN_BALL_HEADING, min_heading);
    // The order of the arithmetic matters: -5 * (pi / 6) is the same angle on paper but rounds one
    // ulp higher, and as the bound it would refuse a ball sent at the present minimum.
    EXPECT_EQ(MIN_BALL_HEADING, -pi + (pi / 6));
    EXPECT_GT(-5 * (pi / 6), MIN_BALL_HEADING) << "another spelling, one ulp inside";
}

TEST(AcceptedBalls, InRangeStatesArePlayedAsTheyAre) {
    const std::array<ball_state, 6> accepted{{
        {0.5, -pi / 2, 4},
        {0, -pi / 4, 1},
        {1, -3 * pi / 4, 16},
        {-0.0, -pi / 6, 4},
        {0.5, -5 * pi / 6, 4},
        {0.5, -5 * (pi / 6), 4},
    }};
    for (const ball_state &s : accepted) {
        EXPECT_TRUE(valid_ball(s)) << s.entry << " " << s.heading << " " << s.speed;
        EXPECT_EQ(accepted_ball(s).heading, s.heading);
    }
}

TEST(AcceptedBalls, OthersAreReplacedByTheStraightServe) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Built from bits to fix the sign and the signalling form. A NaN makes both < and > false, so
    // a check that only looked for values out of bounds would let it through.
    const auto negative_nan = std::bit_cast<double>(0xFFF8000000000001ULL);
    const auto signalling_nan = std::bit_cast<double>(0x7FF0000000000001ULL);
    // Each state differs from a good ball in one value, so the refusal can only come from that
    // one. Headings aren't reduced by full turns: 3 pi / 2 points the same way as -pi / 2 and is
    // still refused.
    const std::array<std::pair<const char *, ball_state>, 16> refused{{
        {"entry NaN", {nan, -1.5, 4}},
        {"heading NaN", {0.5, nan, 4}},
        {"heading a negative NaN", {0.5, negative_nan, 4}},
        {"speed a signalling NaN", {0.5, -1.5, signalling_nan}},
        {"heading infinite", {0.5, -inf, 4}},
        {"straight down, but a turn beyond", {0.5, 3 * pi / 2, 4}},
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
    // Cuts at 0, 8 and 16 fall between the 8-byte numbers, the others inside one; the odd cuts, 5
    // and 13, also get a tally in between.
    for (const std::size_t cut : {0U, 5U, 8U, 13U, 16U, 20U}) {
        // Skips the tag and keeps the state bytes that arrived. With cut 5, the tally's three
        // bytes complete the entry and the next message's tag becomes the first byte of the
        // heading; with cut 8 the entry is whole and the heading starts at that tag.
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
    // Two generators from one seed, stepped in turn: serve_state advances the one it is given, and
    // the headings must match draw for draw.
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
    // Of 10000 even draws over a range pi / 2 wide, about 64 fall within 0.01 of each end, so a
    // miss here means a narrower range. The seed is fixed, so every run draws the same.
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
            // A match to n points is over after at most 2n - 1 misses. The cap only stops the loop
            // if leave never comes, and the assertion after it then fails.
            while (!last.leave && misses < 4 * points) {
                const std::size_t loser = uniform(rng) < 0.5 ? 0 : 1;
                last = own_miss(side.at(loser));
                ++misses;
                ASSERT_TRUE(last.tally);
                // tallies counts the points a player has given away, so the loser's count is the
                // other player's score and goes to that side's record.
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
            // If side 0 won, side 1 must have lost; if not, side 0 itself must have, so a match
            // still being played fails here.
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
    // The match is over, so this miss must ask for no tally, no leaving and no serve, and the
    // score stays at 2.
    const miss_action after = own_miss(m);
    EXPECT_FALSE(after.tally || after.leave || after.serve_after);
    EXPECT_EQ(m.other, 2);
    EXPECT_EQ(result_of(m), match_result::lost);
}

TEST(Match, ServerCountIsOwnScoreAndWinsAtThePoints) {
    match m = new_match(3);
    // The server's count replaces the score rather than adding to it: 2 and then 3 make 3, the
    // winning score here, not 5.
    tally_received(m, 2);
    EXPECT_EQ(m.own, 2);
    EXPECT_FALSE(match_over(m));
    tally_received(m, 3);
    EXPECT_EQ(result_of(m), match_result::won);
    EXPECT_FALSE(own_miss(m).tally);
    EXPECT_EQ(m.other, 0);
}

} // namespace
