// A small JSON reader: the runs' figures that virez-bench writes, read as
// JSON by the page's writer (virez-bench-page) and by the tests alike. A
// number keeps its text as written, so that a reader rounds the decimal the
// writer printed; strings, arrays and objects as JSON has them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class kind : unsigned char { null, boolean, number, string, array, object };

struct value {
    kind type = kind::null;
    // A number as written, a string's characters (escapes undone), "true"
    // or "false"; empty for the others.
    std::string text;
    // An array's items; an object's members, in their order, each named by
    // the string of the same place in names.
    std::vector<value> items;
    std::vector<std::string> names;

    // The member named key (the first, should there be several); nullptr
    // when this is no object or has none.
    [[nodiscard]] const value *find(std::string_view key) const;
};

// Reads one JSON value, with white space around it. Returns false, saying
// where and why in error, when text is not JSON; out then holds what was
// read before the fault (an object's members up to it).
bool parse(std::string_view text, value &out, std::string &error);

// text as a JSON string, quotes and escapes included.
std::string quoted(std::string_view text);

} // namespace json
