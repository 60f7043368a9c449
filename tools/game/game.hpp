// The game's physics and match rules for C++ clients, as docs/game.md sets them out.
#pragma once

#include <cstdint>
#include <numbers>
#include <optional>

// The field, in units, as each player sees its own: x from its left (0) to its
// right, y from its baseline (0) to the net.
inline constexpr double FIELD_WIDTH = 4.0;
inline constexpr double FIELD_DEPTH = 5.0;
inline constexpr double PADDLE_WIDTH = 0.8;
inline constexpr double BALL_RADIUS = 0.08;
// The farthest a ball's centre may be from the paddle's centre and be returned.
inline constexpr double REACH = (PADDLE_WIDTH / 2) + BALL_RADIUS;
// The paddle's centre stays where the whole paddle is on the field.
inline constexpr double PADDLE_MIN_X = PADDLE_WIDTH / 2;
inline constexpr double PADDLE_MAX_X = FIELD_WIDTH - (PADDLE_WIDTH / 2);
// A ball at exactly REACH is a hit; this much slack keeps it one whether the
// last bit of a cosine rounds up or down (implementations differ there).
inline constexpr double HIT_TOLERANCE = 1e-9;
// Each return multiplies the speed, up to the cap (units per second).
inline constexpr double SPEEDUP = 1.06;
inline constexpr double MAX_SPEED = 8.0;
// The farthest a return turns the ball from straight up: off the paddle's end.
inline constexpr double MAX_DEFLECTION = std::numbers::pi / 4;
// A serve: the speed, the pause after the tally (seconds), and its headings
// -a with a drawn from [SERVE_MIN_ANGLE, SERVE_MAX_ANGLE], as the launch's.
inline constexpr double SERVE_SPEED = 4.0;
inline constexpr double SERVE_DELAY = 1.0;
inline constexpr double SERVE_ENTRY = 0.5;
inline constexpr double SERVE_MIN_ANGLE = std::numbers::pi / 4;
inline constexpr double SERVE_MAX_ANGLE = 3 * std::numbers::pi / 4;
// Points that win a match, unless the players set another count.
inline constexpr int MATCH_POINTS = 7;
// How every match ends (seconds; docs/game.md, "Every match ends"): the
// winner's wait for the ended notice after its last tally, after which it
// leaves; how long a message begun in the server's stream may stay unfinished
// before it is dropped (a ball cut short in transit, replaced by the straight
// serve when the client waits); how long a wait for the partner may last
// without a ball or a tally before the client leaves.
inline constexpr double END_NOTICE_TIMEOUT = 2.0;
inline constexpr double CUT_BALL_TIMEOUT = 2.0;
inline constexpr double STALL_TIMEOUT = 20.0;
// Ball states a client accepts: an entry within [0, 1], a heading within
// these bounds, at least 30 degrees from the net, and a speed within these.
// The headings are compared as sent, never reduced by turns of 2π; the bounds
// are the binary64 values of the expressions, -0x1.4f1a6c638d03fp+1 and
// -0x1.0c152382d7365p-1 (docs/game.md), so that -pi / 6 itself is in.
inline constexpr double MIN_BALL_HEADING = -5 * std::numbers::pi / 6;
inline constexpr double MAX_BALL_HEADING = -std::numbers::pi / 6;
inline constexpr double MIN_BALL_SPEED = 1.0;
inline constexpr double MAX_BALL_SPEED = 16.0;

// The three values of a ball message, in the receiver's frame: where the ball
// crosses the net (share of the width from the receiver's left), its heading
// in radians, its speed in units per second.
struct ball_state {
    double entry = SERVE_ENTRY;
    double heading = -std::numbers::pi / 2;
    double speed = SERVE_SPEED;
};

// A ball in straight flight through one field, from (x0, y0) at time 0.
struct flight {
    double x0 = 0;
    double y0 = 0;
    double heading = 0;
    double speed = 0;
};

struct field_point {
    double x = 0;
    double y = 0;
};

// u folded into [0, FIELD_WIDTH] by the side walls, which reflect the ball.
double fold(double u);

// Whether a received ball state is one a client plays; any other is replaced
// by the straight serve. A NaN fails every comparison, an infinity is beyond
// every bound, and -0 compares equal to 0 (an entry of -0 is played as 0).
bool valid_ball(const ball_state &state);
ball_state straight_serve();
// The state itself when valid, else the straight serve.
ball_state accepted_ball(const ball_state &state);

// The flight of a received ball from where it crosses the net.
flight entering(const ball_state &state);
field_point position_at(const flight &f, double t);
// Seconds until a flight heading for the baseline reaches it, or one heading
// for the net reaches the net; infinite for a flight going the other way.
double time_to_baseline(const flight &f);
double time_to_net(const flight &f);
// The return off a paddle centred at paddle_x (taken within PADDLE_MIN_X ..
// PADDLE_MAX_X) when the flight reaches the baseline; none on a miss.
std::optional<flight> return_ball(const flight &f, double paddle_x);
// The ball message, in the other player's frame, of a flight reaching the net:
// where it crosses and the heading it has there (the walls may have turned it),
// both turned by a half turn.
ball_state exit_state(const flight &f);

// A ball message sent back at the net, checked against the ball that came in
// (docs/game.md, "Through the net"): whether some paddle within reach gives
// it, with the last bits of sines and cosines allowed to differ by tolerance.
enum class return_verdict : std::uint8_t {
    consistent,
    wrong_speed,          // not min(v * SPEEDUP, MAX_SPEED), bit for bit
    wrong_heading_choice, // the right ball's other heading, away from a wall
    unreachable,          // no paddle within reach sends this ball
};

struct return_check {
    return_verdict verdict = return_verdict::unreachable;
    // The ball message the rules give for the paddle that comes nearest, the
    // paddle's centre, and the walls the return meets on its way to the net.
    ball_state expected{};
    double paddle = 0;
    int reflections = 0;
};

return_check check_return(const flight &in, const ball_state &sent, double tolerance = HIT_TOLERANCE);

// splitmix64: a small seedable generator, so that a client's draws can be
// repeated. Each call advances the state.
std::uint64_t next_random(std::uint64_t &state);
// A uniform draw from [0, 1).
double uniform(std::uint64_t &state);
// A serve's ball message: from the centre of the net, a heading drawn
// uniformly from the launch's range, at SERVE_SPEED.
ball_state serve_state(std::uint64_t &rng);

// One side's record of a match: its own score (the last count the server
// sent), the other's (its own misses), and the points that win.
struct match {
    int own = 0;
    int other = 0;
    int points = MATCH_POINTS;
};

// What a client does on missing a ball: send the tally; then either leave (the
// point ended the match) or serve after serve_after seconds.
struct miss_action {
    bool tally = false;
    bool leave = false;
    std::optional<double> serve_after;
};

enum class match_result : std::uint8_t { playing, won, lost };

match new_match(int points = MATCH_POINTS);
// A miss of one's own: a point for the other. A miss after the end counts for
// nothing and asks for nothing.
miss_action own_miss(match &m);
// The server's count of one's own points.
void tally_received(match &m, int count);
bool match_over(const match &m);
match_result result_of(const match &m);
