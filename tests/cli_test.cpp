// virez-cli as its users run it: a child process with a script or a terminal
// on its input, against the real server or a listener that plays a server's
// part byte by byte, in this test's own network namespace.
#include "harness.hpp"
#include "protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace harness;

// A script on disk for as long as the object lives. The destructor removes the file, so the object
// has to outlive the client that reads it; the tests declare it before the client for that reason.
struct script_file {
    explicit script_file(const std::string &text) {
        // The process id keeps test programs running side by side apart, and the counter keeps
        // scripts within one program apart, so no two scripts share a path.
        static int made = 0;
        path = testing::TempDir() + "cli-" + std::to_string(getpid()) + "-" + std::to_string(++made) + ".vzs";
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before a client can be started on it.
        std::ofstream(path) << text;
    }
    ~script_file() { unlink(path.c_str()); }
    // A copy would remove the file while the other object still named it.
    script_file(const script_file &) = delete;
    script_file &operator=(const script_file &) = delete;
    std::string path;
};

// By default the client's input is /dev/null, which ends at once, so a client that reads it never
// waits on the input of the test run itself.
server_options cli(std::vector<std::string> args, std::string stdin_path = "/dev/null") {
    return program(VIREZ_CLI_BINARY, std::move(args), std::move(stdin_path));
}

// The lines of standard output without their time stamps; a line without one
// is kept whole, so that it fails the comparison.
std::vector<std::string> shown(const std::string &out) {
    // The stamp is 13 characters with its trailing space: 8 for the time, 1 for the point, 3 for
    // the milliseconds, 1 for the space. The substr(13) below depends on that width and must
    // change with this pattern.
    static const std::regex stamp("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} ");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::regex_search(line, stamp) ? line.substr(13) : "no time stamp: " + line);
    return lines;
}

// The port as the command line and the client's lines give it.
const std::string PORT_TEXT = std::to_string(SERVER_PORT);

// An angle of n millionths of a radian, as the client shows it.
std::string angle_text(int millionths) {
    // Whole-number division and remainder avoid any rounding: 927300 gives 0 and 927300, shown as
    // 0.927300. The remainder is padded to six digits, or 1000005 would read 1.5. A negative count
    // would put a second sign after the point, so none may be passed.
    std::array<char, 32> buf{};
    std::snprintf(buf.data(), buf.size(), "%d.%06d", millionths / LAUNCH_ANGLE_DIVISOR,
                  millionths % LAUNCH_ANGLE_DIVISOR);
    return buf.data();
}

// Each script checks its own side as it runs, through the client's exit status; the test then
// compares what both clients showed. A client shows what it receives and not what it sends, so
// player one's two tallies appear in player two's lines alone.
TEST(CliGame, TwoClientsPlayAGameByScript) {
    server srv;
    // A fresh server's first game: its first launch.
    const std::string angle = angle_text(FIRST_LAUNCH_ANGLE);
    // Player one's messages wait in its connection through the countdown and
    // reach player two after the launch.
    const script_file p1_script("expect seat P1\n"
                                "tally\n"
                                "tally\n"
                                "ball 0.25 -1.5 3\n"
                                "expect tally 1\n"
                                "expect ball 1 2 3\n"
                                "leave\n"
                                "expect closed\n");
    // The ball's values are compared as numbers: player one writes 3, this script expects 3.0, and
    // both name the same double. The two ended notices at the end follow from player one's leave.
    const script_file p2_script("# player two: the launch comes first\n"
                                "expect seat P2\n"
                                "expect launch " +
                                angle +
                                "\n"
                                "expect tally 1\n"
                                "expect tally 2\n"
                                "expect ball 0.25 -1.5 3.0\n"
                                "tally\n"
                                "ball 1 2 3\n"
                                "expect ended\n"
                                "expect ended\n"
                                "expect closed\n");
    // Seats go by order of arrival, so player one must be seen seated before the second client
    // starts; otherwise either could become P1 and fail its script's first line.
    server p1(cli({"--script", p1_script.path}));
    ASSERT_TRUE(p1.wait_stdout("seat: P1")) << p1.err();
    // Standard input that is not a terminal is a script too.
    server p2(cli({"127.0.0.1", PORT_TEXT}, p2_script.path));

    EXPECT_EQ(exit_status(p1), 0) << p1.err();
    EXPECT_EQ(exit_status(p2), 0) << p2.err();
    const std::vector<std::string> p1_shown = {
        "connected to 127.0.0.1 port " + PORT_TEXT,
        "greeting: VUZU",
        "seat: P1 (player one)",
        "tally: 1",
        "ball: 25 bytes, values 1.0 2.0 3.0",
        "closed by the server",
    };
    // The launch entry stops before the three values, which are checked apart from the rest
    // because their text depends on a computed double.
    const std::vector<std::string> p2_shown = {
        "connected to 127.0.0.1 port " + PORT_TEXT,
        "greeting: VUZU",
        "seat: P2 (player two)",
        "launch: angle " + angle + " rad, values",
        "tally: 1",
        "tally: 2",
        "ball: 25 bytes, values 0.25 -1.5 3.0",
        "ended",
        "ended",
        "closed by the server",
    };
    auto p2_lines = shown(p2.out());
    // A fatal check, since the lines are indexed below and a short output would be read past its
    // end.
    ASSERT_EQ(p2_lines.size(), p2_shown.size()) << p2.out();
    // The launch's values as shown read back as the very doubles sent.
    const std::string launch_line = p2_lines[3];
    // With the launch line swapped for its expected beginning, the whole list can be compared in
    // one check further down; the saved copy keeps the real text for the checks on the values.
    p2_lines[3] = p2_shown[3];
    std::array<double, 3> values{};
    // The angle is matched but not stored (%*f), so it does not count in sscanf's result: three
    // conversions mean all three values were read.
    ASSERT_EQ(std::sscanf(launch_line.c_str(), "launch: angle %*f rad, values %lf %lf %lf", &values[0],
                          &values[1], &values[2]),
              3)
        << launch_line;
    // Exact equality is intended here. A client that rounded the values when printing them would
    // fail, even if the difference were tiny.
    EXPECT_EQ(values[0], LAUNCH_FIRST_VALUE);
    EXPECT_EQ(values[1], launch_value(FIRST_LAUNCH_ANGLE)) << launch_line;
    EXPECT_EQ(values[2], LAUNCH_THIRD_VALUE);
    // Checks the part of the line that the swap above took out of the list comparison, the angle
    // included.
    EXPECT_EQ(launch_line.substr(0, p2_shown[3].size()), p2_shown[3]);
    EXPECT_EQ(shown(p1.out()), p1_shown);
    EXPECT_EQ(p2_lines, p2_shown);
    EXPECT_EQ(p1.err() + p2.err(), "");
    // One player one for two clients: the second was paired with the first and did not open a game
    // of its own.
    EXPECT_EQ(occurrences(srv.out(), "Got a player one."), 1);
}

// virez-cli room without a code opens a room and prints its code; while it
// waits, status counts the room; virez-cli room CODE joins it and the two
// play; the code is then free, so a third opens a new room with it.
TEST(CliRoom, OpensARoomAFriendJoinsItAndStatusCountsItMeanwhile) {
    server srv;
    const std::string angle = angle_text(FIRST_LAUNCH_ANGLE);
    // Player one waits for a ball that only its friend can send, which keeps the room open and
    // waiting while the status command below runs.
    const script_file p1_script("expect seat P1\n"
                                "tally\n"
                                "expect ball 1 2 3\n"
                                "leave\n"
                                "expect closed\n");
    const script_file p2_script("expect seat P2\n"
                                "expect launch " +
                                angle +
                                "\n"
                                "expect tally 1\n"
                                "ball 1 2 3\n"
                                "expect ended\n"
                                "expect ended\n"
                                "expect closed\n");
    server p1(cli({"room", "--script", p1_script.path}));
    // The room line is printed before the seat line, so once the seat has appeared the code can be
    // read from the first line of the output.
    ASSERT_TRUE(p1.wait_stdout("seat: P1")) << p1.err();
    const auto opened = shown(p1.out());
    ASSERT_FALSE(opened.empty());
    std::smatch m;
    // Twelve characters from the digits and the lower-case letters without i, l, o and u.
    ASSERT_TRUE(std::regex_match(opened[0], m, std::regex("room: ([0-9a-hjkmnp-tv-z]{12})"))) << p1.out();
    const std::string code = m[1];

    server status(program(VIREZ_CLI_BINARY, {"status", "--json"}));
    EXPECT_EQ(exit_status(status), 0) << status.err();
    // The player in the room counts under rooms_waiting and leaves waiting false: the two counts
    // are separate, and someone waiting in a room is not reported as waiting for a public partner.
    EXPECT_NE(status.out().find("\"rooms_waiting\": 1,"), std::string::npos) << status.out();
    EXPECT_NE(status.out().find("\"waiting\": false,"), std::string::npos) << status.out();

    server p2(cli({"room", code, "127.0.0.1", "--script", p2_script.path}));
    EXPECT_EQ(exit_status(p1), 0) << p1.err();
    EXPECT_EQ(exit_status(p2), 0) << p2.err();
    EXPECT_EQ(p1.err() + p2.err(), "");
    const std::string room_port = std::to_string(ROOM_PORT);
    EXPECT_EQ(shown(p1.out()), (std::vector<std::string>{
                                   "room: " + code,
                                   "connected to 127.0.0.1 port " + room_port + ", room " + code,
                                   "greeting: VUZU",
                                   "seat: P1 (player one): waiting in the room for the friend",
                                   "ball: 25 bytes, values 1.0 2.0 3.0",
                                   "closed by the server",
                               }));
    const auto p2_lines = shown(p2.out());
    ASSERT_EQ(p2_lines.size(), 8U) << p2.out();
    EXPECT_EQ(p2_lines[0], "connected to 127.0.0.1 port " + room_port + ", room " + code);
    EXPECT_EQ(p2_lines[2], "seat: P2 (player two): the friend was in the room");
    // 14 is the length of "launch: angle ", so the comparison ends right after the angle and
    // leaves out the values.
    EXPECT_EQ(p2_lines[3].substr(0, 14 + angle.size()), "launch: angle " + angle);

    // Paired once, the code opens a new room.
    server third(cli({"room", code, "--script", "-"}, "/dev/null"));
    // Seat P1 is the proof: had the code still named the first room, this client would not have
    // been the one to wait in it.
    ASSERT_TRUE(third.wait_stdout("seat: P1 (player one): waiting in the room"))
        << third.out() << third.err();
    // Its script is the empty /dev/null, so it ends with status 0 although no friend ever came.
    EXPECT_EQ(exit_status(third), 0) << third.err();
}

// Malformed lines end a script where they stand: what follows is never sent.
struct malformed_case {
    const char *name;
    // Placed as the script's second line, between two tallies; hence the ":2:" in each expected
    // error.
    const char *line;
    const char *error;
};

// GoogleTest finds this overload through the type's namespace and prints the case's name in a
// failure, where it would otherwise dump the struct's raw bytes.
void PrintTo(const malformed_case &mc, std::ostream *os) {
    *os << mc.name;
}

// Each line breaks one rule. 534 has an odd number of digits, so its last byte is half missing,
// and 65536 is one more than the two bytes of a tally's count can hold.
const malformed_case MALFORMED[] = {
    {"UnknownCommand", "jump 3", ":2: unknown command 'jump 3'"},
    {"BallWithTwoValues", "ball 1 2", ":2: ball needs three numbers"},
    {"BallWithAWord", "ball 1 2 high", ":2: ball needs three numbers"},
    {"TallyWithAnArgument", "tally 2", ":2: tally takes no arguments"},
    {"RawOddDigits", "raw 534", ":2: raw needs bytes in hexadecimal"},
    {"RawNotHex", "raw 5g", ":2: raw needs bytes in hexadecimal"},
    {"ExpectNothing", "expect", ":2: expect needs what to expect"},
    {"ExpectUnknown", "expect goal", ":2: cannot expect 'goal'"},
    {"ExpectTallyTooBig", "expect tally 65536", ":2: expect tally takes a count"},
    {"SleepForEver", "sleep forever", ":2: sleep needs a number of seconds"},
};

class CliMalformed : public testing::TestWithParam<malformed_case> {};

// A raw connection plays the partner, so the test sees the very bytes that the client's script
// caused to be sent. The client must hold seat P1 before that connection is admitted.
TEST_P(CliMalformed, EndsTheScriptBeforeTheLinesAfterIt) {
    const auto &mc = GetParam();
    server srv;
    const script_file script(std::string("tally\n") + mc.line + "\ntally\n");
    server p1(cli({"--script", script.path}));
    ASSERT_TRUE(p1.wait_stdout("seat: P1")) << p1.err();
    bytes seat;
    const conn p2 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P2")));

    EXPECT_EQ(exit_status(p1), 2);
    // The expected text is searched for and not compared whole, because the message around it is
    // longer and the script's path differs from run to run.
    EXPECT_NE(p1.err().find(mc.error), std::string::npos) << p1.err();
    // The first tally went out, the client left, and the second never came.
    EXPECT_EQ(await_launch(p2).size(), BALL_MSG_LEN);
    bool closed = false;
    // 53 00 01 is the first tally; a second would have added 53 00 02. One ended notice follows,
    // where a leave command brings the partner two.
    EXPECT_EQ(hex(p2.recv_to_end(closed)), hex(cat({{0x53, 0x00, 0x01}, b("DD")})));
    EXPECT_TRUE(closed);
}

// The generator names each test after its case. GoogleTest requires such names to be unique and
// made of letters and digits, so a new case needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Lines, CliMalformed, testing::ValuesIn(MALFORMED),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// A terminal on standard input: the client reports a bad line and goes on.
TEST(CliInteractive, ReportsMalformedCommandsAndGoesOnUntilTheGameEnds) {
    server srv;
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a buffer that a later call may overwrite, so the path is copied into a
    // string.
    const std::string terminal = ptsname(master);
    // Opened here to set the terminal's mode before the client opens it by its path, and held open
    // until the client has ended.
    const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw); // no echo: the terminal hands the client the lines typed
    tcsetattr(slave, TCSANOW, &raw);
    // A failed ASSERT returns from this lambda and not from the test. It also needs a function
    // returning void, so the lambda must not return a value.
    const auto type = [&](const std::string &line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };

    server p1(cli({}, terminal));
    ASSERT_TRUE(p1.wait_stdout("seat: P1")) << p1.err();
    bytes seat;
    const conn p2 = admit(&seat);
    ASSERT_EQ(hex(seat), hex(b("P2")));

    type("jump");
    type("ball 1 2");
    type("expect nothing");
    // All three errors must be in before the good commands are typed; that the client is still
    // there to take those commands shows that a bad line does not end it.
    ASSERT_TRUE(eventually([&] { return occurrences(p1.err(), "\n") == 3; })) << p1.err();
    // Typed commands get a hint with the error, while the same mistakes in a script are reported
    // with their line number.
    EXPECT_EQ(p1.err(), "virez-cli: unknown command 'jump' (try help)\n"
                        "virez-cli: ball needs three numbers: ball X Y Z\n"
                        "virez-cli: cannot expect 'nothing' (seat P1|P2, launch [ANGLE], ball [X Y Z], "
                        "tally [N], ended, bad tag, closed)\n");
    type("tally");
    // 53 is a whole tally message from a client and 71 is no tag the server knows, so one line
    // causes both a relayed tally and a bad-tag reply.
    type("raw 53 71");
    EXPECT_EQ(await_launch(p2).size(), BALL_MSG_LEN);
    // The client sends the bare tag and the partner receives it with a running count: 1 for the
    // tally command, 2 for the raw 53.
    EXPECT_EQ(hex(p2.recv(6)), hex(cat({{0x53, 0x00, 0x01}, {0x53, 0x00, 0x02}})));
    // Waiting for this before the partner sends anything fixes the order of the lines compared
    // below: the bad tag comes before the tally.
    EXPECT_TRUE(p1.wait_stdout("bad tag\n")) << "the reply to 71";

    // S is a tally and D a leave, which the client shows as tally 1 and two ended notices. It then
    // exits with status 0 although its terminal is still open.
    ASSERT_TRUE(p2.send(b("SD")));
    EXPECT_EQ(exit_status(p1), 0) << p1.err();
    const std::vector<std::string> expected = {
        "connected to 127.0.0.1 port " + PORT_TEXT,
        "greeting: VUZU",
        "seat: P1 (player one)",
        "bad tag",
        "tally: 1",
        "ended",
        "ended",
        "closed by the server",
    };
    EXPECT_EQ(shown(p1.out()), expected);
    close(slave);
    close(master);
}

struct decode_case {
    const char *name;
    // What the fake server sends, piece by piece. AWAIT_VERSION is not sent: it marks the point
    // where the fake server takes in the client's version string.
    std::vector<bytes> chunks;
    // Whether the fake server closes after its last chunk. Where it is false, the client has to
    // end by itself, through a failed expectation or its timeout.
    bool hang_up;
    std::string script;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> shown;
    // A part of the error output; an empty string means that nothing may be written there.
    const char *error;
};

void PrintTo(const decode_case &dc, std::ostream *os) {
    *os << dc.name;
}

const std::string CONNECTED = "connected to 127.0.0.1 port " + std::to_string(FAKE_PORT);
const std::string GREETED = "greeting: VUZU";
const std::string SEATED_P1 = "seat: P1 (player one)";
const std::string SEATED_P2 = "seat: P2 (player two)";
// The table below cuts pieces out of these two messages while it is being initialised. Objects in
// one source file are initialised in the order they are defined, so both must stay above it.
const bytes LAUNCH = of(launch_message(927300));
const bytes BALL = of(ball_message(0.25, -1.5, 3.0));

// The first case cuts every kind of message in two: 53 01 and then 02 must come out as one tally
// of 0x0102, which is 258. Other cases pin down near neighbours. The same 25 bytes are a launch
// for player two and a ball for player one. A close in the middle of a message fails the
// expectation with status 1, while a close between messages gives status 5.
const decode_case DECODES[] = {
    {"EveryMessageSplitAcrossReceives",
     {b("VU"),
      b("ZU"),
      AWAIT_VERSION,
      b("P"),
      b("2"),
      bytes(LAUNCH.begin(), LAUNCH.begin() + 7),
      bytes(LAUNCH.begin() + 7, LAUNCH.end()),
      {0x53, 0x01},
      {0x02},
      b("D"),
      b("D"),
      b("E"),
      b("D"),
      bytes(BALL.begin(), BALL.begin() + 20),
      bytes(BALL.begin() + 20, BALL.end()),
      b("DDDD")},
     true,
     "expect seat P2\nexpect launch 0.9273\nexpect tally 258\nexpect ended\nexpect bad tag\n"
     "expect ball 0.25 -1.5 3\nexpect ended\nexpect ended\nexpect closed\n",
     {},
     0,
     {CONNECTED, GREETED, SEATED_P2, "launch: angle 0.927300 rad, values 0.5 -0.9273 4.0", "tally: 258",
      "ended", "bad tag", "ball: 25 bytes, values 0.25 -1.5 3.0", "ended", "ended", "closed by the server"},
     ""},
    {"VersionRejected",
     {b("VUZU"), AWAIT_VERSION, b("EP")},
     true,
     "",
     {},
     4,
     {CONNECTED, GREETED, "version rejected: EP"},
     "version rejected"},
    {"NoGreeting",
     {b("HTTP/1.0 400\r\n")},
     true,
     "",
     {},
     6,
     {CONNECTED},
     "not a virez server: greeting 48 54 54 50, not \"VUZU\""},
    {"SilentServer", {}, false, "", {"--timeout", "0.5"}, 6, {CONNECTED}, "no greeting within 0.5 s"},
    {"ClosedBeforeTheGreeting",
     {},
     true,
     "",
     {},
     5,
     {CONNECTED},
     "connection closed by the server before the greeting"},
    {"ClosedInTheHandshake",
     {b("VUZU"), AWAIT_VERSION},
     true,
     "",
     {},
     5,
     {CONNECTED, GREETED},
     "connection closed by the server during the handshake"},
    {"SomethingElseForTheSeat",
     {b("VUZU"), AWAIT_VERSION, b("P3")},
     true,
     "",
     {},
     6,
     {CONNECTED, GREETED},
     "not a virez server: 50 33 where a seat belongs"},
    {"OtherSeat",
     {b("VUZU"), AWAIT_VERSION, b("P1")},
     false,
     "expect seat P2\n",
     {},
     1,
     {CONNECTED, GREETED, SEATED_P1},
     ":1: expected seat P2, got seat P1"},
    {"OtherTally",
     {b("VUZU"), AWAIT_VERSION, b("P1"), of(tally_message(1))},
     false,
     "expect tally 2\n",
     {},
     1,
     {CONNECTED, GREETED, SEATED_P1, "tally: 1"},
     ":1: expected tally 2, got tally: 1"},
    {"OtherAngle",
     {b("VUZU"), AWAIT_VERSION, b("P2"), LAUNCH},
     false,
     "expect launch 0.9274\n",
     {},
     1,
     {CONNECTED, GREETED, SEATED_P2, "launch: angle 0.927300 rad, values 0.5 -0.9273 4.0"},
     ":1: expected launch 0.9274, got launch: angle 0.927300 rad"},
    {"BallIsNoLaunchForPlayerOne",
     {b("VUZU"), AWAIT_VERSION, b("P1"), LAUNCH},
     false,
     "expect launch\n",
     {},
     1,
     {CONNECTED, GREETED, SEATED_P1, "ball: 25 bytes, values 0.5 -0.9273 4.0"},
     ":1: expected launch, got ball: 25 bytes"},
    {"UnknownByte",
     {b("VUZU"), AWAIT_VERSION, b("P1"), b("X")},
     false,
     "expect tally\n",
     {},
     1,
     {CONNECTED, GREETED, SEATED_P1, "unknown byte: 58"},
     ":1: expected tally, got unknown byte: 58"},
    {"IncompleteAtTheClose",
     {b("VUZU"), AWAIT_VERSION, b("P1"), {0x53, 0x00}},
     true,
     "expect tally\n",
     {},
     1,
     {CONNECTED, GREETED, SEATED_P1, "incomplete message: 53 00", "closed by the server"},
     ":1: expected tally, got incomplete message: 53 00"},
    {"NothingInTime",
     {b("VUZU"), AWAIT_VERSION, b("P1")},
     false,
     "expect ended\n",
     {"--timeout", "1"},
     1,
     {CONNECTED, GREETED, SEATED_P1},
     ":1: expected ended, nothing came within 1.0 s"},
    {"ClosedWhileExpecting",
     {b("VUZU"), AWAIT_VERSION, b("P1")},
     true,
     "expect tally\n",
     {},
     5,
     {CONNECTED, GREETED, SEATED_P1, "closed by the server"},
     ":1: connection closed by the server while expecting tally"},
    {"SendAfterTheClose",
     {b("VUZU"), AWAIT_VERSION, b("P1")},
     true,
     "expect closed\ntally\n",
     {},
     5,
     {CONNECTED, GREETED, SEATED_P1, "closed by the server"},
     ":2: cannot send: the server has closed the connection"},
};

class CliDecoding : public testing::TestWithParam<decode_case> {};

TEST_P(CliDecoding, ShowsAndChecksWhatTheServerSends) {
    const auto &dc = GetParam();
    // Without the delay that gathers small writes, the chunks tend to arrive separately, which the
    // split cases need. The fake server is set up before the client starts, so that there is
    // something to connect to.
    fake_server fake(dc.chunks, {.hang_up = dc.hang_up, .no_delay = true});
    const script_file script(dc.script);
    std::vector<std::string> args = dc.options;
    // The script is passed even when it is empty, so the cases that fail in the handshake run the
    // same command line as the others.
    args.insert(args.end(), {"--script", script.path, "127.0.0.1", std::to_string(FAKE_PORT)});
    server client(cli(args));

    EXPECT_EQ(exit_status(client), dc.status) << client.err();
    EXPECT_EQ(shown(client.out()), dc.shown);
    if (*dc.error == '\0') {
        EXPECT_EQ(client.err(), "");
    } else {
        EXPECT_NE(client.err().find(dc.error), std::string::npos) << client.err();
    }
    // Cases without the marker end before the client has seen a greeting, so there is no version
    // string to compare.
    if (std::find(dc.chunks.begin(), dc.chunks.end(), AWAIT_VERSION) != dc.chunks.end()) {
        EXPECT_EQ(hex(fake.version_received()), hex(VERSION)) << "the version string, in one send";
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, CliDecoding, testing::ValuesIn(DECODES),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

struct arguments_case {
    const char *name;
    std::vector<std::string> args;
    int status;
    // The beginning of the error output, so a case may leave out a long or changing tail, as the
    // one for a missing timeout value does.
    const char *error;
};

void PrintTo(const arguments_case &ac, std::ostream *os) {
    *os << ac.name;
}

// The two room cases differ in the last letter: l is not in the code alphabet and is refused as
// usage, while r is, so that client goes on to connect and fails with status 3.
const arguments_case ARGUMENTS[] = {
    {"ConnectionRefused",
     {"127.0.0.1", "47006"},
     3,
     "virez-cli: cannot connect to 127.0.0.1 port 47006: Connection refused\n"},
    {"PortZero", {"127.0.0.1", "0"}, 2, "virez-cli: not a port number: '0'\n"},
    {"PortTooBig", {"127.0.0.1", "65536"}, 2, "virez-cli: not a port number: '65536'\n"},
    {"TooManyArguments", {"127.0.0.1", PORT_TEXT, "x"}, 2, "virez-cli: too many arguments (see --help)\n"},
    {"UnknownOption",
     {"--verbose"},
     2,
     "virez-cli: unknown option or missing value: --verbose (see --help)\n"},
    {"TimeoutWithoutAValue", {"--timeout"}, 2, "virez-cli: unknown option or missing value: --timeout"},
    {"TimeoutNotANumber",
     {"--timeout", "soon"},
     2,
     "virez-cli: --timeout needs a number of seconds, not 'soon'\n"},
    {"RoomCodeWithAnL",
     {"room", "k7m2q9xc8f4l"},
     2,
     "virez-cli: not a room code: 'k7m2q9xc8f4l': character 12"},
    {"RoomRefused",
     {"room", "k7m2q9xc8f4r", "127.0.0.1", "47006"},
     3,
     "virez-cli: cannot connect to 127.0.0.1 port 47006: Connection refused\n"},
    {"ScriptMissing",
     {"--script", "/nonexistent/game.vzs"},
     2,
     "virez-cli: cannot read the script /nonexistent/game.vzs: No such file or directory\n"},
};

class CliArguments : public testing::TestWithParam<arguments_case> {};

TEST_P(CliArguments, FailWithAClearErrorAndTheirStatus) {
    const auto &ac = GetParam();
    // No server is started: each case ends before a connection exists, either on its arguments or
    // because nothing listens on port 47006.
    server client(cli(ac.args));
    EXPECT_EQ(exit_status(client), ac.status);
    EXPECT_EQ(client.err().substr(0, std::strlen(ac.error)), ac.error);
    // A failed connection leaves standard output empty too, so the connected line is printed after
    // the connection is made and not before.
    EXPECT_EQ(client.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, CliArguments, testing::ValuesIn(ARGUMENTS),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(CliHelp, ListsTheCommandsAndEveryExitStatus) {
    server client(cli({"--help"}));
    EXPECT_EQ(exit_status(client), 0);
    const std::string out = client.out();
    // The leading line break and the spaces tie each status number to the start of its own line,
    // so a digit elsewhere in the help cannot satisfy the search.
    for (const char *text :
         {"usage: virez-cli", "ball X Y Z", "tally", "leave", "raw HEX", "expect WHAT", "\n  0  done",
          "\n  1  ", "\n  2  usage", "\n  3  no connection", "\n  4  version rejected",
          "\n  5  closed by the server", "\n  6  not a virez server", "virez-cli status [PID]", "--json",
          "--prometheus", "--output FILE", "\n  7  status: "})
        EXPECT_NE(out.find(text), std::string::npos) << text;
}

} // namespace
