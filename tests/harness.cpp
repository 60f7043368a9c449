// Test harness: starts the server in a private network namespace, talks to it
// over real sockets, and reads its console as it runs.
#include "harness.hpp"

#include "json.hpp"
#include "io.hpp"
#include "proc.hpp"
#include "protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace harness {

namespace {

// Prints errno, so it must be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

} // namespace

// Every test process gets a network namespace of its own with only `lo`, so
// servers of parallel tests never meet and the machine's own game port is
// never touched. Needs root, or user namespaces as a fallback.
void enter_private_network() {
    // A static's initializer runs once, so later calls from other servers of the same test cost
    // nothing and stay in the same network.
    static const bool entered = [] {
        // unshare moves only the calling thread; threads and processes started afterwards inherit
        // the new network. So this has to run before any thread or server that should share it.
        // Without root, a new user namespace made in the same call grants the right to make the
        // network one.
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            die("unshare(CLONE_NEWNET) (the tests need root or user namespaces)");
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (sock < 0 || ioctl(sock, SIOCGIFFLAGS, &ifr) != 0)
            die("SIOCGIFFLAGS lo");
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0)
            die("SIOCSIFFLAGS lo");
        ::close(sock);
        return true;
    }();
    (void)entered;
}

bytes b(std::string_view text) {
    return {text.begin(), text.end()};
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

bytes repeat(const bytes &part, std::size_t times) {
    bytes all;
    for (std::size_t i = 0; i < times; ++i)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string hex(const bytes &data) {
    std::string s;
    char buf[4];
    for (const auto byte : data) {
        std::snprintf(buf, sizeof buf, "%02x ", byte);
        s += buf;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

// Counts overlapping matches too, since the search goes on one character further: "aa" occurs
// twice in "aaa".
int occurrences(const std::string &text, const std::string &part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string banner() {
    std::array<char, 128> text{};
    std::snprintf(text.data(), text.size(), "virez started at port %u (0x%x).\nwith protocol version: %s\n",
                  unsigned{SERVER_PORT}, unsigned{SERVER_PORT}, PROTOCOL_VERSION);
    return text.data();
}

std::vector<std::string> countdown_lines() {
    std::vector<std::string> lines;
    for (int k = COUNTDOWN_SECONDS; k >= 1; --k)
        lines.push_back("Launching ball in " + std::to_string(k) + "...");
    lines.emplace_back("Launching ball...");
    return lines;
}

// A tag and then state bytes that count up from first, so a lost or shifted byte shows in a
// comparison. ball(0x01) carries 01, 02, 03 and so on; the count wraps from ff to 00.
bytes ball(std::uint8_t first) {
    bytes msg{TAG_BALL};
    for (std::size_t i = 0; i < BALL_STATE_LEN; ++i)
        msg.push_back(static_cast<std::uint8_t>(first + i));
    return msg;
}

// Prepares the output channels, the arguments and the environment, forks and executes the program,
// then starts the thread that collects its output. With wait_banner set it returns once the banner
// has been seen; a missing banner is recorded as a failure and the test goes on.
server::server(server_options opts) {
    enter_private_network();
    const std::string binary = opts.binary.empty() ? VIREZ_BINARY : opts.binary;

    // In both the terminal and the pipe case, [0] is the end the harness reads and [1] the end the
    // server writes.
    int out_fds[2] = {-1, -1};
    if (opts.stdout_tty) {
        out_fds[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out_fds[0] < 0 || grantpt(out_fds[0]) != 0 || unlockpt(out_fds[0]) != 0)
            die("posix_openpt");
        out_fds[1] = open(ptsname(out_fds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (out_fds[1] < 0 || tcgetattr(out_fds[1], &raw) != 0)
            die("open pty");
        cfmakeraw(&raw); // no "\r\n" for "\n": the bytes as the server wrote them
        tcsetattr(out_fds[1], TCSANOW, &raw);
    } else if (pipe2(out_fds, O_CLOEXEC) != 0) {
        die("pipe2");
    }
    int err_fds[2];
    if (pipe2(err_fds, O_CLOEXEC) != 0)
        die("pipe2");

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
    // These point into the strings of argv_s and env, so both lists must be complete first: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<char *> argv, envp;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server's environment is the test's own choice, but for the
    // sanitizers' settings: a sanitized build's reports go where its tests say.
    std::vector<std::string> env = opts.env;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);

    pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        const int input = open(opts.stdin_path.c_str(), O_RDONLY);
        dup2(input, 0);
        // If the test runner had closed a standard stream, open may return 0, 1 or 2. Closing it
        // then could take away the input just set; 1 and 2 are replaced below anyway.
        if (input > 2)
            ::close(input);
        dup2(out_fds[1], 1);
        dup2(err_fds[1], 2);
        // Nothing but the standard streams, whatever the test runner left open.
        close_range(3, ~0U, 0);
        setrlimit(RLIMIT_NOFILE, &opts.nofile);
        // The signal mask survives exec, so signals blocked in the test process would stay blocked
        // in the server without this.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (opts.sigint_pending) {
            sigprocmask(SIG_BLOCK, &sigint, nullptr);
            kill(getpid(), SIGINT); // stays pending across exec
        }
        // Returns only on failure. _exit then leaves without running the parent's exit handlers or
        // flushing its copied stdio buffers a second time.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(out_fds[1]);
    ::close(err_fds[1]);
    // The parent's copies of the write ends are closed by now; while one stayed open, the reader
    // would never see the end of the output and joining it would hang.
    reader = std::thread([this, o = out_fds[0], e = err_fds[0]] { read_output(o, e); });
    if (opts.wait_banner && !wait_stdout(BANNER, 5s))
        ADD_FAILURE() << "no banner; stdout: " << out() << " stderr: " << err();
}

// A server that has already ended is only collected; one still running is killed first. wait_exit
// also joins the reader, which must happen before the std::thread is destroyed, or the program
// terminates.
server::~server() {
    if (!wait_exit(0ms)) {
        kill(pid, SIGKILL);
        wait_exit(5s);
    }
}

// Runs on the reader thread until both streams have ended. The lock is held only to append, not
// while waiting for output, so out and err can be called at any time.
void server::read_output(int out_fd, int err_fd) {
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<std::string *, 2> texts{&out_text, &err_text};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) { // end of the pipe, or EIO once the pty has no writer
                ::close(fds[i].fd);
                // poll ignores a negative descriptor, so the finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open_fds;
                continue;
            }
            std::lock_guard<std::mutex> hold(lock);
            texts[i]->append(buf, static_cast<std::size_t>(n));
            changed.notify_all();
        }
    }
}

// Searches everything printed since the start, so text that came before the call matches at once.
// To wait for a second occurrence, look for something longer than the repeated text.
bool server::wait_stdout(std::string_view text, ms timeout) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, timeout, [&] { return out_text.find(text) != std::string::npos; });
}

std::string server::out() {
    std::lock_guard<std::mutex> hold(lock);
    return out_text;
}

std::string server::err() {
    std::lock_guard<std::mutex> hold(lock);
    return err_text;
}

// Gives the raw wait status, or nothing if the process is still running at the timeout. The status
// is kept because a process can be collected only once; later calls return the stored one.
std::optional<int> server::wait_exit(ms timeout) {
    if (!status)
        eventually(
            [&] {
                int st = 0;
                if (waitpid(pid, &st, WNOHANG) == pid)
                    status = st;
                return status.has_value();
            },
            timeout);
    // Once the process is gone its console is complete: take the rest of it.
    if (status && reader.joinable())
        reader.join();
    return status;
}

std::optional<int> server::stop(int sig, ms timeout) {
    kill(pid, sig);
    return wait_exit(timeout);
}

int server::threads() const {
    return proc::threads(pid);
}

int server::descriptors() const {
    return proc::descriptors(pid);
}

double server::cpu_seconds() const {
    proc::stat_line stat;
    return proc::read_stat(pid, stat) ? proc::cpu_seconds(stat) : -1;
}

// Gives a duplicate of the server's own descriptor, or a negative value on failure. It refers to
// the same open file, so the socket stays open until this copy is closed too; closing it is up to
// the caller.
int server::copy_descriptor(int target) const {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
    ::close(pidfd);
    return copy;
}

conn &conn::operator=(conn &&other) noexcept {
    // Without this test a self-assignment would close the socket it is meant to keep. Setting
    // other.fd to -1 leaves one owner to close it.
    if (this != &other) {
        close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

conn::~conn() {
    close();
}

void conn::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool conn::send(const bytes &data) const {
    std::size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into a false return instead of a SIGPIPE that would kill the test.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bytes conn::recv(std::size_t n, ms timeout) const {
    bytes got(n);
    std::size_t have = 0;
    read_exactly(fd, got, have, timeout);
    got.resize(have);
    return got;
}

bytes conn::recv_for(ms window) const {
    bool closed = false;
    return recv_to_end(closed, window);
}

// Returns whatever arrived in either case; closed is true only if the peer ended or reset the
// connection, and stays false on a timeout or another error.
bytes conn::recv_to_end(bool &closed, ms timeout) const {
    bytes all;
    closed = false;
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        // The clock is checked as well, since a peer that never stops sending would keep the
        // socket readable past the deadline.
        if (clock_type::now() >= deadline || !readable_by(fd, deadline))
            return all;
        std::uint8_t buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) {
            closed = true;
            return all;
        }
        if (r < 0)
            return all;
        all.insert(all.end(), buf, buf + r);
    }
}

server_options program(std::string binary, std::vector<std::string> args, std::string stdin_path) {
    server_options opts;
    opts.args = std::move(args);
    opts.stdout_tty = false;
    opts.wait_banner = false;
    opts.binary = std::move(binary);
    opts.stdin_path = std::move(stdin_path);
    return opts;
}

// A process still running and one killed by a signal both give -1, which no normal exit status can
// be.
int exit_status(server &process, ms timeout) {
    const auto st = process.wait_exit(timeout);
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

namespace {

// The first number named key in v, its members and items in the order
// written; nullptr when there is none.
const json::value *first_number(const json::value &v, std::string_view key) {
    // Looks inside each item before going on to the next: in {"a": {"x": 1}, "x": 2} the first x
    // is 1. A member with the right name that isn't a number is searched, not returned.
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        const json::value &item = v.items[i];
        if (v.type == json::kind::object && v.names[i] == key && item.type == json::kind::number)
            return &item;
        if (const json::value *inner = first_number(item, key))
            return inner;
    }
    return nullptr;
}

} // namespace

double field(const std::string &text, const std::string &key) {
    json::value doc;
    std::string error;
    json::parse(text, doc, error);
    const json::value *v = first_number(doc, key);
    return v != nullptr ? std::stod(v->text) : std::nan("");
}

conn connect_from(const char *source, std::uint16_t port, bool pending) {
    conn c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (pending ? SOCK_NONBLOCK : 0), 0));
    if (c.fd < 0)
        die("socket");
    // Each send of a test is one segment, as the test means it.
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; only the source address is fixed. If
    // binding or connecting fails, the returned fd is -1. A pending connection may come back with
    // its handshake still under way.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        bind(c.fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
        c.close();
        return c;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
        !(pending && errno == EINPROGRESS))
        c.close();
    return c;
}

conn connect_to(std::uint16_t port) {
    return connect_from("127.0.0.1", port);
}

conn connect_server() {
    return connect_to(SERVER_PORT);
}

conn connect_server_from(const char *source, bool pending) {
    return connect_from(source, SERVER_PORT, pending);
}

bytes room_hello(std::string_view code) {
    return cat({VERSION, b(code)});
}

long long tcp_ext_counter(std::string_view name) {
    return proc::net_counter("/proc/net/netstat", "TcpExt", name);
}

// Goes through the handshake: the server's greeting, the client's version, then the two-byte seat.
// If a step fails the seat is left empty, and the connection is returned all the same, so callers
// check the seat.
conn admit(bytes *seat) {
    conn c = connect_server();
    bytes got;
    if (c.fd >= 0 && c.recv(4) == b("VUZU") && c.send(VERSION))
        got = c.recv(2);
    if (seat != nullptr)
        *seat = got;
    return c;
}

game seat_game() {
    game g;
    bytes seat;
    g.p1 = admit(&seat);
    EXPECT_EQ(hex(seat), hex(b("P1")));
    g.p2 = admit(&seat);
    EXPECT_EQ(hex(seat), hex(b("P2")));
    return g;
}

bytes await_launch(const conn &p2) {
    return p2.recv(BALL_MSG_LEN, COUNTDOWN + 3s);
}

// srand(1) is the generator's default state.
bytes expected_launch(int draw) {
    // Seeding on each call restarts the sequence, so draw counts from 1 whatever was drawn before:
    // draw 2 discards one value and uses the second. The server must draw from the same C
    // library's rand for the two to agree.
    std::srand(1);
    int r = 0;
    for (int k = 0; k < draw; ++k)
        r = std::rand(); // NOLINT(cert-msc30-c,cert-msc50-cpp)
    return of(launch_message(launch_angle(r)));
}

void raise_own_descriptor_limit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

int listen_loopback(std::uint16_t &port, int backlog) {
    std::string error;
    const int fd = listen_on("127.0.0.1", port, backlog, error);
    if (fd < 0)
        ADD_FAILURE() << "listener: " << error;
    return fd;
}

// How long a fake server waits for its client to connect, and the pause
// before each chunk it sends.
constexpr ms FAKE_ACCEPT_WAIT = 5s;
constexpr ms FAKE_CHUNK_GAP = 100ms;
constexpr ms FAKE_CLOSE_WAIT = 10s;

fake_server::fake_server(std::vector<bytes> list, fake_server_options opts)
    : chunks(std::move(list)), options(opts) {
    enter_private_network();
    // Opened here rather than on the worker, so a client can connect as soon as the constructor
    // returns; the backlog holds it until the worker accepts.
    listener = listen_loopback(options.port, 1);
    worker = std::thread([this] { serve(); });
}

fake_server::~fake_server() {
    // The worker still uses the listener, so it must finish before the listener is closed.
    if (worker.joinable())
        worker.join();
    if (listener >= 0)
        close(listener);
}

// Joins the worker first, which makes reading version without a lock sound. It therefore blocks
// until the whole exchange has ended, up to FAKE_CLOSE_WAIT longer if the client stays connected.
bytes fake_server::version_received() {
    if (worker.joinable())
        worker.join();
    return version;
}

void fake_server::serve() {
    if (listener < 0 || !readable_by(listener, clock_type::now() + FAKE_ACCEPT_WAIT))
        return;
    const conn c(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (options.no_delay) {
        const int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The list is a script run in order: a chunk with bytes is sent, and an empty one marks the
    // point where the client's version is read.
    for (const auto &chunk : chunks) {
        if (chunk.empty()) {
            version = c.recv(VERSION.size());
            continue;
        }
        std::this_thread::sleep_for(FAKE_CHUNK_GAP);
        c.send(chunk);
    }
    // Hanging up means the server closes first, after linger, when c goes out of scope. Otherwise
    // it discards what the client sends until the client closes.
    if (options.hang_up) {
        std::this_thread::sleep_for(options.linger);
    } else {
        bool closed = false;
        c.recv_to_end(closed, FAKE_CLOSE_WAIT);
    }
}

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "virez-test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place. If it fails, path stays empty and the
    // destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr)
        path = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> temp_dir::files() const {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(path))
        names.push_back(e.path().filename());
    return names;
}

} // namespace harness
