// Prints the table of ball paths (docs/ball-paths.csv) from the game's physics:
// each chosen ball and paddle, where the ball reaches the baseline, and what
// the return sends.
#include "game.hpp"

#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>

namespace {

using std::numbers::pi;

// The table's precision: 12 significant digits.
constexpr const char *NUMBER = "%.12g";

// Filled by position in CASES, and the last four members are all doubles, so swapping two of them
// would still compile and silently change each row.
struct path_case {
    // Printed on a "#" line of its own above the row, so commas in it don't disturb the columns; a
    // line break would.
    const char *why;
    // A fraction across the entry edge, 0 at the left corner and 1 at the right.
    double entry;
    // Radians, negative towards the baseline: -pi / 2 is straight down, -pi / 4 leans right and -3
    // * pi / 4 left.
    double heading;
    double speed;
    // The paddle's centre, on a different scale from entry: a ball entering at 0.5 and falling
    // straight meets a paddle at 2.0, so 2.48 puts it 0.48 off centre.
    double paddle;
};

// The server's launch headings at either end of its range (radians).
constexpr double LAUNCH_STEEP_RIGHT = -0.785398;
// Near -3 * pi / 4 but about 1.5e-6 away from it, so the two are not interchangeable in a row.
constexpr double LAUNCH_STEEP_LEFT = -2.356193;

// Rows are printed in this order, and a case that valid_ball refuses ends the run there.
const path_case CASES[] = {
    {"straight down onto the paddle's centre: straight back", 0.5, -pi / 2, 4, 2.0},
    {"straight down, ball at the paddle's left end, exactly REACH: returned at 45 degrees left", 0.5, -pi / 2,
     4, 2.48},
    {"straight down, ball at the paddle's right end, exactly REACH: returned at 45 degrees right", 0.5,
     -pi / 2, 4, 1.52},
    {"straight down, just beyond the paddle's left end: missed", 0.5, -pi / 2, 4, 2.481},
    {"straight down, just beyond the paddle's right end: missed", 0.5, -pi / 2, 4, 1.519},
    {"the launch's steepest right heading: one bounce off the right wall", 0.5, LAUNCH_STEEP_RIGHT, 4, 1.0},
    {"the launch's steepest left heading: one bounce off the left wall", 0.5, LAUNCH_STEEP_LEFT, 4, 3.0},
    {"45 degrees right: bounces off both walls", 0.9, -pi / 4, 4, 0.6},
    {"45 degrees left: bounces off both walls", 0.1, -3 * pi / 4, 4, 3.4},
    {"enters at its left corner (f = 0), paddle at its left end", 0.0, -pi / 2, 4, 0.4},
    {"enters at its right corner (f = 1), paddle at its right end", 1.0, -pi / 2, 4, 3.6},
    {"enters at f = 0 heading right", 0.0, -pi / 3, 5, 2.9},
    {"enters at f = 1 heading left", 1.0, -2 * pi / 3, 5, 1.1},
    {"paddle at its left end, ball a whole paddle away: missed", 0.25, -pi / 2, 4, 0.4},
    {"paddle at its right end, ball beyond it: missed", 0.75, -pi / 2, 4, 3.6},
    {"a bounce off the right wall, then missed", 0.5, -pi / 3, 4, 2.5},
    {"returned off the right half: one bounce on the way to the net", 0.5, -pi / 2, 4, 1.6},
    {"returned at 45 degrees left near the left wall: two bounces on the way to the net", 0.05, -pi / 2, 4,
     0.68},
    {"speed just under the cap after the return", 0.5, -pi / 2, 7.5, 2.1},
    {"speed capped at MAX_SPEED", 0.5, -pi / 2, 7.9, 1.9},
    {"already at MAX_SPEED: stays there", 0.5, -1.2, 8, 3.6},
    {"faster than the cap: slowed to MAX_SPEED", 0.5, -pi / 2, 12, 2.0},
    {"slowest accepted speed, 36 degrees from the net: two bounces", 0.3, -pi / 5, 1, 0.4},
    {"37 degrees from the net heading left: two bounces, missed by far", 0.6, -2.5, 6, 1.0},
};

// A value as the table prints it, read back: the table's rows are computed
// from what a reader of the table gets.
double printed(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, NUMBER, v);
    // For example, -pi / 2 comes back as -1.57079632679, so the physics runs on exactly the
    // heading the row shows.
    return std::strtod(buf, nullptr);
}

// Applied to a value from printed(), this gives the same digits again, since a double keeps 12
// significant digits through the round trip.
std::string cell(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, NUMBER, v);
    return buf;
}

} // namespace

int main() {
    std::printf("# Ball paths of the virez game (docs/game.md), printed by tools/client/ball-paths.cpp.\n"
                "# Each row: a received ball state and the paddle's centre; where and when (seconds\n"
                "# after entry) it reaches the baseline; whether it is returned, and if so the ball\n"
                "# message sent (in the other player's frame) and the seconds from the return to the\n"
                "# net. Compare with a tolerance of 1e-9, relative or absolute.\n");
    // These eleven names must stay in step with the seven fields each row starts with and the four
    // that follow for a return.
    std::printf(
        "entry,heading,speed,paddle,baseline_x,baseline_time,returned,exit_entry,exit_heading,exit_speed,"
        "net_time\n");
    for (const path_case &c : CASES) {
        const ball_state in{printed(c.entry), printed(c.heading), printed(c.speed)};
        const double paddle = printed(c.paddle);
        if (!valid_ball(in)) {
            // Rows already printed stay on standard output, so only the exit status tells a
            // cut-off table from a whole one.
            std::fprintf(stderr, "ball-paths: not a ball a client accepts: %s\n", c.why);
            return 1;
        }
        const flight f = entering(in);
        const double t = time_to_baseline(f);
        // Taken from the incoming flight, so a missed ball has its baseline place and time too.
        const double x = position_at(f, t).x;
        const std::optional<flight> back = return_ball(f, paddle);
        std::printf("# %s\n%s,%s,%s,%s,%s,%s,%d,", c.why, cell(in.entry).c_str(), cell(in.heading).c_str(),
                    cell(in.speed).c_str(), cell(paddle).c_str(), cell(x).c_str(), cell(t).c_str(),
                    back ? 1 : 0);
        // The net time comes from the returned flight at full precision, not from the rounded exit
        // columns.
        if (back) {
            const ball_state out = exit_state(*back);
            std::printf("%s,%s,%s,%s\n", cell(out.entry).c_str(), cell(out.heading).c_str(),
                        cell(out.speed).c_str(), cell(time_to_net(*back)).c_str());
        } else {
            // Three commas make four empty fields, keeping a missed row at eleven columns.
            std::printf(",,,\n");
        }
    }
    return 0;
}
