// Prints the table of ball paths (docs/ball-paths.csv) from the game's physics:
// each chosen ball state and paddle, whether the state is accepted, where the
// ball played reaches the baseline, and what the return sends.
#include "game.hpp"
#include "number.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

using std::numbers::pi;

// Seventeen significant digits: every binary64 value reads back to itself.
constexpr const char *NUMBER = "%.17g";

// Serves both as the direction for nextafter and as an input that must be refused.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// The rows below fill these fields by position, so reordering the four doubles would still compile
// and silently change the table. The text in why is printed above its row, and names the row in
// error messages.
struct path_case {
    const char *why;
    double entry;
    double heading;
    double speed;
    double paddle;
};

// The binary64 values next to v: one ulp below and one above.
double below(double v) {
    // Stepping with nextafter works at any magnitude, where subtracting a fixed epsilon would not:
    // below(0.0) is the negative number closest to zero, and below(1.0) is 0.99999999999999989.
    return std::nextafter(v, -INF);
}
double above(double v) {
    return std::nextafter(v, INF);
}

// The server's launch headings at either end of its range (radians).
constexpr double LAUNCH_STEEP_RIGHT = -0.785398;
// Given to six decimals, so it differs slightly from the -3 * pi / 4 that a 45 degree row
// computes.
constexpr double LAUNCH_STEEP_LEFT = -2.356193;
// Headings towards the baseline are negative, between -pi and 0. The nearest double to -pi/2 has a
// cosine of about 6e-17 rather than 0, so a ball sent straight down still drifts sideways by a
// trace, which matters in rows that sit on a limit.
constexpr double DOWN = -pi / 2;

// Paths of the ball: in, off the paddle, and to the net.
std::vector<path_case> paths() {
    // The inputs are tuned to the physics. A ball entering at 0.5 and going down lands at about x
    // = 2, so paddle centres 2.48 and 1.52 are both 0.48 away and reach it, while 2.481 and 1.519
    // miss. The long decimals near the end must keep all their digits, since a shortened one moves
    // the ball off the exact corner. After a change to the field, paddle or speeds, both the
    // values and their descriptions need checking again.
    return {
        {"straight down onto the paddle's centre: straight back", 0.5, DOWN, 4, 2.0},
        {"straight down, ball at the paddle's left end, 5e-16 inside REACH: returned at 45 degrees left, one "
         "reflection off the left wall on the way to the net",
         0.5, DOWN, 4, 2.48},
        {"straight down, ball at the paddle's right end, 4e-16 beyond REACH, within HIT_TOLERANCE: returned "
         "at 45 degrees right, one reflection off the right wall on the way to the net",
         0.5, DOWN, 4, 1.52},
        {"straight down, just beyond the paddle's left end: missed", 0.5, DOWN, 4, 2.481},
        {"straight down, just beyond the paddle's right end: missed", 0.5, DOWN, 4, 1.519},
        {"the launch's steepest right heading: one bounce off the right wall", 0.5, LAUNCH_STEEP_RIGHT, 4,
         1.0},
        {"the launch's steepest left heading: one bounce off the left wall", 0.5, LAUNCH_STEEP_LEFT, 4, 3.0},
        {"45 degrees right: bounces off both walls", 0.9, -pi / 4, 4, 0.6},
        {"45 degrees left: bounces off both walls", 0.1, -3 * pi / 4, 4, 3.4},
        {"enters at its left corner (f = 0), paddle at its left end: returned into the left wall, one "
         "reflection just off the baseline",
         0.0, DOWN, 4, 0.4},
        {"enters at its right corner (f = 1) and meets the right wall exactly at the baseline, paddle at its "
         "right end: returned into the wall, reflected at the corner",
         1.0, DOWN, 4, 3.6},
        {"enters at f = 0 heading right", 0.0, -pi / 3, 5, 2.9},
        {"enters at f = 1 heading left", 1.0, -2 * pi / 3, 5, 1.1},
        {"paddle at its left end, ball a whole paddle away: missed", 0.25, DOWN, 4, 0.4},
        {"paddle at its right end, ball beyond it: missed", 0.75, DOWN, 4, 3.6},
        {"paddle given at -0.5, beyond the field: taken at its left end (0.4), so the ball at the corner, "
         "0.5 from -0.5 and beyond REACH of it, is returned",
         0.0, DOWN, 4, -0.5},
        {"a bounce off the right wall, then missed", 0.5, -pi / 3, 4, 2.5},
        {"returned off the right half: one reflection off the right wall on the way to the net", 0.5, DOWN, 4,
         1.6},
        {"returned off the left half: no reflection on the way to the net", 0.5, DOWN, 4, 2.2},
        {"returned at 45 degrees left near the left wall: two reflections on the way to the net", 0.05, DOWN,
         4, 0.68},
        {"returned at 45 degrees right near the right wall: two reflections on the way to the net", 0.96,
         DOWN, 4, 3.36},
        {"speed just under the cap after the return", 0.5, DOWN, 7.5, 2.1},
        {"speed capped at MAX_SPEED", 0.5, DOWN, 7.9, 1.9},
        {"already at MAX_SPEED: stays there", 0.5, -1.2, 8, 3.6},
        {"faster than the cap: slowed to MAX_SPEED", 0.5, DOWN, 12, 2.0},
        {"slowest accepted speed, 36 degrees from the net: two bounces", 0.3, -pi / 5, 1, 0.4},
        {"37 degrees from the net heading left: two bounces, missed by far", 0.6, -2.5, 6, 1.0},
        // The corners: values found so that the ball is exactly at a wall,
        // whichever way the last bit of each sine and cosine rounds.
        {"meets the left wall exactly at the baseline, paddle at its left end: returned into the wall, "
         "reflected at the corner",
         0.05, -1.6107750139181867, 4, 0.4},
        {"no reflection, meets the right wall exactly at the net: sent from the receiver's left corner, "
         "heading into its field",
         0.90575, DOWN, 4, 3.577005943838367},
        {"no reflection, meets the left wall exactly at the net: sent from the receiver's right corner, "
         "heading into its field",
         0.1325, DOWN, 4, 0.5945414189612517},
        {"one reflection off the right wall, then meets the left wall exactly at the net", 0.85595, DOWN, 4,
         2.970829363027299},
        {"one reflection off the left wall, then meets the right wall exactly at the net", 0.053, DOWN, 4,
         0.6398483905647221},
    };
}

// The edges of the accepted states, each with its neighbours one ulp below
// and above; a refused state is played as the straight serve.
std::vector<path_case> edges() {
    // Limits on speed and heading come from the game's constants, so those rows move with them,
    // but the numbers in the descriptions do not. Headings are negative, so MAX_BALL_HEADING is
    // the one nearer zero: one ulp below it is inside the range and one above is outside, and the
    // reverse holds at MIN_BALL_HEADING.
    return {
        {"entry -0: equal to 0, accepted and played as 0", -0.0, DOWN, 4, 0.4},
        {"entry one ulp below 0 (the least subnormal): refused", below(0.0), DOWN, 4, 2.0},
        {"entry 0: accepted, and missed by the paddle a unit away", 0.0, DOWN, 4, 1.0},
        {"entry one ulp above 0 (the least subnormal): accepted", above(0.0), DOWN, 4, 0.4},
        {"entry one ulp below 1: accepted", below(1.0), DOWN, 4, 3.6},
        {"entry 1: accepted, and missed by the paddle a unit away", 1.0, DOWN, 4, 3.0},
        {"entry one ulp above 1: refused", above(1.0), DOWN, 4, 2.0},
        {"speed one ulp below 1: refused", 0.5, DOWN, below(MIN_BALL_SPEED), 2.0},
        {"speed 1: accepted", 0.5, DOWN, MIN_BALL_SPEED, 2.1},
        {"speed one ulp above 1: accepted", 0.5, DOWN, above(MIN_BALL_SPEED), 1.9},
        {"speed one ulp below 16: accepted, returned at MAX_SPEED", 0.5, DOWN, below(MAX_BALL_SPEED), 2.3},
        {"speed 16: accepted, returned at MAX_SPEED", 0.5, DOWN, MAX_BALL_SPEED, 1.7},
        {"speed one ulp above 16: refused", 0.5, DOWN, above(MAX_BALL_SPEED), 2.0},
        {"heading one ulp below -pi/6 as computed (the nearest binary64 to -pi/6): accepted", 0.5,
         below(MAX_BALL_HEADING), 4, 2.6},
        {"heading -pi/6 as computed, the last one accepted near the net on the right", 0.5, MAX_BALL_HEADING,
         4, 2.6},
        {"heading one ulp above -pi/6 as computed: refused", 0.5, above(MAX_BALL_HEADING), 4, 2.0},
        {"heading one ulp below -5pi/6 as computed: refused", 0.5, below(MIN_BALL_HEADING), 4, 2.0},
        {"heading -5pi/6 as computed, the last one accepted near the net on the left", 0.5, MIN_BALL_HEADING,
         4, 1.4},
        {"heading one ulp above -5pi/6 as computed (-5 * (pi/6)): accepted", 0.5, above(MIN_BALL_HEADING), 4,
         1.4},
        {"heading -0: along the net, refused", 0.5, -0.0, 4, 2.0},
        {"heading 0: along the net, refused", 0.5, 0.0, 4, 2.0},
        {"heading -pi: along the net, refused", 0.5, -pi, 4, 2.0},
        {"heading one ulp below -pi: refused, headings are not taken modulo 2 pi", 0.5, below(-pi), 4, 2.0},
        {"heading pi: refused", 0.5, pi, 4, 2.0},
        {"heading 3pi/2, straight down modulo 2 pi: refused", 0.5, 3 * pi / 2, 4, 2.0},
        {"heading -pi/2 - 2pi, straight down modulo 2 pi: refused", 0.5, DOWN - (2 * pi), 4, 2.0},
        {"speed -0: refused", 0.5, DOWN, -0.0, 2.0},
        {"speed 0: refused", 0.5, DOWN, 0.0, 2.0},
        {"entry NaN: refused", NOT_A_NUMBER, DOWN, 4, 2.0},
        {"heading NaN: refused", 0.5, NOT_A_NUMBER, 4, 2.0},
        {"speed NaN: refused", 0.5, DOWN, NOT_A_NUMBER, 2.0},
        {"entry infinite: refused", INF, DOWN, 4, 2.0},
        {"entry minus infinite: refused", -INF, DOWN, 4, 2.0},
        {"heading infinite: refused", 0.5, INF, 4, 2.0},
        {"heading minus infinite: refused", 0.5, -INF, 4, 2.0},
        {"speed infinite: refused", 0.5, DOWN, INF, 2.0},
        {"speed minus infinite: refused", 0.5, DOWN, -INF, 2.0},
    };
}

// A value as the table spells it: NaN and Infinity as JavaScript's Number()
// and C++'s from_chars (whole_number) both read them, -0 with its sign.
std::string cell(double v) {
    // Tested first because printf would write nan, perhaps with a sign. The sign and payload of a
    // NaN are dropped here, which reads_back allows for.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "Infinity" : "-Infinity";
    // Only finite values get here, at most 24 characters long. The format keeps the sign of zero,
    // so -0.0 becomes -0.
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), NUMBER, v);
    return buf.data();
}

// Whether the cell reads back to v bit for bit.
bool reads_back(double v) {
    // Comparing with == would accept 0 for -0 and lose the sign, so the bits are compared. NaN
    // needs the second test, as its cell carries no payload: one NaN matches another.
    double back = 0;
    whole_number(cell(v), back);
    return std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(v) ||
           (std::isnan(back) && std::isnan(v));
}

// Returns 0 once the whole row is out and 1 when it has to stop, with the reason on standard
// error.
int print_row(const path_case &c) {
    const ball_state in{c.entry, c.heading, c.speed};
    const std::array<double, 4> inputs{c.entry, c.heading, c.speed, c.paddle};
    // Checked before anything is printed, so an input that fails leaves no part of its row in the
    // table. Only inputs are held to this; the outputs are meant to be compared with a tolerance.
    const auto *odd = std::find_if(inputs.begin(), inputs.end(), [](double v) { return !reads_back(v); });
    if (odd != inputs.end()) {
        std::fprintf(stderr, "ball-paths: %s does not read back: %s\n", cell(*odd).c_str(), c.why);
        return 1;
    }
    // The verdict is on the state as received, while the flight starts from what accepted_ball
    // makes of it. A row with entry NaN therefore shows NaN and 0 in its first columns, yet has a
    // baseline position and time, those of the straight serve.
    const bool accepted = valid_ball(in);
    const flight f = entering(accepted_ball(in));
    const double t = time_to_baseline(f);
    const double x = position_at(f, t).x;
    // The paddle is passed as given, and the row prints it that way too: the case at -0.5 shows
    // -0.5 although it is played from 0.4. An empty result means the ball was missed.
    const std::optional<flight> back = return_ball(f, c.paddle);
    // Writes the description line and the first eight columns, ending in a comma, so that each
    // branch below has just the last four cells to add.
    std::printf("# %s\n%s,%s,%s,%d,%s,%s,%s,%d,", c.why, cell(in.entry).c_str(), cell(in.heading).c_str(),
                cell(in.speed).c_str(), accepted ? 1 : 0, cell(c.paddle).c_str(), cell(x).c_str(),
                cell(t).c_str(), back ? 1 : 0);
    if (back) {
        const ball_state out = exit_state(*back);
        // The state sent becomes the other player's received ball, so it must pass the same test
        // as an input. By now the first eight columns are written, so a failure here leaves an
        // unfinished row on standard output.
        if (!valid_ball(out)) {
            std::fprintf(stderr, "ball-paths: the return is not a ball a client accepts: %s\n", c.why);
            return 1;
        }
        // The time to the net is taken from the returned flight in this player's frame, not from
        // the state converted for the other player.
        std::printf("%s,%s,%s,%s\n", cell(out.entry).c_str(), cell(out.heading).c_str(),
                    cell(out.speed).c_str(), cell(time_to_net(*back)).c_str());
    } else {
        // Three commas after the one already printed make four empty cells, so a missed ball's row
        // still has twelve columns like the header.
        std::printf(",,,\n");
    }
    return 0;
}

} // namespace

int main() {
    std::printf("# Ball paths of the virez game (docs/game.md), printed by tools/game/ball-paths.cpp.\n"
                "# Each row: a received ball state and whether it is accepted (a refused one is played\n"
                "# as the straight serve), the paddle's centre; where and when (seconds after entry)\n"
                "# the ball reaches the baseline; whether it is returned, and if so the ball message\n"
                "# sent (in the other player's frame) and the seconds from the return to the net.\n"
                "# Values have 17 significant digits: the inputs are exact binary64 values; compare\n"
                "# the outputs with a tolerance of 1e-9, relative or absolute.\n");
    // The column names come after the opening comment lines, and each row has a # line of its own,
    // so a reader has to skip such lines throughout the table and not only at the top.
    std::printf(
        "entry,heading,speed,accepted,paddle,baseline_x,baseline_time,returned,exit_entry,exit_heading,"
        "exit_speed,net_time\n");
    // The paths come first, then the edges, each in the order written above; moving a case moves
    // its row in the table.
    std::vector<path_case> rows = paths();
    const std::vector<path_case> more = edges();
    rows.insert(rows.end(), more.begin(), more.end());
    // In order, up to the first row that cannot be printed.
    const bool failed =
        std::any_of(rows.begin(), rows.end(), [](const path_case &c) { return print_row(c) != 0; });
    // The header and the rows before a failure are already on standard output, so whoever
    // redirects it to a file must look at the exit status to know that the table is complete.
    return failed ? 1 : 0;
}
