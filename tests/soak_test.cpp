// A soak: thousands of games relaying mixed traffic from both players for a
// while, every byte and every count checked where it lands, and afterwards a
// server that holds what it held before. SOAK_GAMES and SOAK_SECONDS size it
// (2,000 games for 10 s unless they say otherwise; make soak runs a minute).
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

using namespace harness;

long setting(const char *name, long fallback) {
    const char *value = std::getenv(name);
    return value == nullptr ? fallback : std::atol(value);
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// A game thread's first free gives it a cache from one of the C library's
// allocator arenas, up to eight arenas a core, and the arenas keep their high
// water mark, which grows with the number of games at once: so a short round
// of as many games first, and the soak is measured against what it left.
constexpr long WARM_UP_SECONDS = 1;
// Resident memory may wander by a few pages between two rounds; a leak of
// even a byte a message would be megabytes.
constexpr long RSS_SLACK_KIB = 256;

void run_bench(const server &srv, long games, long seconds, std::string &json) {
    server run(
        program(VIREZ_BENCH_BINARY, {"--games", std::to_string(games), "--duration", std::to_string(seconds),
                                     "--mix", "8,1,1", "--server-pid", std::to_string(srv.pid), "--json"}));
    ASSERT_EQ(exit_status(run, std::chrono::seconds(seconds + 90)), 0) << run.out() << run.err();
    json = run.out();
}

TEST(Soak, ThousandsOfGamesLoseNothingAndLeaveNothingBehind) {
    const long games = setting("SOAK_GAMES", 2000);
    const long seconds = setting("SOAK_SECONDS", 10);
    raise_own_descriptor_limit();
    server srv;

    const long rss_fresh = resident_kib(srv.pid);
    std::string json;
    ASSERT_NO_FATAL_FAILURE(run_bench(srv, games, WARM_UP_SECONDS, json));
    ASSERT_TRUE(eventually([&] { return srv.threads() == BASELINE_THREADS; }, 10s));
    const long rss_before = resident_kib(srv.pid);

    ASSERT_NO_FATAL_FAILURE(run_bench(srv, games, seconds, json));
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;
    EXPECT_EQ(field(json, "launches"), games);
    for (const char *zero : {"launches_malformed", "virez_lost", "virez_undelivered", "virez_reordered",
                             "virez_corrupted", "virez_games_cut_off", "bad_endings"})
        EXPECT_EQ(field(json, zero), 0) << zero << "\n" << json;
    EXPECT_EQ(field(json, "server_threads_peak"), BASELINE_THREADS + games);
    EXPECT_EQ(field(json, "server_fds_peak"), BASELINE_DESCRIPTORS + (2 * games));

    // Everything given back once the last game has ended.
    EXPECT_TRUE(eventually([&] { return srv.threads() == BASELINE_THREADS; }, 10s)) << srv.threads();
    EXPECT_TRUE(eventually([&] { return srv.descriptors() == BASELINE_DESCRIPTORS; }, 10s))
        << srv.descriptors();
    const long rss_after = resident_kib(srv.pid);
    const bool sanitized = std::getenv("ASAN_OPTIONS") != nullptr || std::getenv("TSAN_OPTIONS") != nullptr;
    if (!sanitized) { // a sanitizer's allocator keeps freed memory on purpose
        EXPECT_LE(rss_after, rss_before + RSS_SLACK_KIB) << "resident memory before " << rss_before << " KiB";
    }
    EXPECT_EQ(srv.err(), "");

    std::printf(
        "soak: %ld games for %ld s: %.0f messages verified (%.0f round trips), %.0f lost, %.0f "
        "undelivered, %.0f corrupted; server threads %d, descriptors %d, resident %ld KiB at the start, "
        "%ld KiB after the warm-up, %.0f KiB at the peak, %ld KiB after\n",
        games, seconds, field(json, "virez_messages_verified"), field(json, "virez_round_trips"),
        field(json, "virez_lost"), field(json, "virez_undelivered"), field(json, "virez_corrupted"),
        srv.threads(), srv.descriptors(), rss_fresh, rss_before, field(json, "server_rss_peak_kib"),
        rss_after);
}

} // namespace
