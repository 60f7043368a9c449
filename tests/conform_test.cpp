// virez-conform as a client author runs it, in this test's own network
// namespace: virez-bot passes every case; bots built with a fault planted in
// them fail exactly the cases that check the rule they break.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace harness;

struct case_result {
    std::string result;
    std::string rule;
};

// The cases of the kit's JSON report, one a line, by name.
std::map<std::string, case_result> results(const std::string &json) {
    static const std::regex line(
        R"re("name": "([^"]+)", "group": "[^"]*", "section": "[^"]*", "result": "([^"]+)", "rule": "([^"]*)")re");
    std::map<std::string, case_result> all;
    std::istringstream in(json);
    std::smatch m;
    for (std::string text; std::getline(in, text);)
        if (std::regex_search(text, m, line))
            all[m[1]] = {m[2], m[3]};
    return all;
}

// Runs the kit with the bot (or a faulty build of it) as the client under
// test, started for each case, and returns its report.
std::map<std::string, case_result> run_kit(const std::string &bot, const std::vector<std::string> &kit_args,
                                           const std::vector<std::string> &bot_args, int &status,
                                           std::string &report) {
    std::vector<std::string> args = {"--fast", "--json"};
    args.insert(args.end(), kit_args.begin(), kit_args.end());
    args.emplace_back("--");
    args.push_back(bot);
    args.insert(args.end(), bot_args.begin(), bot_args.end());
    args.insert(args.end(), {"127.0.0.1", "{port}"});
    server kit(program(VIREZ_CONFORM_BINARY, args));
    status = exit_status(kit, 240s);
    report = kit.out();
    return results(report);
}

// Runs the kit with --room and any command as the client under test.
std::map<std::string, case_result> run_room_kit(const char *cases, const std::vector<std::string> &command,
                                                int &status, std::string &report) {
    std::vector<std::string> args = {"--fast", "--json", "--room", "--cases", cases, "--"};
    args.insert(args.end(), command.begin(), command.end());
    server kit(program(VIREZ_CONFORM_BINARY, args));
    status = exit_status(kit, 240s);
    report = kit.out();
    return results(report);
}

struct pass_case {
    const char *name;
    const char *cases; // --cases: the kit's cases, in parts run side by side
    const char *skill;
};

void PrintTo(const pass_case &pc, std::ostream *os) {
    *os << pc.name;
}

// The bot returning every ball for the cases that need returns, missing
// every ball for those that need misses.
const pass_case PASSES[] = {
    {"HandshakeAndStream", "handshake.*,stream.*", "1"},
    {"BallsIn", "balls-in.*", "1"},
    {"ReturnsAndMatches", "return.*,balls.*,match.winner-*,match.partner-leaves", "1"},
    {"EveryMatchEnds", "cut.*,stall.*", "1"},
    {"Misses", "miss.*,match.loser-leaves", "0"},
};

class ConformBot : public testing::TestWithParam<pass_case> {};

TEST_P(ConformBot, PassesEveryCase) {
    const auto &pc = GetParam();
    int status = -1;
    std::string report;
    const auto all = run_kit(VIREZ_BOT_BINARY, {"--cases", pc.cases}, {"--skill", pc.skill}, status, report);
    EXPECT_EQ(status, 0) << report;
    EXPECT_FALSE(all.empty()) << report;
    for (const auto &[name, r] : all)
        EXPECT_EQ(r.result, "passed") << name << ": " << report;
}

INSTANTIATE_TEST_SUITE_P(Parts, ConformBot, testing::ValuesIn(PASSES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A bot with one fault planted, the cases run on it, and those of them that
// check the rule it breaks: they fail on that rule, and every other passes.
struct fault_case {
    const char *name;
    const char *binary;
    const char *cases;
    std::set<std::string> failing;
    const char *rule;
};

void PrintTo(const fault_case &fc, std::ostream *os) {
    *os << fc.name;
}

// The old mirror rule sends phi - pi whatever the walls did, which is wrong
// after an odd number of reflections: the case that names it sees one; the
// cases beside it send no ball that could come back off a wall.
const fault_case FAULTS[] = {
    {"OldMirrorRule",
     VIREZ_BOT_MIRROR_BINARY,
     "return.one-wall,handshake.rejected,stream.*-in-game,stream.unknown-*,stream.closed-mid-rally,"
     "match.winner-*",
     {"return.one-wall"},
     "mirror"},
    {"NoStallClock",
     VIREZ_BOT_NO_STALL_BINARY,
     "stall.*,match.winner-*,match.partner-leaves",
     {"stall.after-ball"},
     "stall"},
    {"WinnerWaitsForEver",
     VIREZ_BOT_WINNER_WAITS_BINARY,
     "match.winner-*,match.partner-leaves,stall.from-seat,cut.player-one-first-ball",
     {"match.winner-leaves", "match.winner-more-points"},
     "end-notice"},
};

class ConformFault : public testing::TestWithParam<fault_case> {};

TEST_P(ConformFault, FailsTheCasesThatCheckIt) {
    const auto &fc = GetParam();
    int status = -1;
    std::string report;
    const auto all = run_kit(fc.binary, {"--cases", fc.cases}, {"--skill", "1"}, status, report);
    EXPECT_EQ(status, 1) << report;
    EXPECT_GT(all.size(), fc.failing.size()) << report;
    for (const auto &[name, r] : all) {
        if (fc.failing.contains(name)) {
            EXPECT_EQ(r.result, "failed") << name << ": " << report;
            EXPECT_EQ(r.rule, fc.rule) << name << ": " << report;
        } else {
            EXPECT_EQ(r.result, "passed") << name << ": " << report;
        }
    }
    for (const auto &name : fc.failing)
        EXPECT_TRUE(all.contains(name)) << name << ": " << report;
}

INSTANTIATE_TEST_SUITE_P(Faults, ConformFault, testing::ValuesIn(FAULTS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A client that never gives a case what it needs (here a bot that misses
// every ball, for the case that needs a return off both walls) leaves that
// case not exercised, which fails nothing: the run passes on the cases it
// did exercise, and only a run that exercised none says so in its status.
TEST(ConformNotExercised, FailsNothing) {
    int status = -1;
    std::string report;
    const auto all =
        run_kit(VIREZ_BOT_BINARY, {"--cases", "return.two-walls,handshake.rejected", "--points", "30"},
                {"--skill", "0", "--points", "30"}, status, report);
    EXPECT_EQ(status, 0) << report;
    ASSERT_TRUE(all.contains("return.two-walls")) << report;
    EXPECT_EQ(all.at("return.two-walls").result, "not exercised") << report;
    EXPECT_EQ(all.at("return.two-walls").rule, "") << report;
    ASSERT_TRUE(all.contains("handshake.rejected")) << report;
    EXPECT_EQ(all.at("handshake.rejected").result, "passed") << report;
    EXPECT_NE(report.find(R"("needs": "return")"), std::string::npos) << report;
}

TEST(ConformNotExercised, NoneExercisedIsStatusFour) {
    int status = -1;
    std::string report;
    const auto all = run_kit(VIREZ_BOT_BINARY, {"--cases", "return.two-walls", "--points", "30"},
                             {"--skill", "0", "--points", "30"}, status, report);
    EXPECT_EQ(status, 4) << report;
    ASSERT_TRUE(all.contains("return.two-walls")) << report;
    EXPECT_EQ(all.at("return.two-walls").result, "not exercised") << report;
}

// --- The room door -----------------------------------------------------------

// virez-bot --room passes every room case, and every other case played over
// the room door's hello (the handshake's and the stream's here).
TEST(ConformRoom, BotPassesTheRoomCases) {
    int status = -1;
    std::string report;
    const auto began = std::chrono::steady_clock::now();
    const auto all = run_room_kit(
        "room.*,handshake.*,stream.bad-tag-ignored",
        {VIREZ_BOT_BINARY, "--skill", "1", "--room", "{code}", "127.0.0.1", "{port}"}, status, report);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(all.size(), 11U) << report;
    for (const auto &[name, r] : all)
        EXPECT_EQ(r.result, "passed") << name << ": " << report;
    RecordProperty("seconds", std::to_string(took));
}

// Clients of the room door that get it wrong, or leave out what is optional.
struct room_fault {
    const char *name;
    std::vector<std::string> command;
    const char *cases;
    std::map<std::string, std::string> expected; // case: "passed", "not exercised" or the rule failed
    int status;
};

void PrintTo(const room_fault &rf, std::ostream *os) {
    *os << rf.name;
}

// Throwaway clients in bash over /dev/tcp: a correct one that waits for the
// greeting before its hello, and one that answers EP and DD with a leave.
const char *const HELLO = R"(printf 'V0.7-r2\0%s' "$VIREZ_CONFORM_CODE" >&3)";
const std::string LATE_HELLO =
    std::string("exec 3<>/dev/tcp/127.0.0.1/$VIREZ_CONFORM_PORT; read -r -N 4 -u 3 _; ") + HELLO +
    "; cat <&3 >/dev/null";
const std::string LEAVES_AT_THE_END =
    std::string("exec 3<>/dev/tcp/127.0.0.1/$VIREZ_CONFORM_PORT; ") + HELLO +
    "; read -r -N 6 -u 3 _; read -r -N 2 -u 3 _; printf D >&3; cat <&3 >/dev/null";

const room_fault ROOM_FAULTS[] = {
    {"WaitsForTheGreeting",
     {"bash", "-c", LATE_HELLO},
     "room.hello-early,room.rejected,room.wait-ends",
     {{"room.hello-early", "not exercised"}, {"room.rejected", "passed"}, {"room.wait-ends", "passed"}},
     0},
    {"LeavesAtTheRoomsEnd",
     {"bash", "-c", LEAVES_AT_THE_END},
     "room.rejected,room.wait-ends",
     {{"room.rejected", "leave"}, {"room.wait-ends", "leave"}},
     1},
    {"AnotherCodeThanGiven",
     {VIREZ_BOT_BINARY, "--room", "K7M2Q9XC8F4R", "127.0.0.1", "{port}"},
     "room.join",
     {{"room.join", "room"}},
     1},
    {"ThePublicHandshake",
     {VIREZ_BOT_BINARY, "127.0.0.1", "{port}"},
     "room.join,room.pairing",
     {{"room.join", "room"}, {"room.pairing", "room"}},
     1},
};

class ConformRoomFault : public testing::TestWithParam<room_fault> {};

TEST_P(ConformRoomFault, ReportsWhatTheClientGotWrong) {
    const auto &rf = GetParam();
    int status = -1;
    std::string report;
    const auto all = run_room_kit(rf.cases, rf.command, status, report);
    EXPECT_EQ(status, rf.status) << report;
    EXPECT_EQ(all.size(), rf.expected.size()) << report;
    for (const auto &[name, want] : rf.expected) {
        ASSERT_TRUE(all.contains(name)) << name << ": " << report;
        const case_result &r = all.at(name);
        if (want == "passed" || want == "not exercised") {
            EXPECT_EQ(r.result, want) << name << ": " << report;
        } else {
            EXPECT_EQ(r.result, "failed") << name << ": " << report;
            EXPECT_EQ(r.rule, want) << name << ": " << report;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, ConformRoomFault, testing::ValuesIn(ROOM_FAULTS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Without --room the room cases are not exercised, and a client is not
// even started for them.
TEST(ConformRoom, NotExercisedWithoutRoom) {
    int status = -1;
    std::string report;
    const auto all = run_kit("/bin/false", {"--cases", "room.*"}, {}, status, report);
    EXPECT_EQ(status, 4) << report;
    EXPECT_EQ(all.size(), 6U) << report;
    for (const auto &[name, r] : all)
        EXPECT_EQ(r.result, "not exercised") << name << ": " << report;
    EXPECT_NE(report.find(R"("needs": "room")"), std::string::npos) << report;
}

struct usage_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *said; // on standard output (status 0) or error
};

void PrintTo(const usage_case &uc, std::ostream *os) {
    *os << uc.name;
}

const usage_case USAGES[] = {
    {"NoClient", {"--fast"}, 2, "no client: give -- COMMAND or --serve"},
    {"ServeWithACommand", {"--serve", "--", "true"}, 2, "--serve takes no command"},
    {"BadPort", {"--port", "70000", "--serve"}, 2, "not a port number: '70000'"},
    {"NoCaseMatches", {"--cases", "nothing.*", "--serve"}, 2, "no case matches"},
    {"UnknownOption", {"--quick", "--serve"}, 2, "unknown option: --quick"},
    {"ListsTheCases", {"--list", "--cases", "stall.*"}, 0, "stall.after-ball"},
};

class ConformUsage : public testing::TestWithParam<usage_case> {};

TEST_P(ConformUsage, RefusesBadArgumentsOrLists) {
    const auto &uc = GetParam();
    server kit(program(VIREZ_CONFORM_BINARY, uc.args));
    EXPECT_EQ(exit_status(kit), uc.status) << kit.err();
    EXPECT_NE((uc.status == 0 ? kit.out() : kit.err()).find(uc.said), std::string::npos)
        << kit.out() << kit.err();
}

INSTANTIATE_TEST_SUITE_P(Arguments, ConformUsage, testing::ValuesIn(USAGES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
