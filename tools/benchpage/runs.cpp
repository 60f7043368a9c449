// The set of runs: each run's JSON read once, the notes beside them, the
// figures as the page prints them, and the plots' data.
#include "runs.hpp"

#include "number.hpp"
#include "proc.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace benchpage {

// ---------------------------------------------------------------- a run's JSON

std::string run_figures::raw(const std::string &key) const {
    const json::value *v = object.find(key);
    return v == nullptr ? std::string() : v->text;
}

double run_figures::num(const std::string &key) const {
    return std::strtod(raw(key).c_str(), nullptr);
}

run_figures read_run(const std::string &path) {
    run_figures r;
    std::string text;
    r.found = proc::read_file(path, text);
    // What a run cut short wrote before the cut is kept, and no more.
    std::string error;
    if (r.found && !json::parse(text, r.object, error) && r.object.type != json::kind::object)
        r.object = json::value{};
    return r;
}

// ---------------------------------------------------------------- the set of runs

const run_figures &run_set::of(const std::string &name) {
    auto it = runs.find(name);
    if (it == runs.end())
        it = runs.emplace(name, read_run(dir + "/" + name + ".json")).first;
    return it->second;
}

std::string run_set::get(const std::string &name, const std::string &key) {
    return of(name).raw(key);
}

double run_set::value(const std::string &name, const std::string &key) {
    return printed_number(get(name, key));
}

std::string run_set::note(const std::string &file) const {
    std::string written;
    if (!proc::read_file(dir + "/" + file, written))
        return "";
    while (!written.empty() && written.back() == '\n')
        written.pop_back();
    return written;
}

bool run_set::text(const std::string &file, std::string &out) const {
    return proc::read_file(dir + "/" + file, out);
}

// ---------------------------------------------------------------- figures as printed

std::string grouped(long n) {
    const std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out = n < 0 ? "-" : "";
    for (std::size_t at = 0; at < digits.size(); ++at) {
        if (at > 0 && (digits.size() - at) % 3 == 0)
            out += ',';
        out += digits[at];
    }
    return out;
}

std::string holds(bool ok) {
    return ok ? "holds" : "**missed**";
}

// The JSON's decimal text read as precisely as the machine's long double
// holds it, so that a half is rounded as the decimal says.
std::string rounded(const std::string &v, int digits) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "%.*Lf", digits, std::strtold(v.c_str(), nullptr));
    return buf.data();
}

std::string quotient(const std::string &a, const std::string &b, int digits) {
    if (a.empty() || b.empty())
        return "-";
    const double y = std::strtod(b.c_str(), nullptr);
    return fixed(y != 0 ? std::strtod(a.c_str(), nullptr) / y : 0, digits);
}

double printed_number(const std::string &v) {
    return v.empty() || v == "-" ? std::nan("") : std::strtod(v.c_str(), nullptr);
}

long sum(run_set &s, const std::string &name, std::initializer_list<const char *> keys) {
    double n = 0;
    for (const char *k : keys)
        n += std::strtod(s.get(name, k).c_str(), nullptr);
    return std::lround(n);
}

// ---------------------------------------------------------------- the plots' data

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    if (!out) {
        std::fprintf(stderr, "virez-bench-page: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

namespace {

// One column of a plot's row: the figure, or "?" where it is absent.
std::string cell(run_set &s, const std::string &name, const std::string &key) {
    const std::string v = s.get(name, key);
    return " " + (v.empty() ? std::string("?") : v);
}

} // namespace

bool write_plot_data(run_set &s) {
    for (const char *workload : {"closed", "open10"}) {
        std::string text;
        for (const long g : SERVER_GAMES) {
            text += std::to_string(g);
            for (const char *system : {"virez", "socat", "direct"})
                for (const char *quantile : {"p50", "p99", "p999"})
                    text += cell(s, std::string(workload) + "-" + std::to_string(g),
                                 std::string(system) + "_rtt_" + quantile + "_us");
            text += "\n";
        }
        if (!write_file(s.dir + "/" + workload + ".dat", text))
            return false;
    }
    std::string text;
    for (const long g : BROWSER_GAMES) {
        text += std::to_string(g);
        for (const char *path : {"tcp", "lighttpd", "wss", "websockify"})
            for (const char *key : {"virez_rtt_p50_us", "virez_rtt_p99_us", "server_cpu_us_per_message",
                                    "bridge_cpu_us_per_message"})
                text += cell(s, "browser-closed-" + std::to_string(g) + "-" + path, key);
        text += "\n";
    }
    return write_file(s.dir + "/browser.dat", text);
}

} // namespace benchpage
