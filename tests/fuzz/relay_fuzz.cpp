// Fuzzes the handshake and the handling of one message, the server's own
// greet, check_version and handle_message, over socket pairs: every byte either
// client receives, every handler status, tally and close is checked against
// the rules stated below, which say what should happen, not how.
//
// Each player is a socketpair(AF_UNIX, SOCK_STREAM): the server's end goes to
// the code under test, the client's end is driven by the input. The input:
//
//   byte 0      bit 0 set: both players start at the greeting and each first
//               step is its handshake; clear: both are admitted already
//   bytes 1-4   player one's, then player two's tally to start from,
//               big-endian, so the wrap at 65536 is a few messages away
//   then        up to MAX_OPS operations, one byte each, some followed by data:
//
//     bit 0     the player: 0 player one, 1 player two
//     bits 1-3  the operation:
//       0       the client writes the next 1 + (op >> 4) bytes as one segment
//       1       the same with 17 + (op >> 4) bytes, room for a whole ball message
//       2       step: the handshake if the player has not had it, else one
//               message handled; then check what both clients received
//       3       the same, the next 1 + (op >> 4) bytes written meanwhile: while
//               the server waits for a ball state after a lone tag, else first
//       4       step, leaving what it sends unread for now
//       5       the client shuts its write side
//       6       the client closes its end
//       7       check what both clients received
//
// A step is skipped when it could wait: the server's end not readable, or a
// ball tag with no byte after it from a client still open and nothing to come. Data past the end
// of the input is cut short. The run ends with the game.
#include "server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace {

// What the server sends for one message, by its first byte: to the other
// player, to the sender, and whether the game goes on.
enum class reply : std::uint8_t { nothing, ended_notice, tally, ball, bad_tag_reply };

struct rule {
    int tag; // ANY_OTHER: every byte not listed before it
    reply to_other;
    reply to_sender;
    bool goes_on;
};

constexpr int ANY_OTHER = -1;

constexpr std::array<rule, 4> RULES{{
    {TAG_LEAVE, reply::ended_notice, reply::nothing, false},
    {TAG_TALLY, reply::tally, reply::nothing, true},
    {TAG_BALL, reply::ball, reply::nothing, true},
    {ANY_OTHER, reply::nothing, reply::bad_tag_reply, true},
}};

const rule &rule_for(unsigned char tag) {
    return *std::find_if(RULES.begin(), RULES.end(),
                         [tag](const rule &r) { return r.tag == tag || r.tag == ANY_OTHER; });
}

// No tag at all: the sender's connection ended, or the receive failed.
constexpr rule SENDER_GONE{ANY_OTHER, reply::nothing, reply::nothing, false};

// The fixed texts; a connection whose fixed text cannot be sent is closed at
// once, while a failed relay leaves it open.
bool closes_on_failure(reply r) {
    return r == reply::ended_notice || r == reply::bad_tag_reply;
}

// The handshake: the greeting, then admitted if and only if what one receive
// of at most 8 bytes found is the version string, or the version string
// without its NUL and nothing more; a rejected client gets "EP" and its end.
constexpr std::string_view VERSION_TEXT{VERSION_STRING.data(), VERSION_STRING.size()};

bool admits(std::string_view received) {
    return received == VERSION_TEXT || received == VERSION_TEXT.substr(0, VERSION_TEXT.size() - 1);
}

constexpr std::size_t MAX_OPS = 64;

enum class client_state : std::uint8_t { open, shut, closed };
enum class phase : std::uint8_t { greeting, admitted, rejected };

struct player {
    const char *name;
    int server;    // what the code holds; handle_message may set it to -1
    int server_fd; // the descriptor's number, to see whether it is still open
    int client;
    bool server_open;
    client_state state;
    phase stage;
    std::string pending; // written by the client, not yet received by the server
    bool reset;          // closed with unread bytes: one receive past pending fails
    std::string owed;    // sent by the server, not yet read by the client
    std::uint16_t tally; // the code's
    unsigned expected_tally;
};

[[noreturn]] void mismatch(const player &p, const char *what, const std::string &expected,
                           const std::string &got) {
    std::fprintf(stderr, "relay_fuzz: %s: %s: expected", p.name, what);
    for (const char c : expected)
        std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, ", got");
    for (const char c : got)
        std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n");
    std::abort();
}

void expect(const player &p, const char *what, bool ok) {
    if (ok)
        return;
    std::fprintf(stderr, "relay_fuzz: %s: check failed: %s\n", p.name, what);
    std::abort();
}

void expect_equal(const player &p, const char *what, long expected, long got) {
    if (expected == got)
        return;
    std::fprintf(stderr, "relay_fuzz: %s: %s: expected %ld, got %ld\n", p.name, what, expected, got);
    std::abort();
}

bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// The server's end would not block on a receive.
bool readable(const player &p) {
    const bool model = !p.pending.empty() || p.state != client_state::open || p.reset;
    pollfd pfd{p.server_fd, POLLIN, 0};
    const bool kernel = poll(&pfd, 1, 0) == 1;
    expect(p, "server end readable exactly when the client left it so", model == kernel);
    return model;
}

void check_descriptors(const player &p) {
    expect(p, "server end open exactly while it should be", fd_open(p.server_fd) == p.server_open);
}

// Everything the client can read now must be what it is owed, and its
// connection must have ended exactly when the server's end was closed.
void check_received(player &p) {
    if (p.state == client_state::closed)
        return;
    std::string got;
    bool ended = false;
    for (;;) {
        std::array<char, 256> buf{};
        const ssize_t n = recv(p.client, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        ended = n == 0 || errno == ECONNRESET;
        expect(p, "client receive", ended || errno == EAGAIN);
        break;
    }
    if (got != p.owed)
        mismatch(p, "bytes received", p.owed, got);
    expect(p, "connection ended exactly when closed", ended == !p.server_open);
    p.owed.clear();
}

// What one receive of up to max bytes takes from the server's end; false when
// it fails (the reset after a close with unread bytes, reported once).
bool receive(player &p, std::size_t max, std::string &got) {
    got = p.pending.substr(0, max);
    p.pending.erase(0, got.size());
    if (got.empty() && p.reset) {
        p.reset = false;
        return false;
    }
    return true;
}

// The bytes of one reply from `sender`'s message; the ball's receive and the
// tally's count happen here, whether or not the send then succeeds.
std::string reply_bytes(reply r, player &sender) {
    switch (r) {
    case reply::ended_notice:
        return ENDED_NOTICE;
    case reply::bad_tag_reply:
        return BAD_TAG_REPLY;
    case reply::tally: {
        sender.expected_tally = (sender.expected_tally + 1) % 65536;
        return {static_cast<char>(TAG_TALLY), static_cast<char>(sender.expected_tally / 256),
                static_cast<char>(sender.expected_tally % 256)};
    }
    case reply::ball: {
        std::string state;
        // A failed receive forwards nothing; the end of the connection the tag alone.
        if (!receive(sender, BALL_STATE_LEN, state))
            return "";
        return static_cast<char>(TAG_BALL) + state;
    }
    case reply::nothing:
        break;
    }
    return "";
}

void handshake(player &p) {
    const bool admitted = greet(p.server) && check_version(p.server);
    bool expected = false;
    // A closed client cannot be greeted, and that ends it: nothing more is sent.
    if (p.state != client_state::closed) {
        p.owed += GREETING;
        std::string received;
        receive(p, VERSION_STRING_LEN, received);
        expected = admits(received);
        if (!expected)
            p.owed += VERSION_REJECTION;
    }
    expect_equal(p, "check_version's result", expected ? 1 : 0, admitted ? 1 : 0);
    p.stage = expected ? phase::admitted : phase::rejected;
    p.server_open = expected;
    if (!expected)
        p.server = -1;
}

// One message from `sender`, or nothing when it could wait. Returns false when
// the game has ended.
void write_segment(player &p, std::span<const std::uint8_t> data) {
    // The server's end closed by a rejection: nothing to write to.
    if (p.state != client_state::open || !p.server_open || data.empty())
        return;
    const ssize_t n = send(p.client, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    expect(p, "client write", n == static_cast<ssize_t>(data.size()));
    p.pending.append(data.begin(), data.end());
}

// A lone ball tag from a client still open: the server waits for the state.
bool waits_for_ball_state(const player &p) {
    return p.pending == std::string(1, static_cast<char>(TAG_BALL)) && p.state == client_state::open;
}

// One message from `sender`; `late` arrives while the server waits for a ball
// state, and without it that wait is not entered. Returns false when the game
// has ended.
bool handle(player &sender, player &other, std::span<const std::uint8_t> late) {
    std::thread writer;
    ssize_t written = 0;
    if (waits_for_ball_state(sender)) {
        if (late.empty())
            return true;
        writer = std::thread([&sender, late, &written] {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            written = send(sender.client, late.data(), late.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        sender.pending.append(late.begin(), late.end());
    }
    const handler_status status = handle_message(sender.server, other.server, sender.tally);
    if (writer.joinable()) {
        writer.join();
        expect(sender, "client write", written == static_cast<ssize_t>(late.size()));
    }

    std::string tag;
    const rule *r = &SENDER_GONE;
    if (receive(sender, 1, tag) && !tag.empty())
        r = &rule_for(static_cast<unsigned char>(tag[0]));
    bool failed = false;
    for (const auto &[what, to] :
         {std::pair<reply, player *>{r->to_other, &other}, {r->to_sender, &sender}}) {
        if (what == reply::nothing)
            continue;
        const std::string bytes = reply_bytes(what, sender);
        // Only a closed client makes a send fail; even a send of no bytes.
        if (to->state == client_state::closed) {
            failed = true;
            if (closes_on_failure(what))
                to->server_open = false;
        } else {
            to->owed += bytes;
        }
    }
    const handler_status expected = failed       ? handler_status::send_failed
                                    : r->goes_on ? handler_status::carry_on
                                                 : handler_status::sender_gone;
    expect_equal(sender, "handler status", static_cast<long>(expected), static_cast<long>(status));
    expect_equal(sender, "tally", sender.expected_tally, sender.tally);
    for (const player *p : {&sender, &other})
        expect_equal(*p, "descriptor left to the caller", p->server_open ? p->server_fd : -1, p->server);
    return expected == handler_status::carry_on;
}

// Returns false when the game has ended.
bool step(player &p, player &other, std::span<const std::uint8_t> late) {
    const bool relaying = p.stage == phase::admitted && other.stage == phase::admitted;
    if (!relaying || !waits_for_ball_state(p)) {
        write_segment(p, late);
        late = {};
    }
    if (!p.server_open || !readable(p))
        return true;
    if (p.stage == phase::greeting) {
        handshake(p);
        return true;
    }
    if (p.stage != phase::admitted || other.stage != phase::admitted)
        return true;
    return handle(p, other, late);
}

void close_client(player &p) {
    if (p.state == client_state::closed)
        return;
    close(p.client);
    // Bytes the client never read make the server's end fail once, after what
    // it still holds; and the client cannot read anything from now on.
    p.reset = !p.owed.empty();
    p.owed.clear();
    p.state = client_state::closed;
}

void open_player(player &p, const char *name, bool greeting, std::uint16_t tally) {
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) {
        std::perror("relay_fuzz: socketpair (descriptors leaking?)");
        std::abort();
    }
    p = player{.name = name,
               .server = ends[0],
               .server_fd = ends[0],
               .client = ends[1],
               .server_open = true,
               .state = client_state::open,
               .stage = greeting ? phase::greeting : phase::admitted,
               .pending = {},
               .reset = false,
               .owed = {},
               .tally = tally,
               .expected_tally = tally};
}

void close_player(player &p) {
    if (p.server_open)
        close(p.server_fd);
    if (p.state != client_state::closed)
        close(p.client);
    p.server_open = false;
    check_descriptors(p);
    expect(p, "client end closed", !fd_open(p.client));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    constexpr std::size_t header = 5;
    if (size < header)
        return 0;
    const std::span<const std::uint8_t> in{data, size};
    const bool greeting = (in[0] & 1) != 0;
    std::array<player, 2> players{};
    open_player(players[0], "player one", greeting, static_cast<std::uint16_t>((in[1] << 8) | in[2]));
    open_player(players[1], "player two", greeting, static_cast<std::uint16_t>((in[3] << 8) | in[4]));

    std::size_t at = header;
    bool going = true;
    for (std::size_t ops = 0; going && ops < MAX_OPS && at < size; ++ops) {
        const std::uint8_t op = in[at++];
        player &p = players.at(op & 1U);
        player &other = players.at(1 - (op & 1U));
        const unsigned kind = (op >> 1) & 7U;
        switch (kind) {
        case 0:
        case 1: {
            const std::size_t want = (kind == 0 ? 1U : 17U) + (op >> 4U);
            const std::size_t n = std::min(want, size - at);
            write_segment(p, in.subspan(at, n));
            at += n;
            break;
        }
        case 2:
        case 3:
        case 4: {
            const std::size_t n = kind == 3 ? std::min<std::size_t>(1U + (op >> 4U), size - at) : 0;
            going = step(p, other, in.subspan(at, n));
            at += n;
            if (kind != 4)
                for (player &q : players)
                    check_received(q);
            break;
        }
        case 5:
            if (p.state == client_state::open) {
                shutdown(p.client, SHUT_WR);
                p.state = client_state::shut;
            }
            break;
        case 6:
            close_client(p);
            break;
        default:
            for (player &q : players)
                check_received(q);
            break;
        }
        for (const player &q : players)
            check_descriptors(q);
    }
    for (player &q : players)
        check_received(q);
    for (player &q : players)
        close_player(q);
    return 0;
}
