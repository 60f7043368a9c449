// --rooms N: the room door's load (rooms.hpp says what it checks).
#include "rooms.hpp"

#include "common.hpp"
#include "histogram.hpp"
#include "io.hpp"
#include "json.hpp"
#include "options.hpp"
#include "protocol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace bench {

namespace {

using code = std::array<char, ROOM_CODE_LEN>;

// N distinct codes from the kernel's random source.
std::vector<code> draw_codes(long n) {
    std::vector<code> codes;
    std::unordered_set<std::string> seen;
    while (static_cast<long>(codes.size()) < n) {
        std::array<unsigned char, ROOM_CODE_LEN> raw{};
        if (getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size()))
            continue;
        code c{};
        for (std::size_t i = 0; i < c.size(); ++i)
            c.at(i) = ROOM_CODE_ALPHABET.at(raw.at(i) % ROOM_CODE_ALPHABET.size());
        if (seen.insert(std::string(c.data(), c.size())).second)
            codes.push_back(c);
    }
    return codes;
}

// The ball state a friend sends: its room's code, which friend it is and
// the room's number, so that a ball from anyone else is told apart.
std::array<std::uint8_t, BALL_MSG_LEN> ball_of(const code &c, long room, int friend_no) {
    std::array<std::uint8_t, BALL_MSG_LEN> msg{TAG_BALL};
    for (std::size_t i = 0; i < c.size(); ++i)
        msg.at(1 + i) = static_cast<std::uint8_t>(c.at(i));
    msg.at(13) = static_cast<std::uint8_t>(friend_no);
    for (std::size_t b = 0; b < 8; ++b)
        msg.at(14 + b) = static_cast<std::uint8_t>(static_cast<std::uint64_t>(room) >> (8 * b));
    msg.at(22) = msg.at(23) = msg.at(24) = 0xa5;
    return msg;
}

enum class stage : std::uint8_t {
    waiting,    // not yet connected
    connecting, // the connect on its way: the hello goes once it completes
    handshake,  // the greeting and the seat
    launch,     // P2: the launch
    friend_ball,
    ending, // P1: "DDDD" then the close; P2: the close
    done,
};

struct friend_conn {
    int fd = -1;
    long room = 0;
    int friend_no = 0;
    stage st = stage::waiting;
    bool p2 = false;
    int seat = 0;          // 1 or 2 once seated
    bool verified = false; // its friend's ball received right, and its end as it should be
    std::int64_t start_ns = 0;
    std::array<std::uint8_t, 32> got{};
    std::size_t have = 0;
};

// The bytes the connection awaits at its stage, and whether a close is what
// it awaits.
std::size_t need_of(const friend_conn &c) {
    switch (c.st) {
    case stage::handshake:
        return 6; // the greeting and the seat (or "EP")
    case stage::launch:
    case stage::friend_ball:
        return BALL_MSG_LEN;
    case stage::ending:
        return c.p2 ? 0 : 4;
    default:
        return 0;
    }
}

struct loop {
    const std::vector<code> &codes;
    const std::vector<sockaddr_in> &sources;
    sockaddr_in target{};
    rooms_counts &out;
    std::vector<friend_conn> conns; // in arrival order
    std::vector<long> by_fd;        // descriptor to index in conns, -1 none
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::size_t in_handshake = 0;
    std::size_t open = 0;

    void finish(friend_conn &c, bool clean) {
        if (c.fd >= 0) {
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            by_fd.at(static_cast<std::size_t>(c.fd)) = -1;
            close(c.fd);
            c.fd = -1;
            --open;
        }
        if (c.st == stage::connecting || c.st == stage::handshake)
            --in_handshake;
        if (clean) {
            ++out.ended_clean;
            c.verified = true;
        }
        c.st = stage::done;
    }

    void send_all(friend_conn &c, const void *data, std::size_t n) {
        // A few dozen bytes into an empty socket buffer: one send takes them.
        if (send(c.fd, data, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
            ++out.closed_early;
            finish(c, false);
        }
    }

    bool start(friend_conn &c, std::size_t index) {
        const sockaddr_in &from =
            sources.at(static_cast<std::size_t>((2 * c.room) + c.friend_no) % sources.size());
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const auto *f = reinterpret_cast<const sockaddr *>(&from);   // NOLINT
        const auto *t = reinterpret_cast<const sockaddr *>(&target); // NOLINT
        const int one = 1;
        if (fd >= 0)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        c.start_ns = now_ns();
        if (out.first_connect_ns == 0)
            out.first_connect_ns = c.start_ns;
        ++out.connects;
        if (fd < 0 || bind(fd, f, sizeof from) != 0 ||
            (connect(fd, t, sizeof target) != 0 && errno != EINPROGRESS)) {
            if (fd >= 0)
                close(fd);
            ++out.local_errors;
            c.st = stage::done;
            return false;
        }
        if (static_cast<std::size_t>(fd) >= by_fd.size())
            by_fd.resize((static_cast<std::size_t>(fd) * 2) + 1, -1);
        by_fd.at(static_cast<std::size_t>(fd)) = static_cast<long>(index);
        c.fd = fd;
        c.st = stage::connecting;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        ++in_handshake;
        ++open;
        return true;
    }

    void on_writable(friend_conn &c) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ++(err == ECONNREFUSED || err == ECONNRESET ? out.closed_early : out.local_errors);
            finish(c, false);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c.fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        c.st = stage::handshake;
        std::array<char, ROOM_HELLO_LEN> hello{};
        std::copy(VERSION_STRING.begin(), VERSION_STRING.end(), hello.begin());
        const code &k = codes.at(static_cast<std::size_t>(c.room));
        std::copy(k.begin(), k.end(), hello.begin() + VERSION_STRING_LEN);
        send_all(c, hello.data(), hello.size());
    }

    // The seat in got[4..5], the greeting before it.
    void on_seat(friend_conn &c) {
        const auto *g = reinterpret_cast<const char *>(c.got.data()); // NOLINT
        if (std::memcmp(g, GREETING, 4) != 0) {
            ++out.bytes_wrong;
            finish(c, false);
            return;
        }
        const bool one = std::memcmp(g + 4, SEAT_PLAYER1, 2) == 0;
        const bool two = std::memcmp(g + 4, SEAT_PLAYER2, 2) == 0;
        if (!one && !two) {
            ++(std::memcmp(g + 4, VERSION_REJECTION, 2) == 0 ? out.rejected : out.bytes_wrong);
            finish(c, false);
            return;
        }
        const std::int64_t t = now_ns();
        out.seat.record(static_cast<std::uint64_t>(t - c.start_ns));
        out.last_seat_ns = std::max(out.last_seat_ns, t);
        ++out.seated;
        ++(one ? out.seated_p1 : out.seated_p2);
        --in_handshake;
        c.p2 = two;
        c.seat = two ? 2 : 1;
        if (two) {
            c.st = stage::launch;
        } else {
            c.st = stage::friend_ball;
            const auto mine = ball_of(codes.at(static_cast<std::size_t>(c.room)), c.room, c.friend_no);
            send_all(c, mine.data(), mine.size());
        }
    }

    // The launch in got: the ball tag, 0.5, a value in the launch's range, 4.0.
    void on_launch(friend_conn &c) {
        double x = 0;
        double angle = 0;
        double y = 0;
        std::memcpy(&x, c.got.data() + 1, 8);
        std::memcpy(&angle, c.got.data() + 9, 8);
        std::memcpy(&y, c.got.data() + 17, 8);
        ++out.launches;
        if (c.got.at(0) != TAG_BALL || x != 0.5 || y != 4.0 || angle > -0.785398 || angle < -2.356193) {
            ++out.launches_bad;
            finish(c, false);
            return;
        }
        c.st = stage::friend_ball;
        const auto mine = ball_of(codes.at(static_cast<std::size_t>(c.room)), c.room, c.friend_no);
        send_all(c, mine.data(), mine.size());
    }

    void on_friend_ball(friend_conn &c) {
        const auto theirs = ball_of(codes.at(static_cast<std::size_t>(c.room)), c.room, 1 - c.friend_no);
        if (!std::equal(theirs.begin(), theirs.end(), c.got.begin())) {
            ++(c.got.at(0) == TAG_BALL ? out.wrong_friend : out.bytes_wrong);
            finish(c, false);
            return;
        }
        ++out.balls_verified;
        c.st = stage::ending;
        if (c.p2) {
            const std::uint8_t leave = TAG_LEAVE;
            send_all(c, &leave, 1);
        }
    }

    void on_readable(friend_conn &c) {
        const std::size_t need = need_of(c);
        std::array<std::uint8_t, 64> buf{};
        const ssize_t n = recv(c.fd, buf.data(), need > c.have ? need - c.have : buf.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            const bool expected = c.st == stage::ending && c.have == need;
            if (!expected)
                ++out.closed_early;
            finish(c, expected);
            return;
        }
        if (c.have + static_cast<std::size_t>(n) > need) { // more than the stage awaits
            ++out.bytes_wrong;
            finish(c, false);
            return;
        }
        std::copy_n(buf.begin(), n, c.got.begin() + static_cast<long>(c.have));
        c.have += static_cast<std::size_t>(n);
        if (c.have < need)
            return;
        if (c.st == stage::ending) { // P1's "DDDD": the close comes next
            if (std::memcmp(c.got.data(), "DDDD", 4) != 0) {
                ++out.bytes_wrong;
                finish(c, false);
            }
            return;
        }
        c.have = 0;
        if (c.st == stage::handshake)
            on_seat(c);
        else if (c.st == stage::launch)
            on_launch(c);
        else if (c.st == stage::friend_ball)
            on_friend_ball(c);
    }

    void run() {
        std::size_t next = 0;
        std::array<epoll_event, 256> events{};
        const std::int64_t arrivals_end = now_ns() + ROOM_ARRIVAL_LIMIT_NS;
        std::int64_t end = 0;
        while (open > 0 || next < conns.size()) {
            const std::int64_t t = now_ns();
            if (next < conns.size() && t >= arrivals_end)
                break;
            while (next < conns.size() && in_handshake < ROOM_WINDOW) {
                start(conns.at(next), next);
                ++next;
            }
            if (next == conns.size() && end == 0)
                end = t + LAUNCH_DEADLINE_NS;
            if (end != 0 && t >= end)
                break;
            const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
            for (int e = 0; e < n; ++e) {
                const epoll_event &ev = events.at(static_cast<std::size_t>(e));
                const long index = by_fd.at(static_cast<std::size_t>(ev.data.fd));
                if (index < 0)
                    continue;
                friend_conn &c = conns.at(static_cast<std::size_t>(index));
                if (c.st == stage::connecting)
                    on_writable(c);
                else
                    on_readable(c);
            }
        }
        for (friend_conn &c : conns)
            if (c.fd >= 0) {
                ++out.unfinished;
                finish(c, false);
            }
        close(ep);
    }
};

// The rooms of one process: room r for every r with r % processes == k.
void run_rooms_process(const std::vector<code> &codes, const std::vector<sockaddr_in> &sources,
                       const sockaddr_in &target, int processes, int k, rooms_counts &out) {
    loop l{codes, sources, target, out, {}, {}};
    // Each friend of the process's j-th room arrives at a random place from
    // j to j + spread rooms on, so that both friends come in a random order
    // among the other rooms' while no more rooms wait at once, in all the
    // processes together, than ROOM_SPREAD: a server keeps MAX_WAITING_ROOMS
    // (1,024), and gives up the oldest beyond.
    std::random_device seed;
    std::mt19937_64 rng(seed());
    const double spread = static_cast<double>(ROOM_SPREAD) / processes;
    std::uniform_real_distribution<double> lag(0, spread);
    std::vector<std::pair<double, friend_conn>> arrivals;
    for (long r = k, j = 0; r < static_cast<long>(codes.size()); r += processes, ++j)
        for (int f = 0; f < 2; ++f)
            arrivals.emplace_back(static_cast<double>(j) + lag(rng), friend_conn{.room = r, .friend_no = f});
    std::sort(arrivals.begin(), arrivals.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[at, c] : arrivals)
        l.conns.push_back(c);
    l.run();
    // Room by room: both friends seated P1 is a pair split (over two servers,
    // or by a server that lost the code); both through to a clean end is a
    // pair verified.
    std::vector<std::array<const friend_conn *, 2>> rooms(codes.size());
    for (const friend_conn &c : l.conns)
        rooms.at(static_cast<std::size_t>(c.room)).at(static_cast<std::size_t>(c.friend_no)) = &c;
    for (long r = k; r < static_cast<long>(codes.size()); r += processes) {
        const auto &[a, b] = rooms.at(static_cast<std::size_t>(r));
        if (a->verified && b->verified && a->seat + b->seat == 3)
            ++out.pairs_verified;
        if (a->seat == 1 && b->seat == 1)
            ++out.split_pairs;
    }
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

} // namespace

rooms_result run_rooms(const options &opt) {
    rooms_result r;
    r.rooms = opt.rooms;
    r.sources = opt.room_sources > 0
                    ? opt.room_sources
                    : std::max(2L, ((2 * opt.rooms) + ROOM_CONNS_PER_SOURCE - 1) / ROOM_CONNS_PER_SOURCE);
    const sockaddr_in base = ipv4_address(opt.room_source_base, 0);
    std::vector<sockaddr_in> sources;
    for (long i = 0; i < r.sources; ++i) {
        sockaddr_in s = base;
        s.sin_addr.s_addr = htonl(ntohl(base.sin_addr.s_addr) + static_cast<std::uint32_t>(i));
        sources.push_back(s);
    }
    const std::vector<code> codes = draw_codes(opt.rooms);
    const sockaddr_in target = ipv4_address(opt.host, opt.port);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const auto per_process =
        static_cast<long>(lim.rlim_cur > SPARE_DESCRIPTORS ? lim.rlim_cur - SPARE_DESCRIPTORS : 1);
    const long needed = 2 * opt.rooms;
    r.processes = static_cast<int>(std::min<long>(MAX_WORKERS, (needed + per_process - 1) / per_process));
    if (static_cast<long>(r.processes) * per_process < needed) {
        r.error = "more connections than " + std::to_string(MAX_WORKERS) + " processes' descriptors hold";
        return r;
    }
    const std::size_t bytes = sizeof(rooms_counts) * static_cast<std::size_t>(r.processes);
    void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        r.error = std::string("mmap: ") + std::strerror(errno);
        return r;
    }
    auto *counts = static_cast<rooms_counts *>(mem);
    std::vector<pid_t> children;
    for (int k = 0; k < r.processes; ++k) {
        new (&counts[k]) rooms_counts(); // NOLINT
        const pid_t pid = fork();
        if (pid == 0) {
            run_rooms_process(codes, sources, target, r.processes, k, counts[k]); // NOLINT
            _exit(0);
        }
        if (pid < 0) {
            r.error = std::string("fork: ") + std::strerror(errno);
            break;
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            r.error = "a bench process failed";
    }
    for (int k = 0; k < r.processes; ++k)
        r.sum.add(counts[k]); // NOLINT
    munmap(mem, bytes);
    const rooms_counts &s = r.sum;
    r.arrival_s = static_cast<double>(s.last_seat_ns - s.first_connect_ns) / 1e9;
    r.rooms_per_s = r.arrival_s > 0 ? static_cast<double>(s.seated_p2) / r.arrival_s : 0;
    r.loadavg = load_average();
    const auto n = static_cast<std::uint64_t>(opt.rooms);
    r.ok = r.error.empty() && s.seated == 2 * n && s.seated_p1 == n && s.seated_p2 == n &&
           s.pairs_verified == n && s.balls_verified == 2 * n && s.launches == n && s.launches_bad == 0 &&
           s.wrong_friend == 0 && s.split_pairs == 0 && s.bytes_wrong == 0 && s.rejected == 0 &&
           s.closed_early == 0 && s.local_errors == 0 && s.unfinished == 0;
    return r;
}

void report_rooms(const options &opt, const rooms_result &r) {
    const rooms_counts &s = r.sum;
    const auto ms = [](std::uint64_t ns) { return static_cast<double>(ns) / 1e6; };
    if (!opt.json) {
        std::printf("rooms %ld from %ld sources in %d processes to %s:%u\n", r.rooms, r.sources, r.processes,
                    opt.host.c_str(), static_cast<unsigned>(opt.port));
        std::printf("  seated %" PRIu64 " (P1 %" PRIu64 ", P2 %" PRIu64 ") in %.3f s: %.0f rooms/s\n",
                    s.seated, s.seated_p1, s.seated_p2, r.arrival_s, r.rooms_per_s);
        std::printf("  seat p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", ms(s.seat.quantile(0.5)),
                    ms(s.seat.quantile(0.99)), ms(s.seat.max));
        std::printf("  pairs verified %" PRIu64 ", split %" PRIu64 ", wrong friend %" PRIu64
                    ", bytes wrong %" PRIu64 ", closed early %" PRIu64 ", rejected %" PRIu64 "\n",
                    s.pairs_verified, s.split_pairs, s.wrong_friend, s.bytes_wrong, s.closed_early,
                    s.rejected);
        std::printf("  load average %.2f; %s\n", r.loadavg, r.ok ? "verified" : "NOT verified");
        if (!r.error.empty())
            std::printf("  error: %s\n", r.error.c_str());
        return;
    }
    std::printf("{\n  \"case\": \"rooms\",\n  \"rooms\": %ld,\n  \"sources\": %ld,\n  \"processes\": %d,\n",
                r.rooms, r.sources, r.processes);
    const std::array<std::pair<const char *, std::uint64_t>, 16> fields{{
        {"connects", s.connects},
        {"seated", s.seated},
        {"seated_p1", s.seated_p1},
        {"seated_p2", s.seated_p2},
        {"rejected", s.rejected},
        {"closed_early", s.closed_early},
        {"local_errors", s.local_errors},
        {"launches", s.launches},
        {"launches_bad", s.launches_bad},
        {"balls_verified", s.balls_verified},
        {"wrong_friend", s.wrong_friend},
        {"bytes_wrong", s.bytes_wrong},
        {"ended_clean", s.ended_clean},
        {"pairs_verified", s.pairs_verified},
        {"split_pairs", s.split_pairs},
        {"unfinished", s.unfinished},
    }};
    for (const auto &[name, v] : fields)
        std::printf("  \"%s\": %" PRIu64 ",\n", name, v);
    std::printf("  \"arrival_s\": %.3f,\n  \"rooms_per_s\": %.1f,\n", r.arrival_s, r.rooms_per_s);
    std::printf("  \"seat_p50_ms\": %.3f,\n  \"seat_p99_ms\": %.3f,\n  \"seat_max_ms\": %.3f,\n",
                ms(s.seat.quantile(0.5)), ms(s.seat.quantile(0.99)), ms(s.seat.max));
    std::printf("  \"loadavg_1m\": %.2f,\n", r.loadavg);
    if (!r.error.empty())
        std::printf("  \"error\": %s,\n", json::quoted(r.error).c_str());
    std::printf("  \"verified\": %s\n}\n", r.ok ? "true" : "false");
}

} // namespace bench
