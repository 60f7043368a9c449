// virez-bot: a computer opponent for the virez game server. Its command line
// and the run of its matches, one new connection for each; match.cpp
// plays them.
#include "bot.hpp"
#include "number.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns the command line into a bot_options, then plays the matches one after another and folds
// their outcomes into one exit status. Arguments are checked before the help text or a match is
// reached, and a bad one ends the program at once. The matches share the options, the random state
// and a descriptor that reports SIGINT and SIGTERM. The names in braces in this text are filled in
// by main when it prints the help, so a new one needs an entry there as well.
const char *const USAGE_TEXT =
    R"(usage: virez-bot [--games N] [--points N] [--skill S] [--room CODE|new] [HOST [PORT]]

Plays the virez ball game against whoever is paired with it on a virez game
server (default 127.0.0.1, port {port}): it joins as any client, takes the
seat it is given and plays by the game's conventions (docs/game.md). It
returns each ball that reaches its baseline with probability S, off a point
of its paddle drawn anew for every ball, so its returns vary; otherwise it
lets the ball pass, counts the point for its partner and serves the next ball
a second later. A match is won by the first to N points; the bot concedes its
last point with a tally and the leave message. Every match ends: having won,
the bot leaves by itself when no ended notice follows its winning tally
within 2 s (a partner playing to more points); it leaves a partner that
sends no ball and no tally for 20 s while the bot waits for one (as player
one, from the first byte of its game: before that it waits for a partner
without a bound); and a ball message cut short on its way, still unfinished
after 2 s, is played as the straight serve.

With --room, it plays in the room CODE on the room door instead (default
port {room_port}): it sends the version string and the code at once, before the
greeting, and is paired with whoever gives the same code; its game is then
the same. "--room new" makes a code from the kernel's random source and
prints it alone on the first line of standard output, for the friend to
join with. Upper case in CODE is taken as lower case; a length other than
{code_len}, or any other character outside
  {alphabet}
is a usage error. With --games, each match comes back to the same room: the
first of the two to return waits for the other.

Standard output, one line each, as it happens:
  match M: seat P1, waiting for a partner
  match M: seat P2, waiting for the launch
  point: bot A, partner B          after every point, the bot's score first
  match M: won A-B                 the bot won the match's last point
  match M: lost A-B                the bot conceded it
  match M: partner left at A-B     the game ended before either had won
  match M: room closed while waiting
                                   --room, seat P1: "DD" before the game,
                                   the room's wait ran out (or the server
                                   gave the room up, or the friend left in
                                   the countdown)
  match M: partner stopped responding at A-B
                                   20 s without a ball or a tally: the
                                   bot left the game
  match M: stopped at A-B          SIGINT or SIGTERM: the bot left the game
  invalid ball: F H V, replaced by the straight serve
                                   a ball state out of range, played as
                                   the serve (0.5, -pi/2, 4) instead
  cut-short ball: replaced by the straight serve
                                   a ball message that never finished
Failures go to standard error, prefixed "virez-bot: ". SIGINT and SIGTERM
that come during a connect or a handshake take effect when it is over (at
most {patience} s each).

Options:
  --games N    matches to play one after another, each on a new connection
               (default 1); 0 plays for ever, until SIGINT or SIGTERM
  --points N   points that win a match, 1 to 65535 (default 7)
  --skill S    chance of returning a ball, from 0 (never) to 1 (always;
               default 0.8)
  --room CODE  play in the room CODE on the room door; "new" makes a code
               and prints it first
  -h, --help   show this text

Exit statuses:
  0  done: every match played to its end; with --games 0, stopped by SIGINT
     or SIGTERM
  1  all matches played, but in at least one the partner left (or the
     server ended the game, or the partner stopped responding) before it
     was won, or (--room) the room closed while the bot waited in it
  2  usage: bad arguments
  3  no connection: the host does not resolve, or the connect was refused,
     failed or timed out
  4  version rejected: the server answered the version string with "EP"
  5  closed by the server: during the handshake, or in a match without an
     ended notice
  6  not a virez server: no greeting "VUZU" or no seat in time, or a message
     that no virez server sends
  7  interrupted: SIGINT or SIGTERM before the matches asked for were over
)";

constexpr unsigned long MAX_POINTS = 65535; // the tally's count is 16 bits
constexpr unsigned long MAX_GAMES = 1000000000;

void print_error(const std::string &text) {
    std::fprintf(stderr, "virez-bot: %s\n", text.c_str());
}

// Returns -1 when the run goes on, otherwise the status to exit with at once.
int parse_args(std::span<char *> args, bot_options &opt, bool &help, bool &new_room) {
    std::vector<std::string_view> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            help = true;
            // Parsing goes on after --help, so a bad argument later on the line still ends the
            // program with the usage status instead of the help.
            continue;
        }
        // When --room is the last argument it has no value, fails this test and falls through to
        // the "missing value" error below. The options that take a number do the same.
        if (arg == "--room" && i + 1 < args.size()) {
            const std::string_view value = args[++i];
            room_code code{};
            if (value == "new") {
                if (!make_room_code(code)) {
                    print_error(std::string("cannot make a room code: getrandom: ") + std::strerror(errno));
                    return STATUS_USAGE;
                }
                new_room = true;
            } else if (const std::string why = room_code_from_typed(value, code); !why.empty()) {
                // An empty reason means that the text was accepted and code is filled in;
                // otherwise the reason ends the message.
                print_error("--room needs a room code or new, not '" + std::string(value) + "': " + why);
                return STATUS_USAGE;
            }
            opt.room = code;
            continue;
        }
        if ((arg == "--games" || arg == "--points" || arg == "--skill") && i + 1 < args.size()) {
            const std::string_view value = args[++i];
            // Doubles as the error flag: it stays null when the value was accepted, and otherwise
            // says what the option wanted, for the one message below.
            const char *wanted = nullptr;
            unsigned long n = 0;
            if (arg == "--games") {
                if (!number_up_to(value, MAX_GAMES, opt.games))
                    wanted = "a whole number";
            } else if (arg == "--points") {
                // The number is read into n first, so that 0 can be refused before opt.points is
                // touched. The bound of 65535 also keeps the cast to int from overflowing.
                if (number_up_to(value, MAX_POINTS, n) && n > 0)
                    opt.points = static_cast<int>(n);
                else
                    wanted = "a whole number from 1 to 65535";
            } else if (!number_within(value, 0, 1, opt.skill)) {
                wanted = "a number from 0 to 1";
            }
            if (wanted != nullptr) {
                print_error(std::string(arg) + " needs " + wanted + ", not '" + std::string(value) + "'");
                return STATUS_USAGE;
            }
            continue;
        }
        // Values were consumed along with their options above, so a value such as -1 after --skill
        // is judged as a number there and does not arrive here as an option.
        if (arg.starts_with('-')) {
            print_error("unknown option or missing value: " + std::string(arg) + " (see --help)");
            return STATUS_USAGE;
        }
        positional.push_back(arg);
    }
    // Done after the loop, so that --room may stand before or after the host and port, and before
    // the positional arguments are parsed, so that a port given there replaces this default.
    if (opt.room)
        opt.port = std::to_string(ROOM_PORT);
    if (const std::string why = parse_host_port(positional, opt.host, opt.port); !why.empty()) {
        print_error(why);
        return STATUS_USAGE;
    }
    // Not 0, which is STATUS_DONE and would make the caller exit.
    return -1;
}

// The run's random state: a different sequence for every run.
std::uint64_t seed() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The process id goes into the upper 32 bits, so two bots started at the same clock reading
    // still get different seeds. It is widened before the shift, since shifting a 32-bit int by 32
    // is undefined.
    return static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(getpid()) << 32);
}

} // namespace

int main(int argc, char **argv) {
    // SIGINT and SIGTERM arrive as readable data on a descriptor that every
    // wait of a match watches, so the bot leaves its game and ends in order;
    // nothing runs inside a signal handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A signalfd reports just the signals that are blocked; unblocked, these two would kill the
    // process by their default action. Blocking them this early keeps a signal that comes before
    // the descriptor exists pending until it can be seen there.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    // A send to a server that has gone only fails.
    std::signal(SIGPIPE, SIG_IGN);

    bot_options opt;
    bool help = false;
    bool new_room = false;
    const int parsed = parse_args(std::span(argv, static_cast<std::size_t>(argc)), opt, help, new_room);
    // Tested before help, because a usage error may follow --help on the same line.
    if (parsed >= 0)
        return parsed;
    if (help) {
        // The ports, the code's alphabet and length and the patience come from the constants the
        // program itself uses, so the help cannot drift from them. The patience is in milliseconds
        // and is cut to whole seconds for the text.
        const std::string usage = filled_in(
            USAGE_TEXT,
            {{"port", std::to_string(SERVER_PORT)},
             {"room_port", std::to_string(ROOM_PORT)},
             {"alphabet", std::string(ROOM_CODE_ALPHABET)},
             {"code_len", std::to_string(ROOM_CODE_LEN)},
             {"patience",
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(JOIN_PATIENCE).count())}});
        std::fputs(usage.c_str(), stdout);
        return STATUS_DONE;
    }
    // The matches poll this descriptor without reading it, so once a signal has come it stays
    // readable. A signal that arrives while one match is closing its connection is therefore still
    // seen by the check at the start of the next.
    const int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (stop_fd < 0) {
        print_error(std::string("signalfd: ") + std::strerror(errno));
        return STATUS_USAGE;
    }

    // parse_args sets new_room together with opt.room, so the room is present here.
    if (new_room) {
        // Alone on its line, first, for a script or a person to pass on.
        std::printf("%s\n", std::string(room_code_text(*opt.room)).c_str());
        // Output to a pipe is buffered in blocks; without the flush the code could sit unseen
        // while the first match is still connecting, and the friend needs it to join.
        std::fflush(stdout);
    }
    // Seeded once for the run and passed by reference, so a later match continues the sequence
    // instead of repeating the first one's draws.
    std::uint64_t rng = seed();
    int status = STATUS_DONE;
    // With 0 games the first test holds for good, and the loop ends just through the breaks below.
    // The count starts at 1 because the match lines print it.
    for (unsigned long number = 1; opt.games == 0 || number <= opt.games; ++number) {
        const match_outcome outcome = play_match(opt, number, stop_fd, rng);
        if (outcome.end == match_end::failed) {
            // Replaces a partner-left status kept from an earlier match: with --games 3, a partner
            // leaving in match 1 and a refused connect in match 2 give 3, not 1.
            status = outcome.status;
            break;
        }
        if (outcome.end == match_end::stopped) {
            // A signal is the normal end of an endless run, so it gives 0 there even if a partner
            // left earlier. With --games 3, a stop during match 2 gives 7.
            status = opt.games == 0 ? STATUS_DONE : STATUS_INTERRUPTED;
            break;
        }
        // The run goes on, and a later match won or lost does not reset the status: one partner
        // gone in ten matches still makes the run exit with 1.
        if (outcome.end == match_end::partner_left || outcome.end == match_end::partner_silent)
            status = STATUS_PARTNER_LEFT;
    }
    close(stop_fd);
    return status;
}
