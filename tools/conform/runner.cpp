// virez-conform's runner: the listening socket, the client under test started
// for each case (or waited for, with --serve), and the connection as the
// cases use it, each message of the client's stream timed as it arrives.
#include "conform.hpp"
#include "io.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How long a client started for a case may take to connect, and one started
// by hand (--serve) to come.
constexpr auto START_TIMEOUT = 15s;
constexpr auto BY_HAND_TIMEOUT = 120s;
// After its case, how long the client may take to end by itself, and then
// after SIGTERM, before SIGKILL. With --fast a client whose case did not
// fail has only a moment: nothing is checked of its end, its connection is
// closed already, and its last lines of log matter only beside a failure.
constexpr auto EXIT_WAIT = 3s;
constexpr auto FAST_EXIT_WAIT = 100ms;
constexpr auto TERM_WAIT = 2s;
// How often a started client is looked at while the kit waits for it.
constexpr auto CHILD_LOOK = 100ms;
// Connections waiting to be taken: one case's client at a time, and a few
// more a client started by hand may open.
constexpr int LISTEN_BACKLOG = 8;

// Whether the child has ended within the wait; reaps it when it has.
bool exited_within(pid_t pid, clock_type::duration wait) {
    const auto deadline = clock_type::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

void replace_all(std::string &arg, const char *placeholder, const std::string &value) {
    for (auto at = arg.find(placeholder); at != std::string::npos;
         at = arg.find(placeholder, at + value.size()))
        arg.replace(at, std::strlen(placeholder), value);
}

// The command with {port} (and {code}, for a client of the room door)
// replaced, started in a process group of its own with its output on the
// kit's standard error.
pid_t start_client(const std::vector<std::string> &command, std::uint16_t port, const std::string &code) {
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args;
    args.reserve(command.size());
    for (std::string arg : command) {
        replace_all(arg, PORT_PLACEHOLDER, port_text);
        replace_all(arg, CODE_PLACEHOLDER, code);
        args.push_back(arg);
    }
    std::vector<char *> argv(args.size() + 1, nullptr);
    std::ranges::transform(args, argv.begin(), [](std::string &arg) { return arg.data(); });
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        setenv(PORT_VARIABLE, port_text.c_str(), 1);
        if (!code.empty())
            setenv(CODE_VARIABLE, code.c_str(), 1);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "virez-conform: cannot start %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);
    return pid;
}

// Ends a client started for a case: by itself within wait, else SIGTERM to
// its process group, then SIGKILL.
void end_child(pid_t pid, clock_type::duration wait) {
    if (pid <= 0 || exited_within(pid, wait))
        return;
    kill(-pid, SIGTERM);
    if (!exited_within(pid, TERM_WAIT)) {
        kill(-pid, SIGKILL);
        exited_within(pid, TERM_WAIT);
    }
}

// The next connection on listener, from a client started as child (which
// may end first: reported at once) or by hand. Returns the descriptor, or
// -1 with the reason in why.
int take_connection(int listener, bool by_hand, pid_t &child, std::string &why) {
    const auto deadline = clock_type::now() + (by_hand ? clock_type::duration(BY_HAND_TIMEOUT)
                                                       : clock_type::duration(START_TIMEOUT));
    bool came = false;
    while (!came && clock_type::now() < deadline) {
        came = readable_by(listener, std::min(deadline, clock_type::now() + CHILD_LOOK));
        int status = 0;
        if (!came && child > 0 && waitpid(child, &status, WNOHANG) == child) {
            child = -1;
            why = "the client ended before it connected (" +
                  (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))) +
                  ")";
            return -1;
        }
    }
    if (!came) {
        why = "no connection from the client within " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(by_hand ? BY_HAND_TIMEOUT : START_TIMEOUT)
                      .count()) +
              " s";
        return -1;
    }
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        why = std::string("accept: ") + std::strerror(errno);
        return -1;
    }
    // Each of the kit's messages leaves at once, in a segment of its own, as
    // the server's do.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

void peer::send(std::span<const std::uint8_t> bytes) const {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void peer::send_text(const char *text) const {
    send(std::span(reinterpret_cast<const std::uint8_t *>(text), std::strlen(text)));
}

void peer::send_ball(const ball_state &state) const {
    send(ball_message(state.entry, state.heading, state.speed));
}

void peer::send_tally(std::uint16_t count) const {
    send(tally_message(count));
}

bool peer::receive(clock_type::time_point deadline) {
    for (;;) {
        if (ended || !readable_by(fd, deadline))
            return false;
        std::array<std::uint8_t, 512> buf{};
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        const auto now = clock_type::now();
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = true;
            ended_at = now;
            return false;
        }
        unread.push_back({std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), now});
        return true;
    }
}

void peer::idle_until(clock_type::time_point deadline) {
    while (clock_type::now() < deadline)
        if (!receive(deadline) && clock_type::now() < deadline)
            std::this_thread::sleep_until(deadline);
}

void peer::idle(seconds spell) {
    idle_until(clock_type::now() + std::chrono::duration_cast<clock_type::duration>(spell));
}

client_event peer::next(clock_type::time_point deadline) {
    while (queued.empty()) {
        if (unread.empty()) {
            if (ended)
                return {event_kind::closed, {}, 0, ended_at};
            if (!receive(deadline)) {
                if (ended)
                    continue;
                return {event_kind::timeout, {}, 0, clock_type::now()};
            }
        }
        const arrival a = std::move(unread.front());
        unread.pop_front();
        std::span<const std::uint8_t> data(a.bytes);
        client_message m;
        while (next_client_message(frames, data, m)) {
            client_event e{event_kind::bad_byte, {}, m.bytes[0], a.at};
            if (m.kind == client_kind::ball) {
                const auto v = ball_values(std::span<const std::uint8_t, BALL_MSG_LEN>(m.bytes));
                e.kind = event_kind::ball;
                e.ball = {v[0], v[1], v[2]};
            } else if (m.kind == client_kind::tally) {
                e.kind = event_kind::tally;
            } else if (m.kind == client_kind::leave) {
                e.kind = event_kind::leave;
            }
            queued.push_back(e);
        }
    }
    const client_event e = queued.front();
    queued.pop_front();
    return e;
}

std::vector<std::uint8_t> peer::version(seconds timeout, std::size_t &first_read, std::size_t len) {
    const auto deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(timeout);
    std::vector<std::uint8_t> got;
    first_read = 0;
    bool first = true;
    while (got.size() < len && (!unread.empty() || receive(deadline))) {
        arrival &a = unread.front();
        const std::size_t take = std::min(a.bytes.size(), len - got.size());
        if (first)
            first_read = take;
        first = false;
        got.insert(got.end(), a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(take));
        a.bytes.erase(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(take));
        if (a.bytes.empty())
            unread.pop_front();
    }
    return got;
}

bool peer::has_bytes(std::size_t len, clock_type::time_point deadline) {
    const auto held = [this] {
        return std::accumulate(unread.begin(), unread.end(), std::size_t{0},
                               [](std::size_t n, const arrival &a) { return n + a.bytes.size(); });
    };
    while (held() < len && receive(deadline)) {
    }
    return held() >= len;
}

bool runner::listen_now(std::uint16_t on, std::string &error) {
    port = on;
    listener = listen_on(opt->address, port, LISTEN_BACKLOG, error);
    return listener >= 0;
}

bool runner::connect_client(std::string &why, bool again) {
    current = peer{};
    std::string code_text;
    if (opt->room) {
        if (!make_room_code(code)) {
            why = std::string("getrandom: ") + std::strerror(errno);
            return false;
        }
        code_text = room_code_text(code);
    }
    if (opt->serve) {
        std::fprintf(stderr, "virez-conform: %s %s: waiting up to %lld s for a client%s; start it now\n",
                     again ? "the client lost its match in case" : "case", waiting_for.c_str(),
                     static_cast<long long>(BY_HAND_TIMEOUT.count()),
                     code_text.empty() ? "" : (" in the room " + code_text).c_str());
        std::fflush(stderr);
    } else {
        child = start_client(opt->command, port, code_text);
        if (child < 0) {
            why = std::string("fork: ") + std::strerror(errno);
            return false;
        }
    }
    current.fd = take_connection(listener, opt->serve, child, why);
    return current.fd >= 0;
}

other_client *runner::connect_other(const room_code &with, const std::string &what, std::string &why) {
    other_client &o = others.emplace_back();
    o.code = with;
    const std::string code_text(room_code_text(with));
    if (opt->serve) {
        std::fprintf(stderr,
                     "virez-conform: case %s: waiting up to %lld s for %s in the room %s; start it now\n",
                     waiting_for.c_str(), static_cast<long long>(BY_HAND_TIMEOUT.count()), what.c_str(),
                     code_text.c_str());
        std::fflush(stderr);
    } else {
        o.child = start_client(opt->command, port, code_text);
        if (o.child < 0) {
            why = std::string("fork: ") + std::strerror(errno);
            return nullptr;
        }
    }
    o.conn.fd = take_connection(listener, opt->serve, o.child, why);
    return o.conn.fd >= 0 ? &o : nullptr;
}

void runner::finish_client(bool failed) {
    const auto wait = opt->fast && !failed ? FAST_EXIT_WAIT : EXIT_WAIT;
    if (current.fd >= 0) {
        close(current.fd);
        current.fd = -1;
    }
    for (other_client &o : others)
        if (o.conn.fd >= 0)
            close(o.conn.fd);
    end_child(child, wait);
    child = -1;
    for (const other_client &o : others)
        end_child(o.child, wait);
    others.clear();
}
