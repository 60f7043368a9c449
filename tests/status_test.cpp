// virez-cli status against the real server in this test's own network
// namespace, holding a known number of games, a waiting player one and a
// handshake: the text, the JSON and the Prometheus metrics give the same
// figures; and the errors when there is no server to report on.
#include "harness.hpp"
#include "protocol.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

using namespace harness;

server_options cli(std::vector<std::string> args) {
    args.insert(args.begin(), "status");
    return program(VIREZ_CLI_BINARY, std::move(args));
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string real_path(const std::string &path) {
    std::array<char, PATH_MAX> buf{};
    return realpath(path.c_str(), buf.data()) != nullptr ? buf.data() : path;
}

// "key: value" lines of the text report.
std::map<std::string, std::string> text_fields(const std::string &out) {
    std::map<std::string, std::string> fields;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (const auto colon = line.find(": "); colon != std::string::npos)
            fields[line.substr(0, colon)] = line.substr(colon + 2);
    return fields;
}

// "  \"key\": value," lines of the JSON object, the value as written.
std::map<std::string, std::string> json_fields(const std::string &out) {
    static const std::regex member(R"re(^  "([a-z_]+)": (.*?),?$)re");
    std::map<std::string, std::string> fields;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (std::smatch m; std::regex_match(line, m, member))
            fields[m[1]] = m[2];
    return fields;
}

// Samples of the metrics, each of which must follow its HELP and TYPE lines.
std::map<std::string, std::string> metrics(const std::string &out) {
    std::map<std::string, std::string> samples;
    std::istringstream in(out);
    std::string help, type;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("# HELP ")) {
            help = line;
        } else if (line.starts_with("# TYPE ")) {
            type = line;
        } else {
            const auto blank = line.find(' ');
            const std::string name = line.substr(0, blank);
            EXPECT_TRUE(help.starts_with("# HELP " + name + " ")) << line;
            EXPECT_EQ(type, "# TYPE " + name + " gauge");
            samples[name] = line.substr(blank + 1);
        }
    }
    return samples;
}

struct held_case {
    const char *name;
    int games;
    bool waiting;
    int handshakes;
};

void PrintTo(const held_case &hc, std::ostream *os) {
    *os << hc.name;
}

const held_case HELD[] = {
    {"Idle", 0, false, 0},
    {"ThreeGamesAndAWaitingPlayer", 3, true, 0},
    {"TwoGames", 2, false, 0},
    {"AHandshake", 0, false, 1},
    {"AGameAWaitingPlayerAndThreeHandshakes", 1, true, 3},
};

class StatusHeld : public testing::TestWithParam<held_case> {};

TEST_P(StatusHeld, TextJsonAndMetricsGiveTheKnownCounts) {
    const auto &hc = GetParam();
    server srv;
    std::vector<game> games;
    for (int k = 0; k < hc.games; ++k)
        games.push_back(seat_game());
    conn waiting;
    bytes seat;
    if (hc.waiting) {
        waiting = admit(&seat);
        ASSERT_EQ(hex(seat), hex(b("P1")));
    }
    std::vector<conn> newcomers;
    for (int k = 0; k < hc.handshakes; ++k) {
        // Greeted, and silent: the lobby waits up to 5 s for its version string.
        newcomers.push_back(connect_server());
        ASSERT_EQ(hex(newcomers.back().recv(4)), hex(b("VUZU")));
    }
    // The state the case sets up, settled: every game's thread started.
    const int connections = 2 * hc.games + (hc.waiting ? 1 : 0) + hc.handshakes;
    const int threads = BASELINE_THREADS + hc.games;
    ASSERT_TRUE(eventually([&] { return srv.threads() == threads; })) << srv.threads();
    const int descriptors = srv.descriptors();
    ASSERT_EQ(descriptors, BASELINE_DESCRIPTORS + connections);

    // Found by its port; then by its PID.
    server text(cli({}));
    server json(cli({std::to_string(srv.pid), "--json"}));
    server prom(cli({"--prometheus"}));
    ASSERT_EQ(exit_status(text), 0) << text.err();
    ASSERT_EQ(exit_status(json), 0) << json.err();
    ASSERT_EQ(exit_status(prom), 0) << prom.err();
    EXPECT_EQ(text.err() + json.err() + prom.err(), "");

    const auto t = text_fields(text.out());
    EXPECT_EQ(t.at("pid"), std::to_string(srv.pid));
    EXPECT_EQ(t.at("binary"), real_path(VIREZ_BINARY));
    EXPECT_EQ(t.at("binary replaced"), "no");
    EXPECT_EQ(t.at("games"), std::to_string(hc.games));
    EXPECT_EQ(t.at("waiting").substr(0, 3), hc.waiting ? "yes" : "no");
    EXPECT_EQ(t.at("handshakes"), std::to_string(hc.handshakes));
    EXPECT_EQ(t.at("connections"), std::to_string(connections));
    EXPECT_EQ(t.at("threads"), std::to_string(threads));
    EXPECT_EQ(t.at("descriptors"), std::to_string(descriptors) + " of 20000");
    EXPECT_NE(t.at("uptime").find(" s, since "), std::string::npos) << t.at("uptime");
    EXPECT_TRUE(
        std::regex_match(t.at("resident memory"), std::regex(R"([0-9]+\.[0-9] MiB \([1-9][0-9]* bytes\))")))
        << t.at("resident memory");

    const auto j = json_fields(json.out());
    EXPECT_EQ(json.out().front(), '{');
    EXPECT_EQ(json.out().substr(json.out().size() - 2), "}\n");
    EXPECT_EQ(j.at("pid"), std::to_string(srv.pid));
    EXPECT_EQ(j.at("binary"), "\"" + real_path(VIREZ_BINARY) + "\"");
    EXPECT_EQ(j.at("binary_replaced"), "false");
    EXPECT_EQ(j.at("games"), std::to_string(hc.games));
    EXPECT_EQ(j.at("waiting"), hc.waiting ? "true" : "false");
    EXPECT_EQ(j.at("handshakes"), std::to_string(hc.handshakes));
    EXPECT_EQ(j.at("connections"), std::to_string(connections));
    EXPECT_EQ(j.at("threads"), std::to_string(threads));
    EXPECT_EQ(j.at("descriptors"), std::to_string(descriptors));
    EXPECT_EQ(j.at("descriptor_limit"), "20000");
    const double uptime = std::stod(j.at("uptime_seconds"));
    EXPECT_TRUE(uptime >= 0 && uptime < 120) << uptime;
    const double started = std::stod(j.at("start_time_seconds"));
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_TRUE(started > now - 120 && started <= now + 1) << started;
    EXPECT_GT(std::stod(j.at("resident_memory_bytes")), 0);
    EXPECT_EQ(j.size(), 13U) << json.out();

    const auto m = metrics(prom.out());
    EXPECT_EQ(m.at("virez_up"), "1");
    EXPECT_EQ(m.at("virez_games"), std::to_string(hc.games));
    EXPECT_EQ(m.at("virez_waiting_players"), hc.waiting ? "1" : "0");
    EXPECT_EQ(m.at("virez_handshakes"), std::to_string(hc.handshakes));
    EXPECT_EQ(m.at("virez_connections"), std::to_string(connections));
    EXPECT_EQ(m.at("virez_threads"), std::to_string(threads));
    EXPECT_EQ(m.at("virez_open_fds"), std::to_string(descriptors));
    EXPECT_EQ(m.at("virez_max_fds"), "20000");
    EXPECT_EQ(m.at("virez_resident_memory_bytes"), j.at("resident_memory_bytes"));
    EXPECT_NEAR(std::stod(m.at("virez_start_time_seconds")), started, 0.5);
    EXPECT_EQ(m.at("virez_binary_replaced"), "0");
    EXPECT_EQ(m.size(), 11U) << prom.out();
}

INSTANTIATE_TEST_SUITE_P(Server, StatusHeld, testing::ValuesIn(HELD),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A player one that hangs up stays held by the lobby until a partner comes,
// but is no longer waiting: what an upgrade asks before it restarts a server.
TEST(StatusWaiting, APlayerOneThatHungUpIsNotWaiting) {
    server srv;
    bytes seat;
    conn gone = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P1")));
    gone.close();
    ASSERT_EQ(srv.descriptors(), BASELINE_DESCRIPTORS + 1) << "the lobby holds the seat";
    std::map<std::string, std::string> j;
    EXPECT_TRUE(eventually([&] {
        server json(cli({"--json"}));
        if (exit_status(json) != 0)
            return false;
        j = json_fields(json.out());
        return j.at("waiting") == "false";
    })) << j.at("waiting");
    EXPECT_EQ(j.at("connections"), "1");
    EXPECT_EQ(j.at("games"), "0");
    EXPECT_EQ(j.at("handshakes"), "0");
}

TEST(StatusOutput, WritesTheMetricsFileWholeAndUpZeroWithoutAServer) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string file = dir.path + "/virez.prom";
    {
        server srv;
        const game g = seat_game();
        ASSERT_TRUE(eventually([&] { return srv.threads() == BASELINE_THREADS + 1; }));
        server writer(cli({"--prometheus", "--output", file}));
        ASSERT_EQ(exit_status(writer), 0) << writer.err();
        EXPECT_EQ(writer.out(), "");
        const auto m = metrics(read_text(file));
        EXPECT_EQ(m.at("virez_up"), "1");
        EXPECT_EQ(m.at("virez_games"), "1");
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644U);
    }
    // The server has gone: the file says so, and the status says why.
    server writer(cli({"--prometheus", "--output", file}));
    EXPECT_EQ(exit_status(writer), 3);
    EXPECT_EQ(writer.err(), "virez-cli: no server listens on port 57005\n");
    EXPECT_EQ(metrics(read_text(file)), (std::map<std::string, std::string>{{"virez_up", "0"}}));
    // No temporary file left behind.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"virez.prom"});

    server nowhere(cli({"--json", "--output", dir.path + "/missing/virez.json"}));
    EXPECT_EQ(exit_status(nowhere), 3);
    server unwritable(cli({"--prometheus", "--output", dir.path + "/missing/virez.prom"}));
    EXPECT_EQ(exit_status(unwritable), 7);
    EXPECT_NE(unwritable.err().find("cannot write " + dir.path + "/missing/virez.prom: No such file"),
              std::string::npos)
        << unwritable.err();
}

TEST(StatusBinary, TellsWhenTheExecutableIsReplacedOnDisk) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string copy = dir.path + "/virez";
    std::filesystem::copy_file(VIREZ_BINARY, copy);
    server_options opts;
    opts.binary = copy;
    server srv(opts);
    const auto replaced = [&] {
        server json(cli({std::to_string(srv.pid), "--json"}));
        EXPECT_EQ(exit_status(json), 0) << json.err();
        const auto j = json_fields(json.out());
        EXPECT_EQ(j.at("binary"), "\"" + real_path(copy) + "\"");
        return j.at("binary_replaced");
    };
    EXPECT_EQ(replaced(), "false");
    // A new binary renamed over the old one, as a package upgrade installs it.
    std::filesystem::copy_file(VIREZ_BINARY, copy + ".new");
    std::filesystem::rename(copy + ".new", copy);
    EXPECT_EQ(replaced(), "true");
    std::filesystem::remove(copy);
    EXPECT_EQ(replaced(), "true");
}

// Which process an error case names.
enum class target : std::uint8_t { none, ended, not_virez, text };

struct error_case {
    const char *name;
    target pid;
    std::vector<std::string> args;
    bool with_server;
    int status;
    const char *error; // standard error; PID stands for the ID of the process named
};

void PrintTo(const error_case &ec, std::ostream *os) {
    *os << ec.name;
}

const error_case ERRORS[] = {
    {"NoServerListening", target::none, {}, false, 3, "virez-cli: no server listens on port 57005\n"},
    {"NoServerListeningJson",
     target::none,
     {"--json"},
     false,
     3,
     "virez-cli: no server listens on port 57005\n"},
    {"AProcessThatHasEnded", target::ended, {}, true, 3, "virez-cli: no process PID\n"},
    {"AProcessThatIsNotVirez",
     target::not_virez,
     {"--json"},
     true,
     6,
     "virez-cli: process PID (status_test) is not a virez server\n"},
    {"NotAProcessId", target::text, {"virez"}, true, 2, "virez-cli: not a process ID: 'virez'\n"},
    {"ProcessIdZero", target::text, {"0"}, true, 2, "virez-cli: not a process ID: '0'\n"},
    {"TwoProcessIds",
     target::text,
     {"1", "2"},
     true,
     2,
     "virez-cli: status takes one PID at most (see --help)\n"},
    {"TwoFormats",
     target::none,
     {"--json", "--prometheus"},
     true,
     2,
     "virez-cli: --json and --prometheus are two formats: give one\n"},
    {"OutputWithoutAFile",
     target::none,
     {"--output"},
     true,
     2,
     "virez-cli: unknown option or missing value: --output (see --help)\n"},
    {"UnknownOption",
     target::none,
     {"--verbose"},
     true,
     2,
     "virez-cli: unknown option or missing value: --verbose (see --help)\n"},
};

class StatusErrors : public testing::TestWithParam<error_case> {};

TEST_P(StatusErrors, FailWithAClearErrorAndTheirStatus) {
    const auto &ec = GetParam();
    enter_private_network();
    std::optional<server> srv;
    if (ec.with_server)
        srv.emplace();
    std::vector<std::string> args = ec.args;
    pid_t pid = -1;
    if (ec.pid == target::ended) {
        server done(program("/bin/true", {}));
        ASSERT_EQ(exit_status(done), 0);
        pid = done.pid;
    } else if (ec.pid == target::not_virez) {
        pid = getpid();
    }
    if (pid > 0)
        args.insert(args.begin(), std::to_string(pid));
    server client(cli(args));
    EXPECT_EQ(exit_status(client), ec.status);
    const std::string error =
        pid > 0 ? std::regex_replace(ec.error, std::regex("PID"), std::to_string(pid)) : ec.error;
    EXPECT_EQ(client.err(), error);
    EXPECT_EQ(client.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusErrors, testing::ValuesIn(ERRORS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(StatusNotVirez, SomethingElseOnTheGamePortIsNotVirez) {
    enter_private_network();
    std::uint16_t port = 57005;
    const int listener = listen_loopback(port, 1);
    ASSERT_GE(listener, 0);
    server client(cli({}));
    EXPECT_EQ(exit_status(client), 6);
    EXPECT_EQ(client.err(),
              "virez-cli: process " + std::to_string(getpid()) + " (status_test) is not a virez server\n");
    close(listener);
}

// Another user's server, read by a user without privilege: its descriptors
// cannot be read, by its PID or through its port.
TEST(StatusNotReadable, AnotherUsersServerCannotBeRead) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the status as another user";
    server srv;
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {std::to_string(srv.pid)}}) {
        std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", VIREZ_CLI_BINARY,
                                        "status"};
        all.insert(all.end(), args.begin(), args.end());
        server client(program("/usr/bin/setpriv", all));
        EXPECT_EQ(exit_status(client), 7) << client.err();
        EXPECT_NE(client.err().find("run as root, or as the user the server runs as"), std::string::npos)
            << client.err();
        EXPECT_EQ(client.out(), "");
    }
}

} // namespace
