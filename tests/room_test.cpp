// The room door: two connections that give the same code are paired with
// each other while strangers arrive on the public door; the hello judged as
// it comes, in pieces or before the greeting; a code that frees once paired
// (the rematch); a waiting room whose player leaves, whose wait runs out, or
// which a full lobby gives up by source.
#include "harness.hpp"
#include "server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace harness;

inline constexpr std::string_view CODE = "k7m2q9xc8f4r";
inline constexpr std::string_view OTHER_CODE = "0123456789ab";

// Connects to the room door from source and sends the hello, before the
// greeting arrives (early) or after it; returns the connection with its seat
// (empty when the greeting or the seat did not come).
conn join(const char *source, std::string_view code, bytes &seat, bool early = true) {
    conn c = connect_from(source, ROOM_PORT);
    if (early && !c.send(room_hello(code)))
        return c;
    if (c.recv(4) != b("VUZU"))
        return c;
    if (!early && !c.send(room_hello(code)))
        return c;
    seat = c.recv(2);
    return c;
}

// Friends meet while strangers come and go on the public door: each of them
// is paired with its own friend, the games run as the public door's do, and
// the public door pairs its own clients as if no room existed.
TEST(Rooms, FriendsArePairedByTheirCodeBesideThePublicLobby) {
    server srv;
    bytes seat;
    conn a = join("127.0.0.2", CODE, seat);
    EXPECT_EQ(hex(seat), hex(b("P1")));
    conn stranger = admit(&seat);
    EXPECT_EQ(hex(seat), hex(b("P1"))) << "the public door's first player, whatever waits in a room";
    conn other = join("127.0.0.4", OTHER_CODE, seat, false);
    EXPECT_EQ(hex(seat), hex(b("P1"))) << "another code is another room";
    conn b_ = join("127.0.0.3", CODE, seat, false);
    EXPECT_EQ(hex(seat), hex(b("P2"))) << "A's friend";

    EXPECT_EQ(hex(await_launch(b_)), hex(expected_launch(1)));
    ASSERT_TRUE(a.send(ball(0x10)));
    EXPECT_EQ(hex(b_.recv(BALL_MSG_LEN)), hex(ball(0x10)));
    ASSERT_TRUE(b_.send(b("S")));
    EXPECT_EQ(hex(a.recv(3)), hex(of(tally_message(1))));

    conn partner = admit(&seat);
    EXPECT_EQ(hex(seat), hex(b("P2"))) << "the stranger's partner";
    EXPECT_EQ(await_launch(partner).size(), BALL_MSG_LEN);
    EXPECT_EQ(hex(other.recv_for(100ms)), "") << "the other room still waits";

    ASSERT_TRUE(a.send(b("D")));
    bool closed = false;
    EXPECT_EQ(hex(b_.recv_to_end(closed)), hex(b("DDDD")));
    EXPECT_TRUE(closed);
}

struct hello_case {
    const char *name;
    // Sent one after the other, a pause between them, after the greeting.
    std::vector<bytes> segments;
    // Shuts the client's sending side after the segments.
    bool shut_write;
    bool admitted;
};

const hello_case HELLOS[] = {
    {"Whole", {room_hello(CODE)}, false, true},
    {"InPieces", {b("V0.7"), cat({b(std::string_view("-r2\0", 4)), b("k7m2")}), b("q9xc8f4r")}, false, true},
    {"WithoutTheVersionsNul", {cat({b("V0.7-r2"), b(CODE)})}, false, false},
    {"UpperCaseCode", {room_hello("K7M2Q9XC8F4R")}, false, false},
    {"LetterOutsideTheAlphabet", {room_hello("k7m2q9xc8f4u")}, false, false},
    {"OtherVersion", {cat({b(std::string_view("V0.6-r1\0", 8)), b(CODE)})}, false, false},
    {"ShortAndEnded", {cat({VERSION, b("k7m2")})}, true, false},
};

void PrintTo(const hello_case &hc, std::ostream *os) {
    *os << hc.name;
}

class RoomHello : public testing::TestWithParam<hello_case> {};

// A wrong byte is rejected at once, not at the bound; a hello in pieces is
// gathered; a good one opens the room.
TEST_P(RoomHello, IsJudgedAsItArrives) {
    const auto &hc = GetParam();
    server srv;
    conn c = connect_from("127.0.0.2", ROOM_PORT);
    ASSERT_EQ(hex(c.recv(4)), hex(b("VUZU")));
    const auto start = clock_type::now();
    for (std::size_t i = 0; i < hc.segments.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(c.send(hc.segments[i]));
    }
    if (hc.shut_write)
        shutdown(c.fd, SHUT_WR);
    bool closed = false;
    if (hc.admitted) {
        EXPECT_EQ(hex(c.recv(2)), hex(b("P1")));
        EXPECT_EQ(hex(c.recv_for(200ms)), "") << "waits for its friend";
    } else {
        EXPECT_EQ(hex(c.recv_to_end(closed)), hex(b("EP")));
        EXPECT_TRUE(closed);
        EXPECT_LT(clock_type::now() - start, HANDSHAKE_TIMEOUT / 2) << "rejected at its wrong byte";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RoomHello, testing::ValuesIn(HELLOS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A room door's connection that says nothing is rejected at the handshake's
// bound, as on the public door.
TEST(Rooms, SilentConnectionIsRejectedAtTheHandshakeBound) {
    server srv;
    conn c = connect_from("127.0.0.2", ROOM_PORT);
    ASSERT_EQ(hex(c.recv(4)), hex(b("VUZU")));
    bool closed = false;
    EXPECT_EQ(hex(c.recv_to_end(closed, HANDSHAKE_TIMEOUT + 2s)), hex(b("EP")));
    EXPECT_TRUE(closed);
}

// Once paired, the code is free: the next connection with it waits in a new
// room, and the players of a finished game meet again by coming back with it.
TEST(Rooms, CodeIsFreeOncePairedSoBothCanComeBackForARematch) {
    server srv;
    bytes seat;
    conn a = join("127.0.0.2", CODE, seat);
    conn b_ = join("127.0.0.3", CODE, seat);
    ASSERT_EQ(hex(seat), hex(b("P2")));
    conn third = join("127.0.0.4", CODE, seat);
    EXPECT_EQ(hex(seat), hex(b("P1"))) << "the first of a new room while the game runs";
    third.close();

    EXPECT_EQ(await_launch(b_).size(), BALL_MSG_LEN);
    ASSERT_TRUE(b_.send(b("D")));
    bool closed = false;
    EXPECT_EQ(hex(a.recv_to_end(closed)), hex(b("DDDD")));

    ASSERT_TRUE(eventually([&] { return srv.descriptors() == BASELINE_DESCRIPTORS; }))
        << "the third's room gone with its player: " << srv.descriptors();
    conn again_b = join("127.0.0.3", CODE, seat);
    EXPECT_EQ(hex(seat), hex(b("P1")));
    conn again_a = join("127.0.0.2", CODE, seat);
    EXPECT_EQ(hex(seat), hex(b("P2")));
    EXPECT_EQ(hex(await_launch(again_a)), hex(expected_launch(2)));
}

// A waiting player who leaves takes the room with it: the next with the code
// is not paired with a closed connection, and no descriptor stays behind.
TEST(Rooms, RoomEndsWithItsWaitingPlayer) {
    server srv;
    bytes seat;
    conn a = join("127.0.0.2", CODE, seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    a.close();
    EXPECT_TRUE(eventually([&] { return srv.descriptors() == BASELINE_DESCRIPTORS; })) << srv.descriptors();
    conn b_ = join("127.0.0.3", CODE, seat);
    EXPECT_EQ(hex(seat), hex(b("P1")));
}

// A full lobby of waiting rooms gives up the oldest room of the source that
// holds the most, with "DD": a flood of rooms from one source costs only its
// own, and a friend of another source still finds its room.
TEST(Rooms, FullLobbyGivesUpTheOldestRoomOfTheSourceThatHoldsTheMost) {
    raise_own_descriptor_limit();
    server srv;
    bytes seat;
    conn honest = join("127.0.0.3", CODE, seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    std::vector<conn> hoard;
    for (std::size_t k = 0; k < MAX_WAITING_ROOMS; ++k) {
        std::string code(OTHER_CODE);
        for (std::size_t i = 0, n = k; i < 3; ++i, n /= ROOM_CODE_ALPHABET.size())
            code[i] = ROOM_CODE_ALPHABET[n % ROOM_CODE_ALPHABET.size()];
        hoard.push_back(join("127.0.0.2", code, seat));
        ASSERT_EQ(hex(seat), hex(b("P1"))) << "room " << k;
    }
    bool closed = false;
    EXPECT_EQ(hex(hoard[0].recv_to_end(closed, 1s)), hex(b("DD"))) << "the hoarding source's oldest room";
    EXPECT_TRUE(closed);
    EXPECT_EQ(hex(hoard[1].recv_for(100ms)), "") << "its next oldest still waits";
    EXPECT_EQ(srv.descriptors(), BASELINE_DESCRIPTORS + static_cast<int>(MAX_WAITING_ROOMS));

    conn friend_ = join("127.0.0.4", CODE, seat);
    EXPECT_EQ(hex(seat), hex(b("P2"))) << "the room of the source that holds one";
    EXPECT_EQ(await_launch(friend_).size(), BALL_MSG_LEN);
}

// A lone player's wait is bounded: with a server built to wait 2 s, the
// player gets "DD" and the close once it has run out, and the room is gone.
TEST(Rooms, LonePlayerIsToldThereIsNoGameWhenItsWaitRunsOut) {
    server srv({.binary = VIREZ_SHORT_ROOMS_BINARY});
    bytes seat;
    conn a = join("127.0.0.2", CODE, seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    const auto seated = clock_type::now();
    bool closed = false;
    EXPECT_EQ(hex(a.recv_to_end(closed, 5s)), hex(b("DD")));
    EXPECT_TRUE(closed);
    EXPECT_GE(clock_type::now() - seated, 1900ms) << "not before its wait ran out";
    conn b_ = join("127.0.0.3", CODE, seat);
    EXPECT_EQ(hex(seat), hex(b("P1"))) << "a new room";
}

} // namespace
