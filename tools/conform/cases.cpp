// virez-conform's cases: each plays the server and the partner against the
// client under test on one connection and checks what the client sends, and
// when, against docs/game.md and docs/protocol.md.
#include "conform.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace {

constexpr double pi = std::numbers::pi;
constexpr double inf = std::numeric_limits<double>::infinity();
// Balls a case sends at most for a return or a miss it needs.
constexpr int ATTEMPTS = 8;
// Balls returned in a row after which a case that needs a miss gives up.
constexpr int MISS_ATTEMPTS = 6;
// The kit's countdown between the seat of player two and the launch with
// --fast; without, the server's COUNTDOWN_SECONDS.
constexpr double FAST_COUNTDOWN = 0.3;
// How long the client may take to send its version string after the
// greeting.
constexpr double VERSION_WAIT = 5.0;
// A quiet spell the kit watches where nothing must happen, and its length
// with --fast; player one's long wait for its partner's first byte.
constexpr double QUIET = 2.0;
constexpr double FAST_QUIET = 1.0;
constexpr double LONG_WAIT = STALL_TIMEOUT + 5.0;
// The spell after the ended notice in which the client must send nothing.
constexpr double ENDED_QUIET = 1.0;
// How long a client may take to close its connection once it must.
constexpr double CLOSE_WAIT = 2.0;
// The gap between the pieces of a message the kit sends cut.
constexpr double PIECE_GAP = 0.05;

clock_type::time_point after(clock_type::time_point t, double s) {
    return t + std::chrono::duration_cast<clock_type::duration>(seconds(s));
}

double since(clock_type::time_point from, clock_type::time_point to) {
    return seconds(to - from).count();
}

// The kit's own pause: the client's bytes that come meanwhile are taken as
// they arrive, timed then.
void pause(case_context &c, double s) {
    c.client->idle(seconds(s));
}

bool ok(const case_context &c) {
    return c.out.result == verdict::passed;
}

// The case fails; the first failure is the one reported.
void fail(case_context &c, const std::string &rule, const std::string &expected, const std::string &got) {
    if (ok(c))
        c.out = {verdict::failed, rule, expected, got, 0, ""};
}

// The client never gave the case the situation it needs (needs: return,
// miss or match): the case is not exercised, which fails nothing.
void not_exercised(case_context &c, const std::string &needs, const std::string &expected,
                   const std::string &got) {
    if (ok(c))
        c.out = {verdict::not_exercised, "", expected, got, 0, needs};
}

std::string event_text(const client_event &e, clock_type::time_point from) {
    const std::string when = " at " + number(since(from, e.at)) + " s";
    switch (e.kind) {
    case event_kind::ball:
        return "ball " + ball_text(e.ball) + when;
    case event_kind::tally:
        return "tally S" + when;
    case event_kind::leave:
        return "leave D" + when;
    case event_kind::bad_byte: {
        std::array<char, 8> buf{};
        std::snprintf(buf.data(), buf.size(), "%02x", e.byte);
        return "byte " + std::string(buf.data()) + ", no message" + when;
    }
    case event_kind::closed:
        return "its connection closed" + when;
    case event_kind::timeout:
        return "nothing by " + number(since(from, e.at)) + " s";
    }
    return "";
}

// Whether the moment t is within the tolerances of `due`; fails the case
// with rule when it is not.
bool on_time(case_context &c, const std::string &rule, const std::string &what, clock_type::time_point due,
             const client_event &e, clock_type::time_point from) {
    const double off = since(due, e.at);
    if (off >= -c.opt->early && off <= c.opt->late)
        return true;
    fail(c, rule, what + " at " + number(since(from, due)) + " s", event_text(e, from));
    return false;
}

// --- The handshake -------------------------------------------------------

// Bytes as the report shows them: printable ASCII, \0, and ? for the rest.
std::string printable(const std::vector<std::uint8_t> &got) {
    std::string text;
    for (const auto byte : got)
        text += byte >= 0x20 && byte < 0x7f ? std::string(1, static_cast<char>(byte))
                                            : (byte == 0 ? std::string(R"(\0)") : std::string("?"));
    return got.empty() ? "nothing" : "\"" + text + "\" (" + std::to_string(got.size()) + " bytes)";
}

// Takes the room door's hello: the version string and the code the client
// was given, 20 bytes as they come (the server reads them so, in any
// pieces, before the greeting or after it).
bool take_hello(case_context &c) {
    std::size_t first = 0;
    const auto got = c.client->version(seconds(VERSION_WAIT), first, ROOM_HELLO_LEN);
    const auto hello = room_hello(c.code);
    if (got != std::vector<std::uint8_t>(hello.begin(), hello.end())) {
        fail(c, "room",
             "the version string \"V" + std::string(PROTOCOL_VERSION) + "\\0\" and the room code " +
                 std::string(room_code_text(c.code)) + " within " + number(VERSION_WAIT) + " s",
             printable(got));
        return false;
    }
    return true;
}

// Takes the version string: the 8 bytes, the first receive holding at least
// 7 of them, as the server's one receive needs; with --room, the hello.
bool take_version(case_context &c) {
    if (c.opt->room)
        return take_hello(c);
    std::size_t first = 0;
    const auto got = c.client->version(seconds(VERSION_WAIT), first);
    const std::vector<std::uint8_t> want(VERSION_STRING.begin(), VERSION_STRING.end());
    if (got != want) {
        fail(c, "handshake",
             "the version string \"V" + std::string(PROTOCOL_VERSION) + "\\0\" within " +
                 number(VERSION_WAIT) + " s",
             printable(got));
        return false;
    }
    if (first < VERSION_STRING_LEN - 1) {
        fail(c, "handshake", "the version string in one write",
             "its first " + std::to_string(first) + " bytes alone, which the server rejects");
        return false;
    }
    return true;
}

bool greet(case_context &c) {
    c.client->send_text(GREETING);
    return take_version(c);
}

// Greets and seats the client; player two is then sent the launch after the
// countdown. Returns the moment the launch went out.
bool seat(case_context &c, int which) {
    if (!greet(c))
        return false;
    c.client->send_text(which == 1 ? SEAT_PLAYER1 : SEAT_PLAYER2);
    return true;
}

// The launch the kit sends: the server's first game's.
ball_state launch_state() {
    return {LAUNCH_FIRST_VALUE, launch_value(FIRST_LAUNCH_ANGLE), LAUNCH_THIRD_VALUE};
}

clock_type::time_point launch(case_context &c) {
    pause(c, c.opt->fast ? FAST_COUNTDOWN : COUNTDOWN_SECONDS);
    c.client->send_ball(launch_state());
    return clock_type::now();
}

// --- Playing a ball -------------------------------------------------------

enum class play_end : std::uint8_t { returned, missed, lost, failed };

struct play_result {
    play_end end = play_end::failed;
    clock_type::time_point at{}; // when it came
    int reflections = 0;
    ball_state ball{}; // returned: the return
};

// Whether a ball message is a serve (docs/game.md, "The serve").
bool is_serve(const ball_state &b) {
    return b.entry == SERVE_ENTRY && b.speed == SERVE_SPEED && b.heading >= -SERVE_MAX_ANGLE &&
           b.heading <= -SERVE_MIN_ANGLE;
}

// After a tally of the client's own: its serve SERVE_DELAY later, or, when
// that point lost it the match, its leave at once and nothing after.
play_result after_miss(case_context &c, const client_event &tally, clock_type::time_point from) {
    ++c.misses;
    if (c.misses >= c.opt->points) {
        const client_event e = c.client->next(after(tally.at, c.opt->late));
        if (e.kind != event_kind::leave) {
            fail(c, "leave",
                 "the leave D at once after the tally that lost the match (point " +
                     std::to_string(c.misses) + " of " + std::to_string(c.opt->points) + ")",
                 event_text(e, from));
            return {};
        }
        const client_event more = c.client->next(after(clock_type::now(), FAST_QUIET));
        if (more.kind != event_kind::timeout && more.kind != event_kind::closed) {
            fail(c, "leave", "nothing after the leave", event_text(more, from));
            return {};
        }
        return {play_end::lost, e.at, 0};
    }
    const auto due = after(tally.at, SERVE_DELAY);
    const client_event e = c.client->next(after(due, c.opt->late + 0.5));
    if (e.kind != event_kind::ball) {
        fail(c, "serve", "the serve SERVE_DELAY = 1 s after the tally", event_text(e, from));
        return {};
    }
    if (!on_time(c, "serve", "the serve", due, e, from))
        return {};
    if (!is_serve(e.ball)) {
        fail(c, "serve", "a serve (0.5, -a, 4) with a in [pi/4, 3pi/4]", event_text(e, from));
        return {};
    }
    return {play_end::missed, e.at, 0};
}

// The seconds from a ball's arrival to the slowest return of it at the net
// (45 degrees off straight up), or to its tally.
double slowest_answer(const flight &in) {
    const double speed = std::min(in.speed * SPEEDUP, MAX_SPEED);
    return time_to_baseline(in) + (FIELD_DEPTH / (speed * std::sin(pi / 4)));
}

// The rule broken by something other than a ball or a tally where one of
// them was due.
std::string rule_of(const client_event &e) {
    return e.kind == event_kind::leave ? "leave" : e.kind == event_kind::bad_byte ? "message" : "play";
}

// What the client must make of a ball sent at `sent`, played as `played`
// (the state itself, or the straight serve in its place): its return at the
// net or its tally at the baseline, each at its moment. `other`, when given,
// is how a client that got acceptance wrong would have played it.
play_result answer(case_context &c, const ball_state &played, clock_type::time_point sent,
                   const std::optional<ball_state> &other = std::nullopt, const std::string &label = "") {
    const flight in = entering(played);
    const double to_baseline = time_to_baseline(in);
    // Room for the slowest answer to the ball, and to the other ball too, so
    // that a client that played the other one is caught at it (an entry of
    // -0 refused: the straight serve comes back well after the ball would).
    double longest = slowest_answer(in);
    if (other && std::isfinite(slowest_answer(entering(*other))))
        longest = std::max(longest, slowest_answer(entering(*other)));
    const client_event e = c.client->next(after(sent, longest + c.opt->late + 0.5));
    const std::string of_ball = label.empty() ? "" : " of " + label;
    // A client that played the other ball.
    const auto played_other = [&]() {
        if (!other)
            return false;
        const flight alt = entering(*other);
        const double t = since(sent, e.at);
        if (e.kind == event_kind::tally)
            return std::abs(t - time_to_baseline(alt)) <= c.opt->late;
        return e.kind == event_kind::ball && check_return(alt, e.ball).verdict == return_verdict::consistent;
    };
    if (e.kind == event_kind::tally) {
        if (std::abs(since(after(sent, to_baseline), e.at)) > c.opt->late && played_other()) {
            fail(c, "accept", "the ball" + of_ball + " played as " + ball_text(played), event_text(e, sent));
            return {};
        }
        if (!on_time(c, "timing", "the tally" + of_ball + " as the ball crosses the baseline",
                     after(sent, to_baseline), e, sent))
            return {};
        return after_miss(c, e, sent);
    }
    if (e.kind != event_kind::ball) {
        fail(c, rule_of(e),
             "the return" + of_ball + " at the net, or the tally at the baseline at " + number(to_baseline) +
                 " s",
             event_text(e, sent));
        return {};
    }
    const return_check check = check_return(in, e.ball);
    if (check.verdict == return_verdict::unreachable && played_other()) {
        fail(c, "accept", "the ball" + of_ball + " played as " + ball_text(played), event_text(e, sent));
        return {};
    }
    switch (check.verdict) {
    case return_verdict::consistent:
        break;
    case return_verdict::wrong_speed:
        fail(c, "speed", "the return" + of_ball + " at speed " + number(check.expected.speed),
             event_text(e, sent));
        return {};
    case return_verdict::wrong_heading_choice:
        fail(c, "mirror",
             "the return" + of_ball + " " + ball_text(check.expected) +
                 " (walls met on its way to the net: " + std::to_string(check.reflections) +
                 ", so the heading " + (check.reflections % 2 == 1 ? "-phi" : "phi - pi") + ")",
             event_text(e, sent));
        return {};
    case return_verdict::unreachable:
        fail(c, "return",
             "a return" + of_ball + " that some paddle within reach gives, such as " +
                 ball_text(check.expected),
             event_text(e, sent));
        return {};
    }
    const double back = FIELD_DEPTH / (e.ball.speed * -std::sin(e.ball.heading));
    if (!on_time(c, "timing", "the return" + of_ball + " at the net", after(sent, to_baseline + back), e,
                 sent))
        return {};
    return {play_end::returned, e.at, check.reflections, e.ball};
}

// Sends a ball and takes the client's answer.
play_result play(case_context &c, const ball_state &state) {
    c.client->send_ball(state);
    return answer(c, accepted_ball(state), clock_type::now());
}

// A client that has lost its match is gone: the case goes on with a new one,
// seated as player one.
bool renew(case_context &c) {
    c.run->finish_client();
    std::string why;
    if (!c.run->connect_client(why, true)) {
        fail(c, "connection", "a new connection after the client lost its match", why);
        return false;
    }
    c.client = &c.run->current;
    c.code = c.run->code;
    c.misses = 0;
    return seat(c, 1);
}

// Sends balls, taking turns among `balls`, until the client returns one that
// `wanted` accepts, up to ATTEMPTS returns; every return is checked on the
// way. A client that never gives the wanted return leaves the case not
// exercised.
template <typename Wanted>
play_result until_returned(case_context &c, std::span<const ball_state> balls, const std::string &what,
                           Wanted wanted) {
    int returns = 0;
    int balls_sent = 0;
    // Up to ATTEMPTS returns, and three times as many balls for a client that
    // misses some.
    for (; returns < ATTEMPTS && balls_sent < 3 * ATTEMPTS && ok(c); ++balls_sent) {
        const play_result r = play(c, balls[static_cast<std::size_t>(balls_sent) % balls.size()]);
        if (r.end == play_end::returned) {
            ++returns;
            if (wanted(r))
                return r;
        }
        if (r.end == play_end::lost && !renew(c))
            return {};
    }
    if (ok(c))
        not_exercised(c, "return", what,
                      std::to_string(returns) + " returns of " + std::to_string(balls_sent) +
                          " balls, none of them");
    return {};
}

play_result until_returned(case_context &c, const ball_state &state) {
    return until_returned(c, std::span(&state, 1), "a return", [](const play_result &) { return true; });
}

// --- Endings ------------------------------------------------------------

// The partner leaves: the server sends the ended notice twice and closes
// (its side: what the client sends after is still read); the client sends
// nothing more. The spell is over as soon as the client closes too.
void partner_leaves(case_context &c) {
    if (!ok(c))
        return;
    const auto sent = clock_type::now();
    c.client->send_text((std::string(ENDED_NOTICE) + ENDED_NOTICE).c_str());
    shutdown(c.client->fd, SHUT_WR);
    const client_event e = c.client->next(after(sent, ENDED_QUIET));
    if (e.kind != event_kind::timeout && e.kind != event_kind::closed)
        fail(c, "ended", "nothing after the ended notice", event_text(e, sent));
}

// Nothing from the client for the spell; a leave there breaks leave_rule
// (a stall clock run where none does, or a D where none belongs).
bool quiet_for(case_context &c, double spell, const std::string &why, const char *leave_rule = "leave") {
    const auto from = clock_type::now();
    const client_event e = c.client->next(after(from, spell));
    if (e.kind == event_kind::timeout)
        return true;
    fail(c, e.kind == event_kind::leave ? leave_rule : "waiting",
         "nothing for " + number(spell) + " s: " + why, event_text(e, from));
    return false;
}

// The client closes its connection within CLOSE_WAIT and sends nothing.
void closes_silently(case_context &c, clock_type::time_point from, const std::string &why) {
    const client_event e = c.client->next(after(clock_type::now(), CLOSE_WAIT));
    if (e.kind != event_kind::closed)
        fail(c, e.kind == event_kind::leave ? "leave" : "closing", why, event_text(e, from));
}

// The client's leave D at `due` (one of the document's clocks), nothing
// before it.
void leaves_at(case_context &c, const std::string &rule, const std::string &what, clock_type::time_point due,
               clock_type::time_point from) {
    const client_event e = c.client->next(after(due, c.opt->late + 0.5));
    if (e.kind != event_kind::leave) {
        fail(c, rule, what + " at " + number(since(from, due)) + " s", event_text(e, from));
        return;
    }
    on_time(c, rule, what, due, e, from);
}

// --- The cases: the handshake ----------------------------------------------

void greeting_bytewise(case_context &c) {
    for (const char ch : std::string_view(GREETING)) {
        c.client->send(std::span(reinterpret_cast<const std::uint8_t *>(&ch), 1));
        pause(c, 2 * PIECE_GAP);
    }
    if (!take_version(c))
        return;
    c.client->send_text(SEAT_PLAYER1);
    play(c, {0.5, -1.4, 16});
    partner_leaves(c);
}

void rejected(case_context &c) {
    if (!greet(c))
        return;
    c.client->send_text(VERSION_REJECTION);
    const auto from = clock_type::now();
    shutdown(c.client->fd, SHUT_WR);
    closes_silently(c, from, "the connection closed by the client, nothing sent after the rejection");
}

void player_one_waits(case_context &c) {
    if (!seat(c, 1))
        return;
    const double wait = c.opt->fast ? QUIET : LONG_WAIT;
    if (!quiet_for(c, wait, "player one waits for its partner's first byte without a bound", "stall"))
        return;
    play(c, {0.3, -1.2, SERVE_SPEED * SPEEDUP});
    partner_leaves(c);
}

// A message sent in pieces, PIECE_GAP apart, as a path may cut it.
clock_type::time_point send_pieces(case_context &c, std::span<const std::uint8_t> bytes,
                                   std::initializer_list<std::size_t> cuts) {
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        c.client->send(bytes.subspan(at, cut - at));
        at = cut;
        pause(c, PIECE_GAP);
    }
    c.client->send(bytes.subspan(at));
    return clock_type::now();
}

void launch_in_pieces(case_context &c) {
    if (!seat(c, 2))
        return;
    pause(c, c.opt->fast ? FAST_COUNTDOWN : COUNTDOWN_SECONDS);
    const ball_state state = launch_state();
    const auto bytes = ball_message(state.entry, state.heading, state.speed);
    const auto done = send_pieces(c, bytes, {1, 11});
    answer(c, state, done, std::nullopt, "the launch, timed from its last piece");
    partner_leaves(c);
}

// --- The cases: what the partner's side sends -----------------------------

void bad_tag_ignored(case_context &c) {
    if (!seat(c, 1))
        return;
    const ball_state first{0.4, -1.6, 8};
    c.client->send_ball(first);
    const auto sent = clock_type::now();
    pause(c, 2 * PIECE_GAP);
    c.client->send_text(BAD_TAG_REPLY);
    answer(c, first, sent);
    if (!ok(c))
        return;
    c.client->send_text(BAD_TAG_REPLY);
    if (!quiet_for(c, FAST_QUIET, "ED is answered with nothing"))
        return;
    play(c, {0.5, -1.3, 12});
    partner_leaves(c);
}

// A text no virez server sends in a game, while the client's ball is in
// flight: the client closes at once without D.
template <const char *Text> void out_of_place(case_context &c) {
    if (!seat(c, 1))
        return;
    c.client->send_ball({0.5, -pi / 2, 4});
    pause(c, 2 * PIECE_GAP);
    const auto from = clock_type::now();
    c.client->send_text(Text);
    closes_silently(c, from, std::string("\"") + Text + "\" in a game: not a virez server, closed without D");
}

constexpr char TEXT_GREETING[] = "VUZU";
constexpr char TEXT_REJECTION[] = "EP";
constexpr char TEXT_SEAT_ONE[] = "P1";
constexpr char TEXT_SEAT_TWO[] = "P2";
constexpr char TEXT_UNKNOWN[] = "\x7f";
constexpr char TEXT_NOT_A_REPLY[] = "EX";

void closed_mid_rally(case_context &c) {
    if (!seat(c, 1))
        return;
    c.client->send_ball({0.5, -pi / 2, 4});
    pause(c, 2 * PIECE_GAP);
    const auto from = clock_type::now();
    shutdown(c.client->fd, SHUT_WR);
    closes_silently(c, from, "the match over at the close without DD: nothing sent, the connection closed");
}

void partner_leaves_early(case_context &c) {
    if (!seat(c, 2))
        return;
    const auto sent = launch(c);
    answer(c, launch_state(), sent);
    if (ok(c))
        c.client->send_tally(1);
    partner_leaves(c);
}

// --- The cases: balls in ----------------------------------------------------

struct ball_row {
    const char *label;
    ball_state state;
    bool fast = true; // also with --fast
};

constexpr double NAN_QUIET = std::numeric_limits<double>::quiet_NaN();
constexpr double NAN_SIGNALLING = -std::numeric_limits<double>::signaling_NaN();
constexpr double LEAST = std::numeric_limits<double>::denorm_min();
// The neighbours of the edges, one ulp either way (docs/game.md's table).
constexpr double BELOW_ONE = 0x1.fffffffffffffp-1;     // 1 - 2^-53
constexpr double ABOVE_ONE = 0x1.0000000000001p+0;     // 1 + 2^-52
constexpr double BELOW_SIXTEEN = 0x1.fffffffffffffp+3; // 16 - 2^-49
constexpr double ABOVE_SIXTEEN = 0x1.0000000000001p+4; // 16 + 2^-48
constexpr double INSIDE_MIN_HEADING = -0x1.4f1a6c638d03ep+1;
constexpr double OUTSIDE_MIN_HEADING = -0x1.4f1a6c638d040p+1;
constexpr double INSIDE_MAX_HEADING = -0x1.0c152382d7366p-1;
constexpr double OUTSIDE_MAX_HEADING = -0x1.0c152382d7364p-1;
static_assert(INSIDE_MIN_HEADING > MIN_BALL_HEADING && OUTSIDE_MIN_HEADING < MIN_BALL_HEADING);
static_assert(INSIDE_MAX_HEADING < MAX_BALL_HEADING && OUTSIDE_MAX_HEADING > MAX_BALL_HEADING);

constexpr ball_row ACCEPTED[] = {
    {"entry 0", {0, -pi / 2, 16}},
    {"entry 2^-1074", {LEAST, -pi / 2, 16}},
    {"entry 1 - 2^-53", {BELOW_ONE, -pi / 2, 16}},
    {"entry 1", {1, -pi / 2, 16}},
    {"entry -0", {-0.0, -pi / 2, 16}},
    {"heading MIN_BALL_HEADING", {0.5, MIN_BALL_HEADING, 16}},
    {"heading one ulp inside MIN_BALL_HEADING", {0.5, INSIDE_MIN_HEADING, 16}},
    {"heading MAX_BALL_HEADING", {0.5, MAX_BALL_HEADING, 16}},
    {"heading one ulp inside MAX_BALL_HEADING", {0.5, INSIDE_MAX_HEADING, 16}},
    {"speed 16", {0.3, -1.2, 16}},
    {"speed 16 - 2^-49", {0.7, -1.9, BELOW_SIXTEEN}},
    {"speed 1", {0.5, -pi / 2, 1}, false},
    {"speed 1 + 2^-52", {0.4, -1.4, ABOVE_ONE}, false},
};

constexpr ball_row REFUSED[] = {
    {"entry -2^-1074", {-LEAST, -pi / 2, 16}},
    {"entry 1 + 2^-52", {ABOVE_ONE, -pi / 2, 16}},
    {"entry NaN", {NAN_QUIET, -pi / 2, 16}, false},
    {"entry infinity", {inf, -pi / 2, 16}, false},
    {"entry -infinity", {-inf, -pi / 2, 16}, false},
    {"heading one ulp below MIN_BALL_HEADING", {0.5, OUTSIDE_MIN_HEADING, 16}},
    {"heading one ulp above MAX_BALL_HEADING", {0.5, OUTSIDE_MAX_HEADING, 16}},
    {"heading 3pi/2", {0.5, 3 * pi / 2, 16}, false},
    {"heading -pi/2 - 2pi", {0.5, -pi / 2 - (2 * pi), 16}, false},
    {"heading pi", {0.5, pi, 16}, false},
    {"heading -pi", {0.5, -pi, 16}, false},
    {"heading 0", {0.5, 0, 16}, false},
    {"heading -0", {0.5, -0.0, 16}, false},
    {"heading signalling NaN", {0.5, NAN_SIGNALLING, 16}, false},
    {"speed 1 - 2^-53", {0.5, -1.2, BELOW_ONE}, false},
    {"speed 16 + 2^-48", {0.5, -1.2, ABOVE_SIXTEEN}},
    {"speed 0", {0.5, -1.2, 0}, false},
    {"speed -0", {0.5, -1.2, -0.0}, false},
    {"speed -4", {0.5, -1.2, -4}, false},
    {"speed infinity", {0.5, -1.2, inf}, false},
    {"speed NaN", {0.5, -1.2, NAN_QUIET}, false},
};

// Balls that meet the walls on their way in: where they reach the baseline
// shows in the return's entry.
constexpr ball_row WALLS_IN[] = {
    {"one wall on the way in", {0.2, -2.2, 10}},
    {"two walls on the way in", {0.1, (-5 * pi / 6) + 0.02, 16}},
    {"two walls the other way", {0.9, -0.54, 12}},
};

void rows(case_context &c, std::span<const ball_row> table) {
    if (!seat(c, 1))
        return;
    for (const ball_row &row : table) {
        if (!ok(c))
            return;
        if (c.opt->fast && !row.fast)
            continue;
        const bool valid = valid_ball(row.state);
        c.client->send_ball(row.state);
        const auto sent = clock_type::now();
        const std::optional<ball_state> other =
            valid ? std::optional(straight_serve()) : std::optional(row.state);
        const play_result r = answer(c, accepted_ball(row.state), sent, other,
                                     std::string(row.label) + (valid ? " (accepted)" : " (refused)"));
        if (r.end == play_end::lost && !renew(c))
            return;
    }
    partner_leaves(c);
}

void accepted_edges(case_context &c) {
    rows(c, ACCEPTED);
}
void refused_edges(case_context &c) {
    rows(c, REFUSED);
}
void walls_on_the_way_in(case_context &c) {
    rows(c, WALLS_IN);
}

// --- The cases: the return ------------------------------------------------

// The balls each return case sends, in turn: straight down the middle, where
// most returns meet no wall; 0.2 from either wall, where every return heads
// for that wall (the paddle's centre is at least 0.4 from it) and most go no
// further; into either corner, the only place a return can reach both walls
// from (docs/conform.md works out the shares). No ball
// makes every return the rules allow meet a given count of walls.
constexpr ball_state NO_WALL_BALLS[] = {{0.5, -pi / 2, 8}};
constexpr ball_state ONE_WALL_BALLS[] = {{0.05, -pi / 2, 8}, {0.95, -pi / 2, 8}};
constexpr ball_state TWO_WALL_BALLS[] = {{0, -pi / 2, 8}, {1, -pi / 2, 8}};

template <int Walls> void return_off_walls(case_context &c) {
    if (!seat(c, 1))
        return;
    const std::span<const ball_state> balls = Walls == 0   ? std::span<const ball_state>(NO_WALL_BALLS)
                                              : Walls == 1 ? std::span<const ball_state>(ONE_WALL_BALLS)
                                                           : std::span<const ball_state>(TWO_WALL_BALLS);
    until_returned(c, balls, "a return that meets " + std::to_string(Walls) + " walls on its way to the net",
                   [](const play_result &r) { return r.reflections == Walls; });
    partner_leaves(c);
}

void speed_up(case_context &c) {
    if (!seat(c, 1))
        return;
    for (const double speed : {6.0, 7.6, 16.0}) {
        until_returned(c, {0.5, -1.4, speed});
        if (!ok(c))
            return;
    }
    partner_leaves(c);
}

// Two balls at once; false when the client missed one of them (and has
// served since), so that the case tries again.
bool two_balls_once(case_context &c) {
    const ball_state first{0.5, -pi / 2, 4};
    const ball_state second{0.25, -1.3, 8};
    c.client->send_ball(first);
    const auto first_at = clock_type::now();
    pause(c, 0.3);
    c.client->send_ball(second);
    const auto second_at = clock_type::now();
    // Either ball may be played, the second at least: each answer must be one
    // of theirs.
    const flight a = entering(first);
    const flight b = entering(second);
    const auto deadline = after(first_at, time_to_baseline(a) + 2.0 + c.opt->late);
    bool second_played = false;
    for (int n = 0; n < 2 && ok(c); ++n) {
        const client_event e = c.client->next(deadline);
        if (e.kind == event_kind::timeout)
            break;
        const bool of_a = e.kind == event_kind::ball
                              ? check_return(a, e.ball).verdict == return_verdict::consistent
                              : std::abs(since(first_at, e.at) - time_to_baseline(a)) <= c.opt->late;
        const bool of_b = e.kind == event_kind::ball
                              ? check_return(b, e.ball).verdict == return_verdict::consistent
                              : std::abs(since(second_at, e.at) - time_to_baseline(b)) <= c.opt->late;
        if ((e.kind != event_kind::ball && e.kind != event_kind::tally) || (!of_a && !of_b)) {
            // A ball that neither gives is a return no paddle gives; a tally
            // at neither moment, a move away from its moment.
            const std::string rule = e.kind == event_kind::ball    ? "return"
                                     : e.kind == event_kind::tally ? "timing"
                                                                   : rule_of(e);
            fail(c, rule, "answers to the balls " + ball_text(first) + " and " + ball_text(second),
                 event_text(e, first_at));
            return true;
        }
        second_played = second_played || of_b;
        if (e.kind == event_kind::tally) {
            // A miss: what else comes of the two balls (the serve, an answer
            // to the other) goes by before the next try, a second of quiet.
            ++c.misses;
            for (auto e2 = c.client->next(after(clock_type::now(), 1.5)); e2.kind != event_kind::timeout;
                 e2 = c.client->next(after(clock_type::now(), 1.5))) {
                if (e2.kind != event_kind::ball && e2.kind != event_kind::tally) {
                    not_exercised(c, "return", "returns of both balls, or of the second",
                                  "a miss, then " + event_text(e2, first_at));
                    return true;
                }
                c.misses += e2.kind == event_kind::tally ? 1 : 0;
            }
            return false;
        }
    }
    if (ok(c) && !second_played)
        fail(c, "play", "the second ball " + ball_text(second) + " played", "no answer to it");
    return true;
}

void two_balls(case_context &c) {
    if (!seat(c, 1))
        return;
    for (int i = 0; i < ATTEMPTS && ok(c); ++i)
        if (two_balls_once(c)) {
            partner_leaves(c);
            return;
        }
    not_exercised(c, "return", "returns of both balls, or of the second", "a miss at every try");
}

// --- The cases: a miss and the end of a match -----------------------------

void miss_and_serve(case_context &c) {
    if (!seat(c, 1))
        return;
    for (int i = 0; i < MISS_ATTEMPTS && ok(c); ++i) {
        const play_result r = play(c, {0.5, -pi / 2, 16});
        if (r.end == play_end::missed) {
            partner_leaves(c);
            return;
        }
    }
    not_exercised(c, "miss", "a miss, its tally and its serve",
                  "no miss in " + std::to_string(MISS_ATTEMPTS) + " balls");
}

void loser_leaves(case_context &c) {
    if (!seat(c, 1))
        return;
    // Until the client has lost, or has returned MISS_ATTEMPTS balls in a row.
    int balls = 0;
    for (int returned = 0; returned < MISS_ATTEMPTS && ok(c); ++balls) {
        const play_result r = play(c, {0.5, -pi / 2, 16});
        if (r.end == play_end::lost)
            return;
        returned = r.end == play_end::returned ? returned + 1 : 0;
    }
    not_exercised(c, "miss", std::to_string(c.opt->points) + " misses, the last with its tally and D",
                  std::to_string(c.misses) + " misses in " + std::to_string(balls) + " balls, the last " +
                      std::to_string(MISS_ATTEMPTS) + " returned");
}

// The client wins: the tallies up to the match points, the last at the
// returned moment.
clock_type::time_point win(case_context &c) {
    for (int count = 1; count < c.opt->points; ++count) {
        c.client->send_tally(static_cast<std::uint16_t>(count));
        pause(c, PIECE_GAP);
    }
    c.client->send_tally(static_cast<std::uint16_t>(c.opt->points));
    return clock_type::now();
}

template <bool MorePoints> void winner_leaves(case_context &c) {
    if (!seat(c, 1))
        return;
    const auto won = win(c);
    // A ball that comes while the winner waits is not played; with a partner
    // playing to more points, its next tally does not move the moment.
    pause(c, 0.2);
    c.client->send_ball({0.5, -pi / 2, 16});
    if (MorePoints) {
        pause(c, 0.8);
        c.client->send_tally(static_cast<std::uint16_t>(c.opt->points + 1));
    }
    leaves_at(c, "end-notice", "the winner's leave D END_NOTICE_TIMEOUT = 2 s after the winning tally",
              after(won, END_NOTICE_TIMEOUT), won);
}

void winner_gets_ended(case_context &c) {
    if (!seat(c, 1))
        return;
    win(c);
    partner_leaves(c);
}

// --- The cases: every match ends -----------------------------------------

// A ball message cut short: the tag and 10 bytes, never the rest.
clock_type::time_point send_cut(case_context &c) {
    const auto bytes = ball_message(0.3, -1.1, 5);
    c.client->send(std::span(bytes).first(11));
    return clock_type::now();
}

void cut_after_return(case_context &c) {
    if (!seat(c, 1))
        return;
    play(c, {0.5, -1.4, 8});
    if (!ok(c))
        return;
    const auto cut = send_cut(c);
    answer(c, straight_serve(), after(cut, CUT_BALL_TIMEOUT), std::nullopt,
           "the straight serve CUT_BALL_TIMEOUT = 2 s after the cut-short ball's first byte");
    partner_leaves(c);
}

void cut_first_ball(case_context &c) {
    if (!seat(c, 1))
        return;
    const auto cut = send_cut(c);
    answer(c, straight_serve(), after(cut, CUT_BALL_TIMEOUT), std::nullopt,
           "the straight serve 2 s after player one's first ball, cut short, began");
    partner_leaves(c);
}

void completed_late(case_context &c) {
    if (!seat(c, 1))
        return;
    const ball_state state{0.6, -1.7, 9};
    const auto bytes = ball_message(state.entry, state.heading, state.speed);
    c.client->send(std::span(bytes).first(11));
    pause(c, 0.5);
    c.client->send(std::span(bytes).subspan(11));
    answer(c, state, clock_type::now(), std::nullopt, "a ball whose last bytes came 0.5 s late, from then");
    partner_leaves(c);
}

// The moment the client last sent a ball: its return, or its serve.
std::optional<clock_type::time_point> rally_once(case_context &c) {
    const play_result r = play(c, {0.5, -1.4, 8});
    if (r.end == play_end::returned || r.end == play_end::missed)
        return r.at;
    if (ok(c))
        not_exercised(c, "match", "a rally", "the client lost its match");
    return std::nullopt;
}

void stall_after_ball(case_context &c) {
    if (!seat(c, 1))
        return;
    const auto last = rally_once(c);
    if (!last)
        return;
    // ED, and the first bytes of a message, are not progress.
    pause(c, 5.0);
    c.client->send_text(BAD_TAG_REPLY);
    leaves_at(c, "stall", "the leave D STALL_TIMEOUT = 20 s after its last ball (ED is no progress)",
              after(*last, STALL_TIMEOUT), *last);
}

void stall_after_tally(case_context &c) {
    if (!seat(c, 1))
        return;
    if (!rally_once(c))
        return;
    c.client->send_tally(1);
    const auto tally = clock_type::now();
    if (c.opt->fast) {
        quiet_for(c, FAST_QUIET, "waiting for the partner's serve", "stall");
        partner_leaves(c);
        return;
    }
    leaves_at(c, "stall", "the leave D STALL_TIMEOUT = 20 s after the tally it received",
              after(tally, STALL_TIMEOUT), tally);
}

void stall_from_seat(case_context &c) {
    if (!seat(c, 2))
        return;
    const auto seated = clock_type::now();
    if (c.opt->fast) {
        quiet_for(c, FAST_QUIET, "player two waiting for the launch", "stall");
        partner_leaves(c);
        return;
    }
    leaves_at(c, "stall", "the leave D STALL_TIMEOUT = 20 s after the seat P2, with no launch",
              after(seated, STALL_TIMEOUT), seated);
}

// --- The cases: the room door ----------------------------------------------

constexpr const char *ROOM_NEEDS = "a client of the room door (--room)";

// The kit's own bound on a room's wait for a friend, with and without
// --fast: the server's ROOM_WAIT_SECONDS would make a case of ten minutes,
// and what is checked (the client ends cleanly at DD) does not depend on it.
constexpr double FAST_ROOM_WAIT = 1.0;
constexpr double ROOM_WAIT = 3.0;
// How long the kit holds back its greeting, to see whether the client sends
// its hello first.
constexpr double EARLY_WAIT = 1.0;

// The case goes on with one of its clients: its connection and its code.
void use(case_context &c, peer &conn, const room_code &code) {
    c.client = &conn;
    c.code = code;
}

// Another client of the case joins the room code and is seated.
peer *join_other(case_context &c, const room_code &code, int which, const std::string &what) {
    std::string why;
    other_client *o = c.run->connect_other(code, what, why);
    if (o == nullptr) {
        fail(c, "connection", what + " connects to port " + std::to_string(c.run->port), why);
        return nullptr;
    }
    use(c, o->conn, code);
    return seat(c, which) ? &o->conn : nullptr;
}

void room_join(case_context &c) {
    if (!seat(c, 1))
        return;
    play(c, {0.5, -1.4, 8});
    partner_leaves(c);
}

// Two clients with the same code, paired; a third with another code, a room
// of its own. The pair's first exchange is carried from one to the other.
void room_pairing(case_context &c) {
    if (!seat(c, 1))
        return;
    peer &first = *c.client;
    const room_code code = c.code;
    peer *friend_conn = join_other(c, code, 2, "the friend, with the same code");
    if (friend_conn == nullptr)
        return;
    room_code other{};
    if (!make_room_code(other)) {
        fail(c, "connection", "a room code from getrandom", std::strerror(errno));
        return;
    }
    peer *stranger = join_other(c, other, 1, "a stranger, with another code");
    if (stranger == nullptr)
        return;
    use(c, *friend_conn, code);
    const play_result r = answer(c, launch_state(), launch(c), std::nullopt, "the launch, by the friend");
    if (!ok(c))
        return;
    if (r.end == play_end::returned) {
        use(c, first, code);
        c.client->send_ball(r.ball);
        answer(c, accepted_ball(r.ball), clock_type::now(), std::nullopt, "the friend's return, carried");
    }
    use(c, *stranger, other);
    if (!quiet_for(c, FAST_QUIET, "the stranger waits in a room of its own", "stall"))
        return;
    partner_leaves(c);
    use(c, *friend_conn, code);
    partner_leaves(c);
    use(c, first, code);
    partner_leaves(c);
}

// A code whose pair has played: the third connection with it waits as the
// first of a new room, as a rematch does.
void room_third(case_context &c) {
    if (!seat(c, 1))
        return;
    peer &first = *c.client;
    const room_code code = c.code;
    peer *second = join_other(c, code, 2, "the friend, with the same code");
    if (second == nullptr)
        return;
    partner_leaves(c);
    use(c, first, code);
    partner_leaves(c);
    if (!ok(c) || join_other(c, code, 1, "a third client, with the code already paired") == nullptr)
        return;
    if (!quiet_for(c, c.opt->fast ? FAST_QUIET : QUIET, "the first of a new room waits for its friend",
                   "stall"))
        return;
    play(c, {0.4, -1.7, 8});
    partner_leaves(c);
}

void room_rejected(case_context &c) {
    if (!greet(c))
        return;
    c.client->send_text(VERSION_REJECTION);
    const auto from = clock_type::now();
    shutdown(c.client->fd, SHUT_WR);
    closes_silently(c, from, "the code rejected with EP: nothing sent after it, the connection closed");
}

void room_wait_ends(case_context &c) {
    if (!seat(c, 1))
        return;
    if (!quiet_for(c, c.opt->fast ? FAST_ROOM_WAIT : ROOM_WAIT, "waiting in the room for a friend", "stall"))
        return;
    const auto from = clock_type::now();
    c.client->send_text(ENDED_NOTICE);
    shutdown(c.client->fd, SHUT_WR);
    closes_silently(c, from, "DD while waiting in the room: nothing sent, the connection closed");
}

void room_hello_early(case_context &c) {
    const auto connected = clock_type::now();
    const bool early = c.client->has_bytes(ROOM_HELLO_LEN, after(connected, EARLY_WAIT));
    const double took = since(connected, clock_type::now());
    if (!seat(c, 1))
        return;
    partner_leaves(c);
    if (!early)
        not_exercised(c, "early hello", "the hello before the greeting, within " + number(EARLY_WAIT) + " s",
                      "no whole hello by " + number(took) + " s: it waited for the greeting");
}

const conform_case CASES[] = {
    {"handshake.greeting-bytewise", "handshake", "protocol.md, The version string",
     "the greeting one byte a segment; the version string in one write; seat P1 and its first ball played",
     "", greeting_bytewise},
    {"handshake.rejected", "handshake", "game.md, Points, serves and the match (other endings)",
     "after EP and the close: nothing sent, the connection closed", "", rejected},
    {"handshake.player-one-waits", "handshake", "game.md, Every match ends",
     "seat P1 and a long wait (25 s; 2 s with --fast): nothing sent, no leave; then its first ball played",
     "", player_one_waits},
    {"handshake.launch-in-pieces", "handshake", "game.md, The ball message",
     "seat P2, the countdown, the launch in three segments: played from its last byte", "", launch_in_pieces},
    {"stream.bad-tag-ignored", "stream", "game.md, Points, serves and the match",
     "ED in flight and while waiting: ignored, nothing sent for it", "", bad_tag_ignored},
    {"stream.greeting-in-game", "stream", "game.md, Points, serves and the match (the stream)",
     "VUZU in a game: not a virez server, the client closes without D", "", out_of_place<TEXT_GREETING>},
    {"stream.rejection-in-game", "stream", "game.md, Points, serves and the match (the stream)",
     "EP after the seat: not a virez server, closed without D", "", out_of_place<TEXT_REJECTION>},
    {"stream.seat-one-in-game", "stream", "game.md, Points, serves and the match (the stream)",
     "P1 after the seat: not a virez server, closed without D", "", out_of_place<TEXT_SEAT_ONE>},
    {"stream.seat-two-in-game", "stream", "game.md, Points, serves and the match (the stream)",
     "P2 after the seat: not a virez server, closed without D", "", out_of_place<TEXT_SEAT_TWO>},
    {"stream.unknown-byte", "stream", "game.md, Points, serves and the match (the stream)",
     "a byte no virez server sends (7f): closed without D", "", out_of_place<TEXT_UNKNOWN>},
    {"stream.unknown-text", "stream", "game.md, Points, serves and the match (the stream)",
     "a two-byte text that is no message (EX): closed without D", "", out_of_place<TEXT_NOT_A_REPLY>},
    {"stream.closed-mid-rally", "stream", "game.md, Points, serves and the match (other endings)",
     "the server's close without DD while the ball is in flight: nothing sent, closed", "", closed_mid_rally},
    {"balls-in.accepted", "balls-in", "game.md, Ball states a client accepts",
     "every accepted edge (speed 1 rows without --fast) played as itself", "", accepted_edges},
    {"balls-in.refused", "balls-in", "game.md, Ball states a client accepts",
     "refused edges, NaN, infinities, signed zeros (a subset with --fast) played as the straight serve", "",
     refused_edges},
    {"balls-in.walls", "balls-in", "game.md, How the ball moves",
     "balls that meet one and two walls on the way in: returned from where they reach the baseline", "",
     walls_on_the_way_in},
    {"return.no-wall", "return", "game.md, Through the net: the mirror",
     "a return that meets no wall: heading phi - pi, entry and speed by the rules",
     "a return that meets no wall: off the middle of the paddle (within 0.48 of its reach from the centre) "
     "for a ball straight down the middle",
     return_off_walls<0>},
    {"return.one-wall", "return", "game.md, Through the net: the mirror",
     "returns of balls 0.2 from either wall, each checked, until one meets a wall: heading -phi",
     "a return that meets one wall only: off the paddle within 0.889 of its reach from the centre (every "
     "return reaches at least 0.417 of it) for a ball 0.2 from a wall",
     return_off_walls<1>},
    {"return.two-walls", "return", "game.md, Through the net: the mirror",
     "returns of balls into either corner, each checked, until one meets both walls: heading phi - pi",
     "a return that meets both walls: off the outer 0.068 of the paddle's reach (beyond 0.859 of it) for a "
     "ball in a corner; no ball makes every return the rules allow meet two walls",
     return_off_walls<2>},
    {"return.speed-up", "return", "game.md, The paddle and the return",
     "returns at v * 1.06 bit for bit, capped at 8 (from 6, 7.6, 16)",
     "returns of balls at speeds 6, 7.6 and 16", speed_up},
    {"balls.two-in-play", "balls", "game.md, Points, serves and the match",
     "a second ball while the first is in flight: the second played, each answer one of the two",
     "a return of the second of two balls in play, or of both", two_balls},
    {"miss.tally-and-serve", "miss", "game.md, Points, serves and the match",
     "a miss: the tally as the ball crosses the baseline, the serve SERVE_DELAY = 1 s later", "a miss",
     miss_and_serve},
    {"match.loser-leaves", "match", "game.md, Points, serves and the match",
     "the count of tallies: the last point's tally, then D at once and no serve",
     "misses up to the match points (--points), the client losing its match", loser_leaves},
    {"match.winner-leaves", "match", "game.md, Points, serves and the match",
     "the winning tally and no DD: D 2 s later; a ball meanwhile is not played", "", winner_leaves<false>},
    {"match.winner-more-points", "match", "game.md, Points, serves and the match",
     "a partner playing to more points: its later tally does not move the winner's D from 2 s", "",
     winner_leaves<true>},
    {"match.winner-ended", "match", "game.md, Points, serves and the match",
     "the winning tally, then DD twice: nothing sent", "", winner_gets_ended},
    {"match.partner-leaves", "match", "game.md, Points, serves and the match (other endings)",
     "DD before the match is over (a partner playing to fewer points): nothing sent", "",
     partner_leaves_early},
    {"cut.straight-serve", "cut", "game.md, Every match ends",
     "a ball cut short after a rally: the straight serve CUT_BALL_TIMEOUT = 2 s after its first byte", "",
     cut_after_return},
    {"cut.player-one-first-ball", "cut", "game.md, Every match ends",
     "player one's first ball cut short: the straight serve 2 s after its first byte", "", cut_first_ball},
    {"cut.completed-late", "cut", "game.md, The ball message",
     "a ball whose rest comes 0.5 s late: played from its last byte", "", completed_late},
    {"stall.after-ball", "stall", "game.md, Every match ends",
     "silence after its ball (ED meanwhile): D STALL_TIMEOUT = 20 s after it",
     "a ball played before its match is lost (--points above 1)", stall_after_ball, true},
    {"stall.after-tally", "stall", "game.md, Every match ends",
     "silence after a tally received: D 20 s after it (1 s of quiet only with --fast)",
     "a ball played before its match is lost (--points above 1)", stall_after_tally},
    {"stall.from-seat", "stall", "game.md, Every match ends",
     "seat P2 and no launch: D 20 s after the seat (1 s of quiet only with --fast)", "", stall_from_seat},
    {"room.join", "room", "protocol.md, The room door",
     "the hello with the code given (new for each case), seat P1: waits, then its first ball played",
     ROOM_NEEDS, room_join, false, true},
    {"room.pairing", "room", "protocol.md, The room door",
     "two clients with the same code seated P1 and P2, the pair's first exchange carried; a third with "
     "another code waits in a room of its own",
     ROOM_NEEDS, room_pairing, false, true},
    {"room.third-connection", "room", "protocol.md, The room door",
     "a code whose pair has played: the third connection with it seated P1, waits, then plays", ROOM_NEEDS,
     room_third, false, true},
    {"room.rejected", "room", "protocol.md, The room door",
     "the hello answered with EP (a code refused): nothing sent after it, the connection closed", ROOM_NEEDS,
     room_rejected, false, true},
    {"room.wait-ends", "room", "protocol.md, The room door",
     "DD while waiting in the room (the kit's bound: 1 s with --fast, 3 s without): nothing sent, closed",
     ROOM_NEEDS, room_wait_ends, false, true},
    {"room.hello-early", "room", "protocol.md, The room door",
     "the hello sent at once, before the greeting (held back 1 s), then seat P1 and DD: optional, not "
     "exercised when it waits for the greeting",
     "a client of the room door (--room); the hello before the greeting", room_hello_early, false, true},
};

} // namespace

std::span<const conform_case> all_cases() {
    return CASES;
}
