// virez: the process, its listening socket, and the lobby that admits clients
// and pairs them into games.
#include "protocol.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

inline constexpr int LISTEN_BACKLOG = 5;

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
int opensock(std::uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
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
    if (listen(sock, LISTEN_BACKLOG) < 0)
        std::perror("listen");
    return sock;
}

// Accepts until a connection passes the handshake; leaves its descriptor and
// peer address in sock and addr.
void getplayer(std::int32_t &sock, sockaddr_in &addr) {
    for (;;) {
        socklen_t len = sizeof addr;
        sock = accept(server_sock.load(), reinterpret_cast<sockaddr *>(&addr), &len);
        if (sock == -1) {
            const int err = errno;
            std::perror("accept");
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
            continue;
        }
        // Every server message is a few bytes that must leave at once, not
        // wait for the peer's acknowledgement of the one before.
        const int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A send waits at most a slice at a time, so that one to a peer that
        // takes nothing ends within SEND_BOUND (send_message).
        const timeval slice{.tv_sec = SEND_SLICE.count() / 1000,
                            .tv_usec = (SEND_SLICE.count() % 1000) * 1000};
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
        if (checkplayer(sock) != 0)
            return;
    }
}

// A pair whose game thread could not start: both players learn that their
// game is over, and both connections are closed.
void abandon_pair(player_pair *pair) {
    for (int sock : {pair->player1_sock, pair->player2_sock}) {
        if (sendstr(sock, ENDED_NOTICE) == 0)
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
        getplayer(pair->player1_sock, pair->player1_addr);
        send_text(pair->player1_sock, SEAT_PLAYER1);
        std::puts("Got a player one.");
        getplayer(pair->player2_sock, pair->player2_addr);
        send_text(pair->player2_sock, SEAT_PLAYER2);

        pthread_t game{};
        const int err = pthread_create(&game, nullptr, game_thread, pair);
        if (err != 0) {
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
    server_sock.store(opensock(SERVER_PORT));
    std::printf("virez started at port %i (0x%x).\n", SERVER_PORT, SERVER_PORT);
    std::printf("with protocol version: %s\n", PROTOCOL_VERSION);
    admit_players();
}
