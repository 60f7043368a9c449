// Prints the wire's facts from protocol.hpp for the languages that cannot
// include it: "js" an ES module (web/wire.js, for the page and its tests),
// "sh" shell assignments (scripts/wire.sh, for the drivers). Both files are
// committed; the unit test wire_facts checks they are what this prints.
#include "protocol.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One wire constant, held as raw text with no quotes or escapes; the two printers add what their
// language needs. The name becomes an identifier in both outputs, so it must be legal in
// JavaScript and in the shell, and the about text must stay on one line because it is printed as a
// line comment.
struct fact {
    const char *name;
    std::string value; // a JavaScript literal; the shell's value is unquoted
    // Only print_js reads this: with the value 5, true prints '5' and false prints a bare 5.
    bool text;         // a string, quoted in both languages
    const char *about;
};

// Gives two lowercase digits for each byte with a single space between them, so the bytes 1 and
// 255 become "01 ff" and an empty range becomes an empty string.
std::string hex_bytes(const auto &bytes) {
    std::string out;
    for (const auto b : bytes) {
        std::array<char, 4> buf{};
        // The cast to uint8_t has to come first: where char is signed, a byte of 0xff would
        // otherwise widen to ffffffff instead of printing as ff.
        std::snprintf(buf.data(), buf.size(), "%02x", static_cast<unsigned>(static_cast<std::uint8_t>(b)));
        out += (out.empty() ? "" : " ") + std::string(buf.data());
    }
    return out;
}

// Both printers walk this list, so an entry added here appears in both outputs, at the same place
// in the order.
std::vector<fact> facts() {
    // The array's last element is its NUL, which size() counts, so one is taken off; the array
    // must not be empty.
    const std::string version(VERSION_STRING.data(), VERSION_STRING.size() - 1);
    return {
        {"SERVER_PORT", std::to_string(SERVER_PORT), false, "the server's TCP port"},
        {"ROOM_PORT", std::to_string(ROOM_PORT), false, "the room door's TCP port"},
        {"ROOM_CODE_LEN", std::to_string(ROOM_CODE_LEN), false, "a room code's characters"},
        {"ROOM_CODE_ALPHABET", std::string(ROOM_CODE_ALPHABET), true,
         "the characters a room code is made of"},
        {"ROOM_HELLO_LEN", std::to_string(ROOM_HELLO_LEN), false,
         "the room door's handshake: version string and code"},
        {"ROOM_WAIT_SECONDS", std::to_string(ROOM_WAIT_SECONDS), false,
         "how long a room's first player waits"},
        {"PROTOCOL_VERSION", PROTOCOL_VERSION, true, "the version the server admits"},
        {"VERSION_STRING_HEX", hex_bytes(VERSION_STRING), true, "the version string with its NUL, in hex"},
        {"VERSION_TEXT", version, true, "the version string without its NUL"},
        {"GREETING", GREETING, true, "the greeting, on accept"},
        {"VERSION_REJECTION", VERSION_REJECTION, true, "the version rejection"},
        {"SEAT_PLAYER1", SEAT_PLAYER1, true, "player one's seat"},
        {"SEAT_PLAYER2", SEAT_PLAYER2, true, "player two's seat"},
        {"ENDED_NOTICE", ENDED_NOTICE, true, "the ended notice"},
        {"BAD_TAG_REPLY", BAD_TAG_REPLY, true, "the bad-tag reply"},
        {"TAG_BALL", std::to_string(TAG_BALL), false, "the ball message's tag"},
        {"TAG_TALLY", std::to_string(TAG_TALLY), false, "the tally's tag"},
        {"TAG_LEAVE", std::to_string(TAG_LEAVE), false, "the leave's tag"},
        {"BALL_MSG_LEN", std::to_string(BALL_MSG_LEN), false, "a ball message's bytes, the tag first"},
        {"TALLY_MSG_LEN", std::to_string(TALLY_MSG_LEN), false, "a server tally's bytes"},
        {"COUNTDOWN_SECONDS", std::to_string(COUNTDOWN_SECONDS), false, "from the seat P2 to the launch"},
        {"LAUNCH_ANGLE_BASE", std::to_string(LAUNCH_ANGLE_BASE), false,
         "the least launch angle, in millionths"},
        {"LAUNCH_ANGLE_SPAN", std::to_string(LAUNCH_ANGLE_SPAN), false, "how many launch angles there are"},
        {"LAUNCH_ANGLE_DIVISOR", std::to_string(LAUNCH_ANGLE_DIVISOR), false, "millionths to radians"},
        {"FIRST_LAUNCH_ANGLE", std::to_string(FIRST_LAUNCH_ANGLE), false,
         "a fresh server's first game's angle"},
        {"FIRST_LAUNCH_HEX", hex_bytes(FIRST_LAUNCH), true, "its launch ball message, in hex"},
        {"SECOND_LAUNCH_ANGLE", std::to_string(SECOND_LAUNCH_ANGLE), false, "the second game's angle"},
        {"SECOND_LAUNCH_HEX", hex_bytes(launch_message(SECOND_LAUNCH_ANGLE)), true, "its launch, in hex"},
    };
}

// A string as a JavaScript literal: the facts' texts are printable ASCII.
std::string js_string(std::string_view s) {
    // Quotes and backslashes get a backslash in front, so it's becomes 'it\'s'. Other characters
    // pass through unchanged, line breaks included.
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' || c == '\\' ? std::string{'\\', c} : std::string{c};
    return out + "'";
}

void print_js() {
    std::puts("// The wire's facts for the page and its tests, printed by wire-facts from");
    std::puts("// src/wire/protocol.hpp: change them there, then run make wire-facts.");
    // The temporary string behind c_str() lives until the whole printf call ends, so the pointer
    // stays valid while it is printed.
    for (const auto &f : facts())
        std::printf("// %s\nexport const %s = %s;\n", f.about, f.name,
                    (f.text ? js_string(f.value) : f.value).c_str());
}

void print_sh() {
    // ShellCheck applies a directive file-wide only when it stands before the first command.
    // SC2034 reports unused variables, and the output does nothing but assign them.
    std::puts("# shellcheck shell=bash disable=SC2034");
    std::puts("# The wire's facts for the shell, printed by wire-facts from");
    std::puts("# src/wire/protocol.hpp: change them there, then run make wire-facts.");
    // Numbers are quoted here as well; single quotes keep the shell from expanding anything in a
    // value.
    for (const auto &f : facts())
        std::printf("# %s\n%s='%s'\n", f.about, f.name, f.value.c_str());
}

} // namespace

int main(int argc, char **argv) {
    // A missing or extra argument leaves this empty, which matches neither language and ends in
    // the usage message.
    const std::string_view what = argc == 2 ? argv[1] : "";
    if (what == "js")
        print_js();
    else if (what == "sh")
        print_sh();
    else {
        // The message goes to stderr, so a redirected stdout receives no text, and the status 2
        // tells the caller that nothing was generated.
        std::fputs("usage: wire-facts js|sh\n", stderr);
        return 2;
    }
    return 0;
}
