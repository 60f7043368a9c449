// The JSON reader: recursive descent over the text, RFC 8259's grammar.
#include "json.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace json {

namespace {

// Nesting deeper than this is refused rather than recursed into.
constexpr int MAX_DEPTH = 64;

// A cursor over text. Each method starts at offset at and leaves it after what it has read. Except
// from take and digit_at, false means that error is set and the whole descent ends: callers hand
// it straight up and try no other reading.
struct reader {
    std::string_view text;
    std::size_t at = 0;
    std::string error;

    // Keeps the first reason only, and returns false so that a caller can fail and return in one
    // statement. The offset is where the cursor stands, which may be just past the culprit: a
    // control character at offset 3 of a string is reported at offset 4.
    bool fail(const char *why) {
        if (error.empty())
            error = std::string(why) + " at offset " + std::to_string(at);
        return false;
    }
    void skip_space() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }
    // A false return is no error, but white space before the missing character stays skipped. That
    // does no harm, as JSON allows white space wherever this is called.
    bool take(char c) {
        skip_space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    [[nodiscard]] bool digit_at(std::size_t i) const {
        return i < text.size() && text[i] >= '0' && text[i] <= '9';
    }
    void digits() {
        while (digit_at(at))
            ++at;
    }

    // Looks at the word's length only, so "truex" is read as true here; the x left over is refused
    // by the enclosing array or object, or by parse.
    bool literal(std::string_view word, kind type, value &out) {
        if (text.substr(at, word.size()) != word)
            return fail("unknown word");
        at += word.size();
        out.type = type;
        out.text = type == kind::boolean ? std::string(word) : std::string();
        return true;
    }

    // Also where any() sends each character that begins no other value, so stray text is reported
    // as a number without digits.
    bool number(value &out) {
        const std::size_t from = at;
        if (at < text.size() && text[at] == '-')
            ++at;
        if (!digit_at(at))
            return fail("a number without digits");
        // A leading zero stands alone: of "012" only the 0 is taken, and the caller then fails on
        // the 12.
        if (text[at] == '0')
            ++at;
        else
            digits();
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (!digit_at(at))
                return fail("no digit after a decimal point");
            digits();
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-'))
                ++at;
            if (!digit_at(at))
                return fail("no digit in an exponent");
            digits();
        }
        out.type = kind::number;
        // Nothing is converted, so a number too large for a double, such as 1e999, is still read.
        out.text = std::string(text.substr(from, at - from));
        return true;
    }

    // Four hex digits of a \u escape.
    bool hex4(unsigned &code) {
        // Checked once for all four, so the loop can index text without a test of its own.
        if (at + 4 > text.size())
            return fail("a short \\u escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            // Each digit moves the earlier ones up four bits: 20AC grows as 0x2, 0x20, 0x20A,
            // 0x20AC.
            code <<= 4U;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                return fail("a bad \\u escape");
        }
        return true;
    }

    // The first byte's high bits give the length and each later byte carries six bits: 0x20AC
    // becomes E2 82 AC. Codes stay within 0x10FFFF, the most a surrogate pair can make, so four
    // bytes are enough.
    static void append_utf8(std::string &out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0U | (code >> 6U));
            out += static_cast<char>(0x80U | (code & 0x3FU));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0U | (code >> 12U));
            out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80U | (code & 0x3FU));
        } else {
            out += static_cast<char>(0xF0U | (code >> 18U));
            out += static_cast<char>(0x80U | ((code >> 12U) & 0x3FU));
            out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
            out += static_cast<char>(0x80U | (code & 0x3FU));
        }
    }

    // Begins after the backslash, which string() has taken, and appends the character it stands
    // for.
    bool escape(std::string &out) {
        if (at >= text.size())
            return fail("an unfinished escape");
        const char c = text[at++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return fail("an unknown escape");
        }
        unsigned code = 0;
        if (!hex4(code))
            return false;
        // A surrogate pair is one character.
        if (code >= 0xD800 && code < 0xDC00 && text.substr(at, 2) == "\\u") {
            at += 2;
            unsigned low = 0;
            if (!hex4(low))
                return false;
            if (low < 0xDC00 || low >= 0xE000)
                return fail("an unpaired surrogate");
            // The first half gives the upper ten bits and the second the lower ten: D83D DE00 is
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10U) + (low - 0xDC00);
        }
        append_utf8(out, code);
        return true;
    }

    // A string's characters, the opening quote already taken.
    bool string(std::string &out) {
        out.clear();
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '"')
                return true;
            // Without the cast, bytes of 0x80 and up would be negative where char is signed, and
            // UTF-8 text would be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("a control character in a string");
            if (c != '\\')
                out += c;
            else if (!escape(out))
                return false;
        }
        return fail("an unterminated string");
    }

    // The descent recurses no deeper than MAX_DEPTH.
    bool array(value &out, int depth) { // NOLINT(misc-no-recursion)
        out.type = kind::array;
        // The empty array ends here, so that the loop can demand a value after each comma: "[1,]"
        // fails.
        if (take(']'))
            return true;
        do {
            // Added before it is read, so that a failure inside the item leaves its readable part
            // in out.
            out.items.emplace_back();
            if (!any(out.items.back(), depth + 1))
                return false;
        } while (take(','));
        return take(']') || fail("no ',' or ']' after an item");
    }

    bool object(value &out, int depth) { // NOLINT(misc-no-recursion)
        out.type = kind::object;
        if (take('}'))
            return true;
        do {
            if (!take('"'))
                return fail("no name where a member begins");
            std::string name;
            if (!string(name))
                return false;
            if (!take(':'))
                return fail("no ':' after a member's name");
            value v;
            if (!any(v, depth + 1))
                return false;
            // Both lists grow together, and only once the value is complete: find relies on equal
            // places in the two. Repeated names are all kept.
            out.names.push_back(std::move(name));
            out.items.push_back(std::move(v));
        } while (take(','));
        return take('}') || fail("no ',' or '}' after a member");
    }

    bool any(value &out, int depth) { // NOLINT(misc-no-recursion)
        // The outermost value has depth 0, so a value inside 64 brackets is read and one inside 65
        // is refused. This bounds the stack the recursion uses.
        if (depth > MAX_DEPTH)
            return fail("nesting too deep");
        skip_space();
        if (at >= text.size())
            return fail("the end where a value was due");
        switch (text[at]) {
        case '{':
            ++at;
            return object(out, depth);
        case '[':
            ++at;
            return array(out, depth);
        case '"':
            ++at;
            out.type = kind::string;
            return string(out.text);
        case 't':
            return literal("true", kind::boolean, out);
        case 'f':
            return literal("false", kind::boolean, out);
        case 'n':
            return literal("null", kind::null, out);
        default:
            return number(out);
        }
    }
};

} // namespace

// The pointer is into items, so it holds only while this value lives and its items are unchanged.
const value *value::find(std::string_view key) const {
    if (type != kind::object)
        return nullptr;
    for (std::size_t at = 0; at < names.size(); ++at)
        if (names[at] == key)
            return &items[at];
    return nullptr;
}

// Since out is emptied first, text must not be a view of a string held in out.
bool parse(std::string_view text, value &out, std::string &error) {
    out = value{};
    reader r{text, 0, {}};
    bool ok = r.any(out, 0);
    if (ok) {
        r.skip_space();
        // Only white space may follow the value; a second value is an error.
        ok = r.at == text.size() || r.fail("text after the value");
    }
    // Empty after a success, so an old message does not linger.
    error = r.error;
    return ok;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            // The cast keeps bytes of 0x80 and up out of this branch, so UTF-8 passes through
            // unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                std::array<char, 8> buf{};
                std::snprintf(buf.data(), buf.size(), "\\u%04x", static_cast<unsigned>(c));
                out += buf.data();
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

} // namespace json
