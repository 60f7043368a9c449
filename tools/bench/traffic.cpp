// virez-bench's event loops: the game's messages from both players, every
// byte checked where it arrives, and the phases of each game.
#include "traffic.hpp"

#include "websocket.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <span>

namespace bench {

std::uint64_t splitmix(std::uint64_t &state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

namespace {

std::uint64_t get_le64(const std::uint8_t *p) {
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b)
        v |= static_cast<std::uint64_t>(p[b])
             << (8 * b); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    return v;
}

// A ball state that names its game, its sequence number and its send time,
// with a check word over all three: 64-bit words carried as the bits of the
// three values, which the server passes on unread.
std::array<std::uint8_t, BALL_MSG_LEN> ball_for(std::uint64_t game_id, std::uint64_t seq, std::int64_t t) {
    std::uint64_t h = game_id ^ (seq * 0x9e3779b97f4a7c15) ^ static_cast<std::uint64_t>(t);
    return ball_message(std::bit_cast<double>(seq), std::bit_cast<double>(t),
                        std::bit_cast<double>(splitmix(h)));
}

// Adds player p's connection to the loop's epoll set, or changes what it
// waits for; the event names the game and the player.
void watch(const loop &l, const game &g, int p, int op, bool out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (out ? EPOLLOUT : 0U);
    ev.data.u64 = (g.id << 1) | static_cast<std::uint64_t>(p);
    epoll_ctl(l.ep, op, g.s.at(p).fd, &ev);
}

void flush(loop &l, game &g, int p) {
    side &s = g.s.at(p);
    if (s.ws != nullptr) {
        // A send that fails shows at the receive side, as over TCP.
        ws_flush(*s.ws);
        const bool want = ws_want_write(*s.ws);
        if (want != s.want_out) {
            s.want_out = want;
            watch(l, g, p, EPOLL_CTL_MOD, want);
        }
        return;
    }
    while (s.out_off < s.out.size()) {
        const ssize_t n = send(s.fd, s.out.data() + s.out_off, s.out.size() - s.out_off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                break;
            s.out.clear();
            s.out_off = 0;
            return; // the receive side sees the end
        }
        s.out_off += static_cast<std::size_t>(n);
    }
    if (s.out_off == s.out.size()) {
        s.out.clear();
        s.out_off = 0;
    }
    const bool want = !s.out.empty();
    if (want != s.want_out) {
        s.want_out = want;
        watch(l, g, p, EPOLL_CTL_MOD, want);
    }
}

void put(loop &l, game &g, int p, const std::uint8_t *data, std::size_t len) {
    side &s = g.s.at(p);
    if (s.ws != nullptr) {
        // One message, one binary frame, as the page sends them.
        ws_send(*s.ws, {data, len});
        flush(l, g, p);
        return;
    }
    s.out.insert(s.out.end(), data, data + len); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    flush(l, g, p);
}

template <std::size_t N>
expectation expect_bytes(const std::array<std::uint8_t, N> &b, kind k, bool ping, std::int64_t t) {
    expectation e;
    std::copy(b.begin(), b.end(), e.bytes.begin());
    e.len = static_cast<std::uint8_t>(N);
    e.what = k;
    e.ping = ping;
    e.t = t;
    return e;
}

kind pick(const options &opt, game &g) {
    const unsigned total = opt.mix[0] + opt.mix[1] + opt.mix[2];
    const auto r = static_cast<unsigned>(splitmix(g.rng) % total);
    if (r < opt.mix[0])
        return kind::ball;
    return r < opt.mix[0] + opt.mix[1] ? kind::tally : kind::bad;
}

// Player one opens a round trip with a message drawn from the mix.
void send_ping(loop &l, game &g, std::int64_t t) {
    const kind k = pick(*l.opt, g);
    side &p1 = g.s[0];
    side &p2 = g.s[1];
    const bool direct = peer_to_peer(l.how);
    switch (k) {
    case kind::ball: {
        const std::uint64_t seq = g.seq++;
        const auto msg = ball_for(g.id, seq, t);
        auto e = expect_bytes(msg, k, true, t);
        e.seq = seq;
        p2.relayed.push_back(e);
        put(l, g, 0, msg.data(), msg.size());
        return;
    }
    case kind::tally: {
        ++p1.tallies;
        const std::array<std::uint8_t, 1> tag{TAG_TALLY};
        if (direct)
            p2.relayed.push_back(expect_bytes(tag, k, true, t));
        else
            p2.relayed.push_back(expect_bytes(tally_message(p1.tallies), k, true, t));
        put(l, g, 0, tag.data(), tag.size());
        return;
    }
    case kind::bad: {
        const std::array<std::uint8_t, 1> tag{BAD_TAG};
        if (direct)
            p2.relayed.push_back(expect_bytes(tag, k, true, t));
        else
            p1.replies.push_back(expect_bytes(std::array<std::uint8_t, 2>{'E', 'D'}, k, false, t));
        put(l, g, 0, tag.data(), tag.size());
        return;
    }
    }
}

// Player two answers a ping that it has received and verified. With bad tags
// in the mix, it sends them too, now and then, just before an answer.
void send_answer(loop &l, game &g, const expectation &ping) {
    side &p1 = g.s[0];
    if (l.how == mode::server && l.opt->mix[2] > 0 && pick(*l.opt, g) == kind::bad) {
        const std::array<std::uint8_t, 1> tag{BAD_TAG};
        auto e = expect_bytes(std::array<std::uint8_t, 2>{'E', 'D'}, kind::bad, false, ping.t);
        e.aside = true;
        g.s[1].replies.push_back(e);
        put(l, g, 1, tag.data(), tag.size());
    }
    switch (ping.what) {
    case kind::ball: {
        const auto msg = ball_for(g.id, ping.seq | ANSWER_BIT, ping.t);
        auto e = expect_bytes(msg, kind::ball, false, ping.t);
        e.seq = ping.seq | ANSWER_BIT;
        p1.relayed.push_back(e);
        put(l, g, 1, msg.data(), msg.size());
        return;
    }
    case kind::tally: {
        side &p2 = g.s[1];
        ++p2.tallies;
        const std::array<std::uint8_t, 1> tag{TAG_TALLY};
        if (peer_to_peer(l.how))
            p1.relayed.push_back(expect_bytes(tag, kind::tally, false, ping.t));
        else
            p1.relayed.push_back(expect_bytes(tally_message(p2.tallies), kind::tally, false, ping.t));
        put(l, g, 1, tag.data(), tag.size());
        return;
    }
    case kind::bad: { // direct only: player two stands in for the server's reply
        const std::array<std::uint8_t, 2> reply{'E', 'D'};
        p1.replies.push_back(expect_bytes(reply, kind::bad, false, ping.t));
        put(l, g, 1, reply.data(), reply.size());
        return;
    }
    }
}

bool idle_now(const game &g) {
    return std::all_of(g.s.begin(), g.s.end(),
                       [](const side &s) { return s.relayed.empty() && s.replies.empty(); });
}

void start_leaving(loop &l, game &g, std::int64_t now) {
    g.at = phase::leaving;
    g.deadline = now + DRAIN_NS;
    const std::array<std::uint8_t, 1> leave{TAG_LEAVE};
    put(l, g, 0, leave.data(), leave.size());
    if (peer_to_peer(l.how))
        shutdown(g.s[0].fd, SHUT_WR);
}

// A round trip is over: player one records it and, in a closed loop, opens
// the next one while the run lasts.
void round_trip_done(loop &l, game &g, std::int64_t t, std::int64_t now) {
    l.t.rtt.record(static_cast<std::uint64_t>(std::max<std::int64_t>(now - t, 0)));
    if (g.at == phase::playing && l.opt->rate == 0) {
        const std::int64_t end = l.shared->end_ns.load(std::memory_order_relaxed);
        if (end == 0 || now < end)
            send_ping(l, g, now);
    }
}

void finish(const loop &l, game &g) {
    for (side &s : g.s) {
        if (s.ws != nullptr) {
            ws_close(s.ws);
            s.ws = nullptr;
            s.fd = -1;
        }
        if (s.fd != -1) {
            close(s.fd);
            s.fd = -1;
        }
        s.relayed.clear();
        s.replies.clear();
    }
    g.at = phase::done;
    l.stats->done.fetch_add(1, std::memory_order_relaxed);
}

// A verified launch ball message: 0.5, minus an angle the server can draw, 4.0,
// each bit as the server builds it.
bool launch_well_formed(const std::uint8_t *msg) {
    const auto v =
        std::bit_cast<double>(get_le64(msg + 9)); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    // The server's range of angles, LAUNCH_ANGLE_BASE up to BASE + SPAN
    // millionths of a radian, its ball heading the other way.
    constexpr double least = static_cast<double>(LAUNCH_ANGLE_BASE) / LAUNCH_ANGLE_DIVISOR;
    constexpr double most = static_cast<double>(LAUNCH_ANGLE_BASE + LAUNCH_ANGLE_SPAN) / LAUNCH_ANGLE_DIVISOR;
    if (!(v <= -least && v >= -most))
        return false;
    const auto n = static_cast<int>(std::llround(-v * LAUNCH_ANGLE_DIVISOR));
    if (n < LAUNCH_ANGLE_BASE || n >= LAUNCH_ANGLE_BASE + LAUNCH_ANGLE_SPAN)
        return false;
    const auto expected = launch_message(n);
    return std::equal(expected.begin(), expected.end(), msg);
}

void begin_play(loop &l, game &g, std::int64_t now) {
    g.at = phase::playing;
    l.stats->launched.fetch_add(1, std::memory_order_relaxed);
    if (l.opt->idle)
        return;
    if (l.opt->rate > 0) {
        g.next_send = now;
        l.timers.emplace(now, &g);
    } else {
        send_ping(l, g, now);
    }
}

// Between two players of the bench's own, direct or through socat: the
// length of the message that starts with tag, or 0 for a byte no message
// starts with. Player two stands in for the server's bad-tag reply, "ED".
std::size_t peer_message_len(std::uint8_t tag) {
    switch (tag) {
    case TAG_BALL:
        return BALL_MSG_LEN;
    case TAG_TALLY:
    case TAG_LEAVE:
    case BAD_TAG:
        return 1;
    case 'E':
        return 2;
    default:
        return 0;
    }
}

// Checks one message that player p received against what it expects.
// Returns false when the stream can no longer be followed.
bool on_message(loop &l, game &g, int p, const std::uint8_t *msg, std::size_t len, std::int64_t now) {
    side &s = g.s.at(p);
    if (g.at == phase::countdown) {
        if (p == 1 && len == BALL_MSG_LEN && msg[0] == TAG_BALL) {
            ++l.t.launches;
            if (!launch_well_formed(msg))
                ++l.t.launches_malformed;
            const std::int64_t dev = now - g.p2_ns - COUNTDOWN_NS;
            l.t.launch_dev_sum_ns += static_cast<double>(dev);
            l.t.launch_dev_worst_ns = std::max(l.t.launch_dev_worst_ns, std::abs(dev));
            if (std::abs(dev) > LAUNCH_TOLERANCE_NS)
                ++l.t.launches_late;
            begin_play(l, g, now);
            return true;
        }
        ++l.t.corrupted;
        return false;
    }
    if (g.at == phase::leaving) {
        s.tail.insert(s.tail.end(), msg,
                      msg + len); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        return true;
    }
    ++l.received;
    if (msg[0] == TAG_LEAVE) { // the game ended under us: the other player is gone
        ++l.t.cut_off;
        return false;
    }
    const bool reply = msg[0] == 'E';
    auto &queue = reply ? s.replies : s.relayed;
    auto matches = [&](const expectation &e) {
        return e.len == len && std::equal(msg, msg + len, e.bytes.begin());
    };
    if (queue.empty()) {
        ++l.t.corrupted;
        return true;
    }
    if (!matches(queue.front())) {
        // A ball that is further down the queue means the ones before it were
        // lost; one that was expected earlier arrived out of order.
        std::size_t k = 1;
        while (k < queue.size() && !matches(queue[k]))
            ++k;
        if (k < queue.size()) {
            l.t.lost += k;
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
        } else if (msg[0] == TAG_BALL && len == BALL_MSG_LEN &&
                   (get_le64(msg + 1) & ~ANSWER_BIT) < (queue.front().seq & ~ANSWER_BIT)) { // NOLINT
            ++l.t.reordered;
            return true;
        } else {
            ++l.t.corrupted;
            queue.pop_front();
            return true;
        }
    }
    const expectation e = queue.front();
    queue.pop_front();
    ++l.t.verified;
    if (e.ping)
        send_answer(l, g, e);
    else if (!e.aside)
        round_trip_done(l, g, e.t, now);
    return true;
}

// The server's stream, framed by the client library. After the leave, bytes
// are kept as they come, to be compared whole at the end.
bool take_server_stream(loop &l, game &g, int p, std::span<const std::uint8_t> data, std::int64_t now) {
    side &s = g.s.at(p);
    message m;
    while (g.at != phase::leaving && next_message(s.frame, data, m)) {
        switch (m.kind) {
        case message_kind::greeting:
        case message_kind::seat_one:
        case message_kind::seat_two:
        case message_kind::unknown:
            ++l.t.corrupted;
            return false;
        default:
            break;
        }
        if (!on_message(l, g, p, m.bytes.data(), m.len, now))
            return false;
    }
    if (g.at == phase::leaving) {
        s.tail.insert(s.tail.end(), s.frame.part.begin(),
                      s.frame.part.begin() + static_cast<std::ptrdiff_t>(s.frame.part_len));
        s.frame.part_len = 0;
        s.tail.insert(s.tail.end(), data.begin(), data.end());
    }
    return true;
}

// A stream between two players of the bench's own, whose messages the bench
// frames itself; the beginning of a message waits in the side's part.
bool take_peer_stream(loop &l, game &g, int p, std::span<const std::uint8_t> data, std::int64_t now) {
    side &s = g.s.at(p);
    std::vector<std::uint8_t> &buf = l.peer_buf;
    std::copy_n(s.part.begin(), s.part_len, buf.begin());
    std::copy(data.begin(), data.end(), buf.begin() + static_cast<std::ptrdiff_t>(s.part_len));
    const std::size_t have = s.part_len + data.size();
    std::size_t at = 0;
    while (at < have) {
        const std::size_t len = g.at == phase::leaving ? 1 : peer_message_len(buf.at(at));
        if (len == 0) {
            ++l.t.corrupted;
            return false;
        }
        if (have - at < len)
            break;
        if (!on_message(l, g, p, &buf.at(at), len, now))
            return false;
        at += len;
    }
    s.part_len = have - at;
    std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(at), s.part_len, s.part.begin());
    return true;
}

// Player p's connection has ended: the end of its game if both have, or a
// game cut off if it was not leaving.
void on_end(loop &l, game &g, int p) {
    side &s = g.s.at(p);
    if (g.at != phase::leaving) {
        ++l.t.cut_off;
        finish(l, g);
        return;
    }
    s.eof = true;
    if (peer_to_peer(l.how) && p == 1)
        shutdown(s.fd, SHUT_WR);
    epoll_ctl(l.ep, EPOLL_CTL_DEL, s.fd, nullptr);
    if (g.s[0].eof && g.s[1].eof) {
        const std::vector<std::uint8_t> none;
        const std::vector<std::uint8_t> left = peer_to_peer(l.how)
                                                   ? std::vector<std::uint8_t>{TAG_LEAVE}
                                                   : std::vector<std::uint8_t>{'D', 'D', 'D', 'D'};
        if (g.s[0].tail != none || g.s[1].tail != left)
            ++l.t.bad_endings;
        finish(l, g);
    }
}

// What a WebSocket brought: the server's stream as its binary messages carry
// it, framed as over TCP, then its end if it has ended.
void on_ws_readable(loop &l, game &g, int p) {
    side &s = g.s.at(p);
    l.ws_data.clear();
    const ws_status st = ws_receive(*s.ws, l.ws_data);
    const std::int64_t now = now_ns();
    if (!l.ws_data.empty() && !take_server_stream(l, g, p, l.ws_data, now)) {
        finish(l, g);
        return;
    }
    flush(l, g, p);
    if (st == ws_status::broken) {
        ++l.t.ws_broken;
        int none = 0;
        if (l.stats->ws_noted.compare_exchange_strong(none, 1))
            std::snprintf(l.stats->ws_note.data(), l.stats->ws_note.size(), "%s", ws_error(*s.ws).c_str());
        finish(l, g);
    } else if (st == ws_status::ended) {
        on_end(l, g, p);
    }
}

void on_readable(loop &l, game &g, int p) {
    side &s = g.s.at(p);
    if (s.ws != nullptr) {
        on_ws_readable(l, g, p);
        return;
    }
    const ssize_t n = recv(s.fd, l.buf.data(), l.buf.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    const std::int64_t now = now_ns();
    if (n <= 0) {
        on_end(l, g, p);
        return;
    }
    const std::span<const std::uint8_t> data(l.buf.data(), static_cast<std::size_t>(n));
    const bool followed =
        l.how == mode::server ? take_server_stream(l, g, p, data, now) : take_peer_stream(l, g, p, data, now);
    if (!followed)
        finish(l, g);
}

// Phase changes that come with time rather than with a message.
void tick(loop &l, std::int64_t now) {
    const std::int64_t end = l.shared->end_ns.load(std::memory_order_relaxed);
    for (game *gp : l.games) {
        game &g = *gp;
        const std::lock_guard<std::mutex> hold(g.lock);
        switch (g.at) {
        case phase::countdown:
            if (now - g.p2_ns > LAUNCH_DEADLINE_NS) {
                ++l.t.launches_missing;
                finish(l, g);
            }
            break;
        case phase::playing:
            if (end != 0 && now >= end) {
                g.at = phase::draining;
                g.deadline = end + DRAIN_NS;
            }
            [[fallthrough]];
        case phase::draining:
            if (g.at == phase::draining && l.shared->peak_seen.load(std::memory_order_relaxed) != 0 &&
                (idle_now(g) || now >= g.deadline)) {
                for (side &s : g.s) {
                    l.t.undelivered += s.relayed.size() + s.replies.size();
                    s.relayed.clear();
                    s.replies.clear();
                }
                start_leaving(l, g, now);
            }
            break;
        case phase::leaving:
            if (now >= g.deadline) {
                ++l.t.bad_endings;
                finish(l, g);
            }
            break;
        case phase::done:
            break;
        }
    }
}

void fire_timers(loop &l, std::int64_t now) {
    const std::int64_t end = l.shared->end_ns.load(std::memory_order_relaxed);
    while (!l.timers.empty() && l.timers.top().first <= now) {
        game &g = *l.timers.top().second;
        l.timers.pop();
        const std::lock_guard<std::mutex> hold(g.lock);
        if (g.at != phase::playing)
            continue;
        // Sent for its intended time, however late: a stalled server shows
        // in the latency instead of thinning the load.
        send_ping(l, g, g.next_send);
        g.next_send += l.interval_ns;
        if (end == 0 || g.next_send < end)
            l.timers.emplace(g.next_send, &g);
    }
}

void adopt(loop &l) {
    std::vector<std::pair<game *, int>> fresh;
    {
        const std::lock_guard<std::mutex> hold(l.lock);
        fresh.swap(l.inbox);
    }
    const std::int64_t now = now_ns();
    for (const auto &[g, p] : fresh) {
        l.players.emplace_back(g, p);
        const std::lock_guard<std::mutex> hold(g->lock);
        watch(l, *g, p, EPOLL_CTL_ADD, false);
        // What came behind the seat in the same frame waits in the
        // WebSocket, where the socket will not signal it.
        if (g->s.at(p).ws != nullptr && ws_pending(*g->s.at(p).ws))
            on_ws_readable(l, *g, p);
        if (p == 0) {
            l.games.push_back(g);
            if (peer_to_peer(l.how))
                begin_play(l, *g, now);
        }
    }
}

} // namespace

void run_loop(loop &l, std::vector<game> &all) {
    std::array<epoll_event, 256> events{};
    std::int64_t last_tick = 0;
    // Every player's game is over once seating is: looked at with the tick,
    // since it takes every game's lock.
    auto over = [&l] {
        {
            const std::lock_guard<std::mutex> hold(l.lock);
            if (!l.seating_over || !l.inbox.empty())
                return false;
        }
        return std::all_of(l.players.begin(), l.players.end(), [](const auto &gp) {
            const std::lock_guard<std::mutex> hold(gp.first->lock);
            return gp.first->at == phase::done;
        });
    };
    for (;;) {
        int timeout = 20;
        if (!l.timers.empty()) {
            const std::int64_t due = (l.timers.top().first - now_ns()) / 1'000'000;
            timeout = static_cast<int>(std::clamp<std::int64_t>(due, 0, timeout));
        }
        const int n = epoll_wait(l.ep, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            const epoll_event &ev = events.at(static_cast<std::size_t>(i));
            if (ev.data.u64 == ~std::uint64_t{0}) {
                std::uint64_t v = 0;
                if (read(l.wake, &v, sizeof v) < 0) {
                }
                adopt(l);
                continue;
            }
            game &g = all.at(ev.data.u64 >> 1);
            const int p = static_cast<int>(ev.data.u64 & 1);
            const std::lock_guard<std::mutex> hold(g.lock);
            if (g.at == phase::done)
                continue;
            if ((ev.events & EPOLLOUT) != 0)
                flush(l, g, p);
            if ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && g.at != phase::done && !g.s.at(p).eof)
                on_readable(l, g, p);
        }
        const std::int64_t now = now_ns();
        fire_timers(l, now);
        if (l.received != 0) {
            l.stats->received.fetch_add(l.received, std::memory_order_relaxed);
            l.received = 0;
        }
        if (now - last_tick >= 10'000'000) {
            tick(l, now);
            last_tick = now;
            if (over())
                break;
        }
    }
}

} // namespace bench
