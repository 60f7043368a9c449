// The client library: the framer over server streams cut every way, the
// decoders, and dial and the handshake against the real server and against
// listeners of this test's own that play a server's part.
#include "client.hpp"
#include "harness.hpp"
#include "io.hpp"
#include "protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

namespace {

using namespace harness;

struct expected_message {
    message_kind kind;
    bytes data;
};

struct frame_case {
    const char *name;
    bytes stream;
    std::vector<expected_message> messages;
    bytes left; // the beginning of a message still waiting in the framer
};

void PrintTo(const frame_case &fc, std::ostream *os) {
    *os << fc.name;
}

const bytes LAUNCH = of(launch_message(927300));
const bytes BALL = of(ball_message(0.25, -1.5, 3.0));

const frame_case FRAMES[] = {
    {"Handshake", b("VUZUP1"), {{message_kind::greeting, b("VUZU")}, {message_kind::seat_one, b("P1")}}, {}},
    {"Rejection", b("VUZUEP"), {{message_kind::greeting, b("VUZU")}, {message_kind::rejection, b("EP")}}, {}},
    {"PlayerTwosGame",
     cat({b("P2"), LAUNCH, of(tally_message(258)), b("ED"), BALL, b("DDDD")}),
     {{message_kind::seat_two, b("P2")},
      {message_kind::ball, LAUNCH},
      {message_kind::tally, of(tally_message(258))},
      {message_kind::bad_tag, b("ED")},
      {message_kind::ball, BALL},
      {message_kind::ended, b("DD")},
      {message_kind::ended, b("DD")}},
     {}},
    // Count bytes that look like tags, and ball state bytes that look like
    // texts, are the message's own.
    {"TagsInsideMessages",
     cat({of(tally_message(0x4444)), of(tally_message(0x4245)), of(ball_message(0.0, 0.0, 0.0))}),
     {{message_kind::tally, of(tally_message(0x4444))},
      {message_kind::tally, of(tally_message(0x4245))},
      {message_kind::ball, of(ball_message(0.0, 0.0, 0.0))}},
     {}},
    {"UnknownBytes",
     {0x00, 'X', 0xff, 'd'},
     {{message_kind::unknown, {0x00}},
      {message_kind::unknown, b("X")},
      {message_kind::unknown, {0xff}},
      {message_kind::unknown, b("d")}},
     {}},
    // A text that departs from every message its first byte begins is one
    // unknown byte; framing starts again at the next.
    {"TextsThatTurnOut",
     b("VUZDDEEPPEDP3"),
     {{message_kind::unknown, b("V")},
      {message_kind::unknown, b("U")},
      {message_kind::unknown, b("Z")},
      {message_kind::ended, b("DD")},
      {message_kind::unknown, b("E")},
      {message_kind::rejection, b("EP")},
      {message_kind::unknown, b("P")},
      {message_kind::bad_tag, b("ED")},
      {message_kind::unknown, b("P")},
      {message_kind::unknown, b("3")}},
     {}},
    {"BallCutShort",
     cat({b("ED"), bytes(BALL.begin(), BALL.begin() + 24)}),
     {{message_kind::bad_tag, b("ED")}},
     bytes(BALL.begin(), BALL.begin() + 24)},
    {"TallyCutShort", {0x53, 0x00}, {}, {0x53, 0x00}},
    {"TextCutShort", b("DDVUZ"), {{message_kind::ended, b("DD")}}, b("VUZ")},
};

struct framed {
    std::vector<expected_message> messages;
    bytes left;
};

// Feeds the stream to one framer in the given cuts.
framed frame_in_cuts(const bytes &stream, const std::vector<std::size_t> &cuts) {
    framed out;
    framer f;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
        std::span<const std::uint8_t> data(stream.data() + from, to - from);
        message m;
        while (next_message(f, data, m))
            out.messages.push_back(
                {m.kind, bytes(m.bytes.begin(), m.bytes.begin() + static_cast<long>(m.len))});
        EXPECT_TRUE(data.empty()) << "a call that returns false has used all its data";
        from = to;
    }
    out.left.assign(f.part.begin(), f.part.begin() + static_cast<long>(f.part_len));
    return out;
}

std::string show(const framed &fr) {
    std::string s;
    for (const auto &m : fr.messages)
        s += std::to_string(static_cast<int>(m.kind)) + ":" + hex(m.data) + " | ";
    return s + "left " + hex(fr.left);
}

class Framer : public testing::TestWithParam<frame_case> {};

TEST_P(Framer, GivesTheSameMessagesWhereverTheStreamIsCut) {
    const frame_case &fc = GetParam();
    const std::string want = show({fc.messages, fc.left});
    EXPECT_EQ(show(frame_in_cuts(fc.stream, {})), want) << "all at once";
    for (std::size_t cut = 0; cut <= fc.stream.size(); ++cut)
        EXPECT_EQ(show(frame_in_cuts(fc.stream, {cut})), want) << "cut at " << cut;
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < fc.stream.size(); ++i)
        every_byte.push_back(i);
    EXPECT_EQ(show(frame_in_cuts(fc.stream, every_byte)), want) << "one byte at a time";
}

INSTANTIATE_TEST_SUITE_P(Streams, Framer, testing::ValuesIn(FRAMES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

message framed_one(const bytes &stream) {
    framer f;
    std::span<const std::uint8_t> data(stream);
    message m;
    EXPECT_TRUE(next_message(f, data, m));
    return m;
}

TEST(Decoders, ReadBackWhatTheBuildersWrite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::array<std::array<double, 3>, 4> balls{{
        {0.5, launch_value(927300), 4.0},
        {-0.0, std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::infinity()},
        {nan, 1e308, -2.5},
        {0.1, 0.2, 0.3},
    }};
    for (const auto &v : balls) {
        const auto got = ball_values(framed_one(of(ball_message(v[0], v[1], v[2]))));
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.at(i)), std::bit_cast<std::uint64_t>(v.at(i))) << v[i];
    }
    // Least significant byte first, as the wire has it, whatever the host.
    EXPECT_EQ(ball_values(framed_one(cat({{0x42, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f}, bytes(16, 0)})))[0], 0.5);
    for (const std::uint16_t count : std::initializer_list<std::uint16_t>{0, 1, 255, 256, 258, 0x4444, 65535})
        EXPECT_EQ(tally_count(framed_one(of(tally_message(count)))), count);
    EXPECT_EQ(tally_count(framed_one({0x53, 0x01, 0x02})), 258) << "high byte first";
}

// ---------------------------------------------------------------- dial and the handshake

constexpr ms SHORT_WAIT = 300ms;

// A listener on a port of its own in this test's namespace, which plays a
// server's part with whatever the test sends on the connection it accepts.
struct listener {
    explicit listener(int backlog = 4) {
        enter_private_network();
        std::uint16_t number = 0;
        fd = listen_loopback(number, backlog);
        port = std::to_string(number);
    }
    ~listener() { close(fd); }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    conn take() const {
        if (!readable_by(fd, clock_type::now() + 3s))
            return conn();
        return conn(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

    int fd = -1;
    std::string port;
};

int dial_or_fail(const std::string &host, const std::string &port) {
    std::string error;
    const int fd = dial(host, port, 3s, error);
    EXPECT_GE(fd, 0) << error;
    return fd;
}

TEST(Dial, GivesABlockingConnectionWithNoDelay) {
    const listener l;
    for (const char *host : {"127.0.0.1", "localhost"}) {
        const conn c(dial_or_fail(host, l.port));
        const conn peer = l.take();
        ASSERT_GE(peer.fd, 0) << host;
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        ASSERT_EQ(getsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0) << host;
        EXPECT_EQ(fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0) << host;
        EXPECT_NE(fcntl(c.fd, F_GETFD) & FD_CLOEXEC, 0) << host;
    }
}

TEST(Dial, SaysWhyItCouldNotConnect) {
    enter_private_network();
    const int before = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            n += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
        return n;
    }();
    struct failure {
        const char *host;
        std::string port;
        const char *reason;
    };
    for (const failure &f : std::initializer_list<failure>{
             {"127.0.0.1", "1", "Connection refused"},
             {"127.0.0.1", "http", "Name or service not known"}, // a port is a number
             {"no-such-host.invalid", std::to_string(SERVER_PORT), ""},
         }) {
        std::string error;
        EXPECT_EQ(dial(f.host, f.port, 1s, error), -1) << f.host << " " << f.port;
        EXPECT_FALSE(error.empty()) << f.host << " " << f.port;
        if (*f.reason != '\0') {
            EXPECT_EQ(error, f.reason);
        }
    }
    int after = 0;
    for (int fd = 0; fd < 1024; ++fd)
        after += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    EXPECT_EQ(after, before) << "a failed dial leaks no descriptor";
}

TEST(Dial, GivesUpAtItsTimeOut) {
    // A listener that never accepts, its queue full: the kernel then drops
    // every further SYN, and a connect waits.
    const listener l(0);
    std::vector<conn> fillers;
    for (int i = 0; i < 8; ++i) {
        conn c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(l.port)));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        pollfd pfd{c.fd, POLLOUT, 0};
        const bool connected = poll(&pfd, 1, 200) == 1;
        fillers.push_back(std::move(c));
        if (!connected)
            break;
    }
    std::string error;
    const auto start = clock_type::now();
    EXPECT_EQ(dial("127.0.0.1", l.port, SHORT_WAIT, error), -1);
    const auto took = clock_type::now() - start;
    EXPECT_EQ(error, "Connection timed out");
    EXPECT_GE(took, SHORT_WAIT);
    EXPECT_LT(took, SHORT_WAIT + 2s);
}

TEST(RealServer, SeatsBothPlayersOfTheRealServerAndLeavesTheLaunchInTheSocket) {
    const server srv;
    const conn p1(dial_or_fail("127.0.0.1", std::to_string(SERVER_PORT)));
    EXPECT_EQ(handshake(p1.fd, 3s), handshake_result::seat_one);
    const conn p2(dial_or_fail("127.0.0.1", std::to_string(SERVER_PORT)));
    handshake_state state;
    EXPECT_EQ(handshake(p2.fd, 3s, state), handshake_result::seat_two);
    EXPECT_TRUE(state.greeted);
    EXPECT_EQ(hex(await_launch(p2)), hex(of(FIRST_LAUNCH)));
}

TEST(RealServer, SendsTheVersionOnceWhenItWentAhead) {
    const server srv;
    const conn p1(dial_or_fail("127.0.0.1", std::to_string(SERVER_PORT)));
    ASSERT_EQ(send(p1.fd, VERSION_STRING.data(), VERSION_STRING.size(), 0), 8);
    handshake_state state;
    state.version_sent = true;
    EXPECT_EQ(handshake(p1.fd, 3s, state), handshake_result::seat_one);
    const conn p2 = admit();
    ASSERT_GE(p2.fd, 0);
    // A second version string would have reached the game as bad tags.
    EXPECT_EQ(hex(p1.recv_for(200ms)), "");
}

struct handshake_case {
    const char *name;
    bytes sent;   // by the listener, at once, before the client reads
    bool hang_up; // the listener then closes the connection
    handshake_result result;
    bool greeted;
    bytes got;
    bytes after; // what the client can still read
};

void PrintTo(const handshake_case &hc, std::ostream *os) {
    *os << hc.name;
}

const handshake_case HANDSHAKES[] = {
    {"SeatWithGameBytesBehindIt", cat({b("VUZUP1"), of(tally_message(7)), b("ED")}), false,
     handshake_result::seat_one, true, b("P1"), cat({of(tally_message(7)), b("ED")})},
    {"SeatTwo", b("VUZUP2"), false, handshake_result::seat_two, true, b("P2"), {}},
    {"Rejected", b("VUZUEP"), true, handshake_result::rejected, true, b("EP"), {}},
    {"NoGreeting", b("HTTP/1.0 400\r\n"), true, handshake_result::not_virez, false, b("HTTP"),
     b("/1.0 400\r\n")},
    {"NoSeat", b("VUZUP3"), false, handshake_result::not_virez, true, b("P3"), {}},
    {"ClosedBeforeTheGreeting", {}, true, handshake_result::closed, false, {}, {}},
    {"ClosedInTheGreeting", b("VU"), true, handshake_result::closed, false, b("VU"), {}},
    {"ClosedBeforeTheSeat", b("VUZU"), true, handshake_result::closed, true, {}, {}},
    {"SilentServer", {}, false, handshake_result::timed_out, false, {}, {}},
    {"SilentAfterTheGreeting", b("VUZUP"), false, handshake_result::timed_out, true, b("P"), {}},
};

class Handshake : public testing::TestWithParam<handshake_case> {};

TEST_P(Handshake, TellsWhatTheServerAnswered) {
    const handshake_case &hc = GetParam();
    const listener l;
    const conn c(dial_or_fail("127.0.0.1", l.port));
    conn peer = l.take();
    ASSERT_GE(peer.fd, 0);
    if (!hc.sent.empty()) {
        ASSERT_TRUE(peer.send(hc.sent));
    }
    if (hc.hang_up)
        shutdown(peer.fd, SHUT_WR);

    handshake_state state;
    const auto start = clock_type::now();
    EXPECT_EQ(static_cast<int>(handshake(c.fd, SHORT_WAIT, state)), static_cast<int>(hc.result));
    const auto took = clock_type::now() - start;
    EXPECT_EQ(state.greeted, hc.greeted);
    EXPECT_EQ(hex(bytes(state.got.begin(), state.got.begin() + static_cast<long>(state.got_len))),
              hex(hc.got));
    if (hc.result == handshake_result::timed_out) {
        EXPECT_GE(took, SHORT_WAIT);
        EXPECT_LT(took, 2 * SHORT_WAIT + 2s);
    }
    // The version string goes out once the greeting has come, and only then.
    EXPECT_EQ(hex(peer.recv_for(100ms)), hex(hc.greeted ? VERSION : bytes{}));
    peer.close();
    bool closed = false;
    EXPECT_EQ(hex(c.recv_to_end(closed)), hex(hc.after)) << "nothing past the seat was read";
    EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(Answers, Handshake, testing::ValuesIn(HANDSHAKES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace

namespace {

// --- Room codes -------------------------------------------------------------

struct code_case {
    const char *name;
    std::string typed;
    const char *problem; // part of what is wrong with it, "" when nothing is
    const char *code;    // the code taken from it
};

void PrintTo(const code_case &cc, std::ostream *os) {
    *os << cc.name;
}

const code_case CODES[] = {
    {"Plain", "k7m2q9xc8f4r", "", "k7m2q9xc8f4r"},
    {"EveryDigit", "0123456789ab", "", "0123456789ab"},
    {"UpperCaseLowered", "K7M2Q9XC8F4R", "", "k7m2q9xc8f4r"},
    {"LastLetters", "vwxyzvwxyzvw", "", "vwxyzvwxyzvw"},
    {"Short", "k7m2q9xc8f4", "has 12 characters, not 11", ""},
    {"Long", "k7m2q9xc8f4rr", "has 12 characters, not 13", ""},
    {"Empty", "", "has 12 characters, not 0", ""},
    {"LetterI", "k7m2q9xc8f4i", "character 12 ", ""},
    {"LetterL", "l7m2q9xc8f4r", "character 1 ", ""},
    {"LetterO", "k7m2q9oc8f4r", "character 7 ", ""},
    {"LetterU", "k7m2u9xc8f4r", "character 5 ", ""},
    {"UpperI", "K7M2Q9XC8F4I", "character 12 ", ""},
    {"Dash", "k7m2-9xc8f4r", "character 5 ", ""},
    {"Nul", std::string("k7m2q9xc8f4") + '\0', "character 12 ", ""},
    {"NotAscii", "k7m2q9xc8f4\xc3", "character 12 ", ""},
};

class RoomCode : public testing::TestWithParam<code_case> {};

TEST_P(RoomCode, TypedCodesAreLoweredThenChecked) {
    const code_case &cc = GetParam();
    room_code code{};
    const std::string why = room_code_from_typed(cc.typed, code);
    if (*cc.problem == '\0') {
        EXPECT_EQ(why, "");
        EXPECT_EQ(room_code_text(code), cc.code);
        EXPECT_TRUE(room_code_valid(code));
        // What the wire carries: the version string with its NUL, then the code.
        const auto hello = room_hello(code);
        EXPECT_EQ(std::string(hello.data(), hello.size()), std::string("V0.7-r2") + '\0' + cc.code);
    } else {
        EXPECT_NE(why.find(cc.problem), std::string::npos) << why;
    }
    // Upper case is refused where nothing lowers it first.
    const bool lower = cc.typed.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
    EXPECT_EQ(room_code_problem(cc.typed).empty(), *cc.problem == '\0' && lower)
        << room_code_problem(cc.typed);
}

INSTANTIATE_TEST_SUITE_P(Typed, RoomCode, testing::ValuesIn(CODES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Codes from getrandom: valid, all different, and every character of the
// alphabet about as frequent as any other (a chi-squared test over 32
// characters, 31 degrees of freedom: 70 is beyond its 0.9999 quantile, so an
// honest source fails it about once in ten thousand runs; a draw by % over a
// range 256 does not divide would still pass, but one that never gives some
// characters, or favours the first ones by half, does not).
TEST(RoomCode, NewCodesAreValidDistinctAndEvenlyDrawn) {
    constexpr int codes = 20000;
    std::array<long, ROOM_CODE_ALPHABET.size()> seen{};
    std::set<std::string> distinct;
    for (int i = 0; i < codes; ++i) {
        room_code code{};
        ASSERT_TRUE(make_room_code(code));
        ASSERT_TRUE(room_code_valid(code)) << room_code_text(code);
        ASSERT_EQ(room_code_problem(room_code_text(code)), "");
        distinct.emplace(room_code_text(code));
        for (const char ch : code)
            ++seen.at(ROOM_CODE_ALPHABET.find(ch));
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(codes));
    const double expected = static_cast<double>(codes) * ROOM_CODE_LEN / ROOM_CODE_ALPHABET.size();
    double chi2 = 0;
    for (const long n : seen)
        chi2 += (static_cast<double>(n) - expected) * (static_cast<double>(n) - expected) / expected;
    EXPECT_LT(chi2, 70.0);
}

// join_room sends the 20 bytes at once, before any greeting, and then reads
// the greeting and the seat as the public door's handshake does.
TEST(RoomCode, JoinSendsTheHelloBeforeTheGreeting) {
    const listener l;
    const conn c(dial_or_fail("127.0.0.1", l.port));
    conn peer = l.take();
    ASSERT_GE(peer.fd, 0);
    room_code code{};
    ASSERT_EQ(room_code_from_typed("k7m2q9xc8f4r", code), "");
    std::thread server_side([&peer] {
        // Nothing sent yet: the hello must come by itself.
        const bytes hello = peer.recv_for(500ms);
        EXPECT_EQ(std::string(hello.begin(), hello.end()), std::string("V0.7-r2") + '\0' + "k7m2q9xc8f4r");
        peer.send(cat({b("VUZUP1"), b("DD")}));
    });
    handshake_state state;
    EXPECT_EQ(join_room(c.fd, code, 3s, state), handshake_result::seat_one);
    server_side.join();
    EXPECT_TRUE(state.version_sent);
    // The room's ended notice stays for the caller.
    EXPECT_EQ(hex(c.recv_for(200ms)), hex(b("DD")));
}

} // namespace
