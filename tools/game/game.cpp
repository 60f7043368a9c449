// The game's physics and match rules for C++ clients: see game.hpp and docs/game.md.
#include "game.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace {

// The walls fold a straight line into the field with this period: there and back.
constexpr double FOLD_PERIOD = 2 * FIELD_WIDTH;

// u taken into [0, FOLD_PERIOD]: where on the there-and-back a line at u is.
double wrap(double u) {
    const double m = std::fmod(u, FOLD_PERIOD);
    return m < 0 ? m + FOLD_PERIOD : m;
}

// Whether the walls have turned a ball at u on a line moving across as dx
// does the other way: an odd number of reflections. At a wall (fold(u) is 0
// or FIELD_WIDTH) the ball has just met it and heads back into the field.
bool turned(double u, double dx) {
    const double x = fold(u);
    if (x == 0)
        return dx < 0;
    if (x == FIELD_WIDTH)
        return dx > 0;
    return wrap(u) > FIELD_WIDTH;
}

// Where a flight's straight line is across at time t, before the walls fold it.
double across(const flight &f, double t) {
    return f.x0 + (f.speed * std::cos(f.heading) * t);
}

// The bounds' bits, as docs/game.md gives them.
static_assert(std::bit_cast<std::uint64_t>(MIN_BALL_HEADING) == 0xC004F1A6C638D03FULL);
static_assert(std::bit_cast<std::uint64_t>(MAX_BALL_HEADING) == 0xBFE0C152382D7365ULL);

} // namespace

double fold(double u) {
    const double m = wrap(u);
    return m <= FIELD_WIDTH ? m : FOLD_PERIOD - m;
}

bool valid_ball(const ball_state &state) {
    return state.entry >= 0 && state.entry <= 1 && state.heading >= MIN_BALL_HEADING &&
           state.heading <= MAX_BALL_HEADING && state.speed >= MIN_BALL_SPEED &&
           state.speed <= MAX_BALL_SPEED;
}

ball_state straight_serve() {
    return ball_state{SERVE_ENTRY, -std::numbers::pi / 2, SERVE_SPEED};
}

ball_state accepted_ball(const ball_state &state) {
    return valid_ball(state) ? state : straight_serve();
}

flight entering(const ball_state &state) {
    return flight{state.entry * FIELD_WIDTH, FIELD_DEPTH, state.heading, state.speed};
}

field_point position_at(const flight &f, double t) {
    return field_point{fold(across(f, t)), f.y0 + (f.speed * std::sin(f.heading) * t)};
}

double time_to_baseline(const flight &f) {
    const double down = -f.speed * std::sin(f.heading);
    return down > 0 ? f.y0 / down : std::numeric_limits<double>::infinity();
}

double time_to_net(const flight &f) {
    const double up = f.speed * std::sin(f.heading);
    return up > 0 ? (FIELD_DEPTH - f.y0) / up : std::numeric_limits<double>::infinity();
}

std::optional<flight> return_ball(const flight &f, double paddle_x) {
    const double x = position_at(f, time_to_baseline(f)).x;
    const double p = std::clamp(paddle_x, PADDLE_MIN_X, PADDLE_MAX_X);
    if (!(std::abs(x - p) <= REACH + HIT_TOLERANCE))
        return std::nullopt;
    const double offset = std::clamp((x - p) / REACH, -1.0, 1.0);
    return flight{x, 0, (std::numbers::pi / 2) - (offset * MAX_DEFLECTION),
                  std::min(f.speed * SPEEDUP, MAX_SPEED)};
}

ball_state exit_state(const flight &f) {
    // After an odd number of reflections the ball heads pi - h, not h: the
    // half turn makes that (pi - h) - pi = -h.
    const double u = across(f, time_to_net(f));
    const double x = fold(u);
    const double heading = turned(u, std::cos(f.heading)) ? -f.heading : f.heading - std::numbers::pi;
    return ball_state{1 - (x / FIELD_WIDTH), heading, f.speed};
}

namespace {

// Walls met by a line from a point of the field (x in [0, FIELD_WIDTH]) to u.
int reflections_to(double u) {
    if (u > FIELD_WIDTH)
        return static_cast<int>(std::ceil(u / FIELD_WIDTH)) - 1;
    if (u < 0)
        return static_cast<int>(std::ceil(-u / FIELD_WIDTH));
    return 0;
}

bool near(double a, double b, double tolerance) {
    return std::abs(a - b) <= tolerance;
}

} // namespace

return_check check_return(const flight &in, const ball_state &sent, double tolerance) {
    const double x = position_at(in, time_to_baseline(in)).x;
    const double speed = std::min(in.speed * SPEEDUP, MAX_SPEED);
    // The offsets off the paddle that a centre within its range and within
    // reach of x gives, and the heading each sends the ball off at.
    const double low = std::max(-1.0, (x - PADDLE_MAX_X) / REACH);
    const double high = std::min(1.0, (x - PADDLE_MIN_X) / REACH);
    return_check best;
    double best_gap = std::numeric_limits<double>::infinity();
    // The heading sent is phi - pi after an even number of reflections and
    // -phi after an odd one: each gives one phi to try.
    for (const double phi : {sent.heading + std::numbers::pi, -sent.heading}) {
        const double offset = ((std::numbers::pi / 2) - phi) / MAX_DEFLECTION;
        const double taken = std::clamp(offset, low, high);
        const flight back{x, 0, (std::numbers::pi / 2) - (taken * MAX_DEFLECTION), speed};
        const ball_state want = exit_state(back);
        const double other = want.heading == -back.heading ? back.heading - std::numbers::pi : -back.heading;
        const double x_net = fold(across(back, time_to_net(back)));
        const bool at_wall = near(x_net, 0, tolerance) || near(x_net, FIELD_WIDTH, tolerance);
        return_check here{return_verdict::unreachable, want, x - (taken * REACH),
                          reflections_to(across(back, time_to_net(back)))};
        const bool reached = near(offset, taken, tolerance);
        const double gap = std::abs(want.entry - sent.entry) + std::abs(offset - taken);
        if (reached && near(want.entry, sent.entry, tolerance)) {
            if (near(want.heading, sent.heading, tolerance) ||
                (at_wall && near(other, sent.heading, tolerance)))
                here.verdict = sent.speed == speed ? return_verdict::consistent : return_verdict::wrong_speed;
            else if (near(other, sent.heading, tolerance))
                here.verdict = return_verdict::wrong_heading_choice;
        }
        if (here.verdict < best.verdict || (here.verdict == best.verdict && gap < best_gap)) {
            best = here;
            best_gap = gap;
        }
    }
    return best;
}

std::uint64_t next_random(std::uint64_t &state) {
    // splitmix64's published increment and mixing constants.
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

double uniform(std::uint64_t &state) {
    // The top 53 bits: every double of [0, 1) a multiple of 2^-53, equally likely.
    constexpr int mantissa_bits = 53;
    return std::ldexp(static_cast<double>(next_random(state) >> (64U - mantissa_bits)), -mantissa_bits);
}

ball_state serve_state(std::uint64_t &rng) {
    const double a = SERVE_MIN_ANGLE + (uniform(rng) * (SERVE_MAX_ANGLE - SERVE_MIN_ANGLE));
    return ball_state{SERVE_ENTRY, -a, SERVE_SPEED};
}

match new_match(int points) {
    return match{0, 0, points};
}

miss_action own_miss(match &m) {
    if (match_over(m))
        return miss_action{};
    ++m.other;
    if (match_over(m))
        return miss_action{true, true, std::nullopt};
    return miss_action{true, false, SERVE_DELAY};
}

void tally_received(match &m, int count) {
    m.own = count;
}

bool match_over(const match &m) {
    return m.own >= m.points || m.other >= m.points;
}

match_result result_of(const match &m) {
    if (m.own >= m.points)
        return match_result::won;
    if (m.other >= m.points)
        return match_result::lost;
    return match_result::playing;
}
