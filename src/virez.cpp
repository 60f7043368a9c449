// virez: the process, its listening socket, and the lobby that admits clients
// and pairs them into games.
#include "book.hpp"
#include "server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The longest queue of connections the system allows (Linux caps it at
// net.core.somaxconn, 4096 by default). The lobby waits on its handshakes side
// by side and drains the queue as fast as it fills, so a short queue saves
// nothing: it only drops honest connections (their SYNs, or their completed
// connections on a full queue) while the CPU is idle, and each drop costs
// that client a second's retransmission.
inline constexpr int LISTEN_BACKLOG = SOMAXCONN;

// What the lobby accepts at one wake-up at most, before it judges the answers
// that arrived meanwhile. The listening socket is non-blocking, so a
// wake-up's accepts end sooner when the queue is empty; 64 accepts take well
// under a millisecond, so a waiting answer is judged within about that, while
// the cost of the wake-up is shared by enough accepts to keep pace with a
// flood; and 64 is far below the lobby's cap, so a wake-up's newcomers never
// displace each other.
inline constexpr int ACCEPTS_PER_WAKE = 64;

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

// The handshakes the lobby holds at most, from the descriptor limit it runs
// under once raised (handshake_cap).
std::size_t lobby_cap = MAX_HANDSHAKES;

void size_lobby() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        lobby_cap = std::max<std::size_t>(handshake_cap(lim.rlim_cur), 1);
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

// The book holds one connection more than its cap: a newcomer is entered
// before the connection it displaces is judged.
inline constexpr std::size_t BOOK_SLOTS = MAX_HANDSHAKES + 1;
inline constexpr std::size_t ROOM_SLOTS = MAX_WAITING_ROOMS + 1;

// A connection that passed its handshake, waiting for next_player's caller.
struct seat {
    std::int32_t sock;
    sockaddr_in addr;
};

// A room code, as the lobby's table of waiting rooms finds it: the code's
// characters within a waiting room's hello.
using room_code = std::string_view;

room_code code_of(const held_connection &h) {
    return {std::next(h.hello.data(), VERSION_STRING_LEN), ROOM_CODE_LEN};
}

// The code table's hash is keyed with a secret drawn at start-up: the codes
// are the clients' choice, and a client that knew the hash could make all its
// codes probe the same entries.
std::uint64_t code_hash_key = 0;

void draw_code_hash_key() {
    if (getrandom(&code_hash_key, sizeof code_hash_key, GRND_NONBLOCK) != sizeof code_hash_key)
        code_hash_key = static_cast<std::uint64_t>(lobby_clock::now().time_since_epoch().count());
}

inline constexpr std::size_t ROOM_TABLE_BITS = std::bit_width(2 * ROOM_SLOTS - 1);

// FNV-1a over the code, started from the key.
std::size_t code_hash(room_code code) {
    const std::uint64_t h = std::accumulate(
        code.begin(), code.end(), 14695981039346656037ULL ^ code_hash_key,
        [](std::uint64_t acc, char c) { return (acc ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL; });
    return static_cast<std::size_t>(h >> (64 - ROOM_TABLE_BITS));
}

// The lobby's state, touched by the lobby alone: its handshakes, from both
// doors; its waiting rooms, each a room's first player, and their codes; its
// epoll instance (both listening sockets, every handshake and every waiting
// room); and the players seated at the last wake-up, handed out one at a
// time from seated_next on.
connection_book<BOOK_SLOTS> book;
connection_book<ROOM_SLOTS> rooms;
index_table<ROOM_TABLE_BITS> room_codes;
int lobby_epoll = -1;
int room_sock = -1;
std::vector<epoll_event> lobby_events;
std::vector<slot_index> due;
std::vector<slot_index> rooms_left;
std::vector<seat> seated;
std::size_t seated_next = 0;

auto room_code_of() {
    return [](std::int32_t s) { return code_of(rooms.at(s)); };
}

// The keys of the epoll events: the two listening sockets', a handshake's
// slot, and a waiting room's slot with ROOM_KEY_BIT set.
inline constexpr std::uint64_t LISTENER_KEY = ~std::uint64_t{0};
inline constexpr std::uint64_t ROOM_LISTENER_KEY = LISTENER_KEY - 1;
inline constexpr std::uint64_t ROOM_KEY_BIT = std::uint64_t{1} << 32;

// Waits on the listening sockets for connections, or, while accepting is
// paused, on nothing.
void watch_listeners(bool accepting) {
    epoll_event ev{};
    ev.events = accepting ? std::uint32_t{EPOLLIN} : 0U;
    ev.data.u64 = LISTENER_KEY;
    epoll_ctl(lobby_epoll, EPOLL_CTL_MOD, server_sock.load(), &ev);
    if (room_sock != -1) {
        ev.data.u64 = ROOM_LISTENER_KEY;
        epoll_ctl(lobby_epoll, EPOLL_CTL_MOD, room_sock, &ev);
    }
}

// The room door's listening socket on every local IPv4 address, or -1 when
// it cannot be opened: the server then runs with the public door alone, and
// says why on standard error. The public door's console is not touched.
int open_room_door() {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ROOM_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (sock == -1 || setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(sock, LISTEN_BACKLOG) != 0) {
        std::fprintf(stderr, "virez: no room door at port %i: %s\n", ROOM_PORT, std::strerror(errno));
        if (sock != -1)
            close(sock);
        return -1;
    }
    return sock;
}

// The lobby's epoll instance, with the listening sockets in it. Retried after
// a pause while the system has no descriptor or memory for it. Runs before
// the listening socket is published in server_sock, so that this use of it
// comes before terminate's close.
void open_lobby(int listener) {
    while ((lobby_epoll = epoll_create1(EPOLL_CLOEXEC)) == -1)
        std::this_thread::sleep_for(ALLOC_RETRY_PAUSE);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = LISTENER_KEY;
    epoll_ctl(lobby_epoll, EPOLL_CTL_ADD, listener, &ev);
    room_sock = open_room_door();
    if (room_sock != -1) {
        ev.data.u64 = ROOM_LISTENER_KEY;
        epoll_ctl(lobby_epoll, EPOLL_CTL_ADD, room_sock, &ev);
    }
    draw_code_hash_key();
    lobby_events.resize(BOOK_SLOTS + ROOM_SLOTS + 2);
    due.reserve(2 * BOOK_SLOTS);
    rooms_left.reserve(ROOM_SLOTS);
    seated.reserve(BOOK_SLOTS + ACCEPTS_PER_WAKE);
}

// What an accept came to.
enum class accepted : std::uint8_t { one, none_waiting, out_of_resources, failed };

// Accepts one connection from listener into sock and addr. A connection in
// its handshake is non-blocking, so that no send to a peer that takes
// nothing (a zero window) can hold up the lobby; it is made blocking again
// when its game starts or it is seated.
accepted accept_one(int listener, std::int32_t &sock, sockaddr_in &addr) {
    socklen_t len = sizeof addr;
    sock = accept4(listener, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_NONBLOCK);
    if (sock == -1) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return accepted::none_waiting;
        // The console contract: the failure's line, and the lobby goes on.
        std::perror("accept");
        return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ? accepted::out_of_resources
                                                                                 : accepted::failed;
    }
    // Every server message is a few bytes that must leave at once, not
    // wait for the peer's acknowledgement of the one before.
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A send waits at most a slice at a time, so that one to a peer that
    // takes nothing ends within SEND_BOUND (send_message).
    const timeval slice{.tv_sec = SEND_SLICE.count() / 1000, .tv_usec = (SEND_SLICE.count() % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    return accepted::one;
}

void make_blocking(int sock) {
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) & ~O_NONBLOCK);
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

// Starts a game thread for a pair whose seats have been sent.
void start_game(player_pair *pair) {
    pthread_t game{};
    const int err = pthread_create(&game, nullptr, game_thread, pair);
    if (err != 0) {
        // The console contract: the failure's line, the pair told that its
        // game is over, and the lobby goes on.
        errno = err;
        std::perror("pthread_create");
        abandon_pair(pair);
    }
}

// Takes a waiting room out of the lobby: out of the epoll instance, the code
// table and the book.
held_connection take_room(slot_index s) {
    epoll_ctl(lobby_epoll, EPOLL_CTL_DEL, rooms.at(s).sock, nullptr);
    room_codes.erase(s, code_hash, room_code_of());
    return rooms.take(s);
}

// Ends a waiting room whose friend has not come in time, or which a full
// lobby gives up: its player learns there is no game ("DD"), and the
// connection is closed. The send does not wait: the socket is non-blocking.
void end_room(slot_index s) {
    const held_connection room = take_room(s);
    send_text(room.sock, ENDED_NOTICE);
    close(room.sock);
}

// Opens a room for the first player of a code: "P1", and it waits, watched
// only for its end (what it sends waits for the game). A full lobby gives up
// the oldest waiting room of the source that holds the most.
void open_room(const held_connection &h) {
    std::int32_t sock = h.sock;
    if (!send_text_or_close(sock, SEAT_PLAYER1))
        return;
    const slot_index s = rooms.add(sock, h.addr, lobby_clock::now() + ROOM_WAIT, door::room_door);
    rooms.at(s).hello = h.hello;
    rooms.at(s).hello_len = h.hello_len;
    room_codes.insert(code_of(rooms.at(s)), s, code_hash);
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = ROOM_KEY_BIT | static_cast<std::uint64_t>(s);
    // A room the lobby cannot watch would hold its descriptor unseen.
    if (epoll_ctl(lobby_epoll, EPOLL_CTL_ADD, sock, &ev) != 0) {
        end_room(s);
        return;
    }
    if (rooms.size() > MAX_WAITING_ROOMS)
        end_room(rooms.displaced());
}

// A room door's connection with a whole hello: the friend of the room
// waiting under its code, seated "P2" with the game started; or else the
// first of a new room.
void enter_room(const held_connection &h) {
    const std::int32_t waiting = room_codes.find(code_of(h), code_hash, room_code_of());
    if (waiting == -1) {
        open_room(h);
        return;
    }
    const held_connection first = take_room(waiting);
    auto *pair = new (std::nothrow) player_pair();
    if (pair == nullptr) {
        for (const int sock : {first.sock, h.sock}) {
            send_text(sock, ENDED_NOTICE);
            close(sock);
        }
        return;
    }
    *pair = player_pair{.player1_sock = first.sock,
                        .player2_sock = h.sock,
                        .player1_addr = first.addr,
                        .player2_addr = h.addr};
    make_blocking(first.sock);
    make_blocking(h.sock);
    // Whether the seat went is not looked at, as on the public door.
    send_text(h.sock, SEAT_PLAYER2);
    start_game(pair);
}

// What a room door's hello has come to so far.
enum class hello_state : std::uint8_t { incomplete, whole, wrong };

// Reads what is missing of a room door's hello, without waiting; wrong as
// soon as a byte is, or when the connection has ended or failed.
hello_state read_hello(held_connection &h) {
    const ssize_t got =
        recv(h.sock, std::next(h.hello.data(), h.hello_len), ROOM_HELLO_LEN - h.hello_len, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return hello_state::incomplete;
    if (got <= 0)
        return hello_state::wrong;
    h.hello_len = static_cast<std::uint8_t>(h.hello_len + got);
    if (!room_hello_prefix_valid(std::span(h.hello).first(h.hello_len)))
        return hello_state::wrong;
    return h.hello_len == ROOM_HELLO_LEN ? hello_state::whole : hello_state::incomplete;
}

// Judges a handshake on what it has sent. A public door's is judged at once:
// when it passes, it is seated, blocking again; otherwise it has been sent
// "EP" and closed. A room door's hello may come in pieces: while it is
// incomplete and this is not its last chance (its bound, or a full lobby),
// it stays; whole, it enters its room; wrong, it gets "EP" and is closed.
// A judged connection leaves the epoll instance first (a closed descriptor
// would stay there while any copy of it lived elsewhere).
void judge(slot_index s, bool last_chance) {
    hello_state state = hello_state::wrong;
    if (book.at(s).from == door::room_door) {
        state = read_hello(book.at(s));
        if (state == hello_state::incomplete && !last_chance)
            return;
    }
    const held_connection h = book.take(s);
    epoll_ctl(lobby_epoll, EPOLL_CTL_DEL, h.sock, nullptr);
    if (h.from == door::room_door) {
        if (state == hello_state::whole) {
            enter_room(h);
        } else {
            send_text(h.sock, VERSION_REJECTION);
            close(h.sock);
        }
        return;
    }
    if (!check_version(h.sock))
        return;
    make_blocking(h.sock);
    seated.push_back(seat{h.sock, h.addr});
}

// Accepts up to ACCEPTS_PER_WAKE connections from a door, greets each and
// enters it in the book; a newcomer beside a full lobby displaces the oldest
// handshake of the source that holds the most, judged at once. Returns false
// when an accept failed for want of a descriptor or of memory: accepting
// then pauses until accept_resumes.
bool accept_connections(int listener, door from, lobby_clock::time_point &accept_resumes) {
    for (int n = 0; n < ACCEPTS_PER_WAKE; ++n) {
        std::int32_t sock = -1;
        sockaddr_in addr{};
        const accepted result = accept_one(listener, sock, addr);
        if (result == accepted::out_of_resources) {
            accept_resumes = lobby_clock::now() + ACCEPT_RETRY_PAUSE;
            watch_listeners(false);
            return false;
        }
        if (result != accepted::one)
            return true;
        const auto deadline = lobby_clock::now() + HANDSHAKE_TIMEOUT;
        if (!greet(sock))
            continue;
        const slot_index s = book.add(sock, addr, deadline, from);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<std::uint64_t>(s);
        // A handshake the lobby cannot wait on is judged at once.
        if (epoll_ctl(lobby_epoll, EPOLL_CTL_ADD, sock, &ev) != 0) {
            judge(s, true);
            continue;
        }
        if (book.size() > lobby_cap)
            judge(book.displaced(), true);
    }
    return true;
}

// One wake-up of the lobby: waits until a handshake has an answer or has run
// out of time, a waiting room's player has gone or its wait has run out, or
// a connection can be accepted. Then, in this order: ends the rooms whose
// players have gone, and those whose wait ran out; judges every handshake
// that is due, in the order of their accepts, seating those that pass and
// pairing rooms; then accepts. The wait costs nothing for a connection with
// nothing to say, and its time-out is the nearest deadline of all.
void serve_lobby() {
    // After an accept failed for want of a descriptor, the listening sockets
    // are left out of the wait until accept_resumes.
    static lobby_clock::time_point accept_resumes;
    static bool paused = false;
    if (paused && lobby_clock::now() >= accept_resumes) {
        watch_listeners(true);
        paused = false;
    }
    auto until = paused ? accept_resumes : lobby_clock::time_point::max();
    if (book.oldest() != NO_SLOT)
        until = std::min(until, book.at(book.oldest()).deadline);
    if (rooms.oldest() != NO_SLOT)
        until = std::min(until, rooms.at(rooms.oldest()).deadline);
    const int timeout = until == lobby_clock::time_point::max() ? -1 : poll_millis(until);
    // Nothing is ready when the wait fails (it cannot be interrupted: SIGINT
    // is blocked here); the bounds are looked at all the same.
    const int ready = std::max(
        epoll_wait(lobby_epoll, lobby_events.data(), static_cast<int>(lobby_events.size()), timeout), 0);
    const auto now = lobby_clock::now();
    bool listener_ready = false;
    bool room_listener_ready = false;
    due.clear();
    rooms_left.clear();
    for (const epoll_event &ev : std::span(lobby_events).first(static_cast<std::size_t>(ready))) {
        if (ev.data.u64 == LISTENER_KEY)
            listener_ready = (ev.events & EPOLLIN) != 0;
        else if (ev.data.u64 == ROOM_LISTENER_KEY)
            room_listener_ready = (ev.events & EPOLLIN) != 0;
        else if ((ev.data.u64 & ROOM_KEY_BIT) != 0)
            rooms_left.push_back(static_cast<slot_index>(ev.data.u64 & ~ROOM_KEY_BIT));
        else
            due.push_back(static_cast<slot_index>(ev.data.u64));
    }
    for (const slot_index s : rooms_left)
        close(take_room(s).sock);
    while (rooms.oldest() != NO_SLOT && rooms.at(rooms.oldest()).deadline <= now)
        end_room(rooms.oldest());
    for (slot_index s = book.oldest(); s != NO_SLOT && book.at(s).deadline <= now; s = book.at(s).newer)
        due.push_back(s);
    std::sort(due.begin(), due.end(),
              [](slot_index a, slot_index b) { return book.at(a).entered_as < book.at(b).entered_as; });
    due.erase(std::unique(due.begin(), due.end()), due.end());
    for (const slot_index s : due)
        judge(s, book.at(s).deadline <= now);
    if (listener_ready && !paused)
        paused = !accept_connections(server_sock.load(), door::public_door, accept_resumes);
    if (room_listener_ready && !paused)
        paused = !accept_connections(room_sock, door::room_door, accept_resumes);
}

// Serves the lobby until a connection has passed the handshake; leaves its
// descriptor and peer address in sock and addr. Every connection in its
// handshake is waited on at once, each with its own bound, so a silent or
// slow client costs only its own seat; clients are seated in the order their
// answers are judged, and answers that arrive together in the order of their
// accepts. Every answer found at a wake-up is judged then, and those that
// passed are handed out one by one before the lobby waits again.
void next_player(std::int32_t &sock, sockaddr_in &addr) {
    while (seated_next == seated.size()) {
        seated.clear();
        seated_next = 0;
        serve_lobby();
    }
    sock = seated[seated_next].sock;
    addr = seated[seated_next].addr;
    ++seated_next;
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

        start_game(pair);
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
    size_lobby();
    const int listener = open_listener(SERVER_PORT);
    open_lobby(listener);
    server_sock.store(listener);
    std::printf("virez started at port %i (0x%x).\n", SERVER_PORT, SERVER_PORT);
    std::printf("with protocol version: %s\n", PROTOCOL_VERSION);
    admit_players();
}
