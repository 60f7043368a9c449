// virez-cli's session with the server: the handshake, receiving and framing
// what the server sends, and showing each message, stamped with the time.
#include "cli.hpp"
#include "io.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

namespace {

// Each byte becomes two lowercase digits and a space, so bytes 0x0a and 0xff give "0a ff". The
// four-character buffer holds exactly the digits, the space and the terminator snprintf adds.
std::string hex(std::span<const std::uint8_t> data) {
    std::string s;
    std::array<char, 4> buf{};
    for (const auto byte : data) {
        std::snprintf(buf.data(), buf.size(), "%02x ", byte);
        s += buf.data();
    }
    // An empty span reaches this point with an empty string, on which pop_back would be undefined.
    if (!s.empty())
        s.pop_back();
    return s;
}

// The shortest text that reads back as the same double, with ".0" on whole
// numbers so that a value never looks like a count.
std::string number(double v) {
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room. to_chars writes no terminator, so the length has to come from res.ptr. The value 3
    // becomes "3.0", while "1e+22", "inf" and "nan" contain other letters and stay as they are.
    std::array<char, 32> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    std::string s(buf.data(), res.ptr);
    if (s.find_first_not_of("-0123456789") == std::string::npos)
        s += ".0";
    return s;
}

// Shows an event and keeps it for expect. Player two's first message is the
// server's launch.
void report(connection &s, event e) {
    // This must run before launched is set below, or player two's first ball would already count
    // as an ordinary one. If another kind of event comes first, the ball after it stays a ball.
    if (e.what == event_kind::ball && s.player_two && !s.launched)
        e.what = event_kind::launch;
    if (e.what != event_kind::closed)
        s.launched = true;
    if (e.what == event_kind::ended)
        s.game_over = true;
    // The text is made before the event is moved into the list, which leaves e without its
    // contents.
    print_line(describe(e));
    s.unexpected.push_back(std::move(e));
}

event unknown_byte(std::uint8_t byte) {
    event e;
    e.raw = {byte};
    return e;
}

// Shows a message framed from the stream. The handshake's texts have no place
// in a game: each of their bytes is shown as unknown.
void report_message(connection &s, const message &m) {
    event e;
    switch (m.kind) {
    case message_kind::ball:
        e.what = event_kind::ball;
        e.values = ball_values(m);
        break;
    case message_kind::tally:
        e.what = event_kind::tally;
        e.count = tally_count(m);
        break;
    case message_kind::ended:
        e.what = event_kind::ended;
        break;
    case message_kind::bad_tag:
        e.what = event_kind::bad_tag;
        break;
    case message_kind::greeting:
    case message_kind::rejection:
    case message_kind::seat_one:
    case message_kind::seat_two:
    case message_kind::unknown:
        for (std::size_t i = 0; i < m.len; ++i)
            report(s, unknown_byte(m.bytes.at(i)));
        // The bytes have been reported one by one. Going on to the report below would add an extra
        // event that carries none of them.
        return;
    }
    report(s, std::move(e));
}

// Receives once what the server has sent, waiting for it up to the deadline,
// and shows every whole message; marks the connection closed at the end of the
// connection or when it fails.
void receive(connection &s, clock_type::time_point deadline) {
    if (s.closed)
        return;
    // Reaching the deadline is not an end: the connection stays open and a later call can go on
    // receiving.
    if (!readable_by(s.sock, deadline))
        return;
    std::array<std::uint8_t, 4096> buf{};
    const ssize_t n = recv(s.sock, buf.data(), buf.size(), 0);
    if (n > 0) {
        std::span<const std::uint8_t> data(buf.data(), static_cast<std::size_t>(n));
        // One read can hold several messages, or stop in the middle of one. The loop shows the
        // whole ones, and the inbox keeps the unfinished part between calls.
        message m;
        while (next_message(s.inbox, data, m))
            report_message(s, m);
        return;
    }
    if (n < 0 && errno == EINTR)
        return;
    // A reset counts as an ordinary end and prints no error. Other failures are printed first,
    // then close the connection in the same way.
    if (n < 0 && errno != ECONNRESET)
        print_error(std::string("recv: ") + std::strerror(errno));
    // Reached at the end of the stream (n is 0) and on errors other than EINTR. Only the flag is
    // set here; pump reports the end.
    s.closed = true;
}

} // namespace

// Milliseconds are cut, not rounded: 7999999 ns prints as .007.
void print_line(const std::string &text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::array<char, 16> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%H:%M:%S", &local);
    std::printf("%s.%03ld %s\n", stamp.data(), now.tv_nsec / 1000000, text.c_str());
    // A script driving this client reads each line as it comes.
    std::fflush(stdout);
}

void print_error(const std::string &text) {
    std::fprintf(stderr, "virez-cli: %s\n", text.c_str());
}

std::string describe(const event &msg) {
    std::array<char, 256> buf{};
    switch (msg.what) {
    case event_kind::launch:
        std::snprintf(buf.data(), buf.size(), "launch: angle %.6f rad, values %s %s %s", -msg.values[1],
                      number(msg.values[0]).c_str(), number(msg.values[1]).c_str(),
                      number(msg.values[2]).c_str());
        return buf.data();
    case event_kind::ball:
        return "ball: 25 bytes, values " + number(msg.values[0]) + " " + number(msg.values[1]) + " " +
               number(msg.values[2]);
    case event_kind::tally:
        return "tally: " + std::to_string(msg.count);
    case event_kind::ended:
        return "ended";
    case event_kind::bad_tag:
        return "bad tag";
    case event_kind::unknown:
        return "unknown byte: " + hex(msg.raw);
    case event_kind::incomplete:
        return "incomplete message: " + hex(msg.raw);
    case event_kind::closed:
        return "closed by the server";
    }
    return "";
}

// A count of 1500 gives "1.5 s" and 2000 gives "2.0 s".
std::string seconds_text(ms t) {
    return number(static_cast<double>(t.count()) / 1000).append(" s");
}

// Makes at most one receive, so a caller that wants more must call again. The check at the top
// makes the closing events appear once, in the call that sees the connection end.
void pump(connection &s, clock_type::time_point deadline) {
    if (s.closed)
        return;
    receive(s, deadline);
    if (s.closed) {
        if (s.inbox.part_len > 0) {
            event rest;
            rest.what = event_kind::incomplete;
            rest.raw.assign(s.inbox.part.begin(),
                            s.inbox.part.begin() + static_cast<std::ptrdiff_t>(s.inbox.part_len));
            // The bytes are already copied into the event, so clearing the length keeps them from
            // being taken for a pending part again.
            s.inbox.part_len = 0;
            report(s, std::move(rest));
        }
        event end;
        end.what = event_kind::closed;
        report(s, std::move(end));
    }
}

// With the present moment as the deadline, this takes what has already arrived instead of waiting
// for more.
void pump_now(connection &s) {
    pump(s, clock_type::now());
}

// Returns CARRY_ON once a seat is given, otherwise an exit status with the reason printed. Whether
// the greeting came decides how a result reads: a timeout before it and one after it give
// different errors.
int pass_handshake(connection &s) {
    handshake_state state;
    const handshake_result result =
        s.code ? join_room(s.sock, *s.code, s.timeout, state) : handshake(s.sock, s.timeout, state);
    const std::string got = hex(std::span(state.got).first(state.got_len));
    if (!state.greeted) {
        switch (result) {
        case handshake_result::closed:
            print_error("connection closed by the server before the greeting");
            return STATUS_CLOSED;
        case handshake_result::timed_out:
            print_error("not a virez server: no greeting within " + seconds_text(s.timeout) +
                        (got.empty() ? "" : ", got " + got));
            return STATUS_NOT_VIREZ;
        default:
            print_error("not a virez server: greeting " + got + ", not \"VUZU\"");
            return STATUS_NOT_VIREZ;
        }
    }
    print_line(std::string("greeting: ") + GREETING);
    switch (result) {
    case handshake_result::seat_one:
    case handshake_result::seat_two:
        // Set before any message is reported, because report needs it to tell a launch from a
        // ball.
        s.player_two = result == handshake_result::seat_two;
        if (!s.code)
            print_line(s.player_two ? "seat: P2 (player two)" : "seat: P1 (player one)");
        else
            print_line(s.player_two ? "seat: P2 (player two): the friend was in the room"
                                    : "seat: P1 (player one): waiting in the room for the friend");
        return CARRY_ON;
    // With a room code, the refusal does not show whether the version or the code was at fault, so
    // the error names both.
    case handshake_result::rejected:
        print_line("version rejected: EP");
        print_error(s.code ? std::string("rejected: the server refused the version ") + PROTOCOL_VERSION +
                                 " or the room code"
                           : std::string("version rejected: the server does not speak protocol ") +
                                 PROTOCOL_VERSION);
        return STATUS_REJECTED;
    case handshake_result::closed:
        print_error("connection closed by the server during the handshake");
        return STATUS_CLOSED;
    case handshake_result::timed_out:
        print_error("not a virez server: no seat within " + seconds_text(s.timeout));
        return STATUS_NOT_VIREZ;
    case handshake_result::not_virez:
        break;
    }
    print_error("not a virez server: " + got + " where a seat belongs");
    return STATUS_NOT_VIREZ;
}
