// virez-bot's play: one match on one connection, from the seat to its result,
// each of its moves made at the moment the game's physics gives for it.
#include "bot.hpp"
#include "client.hpp"
#include "game.hpp"
#include "io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A fault that a test-only build plants (tests/CMakeLists.txt), so that the
// tests can show virez-conform catching it; the installed bot has none.
#ifndef VIREZ_BOT_FAULT
#define VIREZ_BOT_FAULT 0
#endif

namespace {

using namespace std::chrono_literals;

enum class planted : std::uint8_t {
    none,
    mirror,       // the heading at the net always phi - pi, the walls ignored
    no_stall,     // no STALL_TIMEOUT: a partner gone quiet is waited for
    winner_waits, // no END_NOTICE_TIMEOUT: the winner waits for DD for ever
};
constexpr auto FAULT = static_cast<planted>(VIREZ_BOT_FAULT);
using clock_type = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// After its leave, how long the bot waits for the server to close the
// connection, so that the leave is read before the bot's end of it goes.
constexpr ms CLOSE_TIMEOUT = 2s;
// A return comes off a point of the paddle drawn uniformly from within this
// share of its reach either side of the centre, among the points that the
// paddle's range lets meet the ball: headings vary from 90 - 40.5 to 90 + 40.5
// degrees, and no hit is so near the edge that rounding could turn it into a
// miss. Near a wall the draw keeps to the points the paddle can bring there,
// so returns off the corner vary too rather than all leave off the paddle at
// its end of the field.
constexpr double RETURN_SPREAD = 0.9;
// Moves pending at once, past which a received ball is dropped. The game has
// one ball in play; more come only from a partner that sends balls out of
// turn. Each ball the bot takes leads to one move of its own at most.
constexpr std::size_t MAX_BALLS = 16;

enum class event_kind : std::uint8_t {
    baseline, // a received ball reaches the baseline: returned or missed
    net,      // a returned ball reaches the net: the ball message goes out
    serve,    // SERVE_DELAY after a point the bot lost
};

struct event {
    clock_type::time_point at;
    event_kind kind = event_kind::serve;
    flight ball{};
};

struct match_play {
    int fd = -1;
    unsigned long number = 0;
    double skill = 0;
    std::uint64_t *rng = nullptr;
    match score{};
    std::vector<event> events;
    framer frames;
    // The clocks that end every match (docs/game.md, "Every match ends"): the
    // last ball or tally sent or received, from which a wait for the partner
    // is timed (counting: from player two's seat or player one's first
    // byte; before that player one waits for a partner without a bound);
    // when the message unfinished in the framer began; when the bot's last
    // tally came.
    clock_type::time_point progress{};
    bool counting = false;
    std::optional<clock_type::time_point> unfinished_since;
    std::optional<clock_type::time_point> won_at;
    // Seated P1 in a room and nothing of the game yet: an ended notice now
    // closes the room, not a game.
    bool room_waiting = false;
    bool over = false; // the result is known: nothing more is played
    match_end end = match_end::failed;
    int status = STATUS_DONE;
};

void print_line(const std::string &text) {
    std::printf("%s\n", text.c_str());
    // Whoever reads the bot's output (a test, a service's journal) sees each
    // line as it happens.
    std::fflush(stdout);
}

void print_error(const std::string &text) {
    std::fprintf(stderr, "virez-bot: %s\n", text.c_str());
}

std::string score_text(const match_play &m) {
    return std::to_string(m.score.own) + "-" + std::to_string(m.score.other);
}

void print_point(const match_play &m) {
    print_line("point: bot " + std::to_string(m.score.own) + ", partner " + std::to_string(m.score.other));
}

void print_result(const match_play &m, const char *how) {
    print_line("match " + std::to_string(m.number) + ": " + how + " " + score_text(m));
}

std::string hex_byte(std::uint8_t byte) {
    std::array<char, 8> buf{};
    std::snprintf(buf.data(), buf.size(), "%02x", byte);
    return buf.data();
}

// One send for each message, so that it leaves in one segment. A failure is
// not acted on here: the next receive finds the connection's end.
void send_bytes(const match_play &m, std::span<const std::uint8_t> bytes) {
    (void)send(m.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// A ball sent is progress: the partner's answer is timed from it.
void send_ball(match_play &m, const ball_state &state) {
    send_bytes(m, ball_message(state.entry, state.heading, state.speed));
    m.progress = clock_type::now();
}

void send_tag(const match_play &m, std::uint8_t tag) {
    send_bytes(m, std::span(&tag, 1));
}

void schedule(match_play &m, clock_type::time_point at, event_kind kind, const flight &ball) {
    m.events.push_back({at, kind, ball});
}

clock_type::time_point after(clock_type::time_point t, double seconds) {
    return t + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

// Whether the bot waits for its partner: nothing of its own in play or due,
// and the match not won.
bool waiting(const match_play &m) {
    return !m.over && m.counting && m.events.empty() && !m.won_at;
}

// Waits at most timeout for the server to end the connection, reading and
// dropping what comes meanwhile.
void await_close(int fd, ms timeout) {
    const auto deadline = clock_type::now() + timeout;
    while (clock_type::now() < deadline && readable_by(fd, deadline)) {
        std::array<std::uint8_t, 256> buf{};
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

// The ball reaches the bot's baseline: with probability skill it is returned
// off a point of the paddle drawn for it, otherwise it is missed, a point for
// the partner.
void at_baseline(match_play &m, const event &e) {
    if (uniform(*m.rng) < m.skill) {
        const double x = position_at(e.ball, time_to_baseline(e.ball)).x;
        const double low = std::max(-RETURN_SPREAD, (x - PADDLE_MAX_X) / REACH);
        const double high = std::min(RETURN_SPREAD, (x - PADDLE_MIN_X) / REACH);
        const double offset =
            low < high ? low + (uniform(*m.rng) * (high - low)) : (x - PADDLE_MIN_X) / REACH;
        const double paddle = std::clamp(x - (offset * REACH), PADDLE_MIN_X, PADDLE_MAX_X);
        if (const auto back = return_ball(e.ball, paddle)) {
            schedule(m, after(e.at, time_to_net(*back)), event_kind::net, *back);
            return;
        }
    }
    const miss_action next = own_miss(m.score);
    if (!next.tally)
        return;
    send_tag(m, TAG_TALLY);
    m.progress = clock_type::now();
    print_point(m);
    if (next.leave) {
        send_tag(m, TAG_LEAVE);
        print_result(m, "lost");
        m.over = true;
        m.end = match_end::lost;
        return;
    }
    if (next.serve_after)
        schedule(m, after(e.at, *next.serve_after), event_kind::serve, flight{});
}

// The bot leaves: the partner receives the ended notice.
void leave(match_play &m, match_end end, const char *how) {
    send_tag(m, TAG_LEAVE);
    m.over = true;
    m.end = end;
    print_result(m, how);
}

// The moment the earliest of the match's clocks runs out, if one runs.
std::optional<clock_type::time_point> clock_due(const match_play &m) {
    std::optional<clock_type::time_point> due;
    const auto sooner = [&due](clock_type::time_point t) {
        if (!due || t < *due)
            due = t;
    };
    if (m.unfinished_since)
        sooner(after(*m.unfinished_since, CUT_BALL_TIMEOUT));
    if (m.won_at && FAULT != planted::winner_waits)
        sooner(after(*m.won_at, END_NOTICE_TIMEOUT));
    if (waiting(m) && FAULT != planted::no_stall)
        sooner(after(m.progress, STALL_TIMEOUT));
    return due;
}

// Acts on the clocks that have run out: drops a message left unfinished (a
// cut-short ball, played as the straight serve when the bot waits), leaves
// as the winner when no ended notice came, or leaves a partner gone quiet.
void run_clocks(match_play &m) {
    const auto now = clock_type::now();
    if (m.unfinished_since && now >= after(*m.unfinished_since, CUT_BALL_TIMEOUT)) {
        const bool ball = m.frames.part[0] == TAG_BALL;
        m.frames = framer{};
        m.unfinished_since.reset();
        if (ball && waiting(m)) {
            print_line("cut-short ball: replaced by the straight serve");
            const flight serve = entering(straight_serve());
            schedule(m, after(now, time_to_baseline(serve)), event_kind::baseline, serve);
            m.progress = now;
        }
    }
    if (m.won_at && FAULT != planted::winner_waits && now >= after(*m.won_at, END_NOTICE_TIMEOUT)) {
        leave(m, match_end::won, "won");
        return;
    }
    if (waiting(m) && FAULT != planted::no_stall && now >= after(m.progress, STALL_TIMEOUT))
        leave(m, match_end::partner_silent, "partner stopped responding at");
}

void fire(match_play &m, const event &e) {
    switch (e.kind) {
    case event_kind::baseline:
        at_baseline(m, e);
        break;
    case event_kind::net: {
        ball_state out = exit_state(e.ball);
        if constexpr (FAULT == planted::mirror)
            out.heading = e.ball.heading - std::numbers::pi;
        send_ball(m, out);
        break;
    }
    case event_kind::serve:
        send_ball(m, serve_state(*m.rng));
        break;
    }
}

// The pending move due first, or end() when none is.
template <typename Events> auto earliest(Events &events) {
    return std::min_element(events.begin(), events.end(),
                            [](const event &a, const event &b) { return a.at < b.at; });
}

// Makes every move whose moment has come, in the order of their moments,
// then acts on the match's clocks.
void fire_due(match_play &m) {
    for (;;) {
        if (m.over)
            return;
        const auto first = earliest(m.events);
        if (first == m.events.end() || first->at > clock_type::now())
            break;
        const event e = *first;
        m.events.erase(first);
        fire(m, e);
    }
    // A straight serve that a clock puts in play is due a flight later, at the
    // next wake-up.
    run_clocks(m);
}

// The wait until the next move or clock is due, in whole milliseconds
// rounded up so that the bot never wakes before it; -1 (for ever) when
// nothing is pending.
int wait_millis(const match_play &m) {
    std::optional<clock_type::time_point> due = clock_due(m);
    if (!m.events.empty()) {
        const auto next = earliest(m.events)->at;
        if (!due || next < *due)
            due = next;
    }
    return due ? millis_until(*due) : -1;
}

void fail(match_play &m, int status, const std::string &why) {
    print_error(why);
    m.over = true;
    m.end = match_end::failed;
    m.status = status;
}

void take_ball(match_play &m, const message &msg) {
    // Once the bot has won it plays nothing more, and it takes no ball past
    // the bound.
    if (match_over(m.score) || m.events.size() >= MAX_BALLS)
        return;
    const auto values = ball_values(msg);
    ball_state state{values[0], values[1], values[2]};
    if (!valid_ball(state)) {
        std::array<char, 160> buf{};
        std::snprintf(buf.data(), buf.size(),
                      "invalid ball: %.17g %.17g %.17g, replaced by the straight serve", state.entry,
                      state.heading, state.speed);
        print_line(buf.data());
        state = straight_serve();
    }
    const flight ball = entering(state);
    const auto now = clock_type::now();
    schedule(m, after(now, time_to_baseline(ball)), event_kind::baseline, ball);
    m.progress = now;
    m.counting = true;
}

// Acts on one whole message from the server.
void take_message(match_play &m, const message &msg) {
    m.room_waiting = m.room_waiting && msg.kind == message_kind::ended;
    switch (msg.kind) {
    case message_kind::ball:
        take_ball(m, msg);
        break;
    case message_kind::tally:
        tally_received(m.score, tally_count(msg));
        print_point(m);
        m.progress = clock_type::now();
        m.counting = true;
        // The bot has won: it plays no more and waits for the ended notice,
        // END_NOTICE_TIMEOUT at most.
        if (match_over(m.score) && !m.won_at) {
            m.events.clear();
            m.won_at = m.progress;
        }
        break;
    case message_kind::ended:
        if (m.room_waiting) {
            m.over = true;
            m.end = match_end::partner_left;
            print_line("match " + std::to_string(m.number) + ": room closed while waiting");
            break;
        }
        m.over = true;
        m.end = result_of(m.score) == match_result::won ? match_end::won : match_end::partner_left;
        print_result(m, m.end == match_end::won ? "won" : "partner left at");
        break;
    case message_kind::bad_tag:
        // Answers a bad tag, which this client never sends.
        break;
    case message_kind::greeting:
    case message_kind::rejection:
    case message_kind::seat_one:
    case message_kind::seat_two:
        fail(m, STATUS_NOT_VIREZ,
             "not a virez server: \"" +
                 std::string(msg.bytes.begin(), msg.bytes.begin() + static_cast<std::ptrdiff_t>(msg.len)) +
                 "\" in a game");
        break;
    case message_kind::unknown:
        fail(m, STATUS_NOT_VIREZ, "not a virez server: byte " + hex_byte(msg.bytes[0]) + " in a game");
        break;
    }
}

// Receives what the server has sent and acts on each whole message.
void receive(match_play &m) {
    std::array<std::uint8_t, 512> buf{};
    const ssize_t n = recv(m.fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        fail(m, STATUS_CLOSED, "connection closed by the server without an ended notice");
        return;
    }
    // Player one's match starts with the first byte of its game, whole
    // message or not: the server sends it nothing before its partner's first
    // ball or tally. A first ball cut short is then replaced like any other.
    if (!m.counting) {
        m.counting = true;
        m.progress = clock_type::now();
    }
    std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
    message msg;
    bool took = false;
    while (!m.over && next_message(m.frames, data, msg)) {
        take_message(m, msg);
        took = true;
    }
    // A message left unfinished is timed from the receive that began it.
    if (m.frames.part_len == 0)
        m.unfinished_since.reset();
    else if (took || !m.unfinished_since)
        m.unfinished_since = clock_type::now();
}

bool stop_requested(int stop_fd) {
    pollfd pfd{stop_fd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
}

// From the seat to the match's end: sleeps until the next move is due or
// the server says something, whichever comes first.
void play(match_play &m, int stop_fd) {
    while (!m.over) {
        std::array<pollfd, 2> fds{{{m.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
        const int ready = poll(fds.data(), fds.size(), wait_millis(m));
        if (ready < 0 && errno != EINTR) {
            fail(m, STATUS_CLOSED, std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) {
            // The partner learns at once that the bot has gone.
            send_tag(m, TAG_LEAVE);
            m.over = true;
            m.end = match_end::stopped;
            print_result(m, "stopped at");
            return;
        }
        if (fds[0].revents != 0)
            receive(m);
        fire_due(m);
    }
}

// Dials and passes the handshake. Returns the connection, or -1 with the
// failure reported in m.
int join(match_play &m, const bot_options &opt) {
    std::string why;
    const int fd = dial(opt.host, opt.port, JOIN_PATIENCE, why);
    if (fd < 0) {
        fail(m, STATUS_NO_CONNECTION, "cannot connect to " + opt.host + " port " + opt.port + ": " + why);
        return -1;
    }
    handshake_state hs;
    const handshake_result joined =
        opt.room ? join_room(fd, *opt.room, JOIN_PATIENCE, hs) : handshake(fd, JOIN_PATIENCE, hs);
    switch (joined) {
    case handshake_result::seat_one:
        m.room_waiting = opt.room.has_value();
        print_line("match " + std::to_string(m.number) + ": seat P1, waiting for a partner");
        return fd;
    case handshake_result::seat_two:
        print_line("match " + std::to_string(m.number) + ": seat P2, waiting for the launch");
        // Player two waits from its seat: the launch comes after the
        // countdown.
        m.progress = clock_type::now();
        m.counting = true;
        return fd;
    case handshake_result::rejected:
        fail(m, STATUS_REJECTED,
             opt.room
                 ? std::string("rejected: the server refused the version ") + PROTOCOL_VERSION +
                       " or the room code"
                 : std::string("version rejected: the server does not speak protocol ") + PROTOCOL_VERSION);
        break;
    case handshake_result::not_virez:
        fail(m, STATUS_NOT_VIREZ,
             hs.greeted ? "not a virez server: no seat where one belongs"
                        : "not a virez server: no greeting \"VUZU\"");
        break;
    case handshake_result::closed:
        fail(m, STATUS_CLOSED, "connection closed by the server during the handshake");
        break;
    case handshake_result::timed_out:
        fail(m, STATUS_NOT_VIREZ,
             std::string("not a virez server: no ") + (hs.greeted ? "seat" : "greeting") + " within " +
                 std::to_string(JOIN_PATIENCE.count() / 1000) + " s");
        break;
    }
    close(fd);
    return -1;
}

} // namespace

match_outcome play_match(const bot_options &opt, unsigned long number, int stop_fd, std::uint64_t &rng) {
    if (stop_requested(stop_fd))
        return {match_end::stopped, STATUS_DONE};
    match_play m;
    m.number = number;
    m.skill = opt.skill;
    m.rng = &rng;
    m.score = new_match(opt.points);
    m.fd = join(m, opt);
    if (m.fd < 0)
        return {m.end, m.status};
    play(m, stop_fd);
    // After its own leave the bot waits for the server to read it and close;
    // after an ended notice the server closes at once. A bot told to stop
    // does not wait: as player one with no partner yet, the server would not
    // read its leave before a partner came.
    if (m.end == match_end::lost || m.end == match_end::won || m.end == match_end::partner_left ||
        m.end == match_end::partner_silent) {
        shutdown(m.fd, SHUT_WR);
        await_close(m.fd, CLOSE_TIMEOUT);
    }
    close(m.fd);
    return {m.end, m.status};
}
