// virez-cli status against the real server in this test's own network
// namespace, holding a known number of games, a waiting player one and a
// handshake: the text, the JSON and the Prometheus metrics give the same
// figures, and --idle the same words; a bridge's players, the connections a
// process and its children hold to the server; and the errors when there is
// no server to report on.
#include "harness.hpp"
#include "protocol.hpp"

#include <fcntl.h>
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

const std::string NO_SERVER = "virez-cli: no server listens on port " + std::to_string(SERVER_PORT) + "\n";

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
    const char *holds;  // in words
    int rooms = 0;      // rooms waiting for a friend on the room door
    int room_games = 0; // games of the room door
};

void PrintTo(const held_case &hc, std::ostream *os) {
    *os << hc.name;
}

const held_case HELD[] = {
    {"Idle", 0, false, 0, "no client"},
    {"ThreeGamesAndAWaitingPlayer", 3, true, 0, "3 games in progress and 1 player waiting for a partner"},
    {"TwoGames", 2, false, 0, "2 games in progress"},
    {"AHandshake", 0, false, 1, "1 player connecting"},
    {"AGameAWaitingPlayerAndThreeHandshakes", 1, true, 3,
     "1 game in progress and 1 player waiting for a partner and 3 players connecting"},
    // Waiting rooms are non-blocking like handshakes, and told apart by the
    // lobby's epoll set: a room's game is a game like any other.
    {"TwoRoomsAWaitingPlayerAndARoomsGame", 1, true, 0,
     "2 games in progress and 1 player waiting for a partner and 2 rooms waiting for a friend", 2, 1},
    {"ARoomWaitingAndAHandshake", 0, false, 1, "1 room waiting for a friend and 1 player connecting", 1, 0},
};

// A connection to the room door with its hello, greeted and seated.
conn join_room(const std::string &code, const char *seat) {
    conn c = connect_to(ROOM_PORT);
    EXPECT_TRUE(c.send(cat({VERSION, b(code)})));
    EXPECT_EQ(hex(c.recv(6)), hex(cat({b("VUZU"), b(seat)})));
    return c;
}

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
    std::vector<conn> rooms;
    for (int k = 0; k < hc.room_games; ++k) {
        const std::string code = "game" + std::to_string(1000 + k) + "rvmz";
        rooms.push_back(join_room(code, "P1"));
        rooms.push_back(join_room(code, "P2"));
    }
    for (int k = 0; k < hc.rooms; ++k)
        rooms.push_back(join_room("wa1t" + std::to_string(1000 + k) + "rvmz", "P1"));
    std::vector<conn> newcomers;
    for (int k = 0; k < hc.handshakes; ++k) {
        // Greeted, and silent: the lobby waits up to 5 s for its version string.
        newcomers.push_back(connect_server());
        ASSERT_EQ(hex(newcomers.back().recv(4)), hex(b("VUZU")));
    }
    // The state the case sets up, settled: every game's thread started.
    const int connections =
        2 * hc.games + (hc.waiting ? 1 : 0) + hc.handshakes + 2 * hc.room_games + hc.rooms;
    const int all_games = hc.games + hc.room_games;
    const int threads = BASELINE_THREADS + all_games;
    ASSERT_TRUE(eventually([&] { return srv.threads() == threads; })) << srv.threads();
    const int descriptors = srv.descriptors();
    ASSERT_EQ(descriptors, BASELINE_DESCRIPTORS + connections);

    // Found by its port; then by its PID.
    server text(cli({}));
    server json(cli({std::to_string(srv.pid), "--json"}));
    server prom(cli({"--prometheus"}));
    // The question an upgrade asks, answered by the exit status.
    server idle(cli({std::to_string(srv.pid), "--idle"}));
    // This test's process as the bridge: every client connection is its.
    server bridged(cli({"--bridge", std::to_string(getpid()), "--json"}));
    ASSERT_EQ(exit_status(text), 0) << text.err();
    ASSERT_EQ(exit_status(json), 0) << json.err();
    ASSERT_EQ(exit_status(prom), 0) << prom.err();
    const bool is_idle = connections == 0;
    EXPECT_EQ(exit_status(idle), is_idle ? 0 : 1) << idle.err();
    ASSERT_EQ(exit_status(bridged), 0) << bridged.err();
    EXPECT_EQ(text.err() + json.err() + prom.err() + idle.err() + bridged.err(), "");
    EXPECT_EQ(idle.out(), std::string(hc.holds) + "\n");

    const auto t = text_fields(text.out());
    EXPECT_EQ(t.at("pid"), std::to_string(srv.pid));
    EXPECT_EQ(t.at("binary"), real_path(VIREZ_BINARY));
    EXPECT_EQ(t.at("binary replaced"), "no");
    EXPECT_EQ(t.at("holds"), hc.holds);
    EXPECT_EQ(t.at("idle"), is_idle ? "yes" : "no");
    EXPECT_EQ(t.count("bridge"), 0U) << "no bridge named";
    EXPECT_EQ(t.at("games"), std::to_string(all_games));
    EXPECT_EQ(t.at("waiting").substr(0, 3), hc.waiting ? "yes" : "no");
    EXPECT_EQ(t.at("rooms waiting"), std::to_string(hc.rooms));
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
    EXPECT_EQ(j.at("games"), std::to_string(all_games));
    EXPECT_EQ(j.at("waiting"), hc.waiting ? "true" : "false");
    EXPECT_EQ(j.at("rooms_waiting"), std::to_string(hc.rooms));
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
    EXPECT_EQ(j.at("idle"), is_idle ? "true" : "false");
    EXPECT_EQ(j.size(), 15U) << json.out();

    const auto jb = json_fields(bridged.out());
    EXPECT_EQ(jb.at("pid"), std::to_string(srv.pid));
    EXPECT_EQ(jb.at("games"), std::to_string(all_games));
    EXPECT_EQ(jb.at("bridge_pid"), std::to_string(getpid()));
    EXPECT_EQ(jb.at("bridge_players"), std::to_string(connections));
    EXPECT_EQ(jb.at("idle"), is_idle ? "true" : "false");
    EXPECT_EQ(jb.size(), 17U) << bridged.out();

    const auto m = metrics(prom.out());
    EXPECT_EQ(m.at("virez_up"), "1");
    EXPECT_EQ(m.at("virez_games"), std::to_string(all_games));
    EXPECT_EQ(m.at("virez_waiting_players"), hc.waiting ? "1" : "0");
    EXPECT_EQ(m.at("virez_rooms_waiting"), std::to_string(hc.rooms));
    EXPECT_EQ(m.at("virez_handshakes"), std::to_string(hc.handshakes));
    EXPECT_EQ(m.at("virez_connections"), std::to_string(connections));
    EXPECT_EQ(m.at("virez_threads"), std::to_string(threads));
    EXPECT_EQ(m.at("virez_open_fds"), std::to_string(descriptors));
    EXPECT_EQ(m.at("virez_max_fds"), "20000");
    EXPECT_EQ(m.at("virez_resident_memory_bytes"), j.at("resident_memory_bytes"));
    EXPECT_NEAR(std::stod(m.at("virez_start_time_seconds")), started, 0.5);
    EXPECT_EQ(m.at("virez_binary_replaced"), "0");
    EXPECT_EQ(m.at("virez_idle"), is_idle ? "1" : "0");
    EXPECT_EQ(m.size(), 13U) << prom.out();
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
    EXPECT_EQ(j.at("idle"), "true");
    server idle(cli({"--idle"}));
    EXPECT_EQ(exit_status(idle), 0) << idle.err();
    EXPECT_EQ(idle.out(), "no client\n");
}

// A bridge as virez-web.service runs one: a process whose players reach the
// server through it, here the children of a shell, each a virez-cli client
// seated and reading its commands from a pipe that the test holds open.
TEST(StatusBridge, CountsThePlayersItsProcessesCarry) {
    server srv;
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string commands = dir.path + "/commands";
    ASSERT_EQ(mkfifo(commands.c_str(), 0600), 0);
    // Read and write: the children's opens do not wait, and they read the end
    // of their commands when it closes.
    int writer = open(commands.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    server bridge(program(
        "/bin/sh", {"-c", R"("$0" <"$1" & "$0" <"$1" & "$0" <"$1" & wait)", VIREZ_CLI_BINARY, commands}));
    // Two of its players in a game, the third waiting for a partner.
    ASSERT_TRUE(eventually([&] {
        return srv.threads() == BASELINE_THREADS + 1 && srv.descriptors() == BASELINE_DESCRIPTORS + 3;
    })) << srv.threads()
        << " threads, " << srv.descriptors() << " descriptors";
    const std::string pid = std::to_string(bridge.pid);
    std::map<std::string, std::string> j;
    ASSERT_TRUE(eventually([&] {
        server json(cli({"--bridge", pid, "--json"}));
        if (exit_status(json) != 0)
            return false;
        j = json_fields(json.out());
        return j.at("waiting") == "true";
    })) << "a player seated and waiting";
    EXPECT_EQ(j.at("games"), "1");
    EXPECT_EQ(j.at("connections"), "3");
    EXPECT_EQ(j.at("bridge_pid"), pid);
    EXPECT_EQ(j.at("bridge_players"), "3");
    EXPECT_EQ(j.at("idle"), "false");

    server text(cli({std::to_string(srv.pid), "--bridge", pid}));
    ASSERT_EQ(exit_status(text), 0) << text.err();
    const auto t = text_fields(text.out());
    EXPECT_EQ(t.at("holds"), "1 game in progress and 1 player waiting for a partner");
    EXPECT_EQ(t.at("bridge"), pid + " (sh)");
    EXPECT_EQ(t.at("bridge holds"), "3 players connected through it");
    EXPECT_EQ(t.at("idle"), "no");

    server prom(cli({"--prometheus", "--bridge", pid}));
    ASSERT_EQ(exit_status(prom), 0) << prom.err();
    const auto m = metrics(prom.out());
    EXPECT_EQ(m.at("virez_bridge_up"), "1");
    EXPECT_EQ(m.at("virez_bridge_players"), "3");
    EXPECT_EQ(m.at("virez_idle"), "0");
    EXPECT_EQ(m.size(), 15U) << prom.out();

    // The bridge alone is asked: its words, and not idle.
    server busy(cli({"--bridge", pid, "--idle"}));
    EXPECT_EQ(exit_status(busy), 1) << busy.err();
    EXPECT_EQ(busy.out(), "3 players connected through it\n");
    EXPECT_EQ(busy.err(), "");

    // Its players' commands end: they leave, and it ends. The game's thread
    // notices when its countdown is over.
    close(writer);
    EXPECT_EQ(exit_status(bridge), 0) << bridge.err();
    std::string words;
    EXPECT_TRUE(eventually(
        [&] {
            server idle(cli({"--idle"}));
            const int status = exit_status(idle);
            words = idle.out();
            return status == 0;
        },
        std::chrono::seconds(COUNTDOWN_SECONDS + 3)))
        << words;
    EXPECT_EQ(words, "no client\n");
    server ended(cli({"--bridge", pid, "--idle"}));
    EXPECT_EQ(exit_status(ended), 3);
    EXPECT_EQ(ended.err(), "virez-cli: no process " + pid + "\n");
}

// Asked of a bridge, no server is read: the bridge may carry players to a
// server on another machine, or to none. A connection that the server has
// closed and the bridge not yet carries no one.
TEST(StatusBridge, IdleWithoutPlayersAndWithAConnectionTheServerClosed) {
    const std::string self = std::to_string(getpid());
    enter_private_network();
    server none(cli({"--bridge", self, "--idle"}));
    EXPECT_EQ(exit_status(none), 0) << none.err();
    EXPECT_EQ(none.out(), "no client\n");
    EXPECT_EQ(none.err(), "");

    server srv;
    conn rejected = connect_server();
    ASSERT_EQ(hex(rejected.recv(4)), hex(b("VUZU")));
    server carrying(cli({"--bridge", self, "--idle"}));
    EXPECT_EQ(exit_status(carrying), 1) << carrying.err();
    EXPECT_EQ(carrying.out(), "1 player connected through it\n");
    // A version the server does not admit: EP, and the server's close.
    ASSERT_TRUE(rejected.send(b(std::string_view("V0.0-r0\0", 8))));
    ASSERT_EQ(hex(rejected.recv(2)), hex(b("EP")));
    bool closed = false;
    EXPECT_EQ(hex(rejected.recv_to_end(closed)), "");
    ASSERT_TRUE(closed) << "the server closed its end";
    server after(cli({"--bridge", self, "--idle"}));
    EXPECT_EQ(exit_status(after), 0) << after.err();
    EXPECT_EQ(after.out(), "no client\n");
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
    EXPECT_EQ(writer.err(), NO_SERVER);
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

// Which process an error case names: as the server, or as the bridge.
enum class target : std::uint8_t { none, ended, not_virez, text, ended_bridge };

struct error_case {
    const char *name;
    target pid;
    std::vector<std::string> args;
    bool with_server;
    int status;
    std::string error; // standard error; PID stands for the ID of the process named
};

void PrintTo(const error_case &ec, std::ostream *os) {
    *os << ec.name;
}

const error_case ERRORS[] = {
    {"NoServerListening", target::none, {}, false, 3, NO_SERVER},
    {"NoServerListeningJson", target::none, {"--json"}, false, 3, NO_SERVER},
    {"NoServerListeningIdle", target::none, {"--idle"}, false, 3, NO_SERVER},
    {"NoServerListeningWithABridge", target::none, {"--bridge", "1"}, false, 3, NO_SERVER},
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
    {"ABridgeThatHasEnded", target::ended_bridge, {}, true, 3, "virez-cli: no process PID\n"},
    {"ABridgeThatHasEndedIdle", target::ended_bridge, {"--idle"}, false, 3, "virez-cli: no process PID\n"},
    {"BridgeWithoutAProcessId",
     target::none,
     {"--bridge"},
     true,
     2,
     "virez-cli: unknown option or missing value: --bridge (see --help)\n"},
    {"BridgeNotAProcessId",
     target::none,
     {"--bridge", "lighttpd"},
     true,
     2,
     "virez-cli: not a process ID: 'lighttpd'\n"},
    {"TwoBridges",
     target::none,
     {"--bridge", "1", "--bridge", "2"},
     true,
     2,
     "virez-cli: status takes one bridge at most (see --help)\n"},
    {"IdleOfTheServerAndTheBridge",
     target::none,
     {"1", "--bridge", "2", "--idle"},
     true,
     2,
     "virez-cli: --idle asks of one process: the server's PID or --bridge PID, not both\n"},
    {"IdleInJson",
     target::none,
     {"--idle", "--json"},
     true,
     2,
     "virez-cli: --idle answers in words: give neither --json nor --prometheus\n"},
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
    if (ec.pid == target::ended || ec.pid == target::ended_bridge) {
        server done(program("/bin/true", {}));
        ASSERT_EQ(exit_status(done), 0);
        pid = done.pid;
    } else if (ec.pid == target::not_virez) {
        pid = getpid();
    }
    if (pid > 0)
        args.insert(args.begin(), std::to_string(pid));
    if (ec.pid == target::ended_bridge)
        args.insert(args.begin(), "--bridge");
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
    std::uint16_t port = SERVER_PORT;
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
