// The client's connection to a virez server: the HOST [PORT] arguments, dial,
// and the handshake, which reads exactly the greeting and the seat.
#include "client.hpp"
#include "io.hpp"
#include "number.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

using clock_type = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// The highest TCP port number.
constexpr unsigned long MAX_PORT = 65535;

// Connects sock to addr by the deadline. Returns 0 or an error number.
int connect_by(int sock, const addrinfo *ai, clock_type::time_point deadline) {
    // A non-blocking connect normally fails at once with EINPROGRESS and goes on in the
    // background; an immediate 0 or any other error is already the final answer.
    if (connect(sock, ai->ai_addr, ai->ai_addrlen) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd pfd{sock, POLLOUT, 0};
    int ready = 0;
    // The time left is worked out anew on each try, so a signal that interrupts poll doesn't
    // lengthen the wait.
    do
        ready = poll(&pfd, 1, millis_until(deadline));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return ready == 0 ? ETIMEDOUT : errno;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means only that the attempt has ended, well or badly. SO_ERROR holds its outcome: 0
    // when connected, otherwise the reason, such as ECONNREFUSED.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// Binds sock to the numeric address source, of the given family, any port.
// Returns 0 or an error number.
int bind_to(int sock, int family, const std::string &source) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST keeps this from ever waiting on a name lookup. A source of the other family
    // fails here too, and dial then goes on to its next address.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *found = nullptr;
    if (getaddrinfo(source.c_str(), nullptr, &hints, &found) != 0)
        return EADDRNOTAVAIL;
    // errno is taken before freeaddrinfo, which could change it.
    const int err = bind(sock, found->ai_addr, found->ai_addrlen) == 0 ? 0 : errno;
    freeaddrinfo(found);
    return err;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would end
// the process.
bool send_version(int fd) {
    return send(fd, VERSION_STRING.data(), VERSION_STRING.size(), MSG_NOSIGNAL) >= 0;
}

// Only for a read that stopped short: read_end::whole would come out as timed_out, so callers test
// for it first.
handshake_result short_read(read_end end) {
    return end == read_end::closed ? handshake_result::closed : handshake_result::timed_out;
}

} // namespace

// Returns the problem as text, or an empty string when all is well. An argument that is absent
// leaves host or port as it was, so the caller's defaults stand; host may already be set when the
// port is refused.
std::string parse_host_port(std::span<const std::string_view> positional, std::string &host,
                            std::string &port) {
    if (positional.size() > 2)
        return "too many arguments (see --help)";
    if (!positional.empty())
        host = positional[0];
    if (positional.size() == 2) {
        const std::string_view text = positional[1];
        unsigned long number = 0;
        // number_up_to accepts 0, which is no port to dial, so it is refused separately: 1 and
        // 65535 pass, 0 and 65536 don't.
        if (!number_up_to(text, MAX_PORT, number) || number == 0)
            return "not a port number: '" + std::string(text) + "'";
        port = text;
    }
    return "";
}

std::string filled_in(std::string_view text, std::initializer_list<text_value> values) {
    std::string out(text);
    for (const text_value &v : values) {
        const std::string key = "{" + std::string(v.name) + "}";
        // The search resumes after the inserted value, so a value that contains its own key can't
        // loop for ever. With n as 12, "{n} {n}" becomes "12 {n}", and the search from 2 finds the
        // second key at 3. Values go in list order, so a key inside an earlier value is still
        // filled in by a later entry.
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + v.value.size()))
            out.replace(at, key.size(), v.value);
    }
    return out;
}

// Tries each address the lookup gives, in order, until one connects. Returns a blocking socket
// that the caller must close, or -1. error is meaningful only with -1, since a failed address
// leaves its reason there even when a later one connects.
int dial(const std::string &host, const std::string &port, std::chrono::milliseconds timeout,
         std::string &error, const std::string &source) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
        error = gai_strerror(gai);
        return -1;
    }
    // One deadline for all the addresses, started after the lookup, whose time isn't counted. If
    // the first address uses it all up, the next gets only a poll of 0 ms.
    const auto deadline = clock_type::now() + timeout;
    int sock = -1;
    for (const addrinfo *ai = found; ai != nullptr && sock < 0; ai = ai->ai_next) {
        // Non-blocking only while connecting, so that the time-out holds.
        sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (sock < 0) {
            error = std::strerror(errno);
            continue;
        }
        int err = source.empty() ? 0 : bind_to(sock, ai->ai_family, source);
        if (err == 0)
            err = connect_by(sock, ai, deadline);
        if (err != 0) {
            error = std::strerror(err);
            close(sock);
            // Back to -1, which keeps the loop going and, after the last address, marks the
            // failure.
            sock = -1;
        }
    }
    freeaddrinfo(found);
    if (sock < 0)
        return -1;
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) & ~O_NONBLOCK);
    // Every message is a few bytes that must leave at once, in a segment of
    // its own, as a game client's would.
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

// The lengths must match first, or std::equal could read past the end of text. The cast matters
// where char is signed: byte 0xff would otherwise never equal '\xff'.
bool same_text(std::span<const std::uint8_t> bytes, const char *text) {
    return bytes.size() == std::strlen(text) &&
           std::equal(bytes.begin(), bytes.end(), text,
                      [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
}

// A rejection is as long as a seat, so handshake can read two bytes without knowing which is
// coming.
handshake_result seat_result(std::span<const std::uint8_t, 2> seat) {
    if (same_text(seat, VERSION_REJECTION))
        return handshake_result::rejected;
    if (same_text(seat, SEAT_PLAYER1))
        return handshake_result::seat_one;
    if (same_text(seat, SEAT_PLAYER2))
        return handshake_result::seat_two;
    return handshake_result::not_virez;
}

// The timeout applies to each of the two reads, so the whole can take up to twice as long.
// state.got and state.got_len describe the latest read, even one cut short, so a caller can tell
// what came instead.
handshake_result handshake(int fd, std::chrono::milliseconds timeout, handshake_state &state) {
    state.greeted = false;
    std::array<std::uint8_t, 4> greeting{};
    static_assert(greeting.size() == std::char_traits<char>::length(GREETING));
    const read_end greeting_end = read_exactly(fd, greeting, state.got_len, timeout);
    state.got = greeting;
    if (greeting_end != read_end::whole)
        return short_read(greeting_end);
    if (!same_text(greeting, GREETING))
        return handshake_result::not_virez;
    state.greeted = true;
    // join_room has already sent the version string as part of its hello; sending it again would
    // put stray bytes in the stream.
    if (!state.version_sent && !send_version(fd))
        return handshake_result::closed;

    std::array<std::uint8_t, 2> seat{};
    const read_end seat_end = read_exactly(fd, seat, state.got_len, timeout);
    state.got = {seat[0], seat[1]};
    if (seat_end != read_end::whole)
        return short_read(seat_end);
    return seat_result(seat);
}

handshake_result handshake(int fd, std::chrono::milliseconds timeout) {
    handshake_state state;
    return handshake(fd, timeout, state);
}

// On failure out is untouched and errno still holds getrandom's reason.
bool make_room_code(room_code &out) {
    std::array<unsigned char, ROOM_CODE_LEN> random{};
    std::size_t got = 0;
    while (got < random.size()) {
        // getrandom may give fewer bytes than asked for, so the loop asks for the rest.
        const ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    // 32 divides 256: the low five bits of a uniform byte are uniform.
    static_assert(256 % ROOM_CODE_ALPHABET.size() == 0);
    for (std::size_t i = 0; i < out.size(); ++i)
        out.at(i) = ROOM_CODE_ALPHABET[random.at(i) % ROOM_CODE_ALPHABET.size()];
    return true;
}

// Returns an empty string for a good code, otherwise the first problem found, with positions
// counted from 1. Case matters here; room_code_from_typed lowers the text beforehand.
std::string room_code_problem(std::string_view text) {
    if (text.size() != ROOM_CODE_LEN)
        return "a room code has " + std::to_string(ROOM_CODE_LEN) + " characters, not " +
               std::to_string(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ROOM_CODE_ALPHABET.find(text[i]) == std::string_view::npos)
            return "character " + std::to_string(i + 1) + " of the room code is not one of " +
                   std::string(ROOM_CODE_ALPHABET);
    return "";
}

std::string room_code_from_typed(std::string_view typed, room_code &out) {
    std::string lowered(typed);
    // tolower is undefined for negative values other than EOF, which a signed char outside ASCII
    // would give, hence the unsigned char.
    for (char &c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string why = room_code_problem(lowered);
    // An empty reason also proves the length, so the copy fits; otherwise out is untouched.
    if (why.empty())
        std::copy(lowered.begin(), lowered.end(), out.begin());
    return why;
}

// A view into code, valid only as long as code itself lives.
std::string_view room_code_text(const room_code &code) {
    return {code.data(), code.size()};
}

std::array<char, ROOM_HELLO_LEN> room_hello(const room_code &code) {
    std::array<char, ROOM_HELLO_LEN> hello{};
    std::copy(VERSION_STRING.begin(), VERSION_STRING.end(), hello.begin());
    std::copy(code.begin(), code.end(), hello.begin() + VERSION_STRING_LEN);
    return hello;
}

handshake_result join_room(int fd, const room_code &code, std::chrono::milliseconds timeout,
                           handshake_state &state) {
    // At once, in one send: a balancer in front of the server may route by
    // the code before the server greets.
    const auto hello = room_hello(code);
    // A partial send counts as a failure: the rest of the code would never follow.
    state.version_sent =
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
    if (!state.version_sent)
        return handshake_result::closed;
    return handshake(fd, timeout, state);
}
