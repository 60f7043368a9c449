// Admission: the handshake's accepted and rejected answers, its bound on a
// silent client, every handshake served at once and their cap, given up by
// source, answers judged together, the listen queue under a burst, pairing
// in arrival order, and a game thread, a record or a descriptor that the
// system cannot give.
#include "harness.hpp"
#include "server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using namespace harness;

struct handshake_case {
    const char *name;
    // Sent one after the other, a pause between them.
    std::vector<bytes> segments;
    // Shuts the client's sending side after the segments.
    bool shut_write;
    bool admitted;
};

const handshake_case HANDSHAKES[] = {
    {"FullVersionString", {VERSION}, false, true},
    {"WithoutItsNul", {b("V0.7-r2")}, false, true},
    {"NulArrivingLater", {b("V0.7-r2"), b(std::string_view("\0", 1))}, false, true},
    {"OtherByteForTheNul", {b("V0.7-r2X")}, false, false},
    {"LowerCaseV", {b(std::string_view("v0.7-r2\0", 8))}, false, false},
    {"OtherVersion", {b(std::string_view("V0.6-r1\0", 8))}, false, false},
    {"SplitAcrossSegments", {b("V0.7"), b(std::string_view("-r2\0", 4))}, false, false},
    {"ShortAndEnded", {b("V0.7")}, true, false},
    {"EndedWithoutAWord", {}, true, false},
};

void PrintTo(const handshake_case &hs, std::ostream *os) {
    *os << hs.name;
}

class Handshake : public testing::TestWithParam<handshake_case> {};

// Each answer is judged at once, and the next client is seated by what it was.
TEST_P(Handshake, AdmitsOnlyTheVersionStringInOneReceive) {
    const auto &hs = GetParam();
    server srv;
    conn c = connect_server();
    ASSERT_EQ(hex(c.recv(4)), hex(b("VUZU")));
    for (std::size_t i = 0; i < hs.segments.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(c.send(hs.segments[i]));
    }
    if (hs.shut_write)
        shutdown(c.fd, SHUT_WR);

    bytes next_seat;
    if (hs.admitted) {
        EXPECT_EQ(hex(c.recv(2)), hex(b("P1")));
        conn next = admit(&next_seat);
        EXPECT_EQ(hex(next_seat), hex(b("P2")));
    } else {
        bool closed = false;
        EXPECT_EQ(hex(c.recv_to_end(closed)), hex(b("EP")));
        EXPECT_TRUE(closed);
        conn next = admit(&next_seat);
        EXPECT_EQ(hex(next_seat), hex(b("P1")));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, Handshake, testing::ValuesIn(HANDSHAKES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Every handshake is waited on at once: silent clients hold up nobody, and
// each is rejected when its own bound runs out.
TEST(Admission, SilentClientsCostOnlyTheirOwnSeatsUntilTheirBoundsRunOut) {
    server srv;
    std::vector<conn> silent;
    for (int k = 0; k < 3; ++k) {
        silent.push_back(connect_server());
        ASSERT_EQ(hex(silent.back().recv(4)), hex(b("VUZU"))) << "silent client " << k;
    }
    const auto greeted = clock_type::now();
    game g = seat_game();
    EXPECT_LT(clock_type::now() - greeted, HANDSHAKE_TIMEOUT / 2) << "seated behind the silent clients";
    EXPECT_EQ(await_launch(g.p2).size(), 25u);

    for (const conn &c : silent) {
        bool closed = false;
        EXPECT_EQ(hex(c.recv_to_end(closed, 3s)), hex(b("EP")));
        EXPECT_TRUE(closed);
    }
    const auto rejected_after = clock_type::now() - greeted;
    EXPECT_GE(rejected_after, HANDSHAKE_TIMEOUT - 200ms);
    EXPECT_LE(rejected_after, HANDSHAKE_TIMEOUT + 1500ms);
    EXPECT_EQ(occurrences(srv.out(), "Got a player one.\n"), 1) << srv.out();
}

// Seats go to answers in the order they come, not to connections in the order
// they were made.
TEST(Admission, SeatsClientsInTheOrderTheirAnswersArrive) {
    server srv;
    conn early = connect_server();
    conn late = connect_server();
    for (const conn *c : {&early, &late})
        ASSERT_EQ(hex(c->recv(4)), hex(b("VUZU")));
    ASSERT_TRUE(late.send(VERSION));
    EXPECT_EQ(hex(late.recv(2)), hex(b("P1")));
    ASSERT_TRUE(early.send(VERSION));
    EXPECT_EQ(hex(early.recv(2)), hex(b("P2")));
    EXPECT_EQ(await_launch(early).size(), 25u);
}

// A lobby full of silent connections: each newcomer closes the oldest
// handshake at once, so the lobby never holds more than LOBBY_CAP of
// them and honest clients are still seated.
TEST(Admission, FullLobbyClosesItsOldestHandshakeForEachNewcomer) {
    raise_own_descriptor_limit();
    server srv;
    std::vector<conn> silent;
    for (std::size_t k = 0; k < LOBBY_CAP; ++k) {
        silent.push_back(connect_server());
        ASSERT_EQ(hex(silent.back().recv(4)), hex(b("VUZU"))) << "silent client " << k;
    }
    EXPECT_EQ(srv.descriptors(), BASELINE_DESCRIPTORS + static_cast<int>(LOBBY_CAP));
    const auto full = clock_type::now();

    conn newcomer = connect_server();
    ASSERT_EQ(hex(newcomer.recv(4)), hex(b("VUZU")));
    bool closed = false;
    EXPECT_EQ(hex(silent[0].recv_to_end(closed, 1s)), hex(b("EP")));
    EXPECT_TRUE(closed) << "the oldest handshake";
    EXPECT_LT(clock_type::now() - full, HANDSHAKE_TIMEOUT / 2) << "the oldest waited out its bound";
    EXPECT_EQ(hex(silent[1].recv_for(100ms)), "") << "the next oldest is still in its handshake";
    EXPECT_EQ(srv.descriptors(), BASELINE_DESCRIPTORS + static_cast<int>(LOBBY_CAP));

    game g = seat_game();
    EXPECT_EQ(await_launch(g.p2).size(), 25u);
}

// A lobby filled by one source: each newcomer displaces that source's oldest
// handshake, not the oldest of all, so a client of another address that
// answers late, after the flood has renewed every handshake it holds, is
// still seated.
TEST(Admission, FullLobbyGivesUpTheOldestHandshakeOfTheSourceThatHoldsTheMost) {
    raise_own_descriptor_limit();
    server srv;
    std::vector<conn> flood;
    const auto open_flood = [&flood] {
        flood.push_back(connect_server_from("127.0.0.2"));
        return hex(flood.back().recv(4)) == hex(b("VUZU"));
    };
    for (std::size_t k = 0; k < LOBBY_CAP; ++k)
        ASSERT_TRUE(open_flood()) << "flooding client " << k;

    conn honest = connect_server_from("127.0.0.3");
    ASSERT_EQ(hex(honest.recv(4)), hex(b("VUZU")));
    const auto greeted = clock_type::now();
    bool closed = false;
    EXPECT_EQ(hex(flood[0].recv_to_end(closed, 1s)), hex(b("EP")));
    EXPECT_TRUE(closed) << "the flooding source's oldest handshake";
    EXPECT_EQ(hex(flood[1].recv_for(100ms)), "") << "its next oldest is still in its handshake";

    // The flood renews every handshake it holds while the honest client waits.
    for (std::size_t k = 0; k < LOBBY_CAP; ++k)
        ASSERT_TRUE(open_flood()) << "renewing client " << k;
    std::this_thread::sleep_until(greeted + 200ms);
    ASSERT_TRUE(honest.send(VERSION));
    EXPECT_EQ(hex(honest.recv(2)), hex(b("P1"))) << "the client that holds one handshake";

    // Each newcomer took the place of the flood's oldest handshake in turn.
    for (std::size_t k = 1; k <= LOBBY_CAP; ++k) {
        EXPECT_EQ(hex(flood[k].recv_to_end(closed, 1s)), hex(b("EP"))) << "flooding client " << k;
        EXPECT_TRUE(closed) << "flooding client " << k;
    }
    EXPECT_EQ(hex(flood[LOBBY_CAP + 1].recv_for(100ms)), "") << "the flood's oldest left";
    EXPECT_EQ(srv.descriptors(), BASELINE_DESCRIPTORS + static_cast<int>(LOBBY_CAP))
        << "the flood's handshakes but one, and the seated player one";

    bytes seat;
    conn partner = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P2")));
    EXPECT_EQ(await_launch(partner).size(), 25u);
}

// Answers that arrive together beside a lobby of silent handshakes are all
// judged at once and seated, in the order of their connections, two by two
// into games; the lobby over its cap gives up the silent source's handshakes,
// never an answering client's.
TEST(Admission, AnswersArrivingTogetherAreAllSeatedInTheOrderOfTheirConnections) {
    raise_own_descriptor_limit();
    server srv;
    constexpr std::size_t ANSWERING = 200;
    // Enough that the answers take the lobby over its cap.
    constexpr std::size_t SILENT = LOBBY_CAP - (ANSWERING / 2);
    std::vector<conn> silent;
    for (std::size_t k = 0; k < SILENT; ++k) {
        silent.push_back(connect_server_from("127.0.0.2"));
        ASSERT_EQ(hex(silent.back().recv(4)), hex(b("VUZU"))) << "silent client " << k;
    }
    std::vector<conn> players;
    for (std::size_t k = 0; k < ANSWERING; ++k) {
        const std::string source = "127.0.1." + std::to_string(k + 1);
        players.push_back(connect_server_from(source.c_str()));
        ASSERT_EQ(hex(players.back().recv(4)), hex(b("VUZU"))) << "answering client " << k;
    }
    for (const conn &p : players)
        ASSERT_TRUE(p.send(VERSION));

    for (std::size_t k = 0; k < ANSWERING; ++k)
        EXPECT_EQ(hex(players[k].recv(2)), hex(b(k % 2 == 0 ? "P1" : "P2"))) << "answering client " << k;
    for (std::size_t k = 0; k < ANSWERING; k += 2) {
        ASSERT_EQ(await_launch(players[k + 1]).size(), 25u) << "game " << k / 2;
        const bytes msg = ball(static_cast<std::uint8_t>(k / 2));
        ASSERT_TRUE(players[k].send(msg));
        EXPECT_EQ(hex(players[k + 1].recv(msg.size())), hex(msg)) << "game " << k / 2 << " pairs its two";
    }
    EXPECT_TRUE(eventually([&] {
        return occurrences(srv.out(), "Got a player one.\n") == static_cast<int>(ANSWERING / 2);
    })) << srv.out();

    // Over the cap, each answering newcomer displaced the silent source's oldest.
    const std::size_t displaced = SILENT + ANSWERING - LOBBY_CAP;
    for (std::size_t k = 0; k < SILENT; ++k) {
        bool closed = false;
        const bytes got = silent[k].recv_to_end(closed, k < displaced ? 1s : 0ms);
        if (k < displaced) {
            EXPECT_EQ(hex(got), hex(b("EP"))) << "silent client " << k;
            EXPECT_TRUE(closed) << "silent client " << k;
        } else {
            EXPECT_EQ(hex(got), "") << "silent client " << k;
        }
    }
}

// A burst of connections while the lobby holds hundreds of handshakes: the
// listen queue holds them all, and every one is accepted and greeted.
TEST(Admission, BurstOfConnectionsFitsTheListenQueue) {
    raise_own_descriptor_limit();
    server srv;
    std::vector<conn> held;
    for (std::size_t k = 0; k < 500; ++k) {
        held.push_back(connect_server_from("127.0.0.2"));
        ASSERT_EQ(hex(held.back().recv(4)), hex(b("VUZU"))) << "held client " << k;
    }
    const long long overflows = tcp_ext_counter("ListenOverflows");
    const long long drops = tcp_ext_counter("ListenDrops");
    ASSERT_GE(overflows, 0);
    ASSERT_GE(drops, 0);

    constexpr std::size_t BURST = 500;
    std::vector<conn> burst;
    for (std::size_t k = 0; k < BURST; ++k) {
        burst.push_back(connect_server_from("127.0.0.3", true));
        ASSERT_GE(burst.back().fd, 0) << "connection " << k;
    }
    for (std::size_t k = 0; k < BURST; ++k)
        EXPECT_EQ(hex(burst[k].recv(4)), hex(b("VUZU"))) << "connection " << k;
    EXPECT_EQ(tcp_ext_counter("ListenOverflows") - overflows, 0);
    EXPECT_EQ(tcp_ext_counter("ListenDrops") - drops, 0);
    EXPECT_EQ(srv.descriptors(), BASELINE_DESCRIPTORS + static_cast<int>(held.size() + BURST));
}

TEST(Admission, PairsAdmittedClientsInArrivalOrderAcrossRejectedOnes) {
    server srv;
    bytes seat;
    conn p1 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    conn rejected = connect_server();
    ASSERT_EQ(hex(rejected.recv(4)), hex(b("VUZU")));
    rejected.send(b("V0.7-r1"));
    EXPECT_EQ(hex(rejected.recv(2)), hex(b("EP")));
    conn p2 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P2")));

    // The lobby goes on while the game counts down: the next client is the
    // next game's player one.
    conn third = admit(&seat);
    EXPECT_EQ(hex(seat), hex(b("P1")));
    EXPECT_EQ(await_launch(p2).size(), 25u);
    EXPECT_EQ(hex(p1.recv_for(200ms)), "");
    EXPECT_TRUE(eventually([&] { return occurrences(srv.out(), "Got a player one.\n") == 2; })) << srv.out();
}

TEST(Admission, BytesAfterTheVersionStringInItsSegmentAreTheFirstGameMessage) {
    server srv;
    conn p1 = connect_server();
    ASSERT_EQ(hex(p1.recv(4)), hex(b("VUZU")));
    ASSERT_TRUE(p1.send(cat({VERSION, b("S")})));
    ASSERT_EQ(hex(p1.recv(2)), hex(b("P1")));
    bytes seat;
    conn p2 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P2")));
    EXPECT_EQ(await_launch(p2).size(), 25u);
    EXPECT_EQ(hex(p2.recv(3)), "53 00 01");
}

// The server's first thread start is its interrupt thread; the second is the
// first game's.
TEST(Admission, GameThreadThatCannotStartEndsThatPairAloneAndLeaksNothing) {
    server srv({.env = {"LD_PRELOAD=" FAULTS_LIB, "FAIL_THREAD_START=2"}});
    game lost = seat_game();
    for (const conn *c : {&lost.p1, &lost.p2}) {
        bool closed = false;
        EXPECT_EQ(hex(c->recv_to_end(closed)), hex(b("DD")));
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(eventually([&] { return srv.err() == "pthread_create: Resource temporarily unavailable\n"; }))
        << srv.err();
    EXPECT_EQ(srv.descriptors(), BASELINE_DESCRIPTORS);
    EXPECT_EQ(srv.threads(), BASELINE_THREADS);

    game next = seat_game();
    EXPECT_EQ(await_launch(next.p2).size(), 25u);
}

TEST(Admission, PairRecordThatCannotBeAllocatedPausesAdmissionUntilOneCan) {
    server srv({.env = {"LD_PRELOAD=" FAULTS_LIB, "FAIL_PAIR_ALLOCATIONS=10"}});
    const auto started = clock_type::now();
    conn c = connect_server();
    EXPECT_EQ(hex(c.recv(4, 3s)), hex(b("VUZU")));
    EXPECT_GE(clock_type::now() - started, 500ms) << "ten failed allocations, a pause after each";
    c.close();
    game g = seat_game();
    EXPECT_EQ(await_launch(g.p2).size(), 25u);
    EXPECT_EQ(srv.err(), "");
}

// The server's own descriptor limit lowered to what it holds, with a game in
// play, a player one seated and a client waiting: each failed accept is one
// line, a pause apart rather than a spinning core, the game goes on, and the
// waiting client is seated as player two as soon as the limit is raised.
TEST(Admission, OutOfDescriptorsReportsEachFailedAcceptAndResumesByItself) {
    server srv;
    game playing = seat_game();
    // Room for one connection more: this client is seated as player one, and
    // every accept after it fails.
    rlimit lowered{static_cast<rlim_t>(srv.descriptors() + 1), 20000};
    rlimit restored{};
    ASSERT_EQ(prlimit(srv.pid, RLIMIT_NOFILE, &lowered, &restored), 0) << std::strerror(errno);
    bytes seat;
    conn first = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    conn waiting = connect_server();
    ASSERT_TRUE(eventually([&] { return !srv.err().empty(); })) << "no accept failure";

    const std::string line = "accept: Too many open files\n";
    const double cpu_before = srv.cpu_seconds();
    const int lines_before = occurrences(srv.err(), line);
    const auto measured_from = clock_type::now();
    EXPECT_EQ(hex(waiting.recv(4, 1s)), "") << "greeted with no descriptor to spare";
    ASSERT_EQ(await_launch(playing.p2).size(), 25u);
    const bytes msg = ball(0x30);
    ASSERT_TRUE(playing.p1.send(msg));
    EXPECT_EQ(hex(playing.p2.recv(msg.size())), hex(msg)) << "the game in play is relayed as before";
    const std::chrono::duration<double> window = clock_type::now() - measured_from;
    const double lines_per_s = (occurrences(srv.err(), line) - lines_before) / window.count();
    const double cpu_share = (srv.cpu_seconds() - cpu_before) / window.count();
    std::printf("out of descriptors: %.0f accept lines/s, %.1f%% of a core\n", lines_per_s, 100 * cpu_share);
    EXPECT_LE(lines_per_s, 50);
    EXPECT_LE(cpu_share, 0.5);
    EXPECT_EQ(srv.err().size(), line.size() * static_cast<std::size_t>(occurrences(srv.err(), line)))
        << "only accept lines: " << srv.err();

    ASSERT_EQ(prlimit(srv.pid, RLIMIT_NOFILE, &restored, nullptr), 0);
    EXPECT_EQ(hex(waiting.recv(4, 2s)), hex(b("VUZU")));
    ASSERT_TRUE(waiting.send(VERSION));
    EXPECT_EQ(hex(waiting.recv(2)), hex(b("P2")));
    EXPECT_EQ(await_launch(waiting).size(), 25u);
}

// Seen from inside the server: its first two descriptors after those it
// starts with are the first two connections it accepted.
TEST(Admission, AcceptedConnectionsSendWithoutWaitingOnAcknowledgements) {
    server srv;
    game g = seat_game();
    for (const int target : {BASELINE_DESCRIPTORS, BASELINE_DESCRIPTORS + 1}) {
        const int copy = srv.copy_descriptor(target);
        ASSERT_GE(copy, 0) << "descriptor " << target;
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        EXPECT_EQ(getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_EQ(nodelay, 1) << "descriptor " << target;
        close(copy);
    }
}

} // namespace
