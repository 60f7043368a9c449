// virez-bench against the real server: short runs of each workload that must
// verify every message, and its answers when the server is absent, taken or
// stops mid-run.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>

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
    server run(bench({"127.0.0.1", "57006"}));
    EXPECT_EQ(exit_status(run, 10s), 2);
    EXPECT_EQ(run.err(), "virez-bench: cannot connect to 127.0.0.1:57006: Connection refused\n");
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
    DIR *proc = opendir("/proc");
    if (proc == nullptr || own_len <= 0)
        return found;
    while (const dirent *e = readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        const std::string base = "/proc/" + std::to_string(pid);
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        std::array<char, 256> ns{};
        const ssize_t ns_len = readlink((base + "/ns/net").c_str(), ns.data(), ns.size());
        if (name == "socat" && ns_len == own_len && std::equal(ns.begin(), ns.begin() + ns_len, own.begin()))
            found.push_back(pid);
    }
    closedir(proc);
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

} // namespace
