// Numbers read from text, for every tool: its command line, and the figures
// of /proc. The whole text is the number, or there is none: no blanks, no
// sign where the type has none, nothing after the digits. And a number
// written with a fixed count of decimals, as reports print figures.
#pragma once

#include <array>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

// The number text spells, in base (integers only), into out; false, with
// out untouched, when text is anything else.
template <typename T> bool whole_number(std::string_view text, T &out, int base = 10) {
    T v{};
    std::from_chars_result res{};
    if constexpr (std::is_floating_point_v<T>)
        res = std::from_chars(text.data(), text.data() + text.size(), v);
    else
        res = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size())
        return false;
    out = v;
    return true;
}

// A whole number from 0 to max.
inline bool number_up_to(std::string_view text, unsigned long max, unsigned long &out) {
    unsigned long v = 0;
    if (!whole_number(text, v) || v > max)
        return false;
    out = v;
    return true;
}

// v with decimals digits after the point, rounded as printf rounds.
inline std::string fixed(double v, int decimals) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "%.*f", decimals, v);
    return buf.data();
}

// A number from low to high (never NaN).
inline bool number_within(std::string_view text, double low, double high, double &out) {
    double v = 0;
    if (!whole_number(text, v) || !(v >= low && v <= high))
        return false;
    out = v;
    return true;
}
