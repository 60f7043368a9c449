// virez: the process, its listening socket, and the lobby that admits clients
// and pairs them into games.
#include "server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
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
// flood; and 64 is far below MAX_HANDSHAKES, so a wake-up's newcomers never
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

// A slot of the lobby's handshake book, or none.
using slot_index = std::int32_t;
inline constexpr slot_index NO_SLOT = -1;

// The book holds one handshake more than the cap: a newcomer is greeted and
// entered before the handshake it displaces is judged.
inline constexpr std::size_t BOOK_SLOTS = MAX_HANDSHAKES + 1;

// A connection greeted and not yet judged, on two lists: the lobby's, in the
// order of the accepts (so also of the deadlines), and its source's, in the
// same order.
struct handshake {
    std::int32_t sock;
    sockaddr_in addr;
    lobby_clock::time_point deadline;
    std::uint64_t accepted_as; // the accept's place in the lobby's order
    slot_index older, newer;
    std::int32_t source;
    slot_index source_older, source_newer;
};

// A source address holding handshakes: how many, its oldest and newest, and
// its place in the book's heap.
struct source_entry {
    std::uint32_t addr; // network order
    std::uint32_t count;
    slot_index oldest, newest;
    std::int32_t heap_place;
};

// The connections in their handshake. Every operation is O(1) but the heap's,
// which is O(log n) in the sources; all its memory is taken at start-up, so
// a lobby under memory pressure allocates nothing.
//
// The heap orders the sources by how many handshakes each holds, most first,
// and among those that hold as many, by whose oldest handshake is oldest: its
// top's oldest handshake is the one a full lobby gives up. A flood from one
// source (or from a few) then displaces its own handshakes, and a client
// with one handshake keeps it while any other source holds two; when every
// source holds one, the oldest of all goes, as the bound would have it next.
class handshake_book {
  public:
    handshake_book() noexcept {
        for (std::size_t i = 0; i < BOOK_SLOTS; ++i) {
            free_slots[i] = static_cast<slot_index>(BOOK_SLOTS - 1 - i);
            free_sources[i] = static_cast<std::int32_t>(BOOK_SLOTS - 1 - i);
        }
        table.fill(-1);
    }

    [[nodiscard]] std::size_t size() const { return held; }
    [[nodiscard]] const handshake &at(slot_index s) const { return slots[s]; }
    // The oldest handshake, whose deadline is the nearest; NO_SLOT when none.
    [[nodiscard]] slot_index oldest() const { return head; }
    // The oldest handshake of the source that holds the most; NO_SLOT when none.
    [[nodiscard]] slot_index displaced() const { return heap_size == 0 ? NO_SLOT : sources[heap[0]].oldest; }

    // Enters a greeted connection as the newest; size() < BOOK_SLOTS.
    slot_index add(std::int32_t sock, const sockaddr_in &addr, lobby_clock::time_point deadline) {
        const slot_index s = free_slots[--free_slot_count];
        handshake &h = slots[s];
        h = handshake{.sock = sock,
                      .addr = addr,
                      .deadline = deadline,
                      .accepted_as = next_order++,
                      .older = tail,
                      .newer = NO_SLOT,
                      .source = source_of(addr.sin_addr.s_addr),
                      .source_older = NO_SLOT,
                      .source_newer = NO_SLOT};
        (tail == NO_SLOT ? head : slots[tail].newer) = s;
        tail = s;
        source_entry &src = sources[h.source];
        h.source_older = src.newest;
        (src.newest == NO_SLOT ? src.oldest : slots[src.newest].source_newer) = s;
        src.newest = s;
        ++src.count;
        sift_up(src.heap_place);
        ++held;
        return s;
    }

    // Takes a handshake out of the book.
    handshake take(slot_index s) {
        const handshake h = slots[s];
        (h.older == NO_SLOT ? head : slots[h.older].newer) = h.newer;
        (h.newer == NO_SLOT ? tail : slots[h.newer].older) = h.older;
        source_entry &src = sources[h.source];
        (h.source_older == NO_SLOT ? src.oldest : slots[h.source_older].source_newer) = h.source_newer;
        (h.source_newer == NO_SLOT ? src.newest : slots[h.source_newer].source_older) = h.source_older;
        if (--src.count == 0)
            drop_source(h.source);
        else
            sift_down(src.heap_place);
        free_slots[free_slot_count++] = s;
        --held;
        return h;
    }

  private:
    // Open addressing over a table of twice the slots or more, so a probe
    // meets a free entry within a few steps.
    static constexpr std::size_t TABLE_BITS = 12;
    static constexpr std::size_t TABLE_SIZE = std::size_t{1} << TABLE_BITS;
    static_assert(TABLE_SIZE >= 2 * BOOK_SLOTS);

    static std::size_t hash(std::uint32_t addr) { return (addr * 2654435761U) >> (32 - TABLE_BITS); }

    // The entry of a source address, made (and put on the heap) when new.
    std::int32_t source_of(std::uint32_t addr) {
        std::size_t i = hash(addr);
        for (; table[i] != -1; i = (i + 1) % TABLE_SIZE)
            if (sources[table[i]].addr == addr)
                return table[i];
        const std::int32_t e = free_sources[--free_source_count];
        table[i] = e;
        sources[e] = source_entry{
            .addr = addr, .count = 0, .oldest = NO_SLOT, .newest = NO_SLOT, .heap_place = heap_size};
        heap[heap_size++] = e;
        return e;
    }

    // Removes a source that holds nothing from the table (shifting back the
    // entries probed past it) and from the heap.
    void drop_source(std::int32_t e) {
        std::size_t gap = hash(sources[e].addr);
        while (table[gap] != e)
            gap = (gap + 1) % TABLE_SIZE;
        for (std::size_t i = (gap + 1) % TABLE_SIZE; table[i] != -1; i = (i + 1) % TABLE_SIZE) {
            const std::size_t home = hash(sources[table[i]].addr);
            // An entry may fill the gap when its home is not in (gap, i].
            if ((i > gap && (home <= gap || home > i)) || (i < gap && home <= gap && home > i)) {
                table[gap] = table[i];
                gap = i;
            }
        }
        table[gap] = -1;
        const std::int32_t vacated = sources[e].heap_place;
        const std::int32_t last = heap[--heap_size];
        if (last != e) {
            heap[vacated] = last;
            sources[last].heap_place = vacated;
            sift_up(vacated);
            sift_down(sources[last].heap_place);
        }
        free_sources[free_source_count++] = e;
    }

    // Whether source a comes before source b on the heap.
    [[nodiscard]] bool before(std::int32_t a, std::int32_t b) const {
        const source_entry &x = sources[a];
        const source_entry &y = sources[b];
        if (x.count != y.count)
            return x.count > y.count;
        return slots[x.oldest].accepted_as < slots[y.oldest].accepted_as;
    }

    void place(std::int32_t at, std::int32_t e) {
        heap[at] = e;
        sources[e].heap_place = at;
    }

    void sift_up(std::int32_t at) {
        const std::int32_t e = heap[at];
        while (at > 0) {
            const std::int32_t parent = (at - 1) / 2;
            if (!before(e, heap[parent]))
                break;
            place(at, heap[parent]);
            at = parent;
        }
        place(at, e);
    }

    void sift_down(std::int32_t at) {
        const std::int32_t e = heap[at];
        for (;;) {
            std::int32_t child = (2 * at) + 1;
            if (child >= heap_size)
                break;
            if (child + 1 < heap_size && before(heap[child + 1], heap[child]))
                ++child;
            if (!before(heap[child], e))
                break;
            place(at, heap[child]);
            at = child;
        }
        place(at, e);
    }

    std::array<handshake, BOOK_SLOTS> slots{};
    std::array<slot_index, BOOK_SLOTS> free_slots{};
    std::size_t free_slot_count = BOOK_SLOTS;
    slot_index head = NO_SLOT, tail = NO_SLOT;
    std::size_t held = 0;
    std::uint64_t next_order = 0;

    std::array<source_entry, BOOK_SLOTS> sources{};
    std::array<std::int32_t, BOOK_SLOTS> free_sources{};
    std::size_t free_source_count = BOOK_SLOTS;
    std::array<std::int32_t, TABLE_SIZE> table{};
    std::array<std::int32_t, BOOK_SLOTS> heap{};
    std::int32_t heap_size = 0;
};

// A connection that passed its handshake, waiting for next_player's caller.
struct seat {
    std::int32_t sock;
    sockaddr_in addr;
};

// The lobby's state, touched by the lobby alone: its handshakes, its epoll
// instance (the listening socket and every handshake, level-triggered), and
// the players seated at the last wake-up, handed out one at a time from
// seated_next on.
handshake_book book;
int lobby_epoll = -1;
std::vector<epoll_event> lobby_events;
std::vector<slot_index> due;
std::vector<seat> seated;
std::size_t seated_next = 0;

// The listening socket's key among the epoll events; a handshake's is its slot.
inline constexpr std::uint64_t LISTENER_KEY = ~std::uint64_t{0};

// Waits on the listening socket for connections, or, while accepting is
// paused, on nothing.
void watch_listener(bool accepting) {
    epoll_event ev{};
    ev.events = accepting ? std::uint32_t{EPOLLIN} : 0U;
    ev.data.u64 = LISTENER_KEY;
    epoll_ctl(lobby_epoll, EPOLL_CTL_MOD, server_sock.load(), &ev);
}

// The lobby's epoll instance, with the listening socket in it. Retried after a
// pause while the system has no descriptor or memory for it. Runs before the
// listening socket is published in server_sock, so that this use of it comes
// before terminate's close.
void open_lobby(int listener) {
    while ((lobby_epoll = epoll_create1(EPOLL_CLOEXEC)) == -1)
        std::this_thread::sleep_for(ALLOC_RETRY_PAUSE);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = LISTENER_KEY;
    epoll_ctl(lobby_epoll, EPOLL_CTL_ADD, listener, &ev);
    lobby_events.resize(BOOK_SLOTS + 1);
    due.reserve(2 * BOOK_SLOTS);
    seated.reserve(BOOK_SLOTS + ACCEPTS_PER_WAKE);
}

// What an accept came to.
enum class accepted : std::uint8_t { one, none_waiting, out_of_resources, failed };

// Accepts one connection into sock and addr. A connection in its handshake is
// non-blocking, so that no send to a peer that takes nothing (a zero window)
// can hold up the lobby; it is made blocking again when seated.
accepted accept_one(std::int32_t &sock, sockaddr_in &addr) {
    socklen_t len = sizeof addr;
    sock = accept4(server_sock.load(), reinterpret_cast<sockaddr *>(&addr), &len, SOCK_NONBLOCK);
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

// Judges a handshake taken out of the book on what it has sent: when it
// passes, it is seated, blocking again; otherwise it has been sent "EP" and
// closed. Either way it leaves the epoll instance first (a closed descriptor
// would stay there while any copy of it lived elsewhere).
void judge(const handshake &h) {
    epoll_ctl(lobby_epoll, EPOLL_CTL_DEL, h.sock, nullptr);
    if (!check_version(h.sock))
        return;
    fcntl(h.sock, F_SETFL, fcntl(h.sock, F_GETFL) & ~O_NONBLOCK);
    seated.push_back(seat{h.sock, h.addr});
}

// Accepts up to ACCEPTS_PER_WAKE connections, greets each and enters it in
// the book; a newcomer beside a full lobby displaces the oldest handshake of
// the source that holds the most, judged at once. Returns false when an
// accept failed for want of a descriptor or of memory: accepting then pauses
// until accept_resumes.
bool accept_connections(lobby_clock::time_point &accept_resumes) {
    for (int n = 0; n < ACCEPTS_PER_WAKE; ++n) {
        std::int32_t sock = -1;
        sockaddr_in addr{};
        const accepted result = accept_one(sock, addr);
        if (result == accepted::out_of_resources) {
            accept_resumes = lobby_clock::now() + ACCEPT_RETRY_PAUSE;
            watch_listener(false);
            return false;
        }
        if (result != accepted::one)
            return true;
        const auto deadline = lobby_clock::now() + HANDSHAKE_TIMEOUT;
        if (!greet(sock))
            continue;
        const slot_index s = book.add(sock, addr, deadline);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<std::uint64_t>(s);
        // A handshake the lobby cannot wait on is judged at once.
        if (epoll_ctl(lobby_epoll, EPOLL_CTL_ADD, sock, &ev) != 0) {
            judge(book.take(s));
            continue;
        }
        if (book.size() > MAX_HANDSHAKES)
            judge(book.take(book.displaced()));
    }
    return true;
}

// One wake-up of the lobby: waits until a handshake has an answer or has run
// out of time, or a connection can be accepted; judges every handshake that
// is due, in the order of their accepts, seating those that pass; then
// accepts. The wait costs nothing for a handshake with nothing to say, and
// its time-out is the oldest handshake's deadline, the nearest of all.
void serve_lobby() {
    // After an accept failed for want of a descriptor, the listening socket
    // is left out of the wait until accept_resumes.
    static lobby_clock::time_point accept_resumes;
    static bool paused = false;
    if (paused && lobby_clock::now() >= accept_resumes) {
        watch_listener(true);
        paused = false;
    }
    auto until = paused ? accept_resumes : lobby_clock::time_point::max();
    if (book.oldest() != NO_SLOT)
        until = std::min(until, book.at(book.oldest()).deadline);
    const int timeout = until == lobby_clock::time_point::max() ? -1 : poll_millis(until);
    // Nothing is ready when the wait fails (it cannot be interrupted: SIGINT
    // is blocked here); the bounds are looked at all the same.
    const int ready = std::max(
        epoll_wait(lobby_epoll, lobby_events.data(), static_cast<int>(lobby_events.size()), timeout), 0);
    const auto now = lobby_clock::now();
    bool listener_ready = false;
    due.clear();
    for (const epoll_event &ev : std::span(lobby_events).first(static_cast<std::size_t>(ready))) {
        if (ev.data.u64 == LISTENER_KEY)
            listener_ready = (ev.events & EPOLLIN) != 0;
        else
            due.push_back(static_cast<slot_index>(ev.data.u64));
    }
    for (slot_index s = book.oldest(); s != NO_SLOT && book.at(s).deadline <= now; s = book.at(s).newer)
        due.push_back(s);
    std::sort(due.begin(), due.end(),
              [](slot_index a, slot_index b) { return book.at(a).accepted_as < book.at(b).accepted_as; });
    due.erase(std::unique(due.begin(), due.end()), due.end());
    for (const slot_index s : due)
        judge(book.take(s));
    if (listener_ready && !paused)
        paused = !accept_connections(accept_resumes);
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
    const int listener = open_listener(SERVER_PORT);
    open_lobby(listener);
    server_sock.store(listener);
    std::printf("virez started at port %i (0x%x).\n", SERVER_PORT, SERVER_PORT);
    std::printf("with protocol version: %s\n", PROTOCOL_VERSION);
    admit_players();
}
