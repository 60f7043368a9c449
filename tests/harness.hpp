// Test harness: the real server binary, run in this process's own network
// namespace, and raw TCP clients that speak to it byte by byte.
#pragma once

#include "proc.hpp"
#include "protocol.hpp"
#include "server.hpp"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;
using ms = std::chrono::milliseconds;

// The bytes of a text, without a terminator; NULs inside a string_view stay.
bytes b(std::string_view text);
bytes cat(std::initializer_list<bytes> parts);
bytes repeat(const bytes &part, std::size_t times);
// The bytes of a message built as an array, to compare with what arrived.
bytes of(const auto &msg) {
    return {msg.begin(), msg.end()};
}
// "56 55 5a 55": what failures print, so a wrong byte is easy to spot.
std::string hex(const bytes &data);

// How many times `part` occurs in text.
int occurrences(const std::string &text, const std::string &part);

// A ball message whose 24-byte state holds first, first + 1, ...
bytes ball(std::uint8_t first = 0x01);

using clock_type = std::chrono::steady_clock;

// The server's first two lines: its port, in decimal and in hexadecimal, and
// its protocol version.
std::string banner();
inline const std::string BANNER = banner();

inline const bytes VERSION = of(VERSION_STRING);

// The countdown between the seat "P2" and the launch, and the console's lines
// of it, one a second and the last as the ball goes.
inline constexpr std::chrono::seconds COUNTDOWN{COUNTDOWN_SECONDS};
std::vector<std::string> countdown_lines();

// The server's cap on handshakes under the hard descriptor limit it is
// started with (server_options::nofile), to which it raises its own.
inline constexpr std::size_t LOBBY_CAP = handshake_cap(20000);

struct server_options {
    std::vector<std::string> args = {};
    std::vector<std::string> env = {};
    // Standard output on a terminal, or on a pipe as under a service manager;
    // read as it comes either way.
    bool stdout_tty = true;
    // Wait for the banner before returning; off for start-ups that fail.
    bool wait_banner = true;
    // The descriptor limit the server starts with, as a shell would set it.
    rlimit nofile{1024, 20000};
    // Starts the server with SIGINT already pending.
    bool sigint_pending = false;
    // The binary: the ordinary build unless a test needs another.
    std::string binary = {};
    // Standard input: nothing to read, unless a program under test needs it.
    std::string stdin_path = "/dev/null";
};

// One server process, ended by its PID when the test is done.
struct server {
    explicit server(server_options opts = {});
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Waits until standard output holds `text`, or the time runs out.
    bool wait_stdout(std::string_view text, ms timeout = 3s);
    std::string out();
    std::string err();
    // Sends sig and waits for the process to end. Both give its wait status,
    // or nothing when it did not end in time.
    std::optional<int> stop(int sig, ms timeout = 5s);
    std::optional<int> wait_exit(ms timeout = 5s);
    // Entries of /proc/PID/task and /proc/PID/fd.
    int threads() const;
    int descriptors() const;
    // User and system CPU time used so far, from /proc/PID/stat.
    double cpu_seconds() const;
    // A descriptor of this process for the server's descriptor `target`, or
    // -1: to look at the server's own sockets.
    int copy_descriptor(int target) const;

    pid_t pid = -1;

  private:
    void read_output(int out_fd, int err_fd);
    std::mutex lock;
    std::condition_variable changed;
    std::string out_text, err_text;
    std::thread reader;
    std::optional<int> status;
};

// A client connection; closed when it goes out of scope.
struct conn {
    conn() = default;
    explicit conn(int descriptor) : fd(descriptor) {}
    conn(conn &&other) noexcept : fd(other.fd) { other.fd = -1; }
    conn &operator=(conn &&other) noexcept;
    ~conn();
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;

    bool send(const bytes &data) const;
    // Up to n bytes, fewer when the connection ends or the time runs out.
    bytes recv(std::size_t n, ms timeout = 3s) const;
    // Everything that arrives within the window.
    bytes recv_for(ms window) const;
    // Everything until the peer closes; `closed` tells whether it did so
    // within the timeout.
    bytes recv_to_end(bool &closed, ms timeout = 3s) const;
    void close();

    int fd = -1;
};

// Moves this test process into a network namespace of its own, with `lo` up,
// once: every server it starts and every socket it opens afterwards live there.
void enter_private_network();

// Another program of the project run as the server is, as a command: its
// console read as it runs, standard input from stdin_path.
server_options program(std::string binary, std::vector<std::string> args,
                       std::string stdin_path = "/dev/null");
// The first number named key in virez-bench's JSON, read by the tree's one
// JSON reader (nested objects too, in the order written); NaN when absent.
double field(const std::string &text, const std::string &key);

// Its exit status, or -1 when it did not exit in time (it is then killed by its
// PID when it goes out of scope).
int exit_status(server &process, ms timeout = 15s);

// Connects to 127.0.0.1 on the game port, or on another of the test's own.
conn connect_to(std::uint16_t port);
conn connect_server();
// Connects to the game port from a source address of the loopback network
// ("127.0.0.2", ...), as a client of another machine would; with `pending`,
// without waiting for the connection to complete (the descriptor is then
// non-blocking).
conn connect_server_from(const char *source, bool pending = false);
// The same to any port of the test's namespace.
conn connect_from(const char *source, std::uint16_t port, bool pending = false);
// The room door's hello: the version string, then the code.
bytes room_hello(std::string_view code);
// Connects, takes the greeting, sends the version string and returns the
// connection with the seat message it received (empty on failure).
conn admit(bytes *seat = nullptr);

// The lobby and the interrupt thread, and a sanitizer runtime's own thread
// where the build has one.
inline constexpr int BASELINE_THREADS = proc::SERVER_THREADS + VIREZ_RUNTIME_THREADS;
// The standard streams, the two listening sockets and the lobby's epoll
// instance.
inline constexpr int BASELINE_DESCRIPTORS = 6;

struct game {
    conn p1, p2;
};
// Seats two clients; fails the test unless they get "P1" and "P2".
game seat_game();

// Reads player two's launch ball message: 25 bytes within the countdown and a
// margin.
bytes await_launch(const conn &p2);

// The launch ball message that the k-th draw of the server's unseeded
// generator gives (1 is the first game's: FIRST_LAUNCH).
bytes expected_launch(int draw);

// A TCP counter of this network namespace's /proc/net/netstat ("TcpExt:"
// lines), as ListenOverflows; -1 when absent.
long long tcp_ext_counter(std::string_view name);

// Raises this process's soft descriptor limit to its hard one.
void raise_own_descriptor_limit();

// A port of the test's own namespace where only a scripted listener answers.
inline constexpr std::uint16_t FAKE_PORT = 47005;

// A listening socket on 127.0.0.1, SO_REUSEADDR set; port 0 takes one the
// kernel picks and writes it back. Fails the test and returns -1 when the
// bind or the listen fails.
int listen_loopback(std::uint16_t &port, int backlog);

// In a fake server's list of chunks: read the version string there.
inline const bytes AWAIT_VERSION = {};

struct fake_server_options {
    std::uint16_t port = FAKE_PORT;
    // After the last chunk: hang up once `linger` has passed, long enough
    // for a client to read the last chunk before the close; or, when off,
    // wait up to 10 s for the client to close first.
    bool hang_up = true;
    ms linger = 0ms;
    // TCP_NODELAY on the connection, so that no chunk waits for another.
    bool no_delay = false;
};

// A listener in place of the server (entering this process's own network
// namespace) that sends its list of chunks to the one client it accepts
// within 5 s, each in a send of its own 100 ms after the one before, so that
// the client receives them apart; an empty chunk (AWAIT_VERSION) stands for
// reading the version string.
struct fake_server {
    explicit fake_server(std::vector<bytes> list, fake_server_options opts = {});
    ~fake_server();
    fake_server(const fake_server &) = delete;
    fake_server &operator=(const fake_server &) = delete;

    // What the client sent for its version string, once the conversation is over.
    bytes version_received();

  private:
    void serve();
    std::vector<bytes> chunks;
    fake_server_options options;
    int listener = -1;
    std::thread worker;
    bytes version;
};

// A directory of the test's own under the system's temporary directory,
// removed with what it holds; path is empty when it could not be made.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    // The names of the files in it.
    std::vector<std::string> files() const;
    std::string path;
};

// Polls `done` until it holds or the time runs out.
template <typename Pred> bool eventually(Pred done, ms timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace harness
