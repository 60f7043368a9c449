// Hostile loads against the real server and the page's bridge, each case in a
// network namespace of its own (virez-bench --attack): the attack from
// 127.0.0.2, honest players arriving one a second from 127.0.0.3 on while it
// lasts, each pair playing a short game whose every byte is checked. Every
// honest player is seated, every honest game checks out, no upgrade from a
// foreign page reaches the server, and the server and the bridge stay within
// their bounds while it lasts and give back every descriptor after. And a
// flood spread over many sources, each under the edge's caps
// (virez-bench --flood). And the edge's one budget for a source's
// connections at both doors, the public one and the room door.
#include "harness.hpp"
#include "server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace harness;

constexpr std::uint16_t BRIDGE_PORT = 8057;
// Honest players in each case: two games.
constexpr int HONEST = 4;

struct hostile_case {
    const char *name;
    const char *attack;
    long attackers;
    bool bridge;     // through the page's bridge
    bool edge_rules; // with the nftables rules loaded in the namespace
    // Whether the honest players must be seated within the bound a silent
    // client ahead of them holds (HANDSHAKE_TIMEOUT): the proof that no
    // handshake waits for another.
    bool within_bound;
};

// Through the bridge each silent handshake costs a connect to lighttpd, an
// upgrade and lighttpd's connect to the server, so how many are open at once
// within their 5 s bound is what the machine's cores do: 1,000 on 15 cores,
// 500 to 700 on two shared with the rest of the suite, under 300 there in a
// sanitized build. The case asks for 1,000; where fewer open within the
// bound, the attack is at strength once they open at a settled pace, each
// held one must live its whole bound (the bridge closes none of them early),
// and at least BRIDGE_SILENT_AT_LEAST must be held at once.
constexpr long BRIDGE_SILENT = 1000;
constexpr long BRIDGE_SILENT_AT_LEAST = 100;
// A held WebSocket's life runs from the upgrade's answer, which comes a
// little after the server accepted the bridge's connection and started its
// bound.
constexpr ms BRIDGE_HOLD_SLACK = 1s;
const hostile_case CASES[] = {
    {"SilentHandshakes", "silent", 1000, false, false, true},
    {"ByteEveryFourSeconds", "trickle", 200, false, false, true},
    {"FloodFromOneSource", "flood", 15000, false, false, false},
    {"FloodAtTheEdge", "flood", 15000, false, true, false},
    {"ForeignOriginUpgrades", "foreign-origin", 1000, true, false, false},
    {"SilentThroughTheBridge", "bridge-silent", BRIDGE_SILENT, true, false, true},
};

// The server's descriptors: the lobby's handshakes at most (a connection
// accepted beside a full lobby closes the oldest, so one more for a moment),
// and the honest games'.
constexpr long SERVER_FDS_BOUND = BASELINE_DESCRIPTORS + LOBBY_CAP + 1 + HONEST;
// What dist/nftables/virez-limits.nft lets one source hold to the server's
// port.
constexpr long EDGE_GAME_CAP = 64;
// The server's resident memory at the peak and after, beyond its idle figure:
// a handshake costs it a few dozen bytes, and each game thread's first free
// takes a cache of the allocator's (a few pages an arena). A leak of a
// hundred bytes a connection would show: each case opens thousands.
constexpr long SERVER_RSS_SLACK_KIB = 1024;
// The bridge holds two descriptors for a WebSocket (its own and the one to
// the server) and one for a refused upgrade until it is answered; lighttpd's
// heap grows with the WebSockets open at once, some 15 KiB each, and keeps
// its high-water mark after.
constexpr long BRIDGE_SLACK_FDS = 32;
constexpr long BRIDGE_PSS_PER_CONNECTION_KIB = 32;

class Hostile : public testing::TestWithParam<hostile_case> {};

TEST_P(Hostile, HonestPlayersAreSeatedAndPlayWhileItLasts) {
    const hostile_case &c = GetParam();
    server srv;
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::optional<server> bridge;
    if (c.bridge) {
        bridge.emplace(program(WEB_BRIDGE, {"--errorlog", dir.path + "/error.log", WEB_DIR,
                                            "127.0.0.1:" + std::to_string(BRIDGE_PORT),
                                            "127.0.0.1:" + std::to_string(SERVER_PORT)}));
        ASSERT_TRUE(eventually([] { return connect_to(BRIDGE_PORT).fd >= 0; }, 10s)) << bridge->err();
    }
    if (c.edge_rules) {
        server nft(program("/usr/sbin/nft", {"-f", NFT_RULES}));
        ASSERT_EQ(exit_status(nft, 10s), 0) << nft.err();
    }
    std::vector<std::string> args = {"--attack",     c.attack,
                                     "--attackers",  std::to_string(c.attackers),
                                     "--honest",     std::to_string(HONEST),
                                     "--duration",   "1",
                                     "--server-pid", std::to_string(srv.pid),
                                     "--json"};
    if (c.bridge)
        args.insert(args.end(), {"--via", "ws://127.0.0.1:" + std::to_string(BRIDGE_PORT) + "/",
                                 "--bridge-pid", std::to_string(bridge->pid)});
    server run(program(VIREZ_BENCH_BINARY, args));
    EXPECT_EQ(exit_status(run, 120s), 0) << run.out() << run.err();
    const std::string json = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;

    // Every honest player seated, every game played and checked to its end.
    EXPECT_EQ(field(json, "honest_seated"), HONEST) << json;
    EXPECT_EQ(field(json, "honest_unpaired"), 0);
    EXPECT_EQ(field(json, "honest_games_verified"), HONEST / 2) << json;
    EXPECT_EQ(field(json, "launches"), HONEST / 2);
    EXPECT_GT(field(json, "messages_verified"), 4 * HONEST) << json;
    EXPECT_EQ(field(json, "honest_bytes_wrong"), 0) << json;
    if (c.within_bound) {
        EXPECT_LT(field(json, "honest_seat_max_ms"), HANDSHAKE_TIMEOUT.count()) << json;
        EXPECT_EQ(field(json, "honest_reconnects"), 0) << json;
    } else {
        // Under a flood a connect can complete on the client's side and never
        // be accepted by the server, whose listen backlog is full: the player
        // connects again, as a player would load the page again.
        std::printf("%.0f honest connects made again, the slowest seat %.0f ms\n",
                    field(json, "honest_reconnects"), field(json, "honest_seat_max_ms"));
    }
    EXPECT_EQ(occurrences(srv.out(), "Got a player one."), HONEST / 2);
    EXPECT_EQ(srv.err(), "");

    // The attack was made as the case says.
    EXPECT_EQ(field(json, "attack_local_errors"), 0) << json;
    if (std::string(c.attack) == "silent") {
        EXPECT_EQ(field(json, "attack_held_at_start"), c.attackers) << json;
    }
    if (std::string(c.attack) == "bridge-silent")
        std::printf("%.0f of %ld silent WebSockets held at once, after %.0f ms; the shortest held %.0f ms\n",
                    field(json, "attack_held_at_start"), c.attackers, field(json, "ramp_ms"),
                    field(json, "attack_held_min_ms"));
    if (std::string(c.attack) == "bridge-silent" &&
        field(json, "attack_held_at_start") < static_cast<double>(c.attackers)) {
        EXPECT_GE(field(json, "attack_held_at_start"), BRIDGE_SILENT_AT_LEAST) << json;
        EXPECT_GE(field(json, "attack_held_min_ms"),
                  static_cast<double>((HANDSHAKE_TIMEOUT - BRIDGE_HOLD_SLACK).count()))
            << json;
    }
    if (std::string(c.attack) == "trickle") {
        EXPECT_GT(field(json, "attack_trickled_bytes"), c.attackers) << json;
        EXPECT_GT(field(json, "attack_rejected"), c.attackers / 2) << json;
    }
    if (std::string(c.attack) == "flood") {
        EXPECT_GT(field(json, "attack_held_peak"), c.edge_rules ? 0 : 100) << json;
    }
    if (c.edge_rules) {
        // Refused at the edge, with a reset, at the cap: far from filling the
        // server's lobby.
        EXPECT_GT(field(json, "attack_refused"), 0) << json;
        EXPECT_LE(field(json, "attack_held_peak"), EDGE_GAME_CAP) << json;
        EXPECT_LE(field(json, "server_fds_peak"), BASELINE_DESCRIPTORS + EDGE_GAME_CAP + 1 + HONEST) << json;
    }
    if (std::string(c.attack) == "foreign-origin") {
        // Every upgrade from the foreign page refused, and the bridge opened a
        // connection to the server for the honest players alone.
        EXPECT_GE(field(json, "upgrades_forbidden"), c.attackers) << json;
        EXPECT_EQ(field(json, "upgrades_accepted"), 0) << json;
        EXPECT_EQ(field(json, "upgrades_other"), 0) << json;
        EXPECT_EQ(field(json, "bridge_to_server"), HONEST) << json;
    }

    // The server within its bounds while it lasted, and as it was after.
    EXPECT_LE(field(json, "server_fds_peak"), SERVER_FDS_BOUND) << json;
    EXPECT_EQ(field(json, "server_fds_after"), BASELINE_DESCRIPTORS) << json;
    EXPECT_EQ(field(json, "server_threads_after"), BASELINE_THREADS) << json;
    const double rss = field(json, "server_rss_before_kib");
    if (!VIREZ_SANITIZED) { // a sanitizer's allocator keeps freed memory on purpose
        EXPECT_LE(field(json, "server_rss_peak_kib"), rss + SERVER_RSS_SLACK_KIB) << json;
        EXPECT_LE(field(json, "server_rss_after_kib"), rss + SERVER_RSS_SLACK_KIB) << json;
    }
    if (c.bridge) {
        const auto attackers = static_cast<double>(c.attackers);
        const double held = std::string(c.attack) == "foreign-origin" ? attackers : 2 * attackers;
        const double fds = field(json, "bridge_fds_before");
        EXPECT_LE(field(json, "bridge_fds_peak"),
                  fds + held + static_cast<double>(2 * HONEST + BRIDGE_SLACK_FDS))
            << json;
        EXPECT_EQ(field(json, "bridge_fds_after"), fds) << json;
        const double pss = field(json, "bridge_pss_before_kib");
        const double pss_bound =
            pss + static_cast<double>(BRIDGE_PSS_PER_CONNECTION_KIB * (c.attackers + HONEST));
        EXPECT_LE(field(json, "bridge_pss_peak_kib"), pss_bound) << json;
        EXPECT_LE(field(json, "bridge_pss_after_kib"), pss_bound) << json;
        EXPECT_EQ(field(json, "bridge_processes_peak"), 1) << json;
    }
}

INSTANTIATE_TEST_SUITE_P(Attack, Hostile, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<hostile_case> &p) {
                             return std::string(p.param.name);
                         });

// A distributed flood under the edge's rules: 700 sources (127.1.x.y) each
// opening 8 silent connections a second, under every per-source cap (10 a
// second, 64 at once), 5,600 a second in all for 12 s, while 40 honest
// players arrive from addresses of their own, every other one answering the
// greeting after FLOOD_ANSWER_DELAY. A full lobby of LOBBY_CAP then evicts
// a handshake every 0.18 ms, so one lives about 0.7 s, past the delay. A
// sanitized server on two cores accepts far fewer than 5,600 a second, and
// its listen queue, not its lobby, would be what the case measured: there
// each source opens 2 a second.
constexpr long FLOOD_SOURCES = 700;
constexpr long FLOOD_RATE = VIREZ_SANITIZED ? 2 : 8;
constexpr long FLOOD_HONEST = 40;
constexpr ms FLOOD_ANSWER_DELAY = 200ms;

TEST(DistributedFlood, HonestPlayersAreSeatedUnderManySources) {
    server srv;
    {
        server nft(program("/usr/sbin/nft", {"-f", NFT_RULES}));
        ASSERT_EQ(exit_status(nft, 10s), 0) << nft.err();
    }
    server run(
        program(VIREZ_BENCH_BINARY, {"--flood", std::to_string(FLOOD_SOURCES), "--flood-rate",
                                     std::to_string(FLOOD_RATE), "--honest", std::to_string(FLOOD_HONEST),
                                     "--answer-delay", std::to_string(FLOOD_ANSWER_DELAY.count()),
                                     "--duration", "12", "--server-pid", std::to_string(srv.pid)}));
    EXPECT_EQ(exit_status(run, 120s), 0) << run.out() << run.err();
    const std::string json = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;
    std::printf("flood %.0f connects, %.0f judged EP; prompt seat p99 %.1f ms; delayed %.0f of %.0f seated, "
                "%.0f EP; %.0f listen overflows, %.0f SYN retransmissions\n",
                field(json, "flood_connects"), field(json, "flood_rejected"),
                field(json, "prompt_seat_p99_ms"), field(json, "delayed_seated"),
                field(json, "delayed_players"), field(json, "delayed_rejected"),
                field(json, "listen_overflows"), field(json, "syn_retransmits"));

    // Every source under the edge's caps: none refused, and the bench's own
    // sockets never failed.
    EXPECT_EQ(field(json, "flood_refused"), 0) << json;
    EXPECT_EQ(field(json, "flood_local_errors"), 0) << json;
    EXPECT_GT(field(json, "flood_rejected"), 0) << json;
    // Every honest player that answers at once is seated.
    EXPECT_EQ(field(json, "prompt_players"), FLOOD_HONEST / 2);
    EXPECT_EQ(field(json, "prompt_seated"), FLOOD_HONEST / 2) << json;
    // A handshake outlives the answer delay under the flood: the lobby's
    // cap over the flood's rate. So the late answerers are all seated too.
    EXPECT_EQ(field(json, "delayed_seated"), FLOOD_HONEST / 2) << json;
    EXPECT_EQ(field(json, "delayed_rejected"), 0) << json;

    // The server alive, within its bounds, and as it was after.
    EXPECT_FALSE(srv.wait_exit(0ms).has_value());
    EXPECT_LE(field(json, "server_fds_peak"), SERVER_FDS_BOUND - HONEST + FLOOD_HONEST) << json;
    EXPECT_EQ(field(json, "server_fds_after"), BASELINE_DESCRIPTORS) << json;
    EXPECT_EQ(field(json, "server_threads_after"), BASELINE_THREADS) << json;
    EXPECT_EQ(srv.err(), "");
}

// A connection from `source` to `port` on 127.0.0.1; on failure fd is -1 and
// `error` says why.
conn connect_door(const char *source, std::uint16_t port, int &error) {
    conn c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    error = 0;
    if (bind(c.fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0 ||
        connect(c.fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        error = errno;
        c.close();
    }
    return c;
}

// The packets the edge's count rule for IPv4 sources (the first refusal
// rule of its chain game) has refused.
int count_refusals() {
    server nft(program("/usr/sbin/nft", {"list", "chain", "inet", "virez_limits", "game"}));
    EXPECT_EQ(exit_status(nft, 10s), 0) << nft.err();
    const std::string listing = nft.out();
    std::smatch m;
    return std::regex_search(listing, m, std::regex("counter packets ([0-9]+)")) ? std::stoi(m[1]) : -1;
}

// A room hello: the version string and the code of room n.
bytes numbered_hello(int n) {
    std::string code(ROOM_CODE_LEN, '0');
    code[ROOM_CODE_LEN - 2] = ROOM_CODE_ALPHABET.at(static_cast<std::size_t>(n / 32));
    code[ROOM_CODE_LEN - 1] = ROOM_CODE_ALPHABET.at(static_cast<std::size_t>(n % 32));
    return cat({VERSION, b(code)});
}

// The edge's rules give a source one budget for both doors: a source holding
// its EDGE_GAME_CAP connections, half of them players seated at the public
// door and half friends waiting in rooms at the room door, is refused its
// next one at either door, at once and by the count's rule, while another
// source opens a room.
TEST(EdgeBothDoors, OneBudgetPerSourceForBothDoors) {
    server srv;
    {
        server nft(program("/usr/sbin/nft", {"-f", NFT_RULES}));
        ASSERT_EQ(exit_status(nft, 10s), 0) << nft.err();
    }
    int error = 0;
    // Past the rate's burst a connection may be refused by the rate: it is
    // tried again once the rate has a token for it, never by the count.
    auto open = [&](std::uint16_t port) {
        for (int tries = 0; tries < 40; ++tries) {
            conn c = connect_door("127.0.0.2", port, error);
            if (c.fd >= 0 || error != ECONNREFUSED)
                return c;
            std::this_thread::sleep_for(110ms);
        }
        return conn{};
    };
    std::vector<conn> held;
    for (int i = 0; i < EDGE_GAME_CAP; ++i) {
        if (i % 2 == 0) {
            conn c = open(SERVER_PORT);
            ASSERT_GE(c.fd, 0) << "public connection " << i << ": " << std::strerror(error);
            ASSERT_EQ(c.recv(4), b(GREETING));
            ASSERT_TRUE(c.send(VERSION));
            ASSERT_EQ(c.recv(2), b(i % 4 == 0 ? SEAT_PLAYER1 : SEAT_PLAYER2)) << "public connection " << i;
            held.push_back(std::move(c));
        } else {
            conn c = open(ROOM_PORT);
            ASSERT_GE(c.fd, 0) << "room connection " << i << ": " << std::strerror(error);
            ASSERT_TRUE(c.send(numbered_hello(i)));
            ASSERT_EQ(c.recv(6), cat({b(GREETING), b(SEAT_PLAYER1)})) << "room connection " << i;
            held.push_back(std::move(c));
        }
    }
    EXPECT_EQ(count_refusals(), 0);
    // A token of the rate comes back meanwhile: what refuses now is the count.
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(connect_door("127.0.0.2", ROOM_PORT, error).fd, 0);
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
    EXPECT_EQ(count_refusals(), 1);
    EXPECT_LT(connect_door("127.0.0.2", SERVER_PORT, error).fd, 0);
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
    EXPECT_EQ(count_refusals(), 2);

    conn other = connect_door("127.0.0.3", ROOM_PORT, error);
    ASSERT_GE(other.fd, 0) << std::strerror(error);
    ASSERT_TRUE(other.send(numbered_hello(EDGE_GAME_CAP)));
    EXPECT_EQ(other.recv(6), cat({b(GREETING), b(SEAT_PLAYER1)}));
    EXPECT_EQ(srv.err(), "");
}

} // namespace
