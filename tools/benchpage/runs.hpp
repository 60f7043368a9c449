// A set of make bench's runs as the page reads them: each run's JSON (through
// the tree's JSON reader), the notes the set keeps beside them, the figures
// as the page prints them, and the data of the page's plots.
#pragma once

#include "json.hpp"

#include <array>
#include <initializer_list>
#include <map>
#include <string>

namespace benchpage {

// One run's figures as its JSON has them: a flat object of numbers, strings
// and the verdict.
struct run_figures {
    bool found = false; // the file could be read (a run not made leaves it empty)
    json::value object;

    // The value as written (a string's characters); empty when absent.
    [[nodiscard]] std::string raw(const std::string &key) const;
    // The value as a number; 0 when absent.
    [[nodiscard]] double num(const std::string &key) const;
    [[nodiscard]] long whole(const std::string &key) const { return static_cast<long>(num(key)); }
    [[nodiscard]] bool has(const std::string &key) const { return object.find(key) != nullptr; }
    // The run's own verdict: every check passed.
    [[nodiscard]] bool verified() const { return raw("verified") == "true"; }
};
// The JSON of one run; not found when the file cannot be read. A file cut
// short keeps the figures before the cut.
run_figures read_run(const std::string &path);

// A set of runs in a directory, NAME.json each, and the notes the set keeps
// beside them; each run's JSON read once.
struct run_set {
    std::string dir;
    std::map<std::string, run_figures> runs;

    const run_figures &of(const std::string &name);
    // A figure as the run's JSON writes it; empty when the run or the
    // figure is absent.
    std::string get(const std::string &name, const std::string &key);
    bool has(const std::string &name, const std::string &key) { return !get(name, key).empty(); }
    // A figure for a target's test: NaN when absent, so that no comparison
    // holds.
    double value(const std::string &name, const std::string &key);
    // A note's text (DIR/file), its last line ends taken off; empty when
    // absent.
    [[nodiscard]] std::string note(const std::string &file) const;
    // DIR/file's whole text; false when it cannot be read.
    bool text(const std::string &file, std::string &out) const;
    [[nodiscard]] bool readable(const std::string &file) const {
        std::string ignored;
        return text(file, ignored);
    }
};

// The games of the set's runs, which scripts/bench asks for (--games-of
// server, 2core or browser) and the page has a row for.
inline constexpr std::array<long, 4> SERVER_GAMES{1, 100, 1000, 9000};
inline constexpr std::array<long, 3> TWO_CORE_GAMES{1, 100, 1000};
inline constexpr std::array<long, 4> BROWSER_GAMES{1, 100, 1000, 4000};

// 1234567 as "1,234,567".
std::string grouped(long n);
// A target's verdict: "holds" or "**missed**".
std::string holds(bool ok);
// A figure rounded to digits as the page prints it; an absent one as 0.
std::string rounded(const std::string &v, int digits);
// a / b rounded to digits (0 when b is 0), or a dash when either is absent.
std::string quotient(const std::string &a, const std::string &b, int digits);
// A figure as the page printed it, for a target's test: NaN when absent or a
// dash.
double printed_number(const std::string &v);
// The sum of a run's figures, an absent one as 0, as a whole number.
long sum(run_set &s, const std::string &name, std::initializer_list<const char *> keys);
// Writes a whole file; false, saying why, when it cannot.
bool write_file(const std::string &path, const std::string &text);
// DIR/closed.dat and open10.dat (games, then p50, p99 and p99.9 for virez,
// socat and direct) and browser.dat (games, then p50, p99, the server's and
// the bridge's CPU per message over TCP, lighttpd, wss and websockify), "?"
// where a run or a baseline is absent, for tools/bench/plots.gp.
bool write_plot_data(run_set &s);

} // namespace benchpage
