// virez-bench against the real server: short runs of each workload that must
// verify every message, directly and through the page's bridge (lighttpd,
// over ws and wss), and its answers when the server is absent, taken or
// stops mid-run, or when a bridge breaks the WebSocket protocol.
#include "harness.hpp"
#include "proc.hpp"
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

using namespace harness;

server_options bench(std::vector<std::string> args) {
    return program(VIREZ_BENCH_BINARY, std::move(args));
}

struct workload {
    const char *name;
    std::vector<std::string> args;
    int games;
    bool traffic;
};

class BenchWorkload : public testing::TestWithParam<workload> {};

// Each run seats its games, checks every launch and every relayed byte, and
// leaves the server with no thread or descriptor more than it started with.
TEST_P(BenchWorkload, VerifiesEveryMessageAndLeavesTheServerClean) {
    const workload &w = GetParam();
    server srv;
    std::vector<std::string> args = {"--games", std::to_string(w.games), "--server-pid",
                                     std::to_string(srv.pid), "--json"};
    args.insert(args.end(), w.args.begin(), w.args.end());
    server run(bench(args));
    ASSERT_EQ(exit_status(run, 40s), 0) << run.out() << run.err();
    const std::string json = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;
    EXPECT_EQ(field(json, "launches"), w.games) << json;
    EXPECT_EQ(field(json, "launches_malformed"), 0);
    EXPECT_LT(field(json, "launch_worst_dev_ms"), 1000);
    for (const char *zero :
         {"virez_lost", "virez_reordered", "virez_corrupted", "virez_games_cut_off", "bad_endings"})
        EXPECT_EQ(field(json, zero), 0) << zero;
    if (w.traffic) {
        EXPECT_GT(field(json, "virez_round_trips"), 10) << json;
        EXPECT_GT(field(json, "direct_round_trips"), 10) << json;
        EXPECT_GE(field(json, "virez_rtt_p99_us"), field(json, "virez_rtt_p50_us"));
    }
    EXPECT_EQ(field(json, "server_threads_peak"), BASELINE_THREADS + w.games);
    EXPECT_EQ(field(json, "server_threads_after"), BASELINE_THREADS);
    EXPECT_EQ(field(json, "server_fds_after"), BASELINE_DESCRIPTORS);
    EXPECT_EQ(occurrences(srv.out(), "Got a player one."), w.games);
    EXPECT_EQ(srv.err(), "");
}

const workload WORKLOADS[] = {
    {"ClosedLoopBalls", {"--duration", "1", "--baseline", "direct"}, 2, true},
    {"OpenLoopMixed",
     {"--duration", "1", "--rate", "300", "--mix", "2,1,1", "--baseline", "direct"},
     3,
     true},
    {"ClosedLoopOneConnectionAtATime",
     {"--duration", "0.5", "--mix", "1,1,1", "--pipeline", "0", "--baseline", "direct"},
     2,
     true},
    {"Idle", {"--duration", "0.5", "--idle"}, 4, false},
};

INSTANTIATE_TEST_SUITE_P(Bench, BenchWorkload, testing::ValuesIn(WORKLOADS),
                         [](const testing::TestParamInfo<workload> &p) { return std::string(p.param.name); });

TEST(BenchErrors, RefusedConnection) {
    server srv;
    server run(bench({"127.0.0.1", std::to_string(FAKE_PORT)}));
    EXPECT_EQ(exit_status(run, 10s), 2);
    EXPECT_EQ(run.err(), "virez-bench: cannot connect to 127.0.0.1:" + std::to_string(FAKE_PORT) +
                             ": Connection refused\n");
    EXPECT_EQ(run.out(), "");
}

// A player one already waiting takes the bench's first seat: the bench says
// so instead of pairing with a stranger.
TEST(BenchErrors, AnotherClientHoldsTheFirstSeat) {
    server srv;
    bytes seat;
    const conn stranger = admit(&seat);
    ASSERT_EQ(seat, b("P1"));
    server run(bench({"--games", "1"}));
    EXPECT_EQ(exit_status(run, 10s), 2);
    EXPECT_EQ(run.err(), "virez-bench: seated as P2 where P1 was due: another client is using the server\n");
}

TEST(BenchErrors, ServerStopsMidRun) {
    server srv;
    server run(bench({"--games", "2", "--duration", "30", "--rate", "50"}));
    ASSERT_TRUE(srv.wait_stdout("Launching ball...\nLaunching ball...\n", 10s)) << srv.out();
    std::this_thread::sleep_for(300ms);
    srv.stop(SIGINT);
    EXPECT_EQ(exit_status(run, 10s), 1);
    EXPECT_NE(run.err().find("virez-bench: the server ended 2 of 2 games before the bench did"),
              std::string::npos)
        << run.err();
    EXPECT_NE(run.out().find("FAILED"), std::string::npos) << run.out();
}

// The socat processes in this test's own network namespace: any the bench
// left behind would be here.
std::vector<pid_t> socats_here() {
    std::vector<pid_t> found;
    std::array<char, 256> own{};
    const ssize_t own_len = readlink("/proc/self/ns/net", own.data(), own.size());
    std::vector<pid_t> pids;
    if (own_len <= 0 || !proc::processes(pids))
        return found;
    for (const pid_t pid : pids) {
        const std::string base = "/proc/" + std::to_string(pid);
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        std::array<char, 256> ns{};
        const ssize_t ns_len = readlink((base + "/ns/net").c_str(), ns.data(), ns.size());
        if (name == "socat" && ns_len == own_len && std::equal(ns.begin(), ns.begin() + ns_len, own.begin()))
            found.push_back(pid);
    }
    return found;
}

// socat as the second baseline: the same workload through one socat process
// per pair, every byte checked as over direct connections, each process
// stopped by the end of the run.
TEST(BenchSocat, VerifiesEveryMessageThroughOneSocatPerPairAndStopsThemAll) {
    server srv;
    constexpr int games = 3;
    server run(bench({"--games", std::to_string(games), "--server-pid", std::to_string(srv.pid), "--json",
                      "--duration", "1", "--mix", "2,1,1", "--baseline", "direct", "--baseline", "socat"}));
    ASSERT_EQ(exit_status(run, 40s), 0) << run.out() << run.err();
    const std::string json = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;
    EXPECT_EQ(field(json, "socat_processes"), games);
    for (const char *base : {"socat", "direct"}) {
        const std::string b = base;
        EXPECT_GT(field(json, b + "_round_trips"), 10) << json;
        EXPECT_GT(field(json, b + "_messages_verified"), 10) << json;
        for (const char *zero :
             {"_lost", "_reordered", "_corrupted", "_undelivered", "_games_cut_off", "_bad_endings"})
            EXPECT_EQ(field(json, b + zero), 0) << b + zero;
    }
    EXPECT_GT(field(json, "ratio_socat_rtt_p50_us"), 0) << json;
    EXPECT_GT(field(json, "ratio_rtt_p50_us"), 0) << json;
    EXPECT_EQ(socats_here(), std::vector<pid_t>{});
}

// SIGINT while the socat run is under way stops every socat the bench
// started, and the bench with them.
TEST(BenchSocat, StopsEverySocatOnSigint) {
    server srv;
    constexpr std::size_t games = 4;
    // The run through the server comes first, then the one through socat.
    server run(
        bench({"--games", std::to_string(games), "--duration", "2", "--rate", "50", "--baseline", "socat"}));
    ASSERT_TRUE(eventually([] { return socats_here().size() == games; }, 30s)) << run.err();
    const auto status = run.stop(SIGINT);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
    EXPECT_TRUE(eventually([] { return socats_here().empty(); }, 5s)) << socats_here().size() << " left";
}

TEST(BenchErrors, SocatMissing) {
    server srv;
    server_options opts = bench({"--games", "1", "--baseline", "socat"});
    opts.env = {"PATH=/nonexistent"};
    server run(opts);
    EXPECT_EQ(exit_status(run, 10s), 2);
    EXPECT_EQ(run.err(),
              "virez-bench: --baseline socat: socat is not on the PATH (Debian: apt-get install socat)\n");
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(occurrences(srv.out(), "Got a player one."), 0) << "nothing ran";
}

// ---------------------------------------------------------------- the bridge

// The page's bridge in the test's namespace, as make play runs it.
constexpr std::uint16_t BRIDGE_PORT = 8057;

// The run's one certificate, cert.pem and key.pem: the folder
// $VIREZ_TEST_CERT names (the fixture test_certificate's), or, for a test run
// on its own, one that tests/system/make-cert makes in dir; empty when none
// could be made.
std::string certificate_dir(const std::string &dir) {
    if (const char *given = std::getenv("VIREZ_TEST_CERT"); given != nullptr && *given != '\0')
        return given;
    server make(program(MAKE_CERT, {dir}));
    return exit_status(make, 30s) == 0 ? dir : "";
}

// scripts/web-bridge on BRIDGE_PORT before the server, its log in dir; with
// a certificate's folder, over TLS.
server_options bridge_options(const std::string &dir, const std::string &cert_dir) {
    std::vector<std::string> args;
    if (!cert_dir.empty())
        args = {"--cert", cert_dir + "/cert.pem", "--key", cert_dir + "/key.pem"};
    args.insert(args.end(),
                {"--errorlog", dir + "/error.log", WEB_DIR, "127.0.0.1:" + std::to_string(BRIDGE_PORT),
                 "127.0.0.1:" + std::to_string(SERVER_PORT)});
    return program(WEB_BRIDGE, args);
}

std::string bridge_url(bool tls) {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(BRIDGE_PORT) + "/";
}

struct bridge_case {
    const char *name;
    bool tls;
};

class BenchBridge : public testing::TestWithParam<bridge_case> {};

// Games played as WebSocket clients of lighttpd, every message checked as
// over TCP: balls, tallies and bad tags with their replies; the bridge's
// figures read from its process; the server left as it was.
TEST_P(BenchBridge, VerifiesEveryMessageThroughLighttpd) {
    const bridge_case &c = GetParam();
    server srv;
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string cert_dir;
    if (c.tls) {
        cert_dir = certificate_dir(dir.path);
        ASSERT_FALSE(cert_dir.empty());
    }
    server bridge(bridge_options(dir.path, cert_dir));
    ASSERT_TRUE(eventually([] { return connect_to(BRIDGE_PORT).fd >= 0; }, 10s)) << bridge.err();
    constexpr int games = 3;
    server run(bench({"--games", std::to_string(games), "--duration", "1", "--mix", "2,1,1", "--via",
                      bridge_url(c.tls), "--server-pid", std::to_string(srv.pid), "--bridge-pid",
                      std::to_string(bridge.pid), "--json"}));
    ASSERT_EQ(exit_status(run, 60s), 0) << run.out() << run.err();
    const std::string json = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"via\": \"" + bridge_url(c.tls) + "\""), std::string::npos) << json;
    EXPECT_EQ(field(json, "launches"), games);
    EXPECT_EQ(field(json, "launches_malformed"), 0);
    for (const char *zero : {"virez_lost", "virez_reordered", "virez_corrupted", "virez_undelivered",
                             "virez_games_cut_off", "bad_endings", "websockets_broken"})
        EXPECT_EQ(field(json, zero), 0) << zero;
    EXPECT_GT(field(json, "virez_round_trips"), 10) << json;
    EXPECT_GT(field(json, "virez_messages_verified"), 10) << json;
    EXPECT_GT(field(json, "bridge_cpu_us_per_message"), 0) << json;
    EXPECT_GT(field(json, "bridge_pss_peak_kib"), 0) << json;
    EXPECT_EQ(field(json, "bridge_processes_peak"), 1) << json;
    // Each WebSocket holds two of the bridge's descriptors: its own and the
    // one to the server.
    EXPECT_GE(field(json, "bridge_fds_peak"), field(json, "bridge_fds_before") + 4 * games) << json;
    EXPECT_EQ(field(json, "server_threads_after"), BASELINE_THREADS);
    EXPECT_EQ(field(json, "server_fds_after"), BASELINE_DESCRIPTORS);
    EXPECT_EQ(occurrences(srv.out(), "Got a player one."), games);
    EXPECT_EQ(srv.err(), "");
}

const bridge_case BRIDGE_CASES[] = {{"Ws", false}, {"Wss", true}};

INSTANTIATE_TEST_SUITE_P(Bench, BenchBridge, testing::ValuesIn(BRIDGE_CASES),
                         [](const testing::TestParamInfo<bridge_case> &p) {
                             return std::string(p.param.name);
                         });

// The bridge killed mid-run: every game it carried is reported cut off, and
// the bench ends with a failed check, not a crash.
TEST(BenchBridgeFaults, BridgeKilledMidRun) {
    server srv;
    temp_dir dir;
    server bridge(bridge_options(dir.path, ""));
    ASSERT_TRUE(eventually([] { return connect_to(BRIDGE_PORT).fd >= 0; }, 10s)) << bridge.err();
    server run(bench({"--games", "2", "--duration", "30", "--rate", "50", "--via", bridge_url(false)}));
    ASSERT_TRUE(srv.wait_stdout("Launching ball...\nLaunching ball...\n", 15s)) << srv.out() << run.err();
    std::this_thread::sleep_for(300ms);
    bridge.stop(SIGKILL);
    EXPECT_EQ(exit_status(run, 20s), 1) << run.err();
    EXPECT_NE(run.err().find("virez-bench: the bridge or the server ended 2 of 2 games before the bench did"),
              std::string::npos)
        << run.err();
    EXPECT_NE(run.out().find("FAILED"), std::string::npos) << run.out();
    // The server ends each game whose bridge connections closed.
    EXPECT_TRUE(eventually([&] { return srv.threads() == BASELINE_THREADS; }, 10s)) << srv.threads();
}

// ------------------------------------------------- a bridge of the test's own

std::string base64(const unsigned char *data, std::size_t len) {
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The Sec-WebSocket-Accept for the request's key (RFC 6455, section 4.2.2).
std::string accept_for(const std::string &request) {
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = request.find(name);
    if (at == std::string::npos)
        return "";
    const std::string key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha1(), nullptr);
    return base64(digest.data(), len);
}

std::string switching(const std::string &accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
}

// An unmasked frame from the bridge: fin, opcode, a payload under 126 bytes.
bytes frame(std::uint8_t opcode, const bytes &payload) {
    bytes out(2 + payload.size());
    out[0] = static_cast<std::uint8_t>(0x80 | opcode);
    out[1] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
}

// Reads an HTTP request up to its blank line, within 5 s.
std::string read_request(const conn &c) {
    std::string text;
    while (text.find("\r\n\r\n") == std::string::npos && text.size() < 8192) {
        const bytes got = c.recv(1, 5s);
        if (got.empty())
            break;
        text.push_back(static_cast<char>(got[0]));
    }
    return text;
}

// A connection the listener accepts within 5 s, or none.
conn accept_one(int listener) {
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1)
        return conn{};
    return conn{accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
}

// What a bridge of the test's own answers the upgrade with, and then sends:
// a function of the request.
struct fake_bridge_case {
    const char *name;
    bytes (*answer)(const std::string &request);
    const char *reported;
};

const fake_bridge_case FAKE_BRIDGES[] = {
    {"UpgradeRefused",
     [](const std::string &) { return b("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
     "cannot open a WebSocket to the bridge at ws://127.0.0.1:47005/: the upgrade was refused: HTTP/1.1 404 "
     "Not "
     "Found\n"},
    {"WrongAccept", [](const std::string &) { return b(switching("dGhlIHNhbXBsZSBub25jZQ==")); },
     "cannot open a WebSocket to the bridge at ws://127.0.0.1:47005/: a wrong Sec-WebSocket-Accept in the "
     "answer "
     "to the upgrade: 'dGhlIHNhbXBsZSBub25jZQ=='\n"},
    {"ClosedBeforeTheAnswer", [](const std::string &) { return bytes{}; },
     "cannot open a WebSocket to the bridge at ws://127.0.0.1:47005/: the connection closed before the "
     "answer to "
     "the upgrade\n"},
    {"TextFrame",
     [](const std::string &r) {
         return cat({b(switching(accept_for(r))), frame(0x1, b("VUZU"))});
     },
     "the bridge at ws://127.0.0.1:47005/: the bridge sent a text frame, where the server's bytes come in "
     "binary "
     "ones\n"},
    {"MaskedFrame",
     [](const std::string &r) {
         return cat({b(switching(accept_for(r))),
                     bytes{0x82, 0x84, 1, 2, 3, 4, 'V' ^ 1, 'U' ^ 2, 'Z' ^ 3, 'U' ^ 4}});
     },
     "the bridge at ws://127.0.0.1:47005/: the bridge broke the WebSocket protocol (closed with 1002)\n"},
    {"OversizedFrame",
     [](const std::string &r) {
         return cat(
             {b(switching(accept_for(r))), bytes{0x82, 127, 0, 0, 0, 0, 0, 0x10, 0, 0, 'V', 'U', 'Z', 'U'}});
     },
     "the bridge at ws://127.0.0.1:47005/: the bridge sent a message of more than 65536 bytes, far beyond "
     "any of "
     "the server's (closed with 1009)\n"},
    {"NotVirez",
     [](const std::string &r) {
         return cat({b(switching(accept_for(r))), frame(0x2, b("HTTP"))});
     },
     "unexpected greeting from the server behind ws://127.0.0.1:47005/: not a virez server\n"},
    {"ClosedAfterTheGreeting",
     [](const std::string &r) {
         return cat({b(switching(accept_for(r))), frame(0x2, b("VUZU")), frame(0x8, bytes{0x03, 0xe8})});
     },
     "no seat from the server behind ws://127.0.0.1:47005/ after the version string (the server stopped)\n"},
};

class BenchFakeBridge : public testing::TestWithParam<fake_bridge_case> {};

// Each break of the upgrade or of the framing is reported in words and the
// bench ends as a run that could not be made.
TEST_P(BenchFakeBridge, ReportsWhatTheBridgeGotWrong) {
    const fake_bridge_case &c = GetParam();
    enter_private_network();
    std::uint16_t port = FAKE_PORT;
    const int listener = listen_loopback(port, 4);
    ASSERT_GE(listener, 0);
    std::string request;
    std::thread fake([&] {
        conn client = accept_one(listener);
        request = read_request(client);
        const bytes answer = c.answer(request);
        if (answer.empty())
            return; // hangs up
        client.send(answer);
        // Holds the connection until the bench has closed it.
        bool closed = false;
        client.recv_to_end(closed, 15s);
    });
    server run(bench({"--games", "1", "--via", "ws://127.0.0.1:47005/"}));
    const int status = exit_status(run, 20s);
    fake.join();
    close(listener);
    EXPECT_EQ(status, 2) << run.err();
    EXPECT_EQ(run.err(), std::string("virez-bench: ") + c.reported);
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0U) << request;
    for (const char *line : {"\r\nUpgrade: websocket\r\n", "\r\nSec-WebSocket-Version: 13\r\n",
                             "\r\nSec-WebSocket-Protocol: binary\r\n", "\r\nHost: 127.0.0.1:47005\r\n"})
        EXPECT_NE(request.find(line), std::string::npos) << line << request;
}

INSTANTIATE_TEST_SUITE_P(Bench, BenchFakeBridge, testing::ValuesIn(FAKE_BRIDGES),
                         [](const testing::TestParamInfo<fake_bridge_case> &p) {
                             return std::string(p.param.name);
                         });

// One WebSocket carried by a relay of the test's own: frames from the bench
// unmasked and passed to the server, the server's bytes sent back as binary
// frames; once corrupt_after bytes have gone to the bench (0: never), a
// frame with a reserved opcode goes after them.
void relay(conn client, std::size_t corrupt_after) {
    const std::string request = read_request(client);
    if (!client.send(b(switching(accept_for(request)))))
        return;
    conn upstream = connect_server();
    bytes from_client;
    std::size_t sent = 0;
    bool corrupted = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::array<pollfd, 2> fds{{{client.fd, POLLIN, 0}, {upstream.fd, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        std::array<std::uint8_t, 125> buf{};
        if (fds[1].revents != 0) {
            const ssize_t n = recv(upstream.fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            client.send(frame(0x2, bytes(buf.begin(), buf.begin() + n)));
            sent += static_cast<std::size_t>(n);
            if (corrupt_after != 0 && sent >= corrupt_after && !corrupted) {
                corrupted = true;
                client.send(frame(0x3, b("XX")));
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t n = recv(client.fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            from_client.insert(from_client.end(), buf.begin(), buf.begin() + n);
            // The bench's frames: short, masked, one message each.
            while (from_client.size() >= 6 && from_client.size() >= 6U + (from_client[1] & 0x7f)) {
                const std::size_t len = from_client[1] & 0x7f;
                if ((from_client[0] & 0x0f) == 0x8)
                    return;
                bytes payload(len);
                for (std::size_t i = 0; i < len; ++i)
                    payload[i] = from_client[6 + i] ^ from_client[2 + (i % 4)];
                upstream.send(payload);
                from_client.erase(from_client.begin(),
                                  from_client.begin() + static_cast<std::ptrdiff_t>(6 + len));
            }
        }
    }
}

// A bridge that breaks the protocol mid-game: the bench counts the broken
// WebSocket, says what broke, ends that game and fails its checks.
TEST(BenchBridgeFaults, CorruptFrameMidGame) {
    server srv;
    std::uint16_t port = FAKE_PORT;
    const int listener = listen_loopback(port, 4);
    ASSERT_GE(listener, 0);
    std::thread first([&] { relay(accept_one(listener), 0); });
    std::thread second([&] { relay(accept_one(listener), 400); });
    server run(bench({"--games", "1", "--duration", "2", "--via", "ws://127.0.0.1:47005/", "--json"}));
    const int status = exit_status(run, 30s);
    first.join();
    second.join();
    close(listener);
    EXPECT_EQ(status, 1) << run.err();
    EXPECT_NE(run.err().find("virez-bench: 1 WebSockets broke off, the first: the bridge broke the WebSocket "
                             "protocol (closed with 1002)"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(field(run.out(), "websockets_broken"), 1) << run.out();
    EXPECT_GT(field(run.out(), "virez_messages_verified"), 3) << run.out();
    EXPECT_NE(run.out().find("\"verified\": false"), std::string::npos) << run.out();
}

// The page from a set's runs: a target that holds and one missed, runs left
// out with the reason the set kept, the other sections kept as they were.
TEST(BenchReport, WritesThePageFromTheRunsAndTheirNotes) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    auto put = [&](const std::string &name, const std::string &text) {
        std::ofstream(dir.path + "/" + name) << text;
    };
    put("closed-1.json", "{\n  \"games\": 1,\n  \"duration_s\": 5,\n  \"ratio_rtt_p50_us\": 1.5,\n"
                         "  \"ratio_rtt_p99_us\": 2.25,\n  \"virez_lost\": 0,\n  \"verified\": true\n}\n");
    put("idle-max.json", "{\n  \"games\": 9996,\n  \"handshakes_per_s\": 25000,\n"
                         "  \"server_rss_per_game_kib\": 9.04,\n  \"verified\": true\n}\n");
    put("closed-9000.json",
        "{\n  \"games\": 9000,\n  \"virez_messages_verified\": 42,\n  \"virez_lost\": 0,\n"
        "  \"virez_reordered\": 0,\n  \"virez_corrupted\": 0,\n  \"verified\": true\n}\n");
    put("closed-9000.socat-skipped", "too few ports below the ephemeral range\n");
    // What the set keeps of a run through websockify that could not be made.
    put("browser-closed-1000-websockify.json", "");
    put("browser-closed-1000-websockify.err", "seated 40\nvirez-bench: no greeting\n");
    put("browser-closed-1000-websockify.bridge.log",
        "  1: connecting to: 127.0.0.1:" + std::to_string(SERVER_PORT) +
            "\n  2: handler exception: out of range\n");
    put("browser-closed-4000-websockify.skipped", "8000 WebSockets would not fit\n");
    put("page.md", "# old\n\n## Hostile load\n\nas it was\n\n## Later\n\nkept too\n");
    server run(program(VIREZ_BENCH_PAGE_BINARY, {"--report", dir.path, "--page", dir.path + "/page.md"}));
    ASSERT_EQ(exit_status(run, 10s), 0) << run.err();
    std::ifstream in(dir.path + "/page.md");
    const std::string page{std::istreambuf_iterator<char>(in), {}};
    for (const char *line : {
             "| one game, closed loop: p50 and p99 within 2.0x direct | 1.50x, 2.25x | **missed** |\n",
             "| idle hold: server memory under 32 KiB per game | 9.04 KiB | holds |\n",
             "| admission: at least 20,000 handshakes/s | 25000 (idle hold), 0 (9,000 games) | holds |\n",
             "workload for 5 s on every game at once.",
             "socat at 9,000 pairs: not run (closed loop): too few ports below the ephemeral range.\n",
             "| 42, 0/0/0; socat not run: too few ports below the ephemeral range |\n",
             "| 1000 | websockify | **could not be run**: seated 40 virez-bench: no greeting; websockify: "
             "out of "
             "range after 1 WebSockets had reached the server |||||||||||\n",
             "| 4000 | websockify | not run: 8000 WebSockets would not fit |||||||||||\n",
             "websockify: it held 100 games and failed at 1000: seated 40 virez-bench: no greeting; "
             "websockify: "
             "out of range after 1 WebSockets had reached the server.",
             "| 1 | lighttpd | not run |||||||||||\n",
             "below the ephemeral range.\n\n## Hostile load\n\nas it was\n\n## Later\n\nkept too\n",
         })
        EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
    EXPECT_EQ(page.rfind("# virez benchmarks\n", 0), 0U) << page;
    EXPECT_EQ(page.find("# old"), std::string::npos);
    // The plots' data, "?" for what was not run.
    std::ifstream dat(dir.path + "/closed.dat");
    std::string first;
    std::getline(dat, first);
    EXPECT_EQ(first, "1 ? ? ? ? ? ? ? ? ?");
}

// --admission: the server and the floor each seat players quiet and beside
// silent handshakes, every handshake seated, each rate beside the floor's;
// and the room door the same, beside the public door's rate.
TEST(BenchAdmission, SeatsThroughTheServerAndTheFloor) {
    server srv;
    server run(bench(
        {"--admission", "--duration", "0.5", "--attackers", "50", "--server-pid", std::to_string(srv.pid)}));
    ASSERT_EQ(exit_status(run, 60s), 0) << run.out() << run.err();
    const std::string json = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;
    for (const char *name : {"virez_quiet", "floor_quiet", "virez_beside_silent", "floor_beside_silent",
                             "rooms_quiet", "rooms_beside_silent"}) {
        const std::string n = name;
        EXPECT_GT(field(json, n + "_seats"), 10) << n << json;
        EXPECT_EQ(field(json, n + "_failures"), 0) << n << json;
    }
    EXPECT_EQ(field(json, "virez_beside_silent_silent_held"), 50) << json;
    EXPECT_EQ(field(json, "floor_beside_silent_silent_held"), 50) << json;
    EXPECT_EQ(field(json, "rooms_beside_silent_silent_held"), 50) << json;
    EXPECT_GT(field(json, "rooms_to_public_ratio"), 0) << json;
    EXPECT_GT(field(json, "quiet_ratio"), 0) << json;
    EXPECT_GT(field(json, "beside_silent_ratio"), 0) << json;
    // Seats come in arrival order across both runs: every other one is a
    // player one. A run's end closes the handshakes still on their way
    // (--pipeline's 3 and one), which the server may have seated unread.
    const double seats = field(json, "virez_quiet_seats") + field(json, "virez_beside_silent_seats");
    const double ones = occurrences(srv.out(), "Got a player one.");
    EXPECT_GE(ones, std::ceil(seats / 2)) << json;
    EXPECT_LE(ones, std::ceil((seats + 2 * 4) / 2)) << json;
}

// --rooms: rooms whose two friends arrive in a random order among the
// others, each from an address of its own, each sending its hello at once:
// every room seats one P1 and one P2, each pair trades its own ball after
// the launch and ends cleanly, none is split, and every connection is gone
// from the server after.
TEST(BenchRooms, SeatsEveryPairWithItsOwnFriend) {
    constexpr int rooms = 300;
    server srv;
    server run(bench({"--rooms", std::to_string(rooms), "--json"}));
    ASSERT_EQ(exit_status(run, 60s), 0) << run.out() << run.err();
    const std::string json = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;
    EXPECT_EQ(field(json, "sources"), 15) << json; // one for every 40 connections
    for (const char *name : {"seated_p1", "seated_p2", "launches", "pairs_verified"})
        EXPECT_EQ(field(json, name), rooms) << name << json;
    EXPECT_EQ(field(json, "balls_verified"), 2 * rooms) << json;
    EXPECT_EQ(field(json, "ended_clean"), 2 * rooms) << json;
    for (const char *name : {"split_pairs", "wrong_friend", "bytes_wrong", "rejected", "closed_early",
                             "local_errors", "unfinished", "launches_bad"})
        EXPECT_EQ(field(json, name), 0) << name << json;
    EXPECT_GT(field(json, "rooms_per_s"), 0) << json;
    EXPECT_GT(field(json, "seat_p99_ms"), 0) << json;
    EXPECT_TRUE(eventually([&] { return proc::descriptors(srv.pid) == BASELINE_DESCRIPTORS; }, 5s))
        << proc::descriptors(srv.pid) << " descriptors";
    EXPECT_EQ(srv.err(), "");
}

// A room door that pairs in arrival order, whatever the codes: each
// connection is greeted and its hello read; every second one is seated P2
// beside the one before, launched at once, and their bytes are carried both
// ways unread until either ends. The bench must see strangers' balls.
void pair_strangers(int listener, int connections, std::vector<std::thread> &relays) {
    int waiting = -1;
    for (int i = 0; i < connections; ++i) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10'000) != 1)
            return;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::array<char, ROOM_HELLO_LEN> hello{};
        if (send(fd, GREETING, 4, MSG_NOSIGNAL) != 4 ||
            recv(fd, hello.data(), hello.size(), MSG_WAITALL) != 20) {
            close(fd);
            continue;
        }
        if (waiting == -1) {
            send(fd, SEAT_PLAYER1, 2, MSG_NOSIGNAL);
            waiting = fd;
            continue;
        }
        send(fd, SEAT_PLAYER2, 2, MSG_NOSIGNAL);
        const auto launch = ball_message(0.5, -1.0, 4.0);
        send(fd, launch.data(), launch.size(), MSG_NOSIGNAL);
        relays.emplace_back([one = waiting, two = fd] {
            std::array<pollfd, 2> ends{{{one, POLLIN, 0}, {two, POLLIN, 0}}};
            std::array<char, 256> buf{};
            while (poll(ends.data(), ends.size(), 10'000) > 0) {
                const bool from_one = (ends[0].revents & (POLLIN | POLLHUP)) != 0;
                const ssize_t n = recv(from_one ? one : two, buf.data(), buf.size(), 0);
                if (n <= 0 ||
                    send(from_one ? two : one, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    break;
            }
            close(one);
            close(two);
        });
        waiting = -1;
    }
    if (waiting != -1)
        close(waiting);
}

TEST(BenchRooms, SeesStrangersSeatedTogether) {
    constexpr int rooms = 20;
    enter_private_network();
    std::uint16_t port = FAKE_PORT;
    const int listener = listen_loopback(port, 64);
    ASSERT_GE(listener, 0);
    std::vector<std::thread> relays;
    std::thread door([&] { pair_strangers(listener, 2 * rooms, relays); });
    server run(bench({"--rooms", std::to_string(rooms), "--json", "127.0.0.1", std::to_string(port)}));
    EXPECT_EQ(exit_status(run, 60s), 1) << run.out() << run.err();
    door.join();
    for (std::thread &t : relays)
        t.join();
    close(listener);
    const std::string json = run.out();
    EXPECT_NE(json.find("\"verified\": false"), std::string::npos) << json;
    EXPECT_EQ(field(json, "seated"), 2 * rooms) << json;
    // Nearly every pair of arrivals is two strangers: their balls are
    // another room's, and the rooms whose two friends were both seated P1
    // count as split.
    EXPECT_GT(field(json, "wrong_friend"), 0) << json;
    EXPECT_LT(field(json, "pairs_verified"), rooms) << json;
    std::printf("strangers: %.0f balls from a stranger, %.0f rooms split, %.0f of %d pairs verified\n",
                field(json, "wrong_friend"), field(json, "split_pairs"), field(json, "pairs_verified"),
                rooms);
}

// --flood at a rate the lobby takes without evicting anyone: every honest
// player seated, prompt or delayed, and the server as it was after.
TEST(BenchFlood, SeatsEveryHonestPlayerBesideAGentleFlood) {
    server srv;
    server run(bench({"--flood", "20", "--flood-rate", "5", "--honest", "6", "--answer-delay", "50",
                      "--duration", "5", "--server-pid", std::to_string(srv.pid)}));
    ASSERT_EQ(exit_status(run, 60s), 0) << run.out() << run.err();
    const std::string json = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;
    EXPECT_GT(field(json, "flood_connects"), 300) << json;
    EXPECT_EQ(field(json, "flood_local_errors"), 0) << json;
    EXPECT_EQ(field(json, "prompt_seated"), 3) << json;
    EXPECT_EQ(field(json, "delayed_seated"), 3) << json;
    EXPECT_GE(field(json, "delayed_seat_p50_ms"), 50) << json;
    EXPECT_GE(field(json, "listen_overflows"), 0) << json;
    EXPECT_EQ(field(json, "server_fds_after"), field(json, "server_fds_before")) << json;
}

// The hostile section's last tables, from the admission, flood and rooms
// runs.
TEST(BenchReport, WritesTheLobbyTablesFromTheirRuns) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    auto put = [&](const std::string &name, const std::string &text) {
        std::ofstream(dir.path + "/" + name) << text;
    };
    put("hostile-silent.json",
        "{\n  \"attackers\": 1000,\n  \"honest_players\": 4,\n  \"verified\": true\n}\n");
    put("hostile-admission.json",
        "{\n  \"handshakes_in_flight\": 4,\n  \"silent_handshakes\": 1000,\n"
        "  \"virez_quiet_seats_per_s\": 7000,\n  \"floor_quiet_seats_per_s\": 14000,\n"
        "  \"virez_beside_silent_seats_per_s\": 2000,\n  \"floor_beside_silent_seats_per_s\": 14000,\n"
        "  \"quiet_ratio\": 0.5,\n  \"beside_silent_ratio\": 0.143,\n"
        "  \"rooms_quiet_seats_per_s\": 6300,\n  \"rooms_beside_silent_seats_per_s\": 1000,\n"
        "  \"rooms_to_public_ratio\": 0.9,\n  \"verified\": true\n}\n");
    put("hostile-rooms.json",
        "{\n  \"rooms\": 5000,\n  \"sources\": 250,\n  \"rooms_per_s\": 2100.4,\n"
        "  \"seat_p50_ms\": 9.94,\n  \"seat_p99_ms\": 40.01,\n  \"pairs_verified\": 5000,\n"
        "  \"split_pairs\": 0,\n  \"loadavg_1m\": 3.25,\n  \"verified\": true\n}\n");
    put("hostile-rooms-haproxy.json",
        "{\n  \"rooms\": 2000,\n  \"sources\": 100,\n  \"rooms_per_s\": 1500,\n  \"seat_p50_ms\": 12,\n"
        "  \"seat_p99_ms\": 50,\n  \"pairs_verified\": 1999,\n  \"split_pairs\": 1,\n  \"loadavg_1m\": 4,\n"
        "  \"verified\": false\n}\n");
    put("hostile-distributed.json",
        "{\n  \"flood_sources\": 2000,\n  \"flood_per_source_rate\": 3,\n  \"flood_rate\": 6000,\n"
        "  \"prompt_players\": 100,\n  \"prompt_seated\": 100,\n  \"prompt_rejected\": 0,\n"
        "  \"prompt_seat_p50_ms\": 0.6,\n  \"prompt_seat_p99_ms\": 1000.2,\n"
        "  \"delayed_players\": 100,\n  \"delayed_seated\": 0,\n  \"delayed_rejected\": 100,\n"
        "  \"delayed_answer_delay_ms\": 200,\n  \"verified\": true\n}\n");
    put("page.md", "# virez benchmarks\n\n## Hostile load\n\nas it was\n");
    server run(
        program(VIREZ_BENCH_PAGE_BINARY, {"--hostile-report", dir.path, "--page", dir.path + "/page.md"}));
    ASSERT_EQ(exit_status(run, 10s), 0) << run.err();
    std::ifstream in(dir.path + "/page.md");
    const std::string page{std::istreambuf_iterator<char>(in), {}};
    for (const char *line : {
             "| quiet | 7,000 | 14,000 | 0.50 |\n",
             "| beside 1,000 silent handshakes | 2,000 | 14,000 | 0.14 |\n",
             "`virez-bench --flood 2000 --flood-rate 3`",
             "| answering at once | 100 of 100 | 0 | 0.6 / 1000.2 |\n",
             "| answering after 200 ms | 0 of 100 | 100 | - |\n",
             "| every honest player answering at once seated | holds |\n",
             "| every honest player answering after 200 ms seated | **missed** |\n",
             "| quiet | 6,300 | 0.90 |\n",
             "| beside 1,000 silent handshakes at the room door | 1,000 | 0.50 |\n",
             "| one server | 5,000 | 250 | 2,100 | 9.9 / 40.0 | 5,000 | 0 | 3.2 |\n",
             "| HAProxy, two servers | 2,000 | 100 | 1,500 | 12.0 / 50.0 | 1,999 | 1 | 4.0 |\n",
             "| one server: every pair seated together, its own ball each way, none split | holds |\n",
             "| through HAProxy: every pair seated together on one server, its own ball each way, none split "
             "| "
             "**missed** |\n",
         })
        EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
}

} // namespace
