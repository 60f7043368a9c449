// virez-conform's command line: its options and the client's command.
#include "conform.hpp"
#include "number.hpp"

#include <cstdio>
#include <string_view>

namespace {

// Turns the command line into a conform_options for main, or into an exit status when the run is
// to stop there. parse_options walks the arguments once from left to right, writing each option
// straight into the caller's struct. Comma-separated case patterns go through globs, and a bad
// argument ends the walk through usage_error. Whether the options fit together is judged only
// after the walk, so their order before "--" doesn't matter to that check.
const char *const USAGE = R"(usage: virez-conform [OPTIONS] -- COMMAND [ARGS...]
       virez-conform [OPTIONS] --serve

Checks a virez game client against docs/game.md and docs/protocol.md. It
listens where a virez server would (127.0.0.1, port @PORT@) and, for each
case, plays the server and the partner at once against the client under
test: it greets it, seats it, sends it balls, tallies and texts, and checks
every byte the client sends and the moment it sends it.

With -- COMMAND, it starts the client for each case: every argument equal to
or containing {port} has it replaced by the port listened on, and the client
finds the port in the environment variable VIREZ_CONFORM_PORT too. The
client's standard output and error go to virez-conform's standard error; it
is ended (SIGTERM to its process group, then SIGKILL) when its case is over.
With --room, the client joins rooms: the kit stands where the room door
stands, every case is played over its handshake (the version string and
the room code together, which the client may send before the greeting),
and the room cases run too (without --room they are not exercised). Every
argument containing {code} has it replaced by a new room code for each
client started, which VIREZ_CONFORM_CODE carries too; with --serve, the line
that asks for a client names the code to join.
With --serve, it waits for a client started by hand for each case, one
connection after another, and says on standard error which case it waits
for: start the client each time that line appears.

A case that needs the client to return a ball sends balls until it does (up
to 8 returns, 24 balls), one that needs a miss until it misses (up to 6
returns in a row); every return meanwhile is checked. A client that never
gives a case what it needs (--list shows it: a return off the paddle's end,
a miss) leaves that case not exercised, which fails nothing. A client that
loses its match meanwhile is started again (or, with --serve, waited for)
and seated anew. The client must play its match to --points.

Options:
  --port N       the port to listen on (default @PORT@; 0: one the system
                 picks, shown on standard error)
  --address A    the IPv4 address to listen on (default 127.0.0.1)
  --serve        clients come by themselves, one for each case
  --room         the client joins rooms by code (the room door's cases);
                 its command takes the code from {code}
  --fast         shorten the kit's own waits where a case allows (the
                 countdown, player one's long wait, quiet spells, the
                 slowest balls, part of the refused states, and the wait
                 for a client to end after its case: 0.5 s, not 3 s); the
                 document's clocks are still checked at their real length
                 (cut-short ball 2 s, stall 20 s, winner 2 s, serve 1 s);
                 a room's wait for a friend is the kit's own bound: 1 s
                 with --fast, 3 s without, never the server's 600 s;
                 with a COMMAND, stall.after-ball and its 20 s run beside
                 the other cases, its client on a port of its own
  --cases GLOBS  run only the cases whose names match one of the
                 comma-separated globs (as cut.*,stall.after-ball)
  --skip GLOBS   leave out the cases whose names match
  --points N     the points the client plays a match to (default 7)
  --late S       seconds a move may come after its moment (default 0.3)
  --early S      seconds a move may come before it (default 0.05)
  --json         the report as one JSON document on standard output, a
                 line for each case as it ends, then the summary
  --list         list the cases, their groups and sections, and stop
  -h, --help     show this text

Report: a line per case as it ends, "passed", "failed" or "not exercised",
its name, group and section; a failure adds the rule it broke, what was
expected and what the client did, a case not exercised what it needs and
what the client did instead (doubles in 17 significant digits, times in
seconds from the kit's message to the arrival of the client's); then a
summary.

Exit statuses:
  0  no case run failed, and at least one was exercised
  1  at least one case failed
  2  usage: bad arguments, or no case matches
  3  cannot listen on the port
  4  none failed, but none was exercised either
)";

// Where the usage names the server's port.
constexpr std::string_view PORT_MARK = "@PORT@";

// Splits at commas and drops empty pieces, so "cut.*,,stall.after-ball," gives two globs. Text
// that is empty or only commas gives an empty list, which main reads as every case for --cases and
// as no case for --skip.
std::vector<std::string> globs(std::string_view text) {
    std::vector<std::string> all;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view one = text.substr(0, comma);
        if (!one.empty())
            all.emplace_back(one);
        // The last piece has no comma after it. Without this break, npos + 1 would wrap to 0,
        // nothing would be removed from text, and the loop would never end.
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return all;
}

// Hands back the status so that a caller can report and return in one statement. The message goes
// to standard error, which leaves standard output to the report.
int usage_error(const std::string &why) {
    std::fprintf(stderr, "virez-conform: %s (see --help)\n", why.c_str());
    return STATUS_BAD_USAGE;
}

} // namespace

// Fields not named on the command line keep their defaults from conform_options. An option given
// twice takes its last value: a second --cases replaces the first list and doesn't add to it.
// After an error, opt holds whatever was set before it, so it is of use only when -1 comes back.
int parse_options(std::span<char *> args, conform_options &opt) {
    constexpr unsigned long max_port = 65535;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Tested before the options, so that everything after it goes to the client unread: in "--
        // ./client --port {port}" the --port is the client's. The {port} and {code} placeholders
        // are stored here as they stand.
        if (arg == "--") {
            for (std::size_t j = i + 1; j < args.size(); ++j)
                opt.command.emplace_back(args[j]);
            break;
        }
        // Takes effect when the walk reaches it: a bad option before it is still an error, and
        // whatever follows it is not looked at.
        if (arg == "-h" || arg == "--help") {
            std::string text = USAGE;
            // Each search resumes where the last number was put in. The digits hold no "@", so a
            // replaced mark can't match again.
            for (auto at = text.find(PORT_MARK); at != std::string::npos; at = text.find(PORT_MARK, at))
                text.replace(at, PORT_MARK.size(), std::to_string(SERVER_PORT));
            std::fputs(text.c_str(), stdout);
            return STATUS_ALL_PASSED;
        }
        // The names here and in the chain below must agree: a flag added only to this test would
        // fall through to the last arm and set opt.list.
        if (arg == "--serve" || arg == "--fast" || arg == "--json" || arg == "--list" || arg == "--room") {
            (arg == "--serve"  ? opt.serve
             : arg == "--fast" ? opt.fast
             : arg == "--json" ? opt.json
             : arg == "--room" ? opt.room
                               : opt.list) = true;
            continue;
        }
        // Each name here needs its own branch below, except --late and --early, which share the
        // final one. Another name without a branch would be read as seconds and land in opt.early.
        const bool takes_value = arg == "--port" || arg == "--address" || arg == "--cases" ||
                                 arg == "--skip" || arg == "--points" || arg == "--late" || arg == "--early";
        if (!takes_value)
            return usage_error("unknown option: " + std::string(arg));
        if (i + 1 >= args.size())
            return usage_error(std::string(arg) + " needs a value");
        // Takes the next argument whatever it looks like, so in "--cases --" the dashes are the
        // value and don't begin the command.
        const std::string_view value = args[++i];
        unsigned long n = 0;
        if (arg == "--port") {
            if (!number_up_to(value, max_port, n))
                return usage_error("not a port number: '" + std::string(value) + "'");
            // The cast loses nothing, since max_port is the largest value 16 bits hold. Zero is
            // let through, and listen_now then has the system pick a port.
            opt.port = static_cast<std::uint16_t>(n);
        } else if (arg == "--address") {
            opt.address = value;
        } else if (arg == "--cases") {
            opt.cases = globs(value);
        } else if (arg == "--skip") {
            opt.skip = globs(value);
        } else if (arg == "--points") {
            if (!number_up_to(value, max_port, n) || n == 0)
                return usage_error("--points needs a whole number from 1 to 65535, not '" +
                                   std::string(value) + "'");
            // The conditional picks the field itself, not a copy, so one call serves both options.
            opt.points = static_cast<int>(n);
        } else if (!number_within(value, 0, 60, arg == "--late" ? opt.late : opt.early)) {
            return usage_error(std::string(arg) + " needs seconds from 0 to 60, not '" + std::string(value) +
                               "'");
        }
    }
    // Listing starts no client, so neither --serve nor a command is asked for. The globs still
    // apply, as main lists only the cases they leave.
    if (opt.list)
        return -1;
    // Exactly one source of clients must be given. The two sides are equal when both are there
    // (true == true) or neither is (false == false). A "--" with nothing after it leaves the
    // command empty and counts as none.
    if (opt.serve == !opt.command.empty())
        return usage_error(opt.serve ? "--serve takes no command" : "no client: give -- COMMAND or --serve");
    return -1;
}
