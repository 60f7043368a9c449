// rogue: misbehaving clients beside a soak, a bounded number at once, each
// answer of the server checked: players that reset, half-close, stop after a
// ball tag or stop reading while the other floods, and clients silent after
// the greeting. Prints one "key": value per line; status 0 when every answer
// that was due came, 1 when one did not, 2 when the run could not be made.
#include "client.hpp"
#include "io.hpp"
#include "number.hpp"
#include "server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;

// The server's countdown between "P2" and the launch.
constexpr std::chrono::seconds COUNTDOWN{COUNTDOWN_SECONDS};
// The longest wait for an answer that is due at once: a silent client ahead
// in admission holds it for the whole handshake bound, and the machine is
// loaded by thousands of games beside us.
constexpr auto STEP_WAIT = 20s;
// How late an answer due at one of the server's bounds may come under load.
constexpr auto LATE_SLACK = 5s;
// How early: the rounding of the clocks only.
constexpr auto EARLY_SLACK = 50ms;
// A flooded game that the server has not ended after this long is counted as
// held (no bound on the server's sends), then released by resetting its
// non-reader.
constexpr auto FLOOD_HOLD = 15s;
// Once the non-reader is reset, the server's blocked send fails and the
// flooder's connection must end within this.
constexpr auto RELEASE_WAIT = 5s;
// Between two silent clients: each holds admission for the whole handshake
// bound, and back to back they would leave no time to seat the games.
constexpr auto SILENT_PAUSE = HANDSHAKE_TIMEOUT;
// Ball messages per send of a flood.
constexpr std::size_t FLOOD_BATCH = 40;
// A byte that is none of the three tags ('X').
constexpr std::uint8_t NO_TAG = 0x58;
// Wrong answers described on standard error; the rest are only counted.
constexpr std::size_t ERRORS_SHOWN = 20;
constexpr std::size_t HEX_SHOWN = 32;
// Games in the hands of misbehaving players at once, by default.
constexpr int DEFAULT_AT_ONCE = 8;
constexpr std::size_t PLAYER_ONE = 0;
constexpr std::size_t PLAYER_TWO = 1;

// What the misbehaving player of a game does; cycled through game by game.
enum class misdeed : std::uint8_t { reset, half_close, silent_after_tag, stop_reading };
constexpr std::array<const char *, 4> MISDEED_NAMES{"reset", "half_close", "silent_after_tag",
                                                    "stop_reading"};

// What the run saw, for the report.
struct run_counts {
    std::mutex lock;
    std::array<long, 4> games{};
    std::array<long, 4> answered{};
    long flood_ended_by_server = 0; // the server's send bound ran out
    long flood_held = 0;            // still open after FLOOD_HOLD
    long silent = 0;
    long silent_answered = 0;
    long wrong = 0;
    std::vector<std::string> errors;
};

run_counts counts;
std::atomic<bool> stopping{false};

struct rogue_game {
    std::array<int, 2> fd{-1, -1};
    long number = 0;
    misdeed what = misdeed::reset;
    std::size_t who = PLAYER_ONE; // the misbehaving player
    bool in_play = false;         // after the launch and a round trip, or in the countdown
    time_point seated{};
};

void note_wrong(const std::string &what) {
    const std::lock_guard<std::mutex> hold(counts.lock);
    ++counts.wrong;
    if (counts.errors.size() < ERRORS_SHOWN)
        counts.errors.push_back(what);
}

std::string describe(const rogue_game &g) {
    return "game " + std::to_string(g.number) + " (" + MISDEED_NAMES.at(static_cast<std::size_t>(g.what)) +
           " by P" + std::to_string(g.who + 1) + (g.in_play ? " in play" : " in the countdown") + ")";
}

// "56 55 5a 55 ": what a failure shows, the first HEX_SHOWN bytes of it.
std::string hex(std::string_view data) {
    std::string out;
    std::array<char, 4> cell{};
    for (const char c : data.substr(0, HEX_SHOWN)) {
        std::snprintf(cell.data(), cell.size(), "%02x ", static_cast<unsigned char>(c));
        out += cell.data();
    }
    if (data.size() > HEX_SHOWN)
        out += "... (" + std::to_string(data.size()) + " bytes) ";
    return out.empty() ? "nothing " : out;
}

// A connection to the server on loopback, or -1 with the reason in error.
int dial_server(std::string &error) {
    return dial("127.0.0.1", std::to_string(SERVER_PORT), STEP_WAIT, error);
}

// Up to n bytes by the deadline; fewer when the connection ends or the time
// runs out.
std::string read_some(int fd, std::size_t n, time_point until) {
    std::string got;
    std::array<char, 64> buf{};
    while (got.size() < n) {
        if (!readable_by(fd, until))
            break;
        const ssize_t r = recv(fd, buf.data(), std::min(buf.size(), n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf.data(), static_cast<std::size_t>(r));
    }
    return got;
}

// Whatever arrives until the connection ends, and whether it ended with a
// FIN by the deadline.
bool read_to_end(int fd, time_point until, std::string &extra) {
    std::array<char, 4096> buf{};
    for (;;) {
        if (!readable_by(fd, until))
            return false;
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0)
            return r == 0;
        // Enough to show in a failure.
        if (extra.size() < buf.size())
            extra.append(buf.data(), static_cast<std::size_t>(r));
    }
}

void reset_close(int &fd) {
    // SO_LINGER with a zero time: close sends a reset, not a FIN.
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
    fd = -1;
}

void close_all(rogue_game &g) {
    for (int &fd : g.fd)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

// Exactly `want` next on player p's connection by the deadline.
bool expect(const rogue_game &g, std::size_t p, std::string_view want, time_point until, const char *step) {
    const std::string got = read_some(g.fd.at(p), want.size(), until);
    if (got == want)
        return true;
    note_wrong(describe(g) + ": " + step + ": P" + std::to_string(p + 1) + " got " + hex(got) + "where " +
               hex(want) + "was due");
    return false;
}

bool expect_launch(const rogue_game &g, time_point until) {
    const std::string got = read_some(g.fd.at(PLAYER_TWO), BALL_MSG_LEN, until);
    if (got.size() == BALL_MSG_LEN && static_cast<std::uint8_t>(got[0]) == TAG_BALL)
        return true;
    note_wrong(describe(g) + ": no launch ball message for P2, got " + hex(got));
    return false;
}

// The connection's end, with nothing before it, by the deadline.
bool expect_end(const rogue_game &g, std::size_t p, time_point until, const char *step) {
    std::string extra;
    if (read_to_end(g.fd.at(p), until, extra) && extra.empty())
        return true;
    note_wrong(describe(g) + ": " + step + ": P" + std::to_string(p + 1) + " not closed" +
               (extra.empty() ? "" : " (got " + hex(extra) + ")"));
    return false;
}

std::string ball_of(long number, std::size_t sender) {
    std::string msg(1, static_cast<char>(TAG_BALL));
    for (std::size_t i = 0; i < BALL_STATE_LEN; ++i)
        msg.push_back(static_cast<char>(static_cast<std::size_t>(number) * 3 + sender * 101 + i));
    return msg;
}

bool send_all(int fd, std::string_view msg) {
    return send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

// A ball from p to its partner, relayed byte for byte.
bool round_trip(const rogue_game &g, std::size_t p) {
    const std::string msg = ball_of(g.number, p);
    if (!send_all(g.fd.at(p), msg)) {
        note_wrong(describe(g) + ": a ball could not be sent before the misdeed");
        return false;
    }
    return expect(g, 1 - p, msg, clock_type::now() + STEP_WAIT, "the ball before the misdeed");
}

// The partner's answer to a player gone: the launch first where it is due,
// then "DD" no earlier than not_before, then the close.
bool partner_answer(const rogue_game &g, time_point not_before, time_point until) {
    const std::size_t o = 1 - g.who;
    if (!g.in_play && o == PLAYER_TWO && !expect_launch(g, until))
        return false;
    if (!expect(g, o, ENDED_NOTICE, until, "the partner's ended notice"))
        return false;
    if (clock_type::now() < not_before) {
        note_wrong(describe(g) + ": the ended notice came before the bound ran out");
        return false;
    }
    return expect_end(g, o, until, "the partner's close");
}

// What the misbehaving player itself sees when it can still read: the launch
// where it is due, then the close, and no ended notice.
bool own_answer(const rogue_game &g, time_point until) {
    if (!g.in_play && g.who == PLAYER_TWO && !expect_launch(g, until))
        return false;
    return expect_end(g, g.who, until, "the misbehaving player's close");
}

// Nothing but bad-tag replies: the flooder's message is the one being
// handled when the send to the non-reader fails, so it gets no ended notice.
bool only_bad_tag_replies(std::string_view seen) {
    while (seen.starts_with(BAD_TAG_REPLY))
        seen.remove_prefix(std::strlen(BAD_TAG_REPLY));
    return seen.empty();
}

// Floods fd with balls until its connection ends (true) or the time runs
// out, keeping what arrives on it in seen.
bool flood_ends(int fd, time_point until, std::string &seen) {
    // Ball states of bytes that are no tag: where the server's one receive of
    // a state comes up short, the rest is read as bad tags and answered with
    // "ED", never taken for a leave or a tally.
    static const std::string flood_msg = [] {
        std::string ball(1, static_cast<char>(TAG_BALL));
        ball.append(BALL_STATE_LEN, static_cast<char>(NO_TAG));
        std::string batch;
        for (std::size_t i = 0; i < FLOOD_BATCH; ++i)
            batch += ball;
        return batch;
    }();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::array<char, 256> buf{};
    // Where the stream stands in the batch: a short send goes on from there.
    std::size_t at = 0;
    while (clock_type::now() < until) {
        pollfd pfd{fd, POLLIN | POLLOUT, 0};
        if (poll(&pfd, 1, std::min(millis_until(until), 100)) < 0)
            return false;
        if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
            if (r > 0)
                seen.append(buf.data(), static_cast<std::size_t>(r));
        }
        if ((pfd.revents & POLLOUT) != 0) {
            const ssize_t s =
                send(fd, flood_msg.data() + at, flood_msg.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (s < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return true;
            if (s > 0)
                at = (at + static_cast<std::size_t>(s)) % flood_msg.size();
        }
    }
    return false;
}

// The misbehaving player stops reading and its partner floods it with balls:
// the game ends when the server's bound on a send runs out, or, without one,
// is held until the non-reader is reset, and must end then.
bool flood(rogue_game &g) {
    const std::size_t o = 1 - g.who;
    std::string seen;
    const bool ended = flood_ends(g.fd.at(o), clock_type::now() + FLOOD_HOLD, seen);
    {
        const std::lock_guard<std::mutex> hold(counts.lock);
        ++(ended ? counts.flood_ended_by_server : counts.flood_held);
    }
    reset_close(g.fd.at(g.who));
    if (!ended && !flood_ends(g.fd.at(o), clock_type::now() + RELEASE_WAIT, seen)) {
        note_wrong(describe(g) + ": the flooder's game did not end once the non-reader was reset");
        return false;
    }
    if (!only_bad_tag_replies(seen)) {
        const std::string_view tail =
            std::string_view(seen).substr(seen.size() - std::min<std::size_t>(seen.size(), 4));
        note_wrong(describe(g) + ": the flooder got " + hex(seen) + "ending " + hex(tail));
        return false;
    }
    return true;
}

// One game's misdeed and the server's answers to it.
bool misbehave(rogue_game &g) {
    const std::size_t m = g.who;
    if (g.in_play && !(expect_launch(g, g.seated + COUNTDOWN + STEP_WAIT) && round_trip(g, PLAYER_ONE) &&
                       round_trip(g, PLAYER_TWO)))
        return false;
    const time_point now = clock_type::now();
    // An answer due at once comes after the countdown when the misdeed falls
    // in it; the relay does not look at either player before the launch.
    const time_point due = g.in_play ? now : g.seated + COUNTDOWN;
    switch (g.what) {
    case misdeed::reset:
        reset_close(g.fd.at(m));
        return partner_answer(g, now, due + LATE_SLACK);
    case misdeed::half_close:
        shutdown(g.fd.at(m), SHUT_WR);
        return partner_answer(g, now, due + LATE_SLACK) && own_answer(g, due + LATE_SLACK);
    case misdeed::silent_after_tag: {
        const std::string tag(1, static_cast<char>(TAG_BALL));
        if (!send_all(g.fd.at(m), tag)) {
            note_wrong(describe(g) + ": the lone ball tag could not be sent");
            return false;
        }
        const time_point bound = due + BALL_STATE_TIMEOUT;
        return partner_answer(g, now + BALL_STATE_TIMEOUT - EARLY_SLACK, bound + LATE_SLACK) &&
               own_answer(g, bound + LATE_SLACK);
    }
    case misdeed::stop_reading:
        return flood(g);
    }
    return false;
}

// Seats one player; any answer but the greeting and `seat` stops the run,
// since every later pair would then be mixed up.
bool seat_player(int &fd, handshake_result seat) {
    std::string error;
    fd = dial_server(error);
    if (fd < 0) {
        note_wrong("cannot connect: " + error);
        return false;
    }
    handshake_state state;
    const handshake_result got = handshake(fd, STEP_WAIT, state);
    if (got != seat) {
        note_wrong(std::string("the handshake for P") + (seat == handshake_result::seat_one ? "1" : "2") +
                   " ended with " +
                   hex(std::string_view(reinterpret_cast<const char *>(state.got.data()), state.got_len)));
        return false;
    }
    return true;
}

std::mutex admission;
long next_number = 0;

// One of the games at once: seat a pair (seats go in the order the answers
// arrive, so one pair at a time under the lock keeps each pair together), play its misdeed,
// and on to the next until the end.
void game_slot(time_point end) {
    while (!stopping.load() && clock_type::now() < end) {
        rogue_game g;
        {
            const std::lock_guard<std::mutex> hold(admission);
            g.number = next_number++;
            if (!seat_player(g.fd[PLAYER_ONE], handshake_result::seat_one) ||
                !seat_player(g.fd[PLAYER_TWO], handshake_result::seat_two)) {
                stopping.store(true);
                close_all(g);
                return;
            }
            g.seated = clock_type::now();
        }
        // Kind, player and moment each change at their own pace, so every
        // combination comes round. A flood needs the relay running.
        g.what = static_cast<misdeed>(g.number % 4);
        g.who = static_cast<std::size_t>(g.number / 4 % 2);
        g.in_play = g.what == misdeed::stop_reading || g.number / 8 % 2 == 1;
        {
            const std::lock_guard<std::mutex> hold(counts.lock);
            ++counts.games.at(static_cast<std::size_t>(g.what));
        }
        const bool ok = misbehave(g);
        close_all(g);
        const std::lock_guard<std::mutex> hold(counts.lock);
        if (ok)
            ++counts.answered.at(static_cast<std::size_t>(g.what));
    }
}

// Clients that take the greeting and never answer: "EP" and the close are
// due when the handshake bound runs out. One at a time, paced.
void silent_clients(time_point end) {
    while (!stopping.load() && clock_type::now() < end) {
        std::string error;
        const int fd = dial_server(error);
        if (fd < 0) {
            note_wrong("cannot connect: " + error);
            return;
        }
        const std::string greeting = read_some(fd, std::strlen(GREETING), clock_type::now() + STEP_WAIT);
        const time_point greeted = clock_type::now();
        const std::string answer =
            read_some(fd, std::strlen(VERSION_REJECTION), greeted + HANDSHAKE_TIMEOUT + LATE_SLACK);
        const bool in_time = clock_type::now() >= greeted + HANDSHAKE_TIMEOUT - EARLY_SLACK;
        std::string extra;
        const bool closed = read_to_end(fd, clock_type::now() + LATE_SLACK, extra) && extra.empty();
        close(fd);
        const bool ok = greeting == GREETING && answer == VERSION_REJECTION && in_time && closed;
        if (!ok)
            note_wrong("silent client: greeting " + hex(greeting) + "then " + hex(answer) +
                       (in_time ? "" : "before the handshake bound") + (closed ? "" : ", not closed after"));
        {
            const std::lock_guard<std::mutex> hold(counts.lock);
            ++counts.silent;
            counts.silent_answered += ok ? 1 : 0;
        }
        for (const time_point next = clock_type::now() + SILENT_PAUSE;
             !stopping.load() && clock_type::now() < std::min(next, end);)
            std::this_thread::sleep_for(100ms);
    }
}

void report(double seconds, int at_once) {
    std::printf("{\n  \"seconds\": %.0f,\n  \"games_at_once\": %d,\n", seconds, at_once);
    for (std::size_t k = 0; k < MISDEED_NAMES.size(); ++k)
        std::printf("  \"%s\": %ld,\n  \"%s_answered\": %ld,\n", MISDEED_NAMES.at(k), counts.games.at(k),
                    MISDEED_NAMES.at(k), counts.answered.at(k));
    std::printf("  \"stop_reading_ended_by_server\": %ld,\n  \"stop_reading_held\": %ld,\n",
                counts.flood_ended_by_server, counts.flood_held);
    std::printf("  \"silent_greeting\": %ld,\n  \"silent_greeting_answered\": %ld,\n", counts.silent,
                counts.silent_answered);
    std::printf("  \"wrong_answers\": %ld\n}\n", counts.wrong);
    for (const std::string &e : counts.errors)
        std::fprintf(stderr, "rogue: %s\n", e.c_str());
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 10;
    int at_once = DEFAULT_AT_ONCE;
    bool understood = argc % 2 == 1; // the program's name, then pairs
    for (int i = 1; understood && i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];      // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        const std::string_view value = argv[i + 1]; // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        if (name == "--duration")
            understood = whole_number(value, seconds);
        else if (name == "--at-once")
            understood = whole_number(value, at_once);
        else
            understood = false;
    }
    if (!understood || !(seconds > 0) || at_once < 1) {
        std::fprintf(stderr,
                     "usage: rogue [--duration S] [--at-once N]\n"
                     "  misbehaving clients on 127.0.0.1:%u for S seconds (10), N games at once (%d)\n",
                     unsigned{SERVER_PORT}, DEFAULT_AT_ONCE);
        return 2;
    }
    const time_point end = clock_type::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::thread> threads;
    threads.emplace_back(silent_clients, end);
    for (int i = 0; i < at_once; ++i)
        threads.emplace_back(game_slot, end);
    for (std::thread &t : threads)
        t.join();
    report(seconds, at_once);
    const bool made = counts.games[0] > 0 || counts.silent > 0;
    return !made ? 2 : counts.wrong == 0 ? 0 : 1;
}
