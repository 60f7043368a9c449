// The process: its banner, its start-up failures, its exit statuses and what
// its clients see when it ends.
#include "harness.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace harness;

const std::string TERMINATION = "virez terminating... \n";

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Startup, PrintsTheBannerAndServesWhateverItsArgumentsAndEnvironment) {
    server srv({.args = {"--port", "1", "-v"}, .env = {"PORT=1", "VIREZ_PORT=1", "LANG=C"}});
    conn c = connect_server();
    ASSERT_GE(c.fd, 0) << "nothing listens on port " << SERVER_PORT;
    EXPECT_EQ(hex(c.recv(4)), hex(b("VUZU")));
    EXPECT_EQ(srv.out(), BANNER);
    EXPECT_EQ(srv.err(), "");
}

TEST(Startup, PortAlreadyTakenEndsWithStatus255BeforeTheBanner) {
    server first;
    server second({.wait_banner = false});
    EXPECT_EQ(exit_status(second), 255);
    EXPECT_EQ(second.err(), "bind: Address already in use\n");
    EXPECT_EQ(second.out(), "");
    // The first server is untouched.
    EXPECT_EQ(hex(connect_server().recv(4)), hex(b("VUZU")));
}

TEST(Startup, NoDescriptorForTheSocketReportsSocketThenBind) {
    // Only the standard streams fit: the socket cannot be created. Linked
    // statically, since the dynamic loader itself needs a descriptor.
    server srv({.wait_banner = false, .nofile = {3, 3}, .binary = VIREZ_STATIC_BINARY});
    EXPECT_EQ(exit_status(srv), 255);
    EXPECT_EQ(srv.err(), "socket: Too many open files\nbind: Bad file descriptor\n");
    EXPECT_EQ(srv.out(), "");
}

// Standard output to a pipe, as under a service manager: the lines printed
// before SIGINT come out before the termination line.
TEST(Interrupt, EndsWithTheTerminationLineLastAndClosesEveryClientSilently) {
    server srv({.stdout_tty = false, .wait_banner = false});
    ASSERT_TRUE(eventually([] { return connect_server().fd >= 0; }));
    game g = seat_game();
    bytes seat;
    conn waiting = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    std::this_thread::sleep_for(1500ms); // into the countdown

    kill(srv.pid, SIGINT);
    EXPECT_EQ(exit_status(srv), 1);
    // Everything printed before the interrupt, in whatever order the lobby
    // and the game thread wrote it, then the termination line.
    const std::string out = srv.out();
    EXPECT_EQ(out.rfind(BANNER + "Got a player one.\n", 0), 0u) << out;
    EXPECT_EQ(occurrences(out, "Got a player one.\n"), 2) << out;
    // 1.5 s into the countdown: its first two lines.
    const std::vector<std::string> countdown = countdown_lines();
    EXPECT_EQ(occurrences(out, countdown.at(0) + "\n"), 1) << out;
    EXPECT_EQ(occurrences(out, countdown.at(1) + "\n"), 1) << out;
    EXPECT_TRUE(ends_with(out, "\n" + TERMINATION)) << out;
    EXPECT_EQ(srv.err(), "");
    for (const conn *c : {&g.p1, &g.p2, &waiting}) {
        bool closed = false;
        EXPECT_EQ(hex(c->recv_to_end(closed)), "");
        EXPECT_TRUE(closed);
    }

    // The closed connections linger in TIME_WAIT; a new server binds anyway.
    server again;
    EXPECT_EQ(hex(connect_server().recv(4)), hex(b("VUZU")));
}

// Standard output to a pipe, as under a service manager or a `| tee`: every
// line arrives while the server runs, whole and in order, and a SIGTERM, which
// leaves the C library no chance to write out what it holds, loses none.
TEST(Console, LinesReachAPipeAsTheyArePrintedAndSurviveSigterm) {
    constexpr int games = 4;
    const std::vector<std::string> countdown = countdown_lines();
    // The banner must arrive while the server runs, not at its end.
    server srv({.stdout_tty = false});
    std::vector<game> played;
    for (int i = 0; i < games; ++i)
        played.push_back(seat_game());
    EXPECT_TRUE(srv.wait_stdout(countdown.front() + "\n", 1s)) << "no countdown within its first second";
    // Each game's last line is printed before its launch is sent; the test's
    // reader of the pipe may take it a moment after the launch has arrived.
    for (const game &g : played)
        ASSERT_EQ(await_launch(g.p2).size(), 25u);
    EXPECT_TRUE(eventually([&] { return occurrences(srv.out(), countdown.back() + "\n") == games; }))
        << srv.out();
    const std::string live = srv.out();

    ASSERT_EQ(live.rfind(BANNER + "Got a player one.\n", 0), 0u) << live;
    ASSERT_TRUE(ends_with(live, "\n")) << live;
    std::map<std::string, int> lines;
    for (std::size_t at = BANNER.size(); at < live.size();) {
        const std::size_t end = live.find('\n', at);
        ++lines[live.substr(at, end - at)];
        at = end + 1;
    }
    std::map<std::string, int> expected{{"Got a player one.", games}};
    for (const auto &line : countdown)
        expected[line] = games;
    EXPECT_EQ(lines, expected) << live;

    const auto status = srv.stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_EQ(srv.out(), live);
    EXPECT_EQ(srv.err(), "");
}

TEST(Interrupt, DuringStartupStillEndsWithTheLineAndStatus1) {
    server srv({.wait_banner = false, .sigint_pending = true});
    EXPECT_EQ(exit_status(srv), 1);
    EXPECT_TRUE(ends_with(srv.out(), TERMINATION)) << srv.out();
    EXPECT_EQ(srv.err(), "");
}

TEST(Interrupt, SigtermKillsWithoutTheTerminationLine) {
    server srv;
    const auto status = srv.stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_EQ(srv.out(), BANNER);
}

} // namespace
