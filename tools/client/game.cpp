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
