// A soak: thousands of games relaying mixed traffic from both players for a
// while, every byte and every count checked where it lands, and afterwards a
// server that holds what it held before. SOAK_GAMES and SOAK_SECONDS size it
// (2,000 games for 10 s unless they say otherwise; make soak runs a minute).
// With SOAK_MAX=1, the same at the server's descriptor ceiling with
// misbehaving clients mixed in (30 s unless SOAK_SECONDS says otherwise; make
// soak-max runs ten minutes).
#include "harness.hpp"
#include "number.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace harness;

// A number from the environment; fallback when it is not set, 0 when it is
// not a number.
long setting(const char *name, long fallback) {
    const char *value = std::getenv(name);
    long number = 0;
    if (value == nullptr)
        return fallback;
    return whole_number(std::string_view(value), number) ? number : 0;
}

long resident_kib(pid_t pid) {
    std::string status;
    return proc::read_file(proc::dir(pid) + "/status", status) ? proc::number(status, "VmRSS") : -1;
}

// A game thread's first free gives it a cache from one of the C library's
// allocator arenas, up to eight arenas a core, and the arenas keep their high
// water mark, which grows with the number of games at once: so a short round
// of as many games first, and the soak is measured against what it left.
constexpr long WARM_UP_SECONDS = 1;
// Resident memory may wander by a few pages between two rounds; a leak of
// even a byte a message would be megabytes.
constexpr long RSS_SLACK_KIB = 256;

std::vector<std::string> bench_args(const server &srv, long games, long seconds) {
    return {"--games",      std::to_string(games),   "--duration", std::to_string(seconds), "--mix", "8,1,1",
            "--server-pid", std::to_string(srv.pid), "--json"};
}

void run_bench(const server &srv, long games, long seconds, std::string &json) {
    server run(program(VIREZ_BENCH_BINARY, bench_args(srv, games, seconds)));
    ASSERT_EQ(exit_status(run, std::chrono::seconds(seconds + 90)), 0) << run.out() << run.err();
    json = run.out();
}

// Every game launched and every message of it delivered whole and in order.
void expect_every_message(const std::string &json, long games) {
    EXPECT_NE(json.find("\"verified\": true"), std::string::npos) << json;
    EXPECT_EQ(field(json, "launches"), games);
    for (const char *zero : {"launches_malformed", "virez_lost", "virez_undelivered", "virez_reordered",
                             "virez_corrupted", "virez_games_cut_off", "bad_endings"})
        EXPECT_EQ(field(json, zero), 0) << zero << "\n" << json;
}

bool sanitized() {
    return std::getenv("ASAN_OPTIONS") != nullptr || std::getenv("TSAN_OPTIONS") != nullptr;
}

// Everything given back once the last game has ended; returns the resident
// memory then.
long expect_baseline_after(server &srv, long rss_before, long slack_kib = RSS_SLACK_KIB) {
    EXPECT_TRUE(eventually([&] { return srv.threads() == BASELINE_THREADS; }, 10s)) << srv.threads();
    EXPECT_TRUE(eventually([&] { return srv.descriptors() == BASELINE_DESCRIPTORS; }, 10s))
        << srv.descriptors();
    const long rss_after = resident_kib(srv.pid);
    if (!sanitized()) { // a sanitizer's allocator keeps freed memory on purpose
        EXPECT_LE(rss_after, rss_before + slack_kib) << "resident memory before " << rss_before << " KiB";
    }
    EXPECT_EQ(srv.err(), "");
    return rss_after;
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
    expect_every_message(json, games);
    EXPECT_EQ(field(json, "server_threads_peak"), BASELINE_THREADS + games);
    EXPECT_EQ(field(json, "server_fds_peak"), BASELINE_DESCRIPTORS + (2 * games));
    const long rss_after = expect_baseline_after(srv, rss_before);

    std::printf(
        "soak: %ld games for %ld s: %.0f messages verified (%.0f round trips), %.0f lost, %.0f "
        "undelivered, %.0f corrupted; server threads %d, descriptors %d, resident %ld KiB at the start, "
        "%ld KiB after the warm-up, %.0f KiB at the peak, %ld KiB after\n",
        games, seconds, field(json, "virez_messages_verified"), field(json, "virez_round_trips"),
        field(json, "virez_lost"), field(json, "virez_undelivered"), field(json, "virez_corrupted"),
        srv.threads(), srv.descriptors(), rss_fresh, rss_before, field(json, "server_rss_peak_kib"),
        rss_after);
}

// ------------------------------------------------ at the descriptor ceiling

// Games in the hands of misbehaving clients at once.
constexpr long ROGUE_AT_ONCE = 8;
// What those hold in the server at most: two descriptors a game, and one
// client silent in its handshake.
constexpr long ROGUE_DESCRIPTORS = (2 * ROGUE_AT_ONCE) + 1;
// A misbehaving client may start its next game a moment before the server has
// closed the last one's second connection.
constexpr long DESCRIPTOR_SPARE = 8;
// The bench's window opens the countdown (COUNTDOWN_SECONDS) after the last
// game is seated, and the misbehaving clients run that much longer.
// Seating 20,000 connections one handshake at a time, on a loaded machine.
constexpr auto SEATING_WAIT = 300s;
// With some 80 threads to an arena, a round of games now and then takes an
// arena's heap a page past its high-water mark (measured here: about 100 KiB
// a round of 9,985 games, a page in each of some 25 arenas, none at 5,000
// games), so the check allows a page in each arena the C library may make
// beside the slack of the soak: a byte a message would still be a hundred
// megabytes.
constexpr long ARENAS_PER_CORE = 8;
long ceiling_rss_slack_kib() {
    return RSS_SLACK_KIB + (ARENAS_PER_CORE * sysconf(_SC_NPROCESSORS_ONLN) * sysconf(_SC_PAGESIZE) / 1024);
}
// After the run: the bench's drain, and the misbehaving games still open
// (a flood held 15 s, then released).
constexpr long ENDING_SECONDS = 120;

// The server's soft descriptor limit.
long descriptor_limit(pid_t pid) {
    long long limit = -1;
    return proc::descriptor_limit(pid, limit) ? static_cast<long>(limit) : -1;
}

// As many games as the server's limit leaves room for beside the
// misbehaving clients and the connection in its handshake.
long games_room(const server &srv) {
    return (descriptor_limit(srv.pid) - srv.descriptors() - 1 - ROGUE_DESCRIPTORS - DESCRIPTOR_SPARE) / 2;
}

TEST(SoakMax, EveryGameTheDescriptorsAllowBesideMisbehavingClients) {
    if (setting("SOAK_MAX", 0) == 0)
        GTEST_SKIP() << "SOAK_MAX=1 runs it (make soak-max)";
    const long seconds = setting("SOAK_SECONDS", 30);
    raise_own_descriptor_limit();
    server srv;
    const long games = games_room(srv);
    ASSERT_GT(games, 0) << "descriptor limit " << descriptor_limit(srv.pid);

    const long rss_fresh = resident_kib(srv.pid);
    std::string json;
    ASSERT_NO_FATAL_FAILURE(run_bench(srv, games, WARM_UP_SECONDS, json));
    ASSERT_TRUE(eventually([&] { return srv.threads() == BASELINE_THREADS; }, 10s));
    const long rss_before = resident_kib(srv.pid);
    const int threads_before = srv.threads();
    const int fds_before = srv.descriptors();

    server bench(program(VIREZ_BENCH_BINARY, bench_args(srv, games, seconds)));
    // The misbehaving clients come once every game is seated: seats go in the
    // order the answers arrive, so a seat taken by one of them would be
    // missing from the bench's pairs.
    ASSERT_TRUE(eventually([&] { return srv.threads() == BASELINE_THREADS + games || bench.wait_exit(0ms); },
                           SEATING_WAIT));
    ASSERT_EQ(srv.threads(), BASELINE_THREADS + games) << bench.out() << bench.err();
    server rogue(program(ROGUE_BINARY, {"--duration", std::to_string(seconds + COUNTDOWN_SECONDS),
                                        "--at-once", std::to_string(ROGUE_AT_ONCE)}));

    EXPECT_EQ(exit_status(bench, std::chrono::seconds(seconds + ENDING_SECONDS)), 0)
        << bench.out() << bench.err();
    json = bench.out();
    expect_every_message(json, games);
    EXPECT_GE(field(json, "server_threads_peak"), BASELINE_THREADS + games);
    EXPECT_LE(field(json, "server_threads_peak"), BASELINE_THREADS + games + ROGUE_AT_ONCE);
    EXPECT_GE(field(json, "server_fds_peak"), BASELINE_DESCRIPTORS + (2 * games));
    EXPECT_LE(field(json, "server_fds_peak"),
              BASELINE_DESCRIPTORS + (2 * games) + ROGUE_DESCRIPTORS + DESCRIPTOR_SPARE);

    // Each misdeed came round, and the server answered every one as due.
    EXPECT_EQ(exit_status(rogue, std::chrono::seconds(ENDING_SECONDS)), 0) << rogue.out() << rogue.err();
    const std::string rogues = rogue.out();
    for (const char *misdeed :
         {"reset", "half_close", "silent_after_tag", "stop_reading", "silent_greeting"}) {
        EXPECT_GT(field(rogues, misdeed), 0) << misdeed << "\n" << rogues;
        EXPECT_EQ(field(rogues, std::string(misdeed) + "_answered"), field(rogues, misdeed))
            << misdeed << "\n"
            << rogues << rogue.err();
    }
    EXPECT_EQ(field(rogues, "stop_reading_ended_by_server") + field(rogues, "stop_reading_held"),
              field(rogues, "stop_reading"))
        << rogues;
    EXPECT_EQ(field(rogues, "wrong_answers"), 0) << rogues << rogue.err();

    const long rss_after = expect_baseline_after(srv, rss_before, ceiling_rss_slack_kib());
    std::printf("soak-max: %ld games for %ld s (descriptor limit %ld): %.0f messages verified (%.0f round "
                "trips), %.0f lost, %.0f undelivered, %.0f reordered, %.0f corrupted; server threads %d, "
                "descriptors %d, resident %ld KiB before (%ld KiB at the start); at the peak %.0f threads, "
                "%.0f descriptors, %.0f KiB; after %d threads, %d descriptors, %ld KiB\n%s",
                games, seconds, descriptor_limit(srv.pid), field(json, "virez_messages_verified"),
                field(json, "virez_round_trips"), field(json, "virez_lost"), field(json, "virez_undelivered"),
                field(json, "virez_reordered"), field(json, "virez_corrupted"), threads_before, fds_before,
                rss_before, rss_fresh, field(json, "server_threads_peak"), field(json, "server_fds_peak"),
                field(json, "server_rss_peak_kib"), srv.threads(), srv.descriptors(), rss_after,
                rogues.c_str());
}

} // namespace
