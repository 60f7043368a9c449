// The framing of the server's byte stream into messages, over any cuts of it,
// and the decoders of the ball and tally messages.
#include "client.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

namespace {

// The server's fixed texts, each the whole of a message.
struct text_message {
    message_kind kind;
    std::string_view text;
};
constexpr std::array<text_message, 6> TEXT_MESSAGES{{
    {message_kind::greeting, GREETING},
    {message_kind::rejection, VERSION_REJECTION},
    {message_kind::seat_one, SEAT_PLAYER1},
    {message_kind::seat_two, SEAT_PLAYER2},
    {message_kind::ended, ENDED_NOTICE},
    {message_kind::bad_tag, BAD_TAG_REPLY},
}};

struct framing {
    message_kind kind;
    std::size_t len; // 0: more bytes are needed to tell
};

// What the message at the front of buf (not empty) is, and how long.
framing classify(std::span<const std::uint8_t> buf) {
    if (buf[0] == TAG_BALL)
        return {message_kind::ball, buf.size() >= BALL_MSG_LEN ? BALL_MSG_LEN : 0};
    if (buf[0] == TAG_TALLY)
        return {message_kind::tally, buf.size() >= TALLY_MSG_LEN ? TALLY_MSG_LEN : 0};
    bool could_be = false;
    for (const text_message &t : TEXT_MESSAGES) {
        const std::size_t n = std::min(buf.size(), t.text.size());
        if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), t.text.begin(),
                        [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); }))
            continue;
        if (n == t.text.size())
            return {t.kind, n};
        could_be = true;
    }
    return {message_kind::unknown, could_be ? std::size_t{0} : std::size_t{1}};
}

template <typename Message, typename Kind>
void copy_out(std::span<const std::uint8_t> bytes, Kind kind, Message &out) {
    out.kind = kind;
    out.len = bytes.size();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
}

std::uint64_t get_le64(std::span<const std::uint8_t, 8> bytes) {
    std::uint64_t bits = 0;
    for (std::size_t b = 0; b < bytes.size(); ++b)
        bits |= std::uint64_t{bytes[b]} << (8 * b);
    return bits;
}

} // namespace

bool next_message(framer &f, std::span<const std::uint8_t> &data, message &out) {
    if (f.part_len == 0) {
        if (data.empty())
            return false;
        const framing fr = classify(data);
        if (fr.len > 0) {
            copy_out(data.first(fr.len), fr.kind, out);
            data = data.subspan(fr.len);
            return true;
        }
        // Shorter than a message, as classify has just told.
        std::copy(data.begin(), data.end(), f.part.begin());
        f.part_len = data.size();
        data = {};
        return false;
    }
    // A message begun in an earlier cut: one byte at a time, since a text
    // that turns out to be no message leaves its later bytes to be framed
    // again.
    for (;;) {
        const std::span<const std::uint8_t> part(f.part.data(), f.part_len);
        const framing fr = classify(part);
        if (fr.len > 0) {
            copy_out(part.first(fr.len), fr.kind, out);
            std::copy(part.begin() + static_cast<std::ptrdiff_t>(fr.len), part.end(), f.part.begin());
            f.part_len -= fr.len;
            return true;
        }
        if (data.empty())
            return false;
        f.part.at(f.part_len++) = data[0];
        data = data.subspan(1);
    }
}

std::array<double, 3> ball_values(std::span<const std::uint8_t, BALL_MSG_LEN> bytes) {
    return {std::bit_cast<double>(get_le64(bytes.subspan<1, 8>())),
            std::bit_cast<double>(get_le64(bytes.subspan<9, 8>())),
            std::bit_cast<double>(get_le64(bytes.subspan<17, 8>()))};
}

std::array<double, 3> ball_values(const message &m) {
    return ball_values(std::span<const std::uint8_t, MAX_MESSAGE_LEN>(m.bytes));
}

bool next_client_message(framer &f, std::span<const std::uint8_t> &data, client_message &out) {
    // Only a ball message is longer than its tag, so only its beginning can
    // wait in the framer.
    while (f.part_len > 0 && f.part_len < BALL_MSG_LEN && !data.empty()) {
        f.part.at(f.part_len++) = data[0];
        data = data.subspan(1);
    }
    if (f.part_len == BALL_MSG_LEN) {
        out.kind = client_kind::ball;
        out.bytes = f.part;
        out.len = BALL_MSG_LEN;
        f.part_len = 0;
        return true;
    }
    if (f.part_len > 0 || data.empty())
        return false;
    const std::uint8_t tag = data[0];
    if (tag == TAG_BALL) {
        if (data.size() < BALL_MSG_LEN) {
            std::copy(data.begin(), data.end(), f.part.begin());
            f.part_len = data.size();
            data = {};
            return false;
        }
        copy_out(data.first(BALL_MSG_LEN), client_kind::ball, out);
        data = data.subspan(BALL_MSG_LEN);
        return true;
    }
    out.kind = tag == TAG_TALLY   ? client_kind::tally
               : tag == TAG_LEAVE ? client_kind::leave
                                  : client_kind::bad_tag;
    out.bytes[0] = tag;
    out.len = 1;
    data = data.subspan(1);
    return true;
}

std::uint16_t tally_count(const message &m) {
    return static_cast<std::uint16_t>((m.bytes[1] << 8) | m.bytes[2]);
}
