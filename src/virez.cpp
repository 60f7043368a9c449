// virez: the process, its listening socket, and the lobby that admits clients
// and pairs them into games.
#include "server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <thread>
#include <vector>

namespace {

inline constexpr int LISTEN_BACKLOG = 5;

// What the lobby accepts at one wake-up at most: as many connections as the
// backlog holds (Linux queues one more than LISTEN_BACKLOG), so that a
// flood's connections leave the backlog as fast as they arrive and an honest
// client's connection finds room there, while the handshakes already
// answered are judged again after every few accepts.
inline constexpr int ACCEPTS_PER_WAKE = LISTEN_BACKLOG + 1;

// When a player_pair cannot be allocated, admission pauses this long and
// tries again instead of giving up.
inline constexpr std::chrono::milliseconds ALLOC_RETRY_PAUSE{100};

// When accepting fails for want of a descriptor or of kernel memory, the next
// attempt waits this long. The connection stays queued in the backlog either
// way; retrying at once would spin a core and flood standard error with the
// same line until something is freed.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// The listening socket: -1 until opened. Written once by main before any game
// thread exists, read by the admission loop and, from the interrupt thread,
// by terminate; atomic because that thread starts before it is written.
std::atomic<int> server_sock{-1};

// Ends the process on SIGINT: the termination line after everything printed
// before it, the listening socket closed, status 1. Runs on an ordinary
// thread (see interrupt_waiter), so buffered output is safe here; _exit ends
// the process without running destructors under live game threads.
[[noreturn]] void terminate(int /*signal*/) {
    // Held until the end: no other thread's line can follow the termination line.
    flockfile(stdout);
    std::fputs("virez terminating... \n", stdout);
    std::fflush(stdout);
    const int sock = server_sock.load();
    if (sock != -1)
        close(sock);
    _exit(1);
}

// The signal set that holds SIGINT alone.
sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

// SIGINT is blocked in every thread from the first line of main; this thread
// alone takes it, synchronously, and carries out terminate outside any
// signal handler.
void *interrupt_waiter(void * /*unused*/) {
    const sigset_t set = interrupt_set();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    terminate(sig);
}

// Blocks SIGINT in the calling thread and so in every thread started after.
void block_interrupt() {
    const sigset_t set = interrupt_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Starts the thread that takes SIGINT; block_interrupt must have run.
void catch_interrupt() {
    pthread_t waiter{};
    if (pthread_create(&waiter, nullptr, interrupt_waiter, nullptr) != 0) {
        // Without the waiter, SIGINT keeps its default action rather than
        // staying blocked for ever.
        const sigset_t set = interrupt_set();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    pthread_detach(waiter);
}

// Each game holds two descriptors, so a shell's default soft limit of 1024
// would cap the server at about 500 games: use all the hard limit allows.
void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Creates, binds and listens on the server's TCP socket on every local IPv4
// address. Ends the process with status 255 when the bind fails.
int open_listener(std::uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    // The console contract goes on after a failed socket(): its line, then
    // the bind's on the descriptor -1 ("bind: Bad file descriptor") and
    // status 255, as docs/behaviour.md gives them.
    if (sock == -1)
        std::perror("socket");

    // Lets a restarted server bind while its old connections linger in TIME_WAIT.
    const int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        std::perror("bind");
        // Nothing is pending on standard output before the banner.
        _exit(255);
    }
    // The console contract goes on after a failed listen as well: its line,
    // then the banner, and the lobby runs on whatever the socket gives.
    if (listen(sock, LISTEN_BACKLOG) < 0)
        std::perror("listen");
    // Non-blocking, so that accepting at a wake-up stops when the backlog is
    // empty rather than waiting for the next connection.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    return sock;
}

using lobby_clock = std::chrono::steady_clock;

// A connection greeted and not yet judged.
struct handshake {
    std::int32_t sock;
    sockaddr_in addr;
    lobby_clock::time_point deadline;
};

// The connections in their handshake, in the order they were accepted, which
// is also the order their bounds run out. Touched by the lobby alone.
std::vector<handshake> handshakes;
std::vector<pollfd> lobby_fds;

// What an accept came to.
enum class accepted : std::uint8_t { one, none_waiting, out_of_resources, failed };

// Accepts one connection into h, its bound counted from now. A connection in
// its handshake is non-blocking, so that no send to a peer that takes nothing
// (a zero window) can hold up the lobby; it is made blocking again when
// seated.
accepted accept_one(handshake &h) {
    socklen_t len = sizeof h.addr;
    h.sock = accept4(server_sock.load(), reinterpret_cast<sockaddr *>(&h.addr), &len, SOCK_NONBLOCK);
    if (h.sock == -1) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return accepted::none_waiting;
        // The console contract: the failure's line, and the lobby goes on.
        std::perror("accept");
        return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ? accepted::out_of_resources
                                                                                 : accepted::failed;
    }
    h.deadline = lobby_clock::now() + HANDSHAKE_TIMEOUT;
    // Every server message is a few bytes that must leave at once, not
    // wait for the peer's acknowledgement of the one before.
    const int one = 1;
    setsockopt(h.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A send waits at most a slice at a time, so that one to a peer that
    // takes nothing ends within SEND_BOUND (send_message).
    const timeval slice{.tv_sec = SEND_SLICE.count() / 1000, .tv_usec = (SEND_SLICE.count() % 1000) * 1000};
    setsockopt(h.sock, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    return accepted::one;
}

// Waits until a handshake has an answer or has run out of time, or a
// connection can be accepted; returns with lobby_fds[0] for the listening
// socket (polled only from accept_resumes on) and lobby_fds[1 + i] for
// handshakes[i].
void wait_lobby(lobby_clock::time_point accept_resumes) {
    const auto now = lobby_clock::now();
    const bool accepting = now >= accept_resumes;
    lobby_fds.clear();
    lobby_fds.push_back({accepting ? server_sock.load() : -1, POLLIN, 0});
    std::transform(handshakes.begin(), handshakes.end(), std::back_inserter(lobby_fds),
                   [](const handshake &h) {
                       return pollfd{h.sock, POLLIN, 0};
                   });
    int timeout = -1;
    auto until = accepting ? lobby_clock::time_point::max() : accept_resumes;
    if (!handshakes.empty())
        until = std::min(until, handshakes.front().deadline);
    if (until != lobby_clock::time_point::max())
        timeout = poll_millis(until);
    // Nothing is ready when the wait fails (it cannot be interrupted: SIGINT
    // is blocked here); the bounds are looked at all the same.
    if (poll(lobby_fds.data(), lobby_fds.size(), timeout) < 0)
        for (pollfd &p : lobby_fds)
            p.revents = 0;
}

// Judges a handshake taken out of the lobby; true when it passed, with its
// descriptor and peer address left in sock and addr, blocking again.
bool judge(const handshake &h, std::int32_t &sock, sockaddr_in &addr) {
    if (!check_version(h.sock))
        return false;
    fcntl(h.sock, F_SETFL, fcntl(h.sock, F_GETFL) & ~O_NONBLOCK);
    sock = h.sock;
    addr = h.addr;
    return true;
}

// Serves the lobby until a connection passes the handshake; leaves its
// descriptor and peer address in sock and addr. Every connection in its
// handshake is waited on at once, each with its own bound, so a silent or
// slow client costs only its own seat; clients are seated in the order their
// answers are judged, and answers that arrive together in the order of their
// accepts.
void next_player(std::int32_t &sock, sockaddr_in &addr) {
    // No accept before this, after one failed for want of a descriptor.
    static lobby_clock::time_point accept_resumes;
    for (;;) {
        wait_lobby(accept_resumes);
        // Every handshake with an answer or out of time is judged, in the
        // order of the accepts, until one passes; the rest stay in order.
        const auto now = lobby_clock::now();
        bool seated = false;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < handshakes.size(); ++i) {
            const handshake h = handshakes[i];
            const bool due = lobby_fds[i + 1].revents != 0 || now >= h.deadline;
            if (seated || !due)
                handshakes[kept++] = h;
            else
                seated = judge(h, sock, addr);
        }
        handshakes.resize(kept);
        if (seated)
            return;
        if ((lobby_fds[0].revents & POLLIN) == 0)
            continue;
        for (int n = 0; n < ACCEPTS_PER_WAKE && !seated; ++n) {
            handshake h{};
            const accepted result = accept_one(h);
            if (result == accepted::out_of_resources)
                accept_resumes = lobby_clock::now() + ACCEPT_RETRY_PAUSE;
            if (result != accepted::one)
                break;
            // A full lobby: the newcomer takes the oldest handshake's place.
            if (handshakes.size() >= MAX_HANDSHAKES) {
                const handshake oldest = handshakes.front();
                handshakes.erase(handshakes.begin());
                seated = judge(oldest, sock, addr);
            }
            if (greet(h.sock))
                handshakes.push_back(h);
        }
        if (seated)
            return;
    }
}

// A pair whose game thread could not start: both players learn that their
// game is over, and both connections are closed.
void abandon_pair(player_pair *pair) {
    for (int sock : {pair->player1_sock, pair->player2_sock}) {
        if (send_text_or_close(sock, ENDED_NOTICE))
            close(sock);
    }
    delete pair;
}

// Seats clients two by two and starts a game thread for each pair; never
// waits for a game.
[[noreturn]] void admit_players() {
    for (;;) {
        auto *pair = new (std::nothrow) player_pair();
        if (pair == nullptr) {
            std::this_thread::sleep_for(ALLOC_RETRY_PAUSE);
            continue;
        }
        next_player(pair->player1_sock, pair->player1_addr);
        // Whether a seat went is not looked at: the game finds a connection
        // gone at its first receive.
        send_text(pair->player1_sock, SEAT_PLAYER1);
        std::puts("Got a player one.");
        next_player(pair->player2_sock, pair->player2_addr);
        send_text(pair->player2_sock, SEAT_PLAYER2);

        pthread_t game{};
        const int err = pthread_create(&game, nullptr, game_thread, pair);
        if (err != 0) {
            // The console contract: the failure's line, the pair told that
            // its game is over, and the lobby goes on.
            errno = err;
            std::perror("pthread_create");
            abandon_pair(pair);
        }
    }
}

} // namespace

int main() {
    block_interrupt();
    // Line by line whatever standard output is: the C library would buffer a
    // pipe or a file in blocks, so a log or a journal would see the console
    // only in bursts, and a SIGTERM would throw away every line still pending.
    // Set before the interrupt thread exists, since it may print at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    catch_interrupt();
    raise_descriptor_limit();
    handshakes.reserve(MAX_HANDSHAKES);
    lobby_fds.reserve(MAX_HANDSHAKES + 1);
    server_sock.store(open_listener(SERVER_PORT));
    std::printf("virez started at port %i (0x%x).\n", SERVER_PORT, SERVER_PORT);
    std::printf("with protocol version: %s\n", PROTOCOL_VERSION);
    admit_players();
}
