// virez-cli's commands: parsing each line, sending what it says, and
// checking what came against what an expect asks for.
#include "cli.hpp"
#include "number.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

// Turns one line of text into an action on the connection: the line is split into words, the first
// chooses the command, the rest are parsed, and then bytes are sent or a message is waited for.
// run_command is the way in. The parsers give nullopt for text they refuse, and failures go
// through fail, whose result is handed back up: CARRY_ON interactively, an exit status in a
// script. The steps share the connection: expect takes messages from the front of s.unexpected,
// calling pump while it is empty, and s.closed stops both sends and waits.
std::optional<double> parse_double(std::string_view text) {
    double v = 0;
    return whole_number(text, v) ? std::optional(v) : std::nullopt;
}

std::optional<unsigned long> parse_unsigned(std::string_view text, unsigned long max) {
    unsigned long v = 0;
    return number_up_to(text, max, v) ? std::optional(v) : std::nullopt;
}

// Rounds to the nearest millisecond: 1.5 gives 1500 ms, while 0.0004 gives 0 ms, so a caller that
// needs a positive time must check the result too.
std::optional<ms> parse_seconds(std::string_view text) {
    const auto v = parse_double(text);
    // Written as a negated range so that a NaN, which fails both comparisons, is refused along
    // with negative values. The upper bound, a day in seconds, also keeps the product within
    // llround's range.
    if (!v || !(*v >= 0 && *v <= 86400))
        return std::nullopt;
    return ms(std::llround(*v * 1000));
}

namespace {

// The words are views into line, not copies, so line must outlive them. A carriage return counts
// as a separator, which lets scripts with CRLF line ends run. A blank line gives an empty vector.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos)
            return out;
        // The last word has no separator after it: find_first_of then gives npos, and min turns
        // that into the end of the line.
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        out.push_back(line.substr(at, end - at));
        at = end;
    }
}

std::optional<std::array<double, 3>> three_values(std::span<const std::string_view> args) {
    if (args.size() != 3)
        return std::nullopt;
    std::array<double, 3> v{};
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto d = parse_double(args[i]);
        if (!d)
            return std::nullopt;
        v.at(i) = *d;
    }
    return v;
}

// The words are joined before they are split into pairs, so "raw 534200" and "raw 53 42 00" give
// the same three bytes. No digits, an odd number of them, or a pair that does not parse in base 16
// refuses the whole command, and nothing is sent.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::span<const std::string_view> args) {
    std::string digits;
    for (const auto arg : args)
        digits += arg;
    if (digits.empty() || digits.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::uint8_t byte = 0;
        if (!whole_number(std::string_view(digits).substr(i, 2), byte, 16))
            return std::nullopt;
        out.push_back(byte);
    }
    return out;
}

// Parses what follows "expect"; an empty text says what is wrong in why.
std::optional<expectation> parse_expectation(std::span<const std::string_view> args, std::string &why) {
    expectation e;
    // The words joined by single spaces; later error messages quote this text.
    for (const auto arg : args)
        e.text += (e.text.empty() ? "" : " ") + std::string(arg);
    if (args.empty()) {
        why = "expect needs what to expect";
        return std::nullopt;
    }
    const auto what = args[0];
    const auto rest = args.subspan(1);
    // Each branch tests the number of words as well as the first one. A wrong count, or a seat
    // other than P1 or P2, falls through to the general message at the end; a right count with a
    // bad number gets a message of its own.
    if (what == "seat" && rest.size() == 1 && (rest[0] == "P1" || rest[0] == "P2")) {
        e.seat = true;
        e.player_two = rest[0] == "P2";
        return e;
    }
    if (what == "launch" && rest.size() <= 1) {
        e.what = event_kind::launch;
        // The assignment is meant: it stores the angle and tests whether it parsed. Without an
        // argument e.angle stays empty, and matches then accepts a launch at whatever angle.
        if (!rest.empty() && !(e.angle = parse_double(rest[0]))) {
            why = "expect launch takes an angle in radians";
            return std::nullopt;
        }
        return e;
    }
    if (what == "ball" && (rest.empty() || rest.size() == 3)) {
        e.what = event_kind::ball;
        if (!rest.empty() && !(e.values = three_values(rest))) {
            why = "expect ball takes three numbers";
            return std::nullopt;
        }
        return e;
    }
    if (what == "tally" && rest.size() <= 1) {
        e.what = event_kind::tally;
        if (!rest.empty()) {
            const auto n = parse_unsigned(rest[0], 65535);
            if (!n) {
                why = "expect tally takes a count from 0 to 65535";
                return std::nullopt;
            }
            e.count = static_cast<std::uint16_t>(*n);
        }
        return e;
    }
    if (rest.empty() && (what == "ended" || what == "closed")) {
        e.what = what == "ended" ? event_kind::ended : event_kind::closed;
        return e;
    }
    if (what == "bad" && rest.size() == 1 && rest[0] == "tag") {
        e.what = event_kind::bad_tag;
        return e;
    }
    why = "cannot expect '" + e.text +
          "' (seat P1|P2, launch [ANGLE], ball [X Y Z], tally [N], ended, "
          "bad tag, closed)";
    return std::nullopt;
}

// Compares representations, not values: 0.0 and -0.0 differ here though == calls them equal, and
// two NaNs with the same bits match. A relayed ball can thus be checked to the last bit.
bool same_bits(const std::array<double, 3> &a, const std::array<double, 3> &b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a.at(i)) != std::bit_cast<std::uint64_t>(b.at(i)))
            return false;
    return true;
}

// The parts left out of the expectation are not compared, so "expect tally" takes any count and
// "expect tally 3" just a count of 3. The launch angle is the second value with its sign turned.
// Half a millionth of tolerance fits six decimals: for a value of -0.7853981634, 0.785398 is about
// 1.6e-7 away and matches, while 0.785399 is about 8.4e-7 away and does not.
bool matches(const expectation &e, const event &msg) {
    if (msg.what != e.what)
        return false;
    // The angle as shown: millionths of a radian.
    if (e.angle && !(std::fabs(-msg.values[1] - *e.angle) <= 5e-7))
        return false;
    if (e.values && !same_bits(*e.values, msg.values))
        return false;
    return !e.count || *e.count == msg.count;
}

// Takes the oldest message not yet taken and compares that one alone; it does not search further
// on for a match. The message is used up even when it does not match, so the next expect starts
// with the one after it.
int expect(connection &s, const line_reader &in, const expectation &e) {
    // The seat was settled in the handshake, so this neither waits nor takes a message.
    if (e.seat) {
        if (e.player_two == s.player_two)
            return CARRY_ON;
        return fail(s, in, STATUS_UNMET,
                    "expected " + e.text + ", got seat " + (s.player_two ? SEAT_PLAYER2 : SEAT_PLAYER1));
    }
    const auto deadline = clock_type::now() + s.timeout;
    // The queue is looked at before s.closed, so messages that came ahead of the close can still
    // be expected after it. The deadline is fixed once, outside the loop, so a pump that brings no
    // whole message does not extend the wait.
    while (s.unexpected.empty()) {
        if (s.closed)
            return fail(s, in, STATUS_CLOSED, "connection closed by the server while expecting " + e.text);
        if (clock_type::now() >= deadline)
            return fail(s, in, STATUS_UNMET,
                        "expected " + e.text + ", nothing came within " + seconds_text(s.timeout));
        pump(s, deadline);
    }
    const event got = s.unexpected.front();
    s.unexpected.pop_front();
    if (matches(e, got))
        return CARRY_ON;
    // A close that comes in place of another message ends a script with STATUS_CLOSED, not
    // STATUS_UNMET, so the exit status tells a lost connection from a wrong message.
    if (got.what == event_kind::closed)
        return fail(s, in, STATUS_CLOSED, "connection closed by the server while expecting " + e.text);
    return fail(s, in, STATUS_UNMET, "expected " + e.text + ", got " + describe(got));
}

int send_message(connection &s, const line_reader &in, std::span<const std::uint8_t> msg) {
    if (s.closed)
        return fail(s, in, STATUS_CLOSED, "cannot send: the server has closed the connection");
    // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE; otherwise SIGPIPE would by
    // default end the process before the error could be reported.
    if (send(s.sock, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) {
        // The text is taken before pump_now, whose own calls may change errno. What arrived before
        // the failure is then shown ahead of the error, and s.closed keeps later commands off the
        // socket.
        const std::string why = std::strerror(errno);
        pump_now(s);
        s.closed = true;
        return fail(s, in, STATUS_CLOSED, "cannot send: " + why);
    }
    return CARRY_ON;
}

} // namespace

// Reports a failed command: at the line in a script, which then ends with
// status; interactively, and reading goes on.
int fail(const connection &s, const line_reader &in, int status, const std::string &why) {
    if (!s.script) {
        print_error(why);
        return CARRY_ON;
    }
    print_error(in.name + ":" + std::to_string(in.number) + ": " + why);
    return status;
}

// Runs one line. Returns CARRY_ON, or the status the run ends with.
int run_command(connection &s, const line_reader &in, std::string_view line) {
    const auto all = words(line);
    // A comment has to start the line: in "tally # again" the # is an argument, and the command is
    // refused.
    if (all.empty() || all[0].starts_with('#'))
        return CARRY_ON;
    const auto cmd = all[0];
    const auto args = std::span(all).subspan(1);
    const auto malformed = [&](const std::string &why) { return fail(s, in, STATUS_USAGE, why); };

    if (cmd == "ball") {
        const auto v = three_values(args);
        if (!v)
            return malformed("ball needs three numbers: ball X Y Z");
        const auto msg = ball_message((*v)[0], (*v)[1], (*v)[2]);
        return send_message(s, in, msg);
    }
    if (cmd == "tally" || cmd == "leave") {
        if (!args.empty())
            return malformed(std::string(cmd) + " takes no arguments");
        const std::uint8_t tag = cmd == "tally" ? TAG_TALLY : TAG_LEAVE;
        const int status = send_message(s, in, std::span(&tag, 1));
        // Tests s.closed rather than status, because interactively a failed send returns CARRY_ON
        // as well. With game_over set, the close that follows a leave ends an interactive run with
        // STATUS_DONE instead of an error.
        if (tag == TAG_LEAVE && !s.closed)
            s.game_over = true;
        return status;
    }
    if (cmd == "raw") {
        const auto data = hex_bytes(args);
        if (!data)
            return malformed("raw needs bytes in hexadecimal, two digits each: raw 53 42 00");
        return send_message(s, in, *data);
    }
    if (cmd == "sleep") {
        const auto t = args.size() == 1 ? parse_seconds(args[0]) : std::nullopt;
        if (!t)
            return malformed("sleep needs a number of seconds");
        const auto deadline = clock_type::now() + *t;
        // Pumping instead of sleeping shows messages as they arrive. The pause ends early at a
        // close, since nothing more can come.
        while (clock_type::now() < deadline && !s.closed)
            pump(s, deadline);
        return CARRY_ON;
    }
    if (cmd == "expect") {
        std::string why;
        const auto e = parse_expectation(args, why);
        if (!e)
            return malformed(why);
        return expect(s, in, *e);
    }
    // With extra words, quit and help are not recognised and are reported as unknown commands.
    if (cmd == "quit" && args.empty())
        return STATUS_DONE;
    if (cmd == "help" && args.empty()) {
        std::fputs(USAGE, stdout);
        return CARRY_ON;
    }
    // The search finds a character, since a line without words has returned above.
    return malformed("unknown command '" + std::string(line.substr(line.find_first_not_of(" \t"))) +
                     "' (try help)");
}
