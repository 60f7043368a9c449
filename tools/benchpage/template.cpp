// The template's placeholders filled in, line by line.
#include "template.hpp"

#include <string_view>

namespace benchpage {

namespace {

// Fills the template in one pass over its lines, appending to out as it goes. For a line that
// opens with a condition, render first decides whether it stands and strips the mark; what remains
// goes to fill, which replaces the placeholders from left to right. Both stop at the first error,
// and out then holds the part rendered before it.
constexpr std::string_view OPEN = "{{";
constexpr std::string_view CLOSE = "}}";
constexpr std::string_view IF = "{{if ";

// One line (its end included) with its placeholders filled in.
bool fill(std::string_view line, const fields &values, std::string &out, std::string &error) {
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t open = line.find(OPEN, at);
        if (open == std::string_view::npos) {
            out += line.substr(at);
            break;
        }
        // The search ends with the line, so a placeholder split over two lines counts as left
        // open.
        const std::size_t close = line.find(CLOSE, open + OPEN.size());
        if (close == std::string_view::npos) {
            error = "a placeholder left open: " + std::string(line.substr(open));
            return false;
        }
        const std::string name(line.substr(open + OPEN.size(), close - open - OPEN.size()));
        const auto it = values.find(name);
        if (it == values.end()) {
            error = "no figure for {{" + name + "}}";
            return false;
        }
        out += line.substr(at, open - at);
        out += it->second;
        // Scanning resumes after the mark in the template's line, so braces inside an inserted
        // text are printed as they are.
        at = close + CLOSE.size();
    }
    return true;
}

} // namespace

bool render(const std::string &text, const fields &values, std::string &out, std::string &error) {
    out.clear();
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // The line keeps its newline, so one left out leaves no blank line behind; a last line
        // without a newline is taken whole.
        std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        if (line.starts_with(IF)) {
            const std::size_t close = line.find(CLOSE);
            if (close == std::string_view::npos) {
                error = "a condition left open: " + std::string(line);
                return false;
            }
            // For "{{if runs}}", IF is 5 characters and close is 9, which gives the 4 characters
            // "runs".
            const std::string name(line.substr(IF.size(), close - IF.size()));
            const auto it = values.find(name);
            if (it == values.end()) {
                error = "no figure for {{if " + name + "}}";
                return false;
            }
            // An empty text drops the line before fill sees it, so its other placeholders are not
            // looked up.
            if (it->second.empty())
                continue;
            line.remove_prefix(close + CLOSE.size());
        }
        if (!fill(line, values, out, error))
            return false;
    }
    return true;
}

} // namespace benchpage
