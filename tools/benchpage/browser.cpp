// The browser path: a row for each run through a bridge or over TCP, why a
// run was not made, and the targets.
#include "browser.hpp"

#include "number.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

namespace benchpage {

namespace {

// What went wrong in a run, all counts together.
long errors(run_set &s, const std::string &n) {
    return sum(s, n,
               {"virez_lost", "virez_reordered", "virez_corrupted", "virez_undelivered",
                "virez_games_cut_off", "bad_endings", "websockets_broken", "launches_missing",
                "launches_malformed"});
}

// Whether a run of the browser path was made and its report written; not
// when it could not be made (or was never tried).
bool made(run_set &s, const std::string &n) {
    return s.of(n).has("verified");
}

// Whether the run was tried: its bench left a report.
bool tried(const run_set &s, const std::string &n) {
    return s.readable(n + ".err");
}

// The lines of a text, the last one's end taken as given.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Through websockify, the first exception its log gives, with how many
// WebSockets it had carried to the server by then; or nothing.
std::string websockify_exception(const std::string &log) {
    const std::vector<std::string> lines = lines_of(log);
    const std::string exception = "handler exception";
    const auto first = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.find(exception) != std::string::npos;
    });
    if (first == lines.end())
        return "";
    const std::size_t at = first->rfind(exception + ": ");
    const auto reached = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("connecting to") != std::string::npos;
    });
    return "; websockify: " + (at == std::string::npos ? *first : first->substr(at + exception.size() + 2)) +
           " after " + std::to_string(reached) + " WebSockets had reached the server";
}

// Why a run could not be made, on one line: the last lines of the bench's
// report (NAME.err) and, through websockify, what its log (NAME.bridge.log)
// tells.
std::string failure(const run_set &s, const std::string &n) {
    std::string text;
    if (std::string err; s.text(n + ".err", err)) {
        const std::vector<std::string> lines = lines_of(err);
        for (std::size_t at = lines.size() > 3 ? lines.size() - 3 : 0; at < lines.size(); ++at)
            text += lines[at] + " ";
    } else {
        text = "no report ";
    }
    if (std::string log; n.ends_with("-websockify") && s.text(n + ".bridge.log", log))
        text += websockify_exception(log);
    // No blank before a semicolon, nor at the end.
    std::string out;
    for (const char c : text) {
        if (c == ';')
            while (!out.empty() && out.back() == ' ')
                out.pop_back();
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// One row of the browser path's table, its line end included.
std::string path_row(run_set &s, const std::string &n, const std::string &label, long games) {
    const std::string head = "| " + std::to_string(games) + " | " + label + " | ";
    if (const std::string why = s.note(n + ".skipped"); !why.empty())
        return head + "not run: " + why + " |||||||||||\n";
    if (!made(s, n))
        return head + (tried(s, n) ? "**could not be run**: " + failure(s, n) : std::string("not run")) +
               " |||||||||||\n";
    const std::string server_cpu = s.get(n, "server_cpu_us_per_message");
    const std::string bridge_cpu = s.get(n, "bridge_cpu_us_per_message");
    std::string bridge = "- | - | - | - | -";
    if (!bridge_cpu.empty())
        bridge = rounded(bridge_cpu, 2) + " | " + quotient(bridge_cpu, server_cpu, 2) + "x | " +
                 rounded(s.get(n, "bridge_pss_per_websocket_kib"), 1) + " | " +
                 quotient(s.get(n, "bridge_pss_peak_kib"), "1024", 1) + " | " +
                 s.get(n, "bridge_processes_peak") + ", " + s.get(n, "bridge_fds_peak");
    const long errs = errors(s, n);
    return head + rounded(s.get(n, "handshakes_per_s"), 0) + " | " +
           rounded(s.get(n, "virez_rtt_p50_us"), 0) + " | " + rounded(s.get(n, "virez_rtt_p99_us"), 0) +
           " | " + rounded(s.get(n, "virez_messages_per_s"), 0) + " | " + rounded(server_cpu, 2) + " | " +
           bridge + " | " + rounded(s.get(n, "virez_messages_verified"), 0) + ", " +
           (errs == 0 ? "0" : "**" + std::to_string(errs) + "**") + " |\n";
}

// ", by N%" (up to, with several figures) when a ratio rounded for the page
// is past its bound.
std::string past(const std::string &ratio, double bound, const char *by) {
    const double w = printed_number(ratio);
    return w > bound ? std::string(by) + fixed((w / bound - 1) * 100, 0) + "%" : "";
}

constexpr const char *HOLD = "browser-hold-4000-lighttpd";

// The bridge's CPU against the server's in each lighttpd run and the hold,
// and the target on the worst, as the page rounds it.
void bridge_cpu_fields(run_set &s, fields &f) {
    std::vector<std::string> runs(BROWSER_GAMES.size());
    std::transform(BROWSER_GAMES.begin(), BROWSER_GAMES.end(), runs.begin(),
                   [](long g) { return "browser-closed-" + std::to_string(g) + "-lighttpd"; });
    runs.emplace_back(HOLD);
    std::string list;
    std::string worst = "0";
    for (const std::string &n : runs) {
        const std::string r =
            quotient(s.get(n, "bridge_cpu_us_per_message"), s.get(n, "server_cpu_us_per_message"), 2);
        if (r == "-")
            continue;
        list += (list.empty() ? "" : ", ") + r + "x";
        if (printed_number(r) > printed_number(worst))
            worst = r;
    }
    f["bridge_cpu_ratios"] = list.empty() ? "-" : list;
    f["bridge_cpu_holds"] =
        holds(printed_number(worst) <= 1.5 && printed_number(worst) > 0) + past(worst, 1.5, ", by up to ");
}

// Where websockify stopped, and why.
std::string websockify_stop(run_set &s) {
    long held = 0;
    for (const long g : BROWSER_GAMES) {
        const std::string n = "browser-closed-" + std::to_string(g) + "-websockify";
        if (const std::string why = s.note(n + ".skipped"); !why.empty())
            return "it held " + std::to_string(held) + " games and was not run at " + std::to_string(g) +
                   ": " + why;
        if (tried(s, n) && !made(s, n))
            return "it held " + std::to_string(held) + " games and failed at " + std::to_string(g) + ": " +
                   failure(s, n);
        held = g;
    }
    return "it ran at every number of games";
}

void rows_fields(run_set &s, fields &f) {
    std::string rows;
    for (const long g : BROWSER_GAMES) {
        const std::string n = "browser-closed-" + std::to_string(g) + "-";
        rows += path_row(s, n + "tcp", "TCP", g);
        rows += path_row(s, n + "lighttpd", "lighttpd", g);
        if (g != 4000)
            rows += path_row(s, n + "wss", "lighttpd, wss", g);
        rows += path_row(s, n + "websockify", "websockify", g);
    }
    rows += path_row(s, "browser-hold-4000-tcp", "TCP, 1 message/s per player", 4000);
    rows += path_row(s, HOLD, "lighttpd, 1 message/s per player", 4000);
    rows.pop_back();
    f["browser_rows"] = rows;
}

void opening_fields(run_set &s, fields &f) {
    f["browser_duration"] = s.get("browser-closed-1-tcp", "duration_s");
    f["hold_duration"] = s.get(HOLD, "duration_s");
    const std::string load_start = s.note("browser-load-start");
    const std::string load_end = s.note("browser-load-end");
    f["browser_load_start"] = load_start.empty() ? "?" : load_start;
    f["browser_load_end"] = load_end.empty() ? "?" : load_end;
}

void websockify_fields(run_set &s, fields &f) {
    const std::string websockify100 = "browser-closed-100-websockify";
    const std::string wss1000 = "browser-closed-1000-wss";
    f["websockify_stop"] = websockify_stop(s);
    f["websockify100_processes"] = s.get(websockify100, "bridge_processes_peak");
    f["websockify100_fds"] = s.get(websockify100, "bridge_fds_peak");
    f["websockify100_pss"] = rounded(s.get(websockify100, "bridge_pss_per_websocket_kib"), 0);
    f["wss1000_handshakes"] = rounded(s.get(wss1000, "handshakes_per_s"), 0);
    f["wss100_handshakes"] = rounded(s.get("browser-closed-100-wss", "handshakes_per_s"), 0);
    f["lighttpd1000_handshakes"] = rounded(s.get("browser-closed-1000-lighttpd", "handshakes_per_s"), 0);
    f["wss_8000_seat_s"] = quotient("8000", s.get(wss1000, "handshakes_per_s"), 0);
}

void targets_fields(run_set &s, fields &f) {
    const std::string tcp1 = "browser-closed-1-tcp";
    const std::string lighttpd1 = "browser-closed-1-lighttpd";
    const std::string lighttpd1000 = "browser-closed-1000-lighttpd";
    bridge_cpu_fields(s, f);
    f["lighttpd1000_pss"] = rounded(s.get(lighttpd1000, "bridge_pss_per_websocket_kib"), 1);
    f["wss1000_pss"] = rounded(s.get("browser-closed-1000-wss", "bridge_pss_per_websocket_kib"), 1);
    f["pss_holds"] = holds(s.value(lighttpd1000, "bridge_pss_per_websocket_kib") <= 64);
    const long hold_errors = errors(s, HOLD);
    f["hold_verified"] = rounded(s.get(HOLD, "virez_messages_verified"), 0);
    f["hold_errors"] = std::to_string(hold_errors);
    f["hold_launches"] = s.get(HOLD, "launches");
    f["hold_bridge_fds"] = s.get(HOLD, "bridge_fds_peak");
    f["hold_holds"] = holds(hold_errors == 0 && s.value(HOLD, "launches") == 4000);
    const std::string p50_ratio =
        quotient(s.get(lighttpd1, "virez_rtt_p50_us"), s.get(tcp1, "virez_rtt_p50_us"), 2);
    f["lighttpd1_p50"] = rounded(s.get(lighttpd1, "virez_rtt_p50_us"), 0);
    f["tcp1_p50"] = rounded(s.get(tcp1, "virez_rtt_p50_us"), 0);
    f["p50_ratio"] = p50_ratio;
    f["p50_holds"] = holds(printed_number(p50_ratio) <= 1.5) + past(p50_ratio, 1.5, ", by ");
    f["hold_bridge_cpu_per_crossing"] = quotient(s.get(HOLD, "bridge_cpu_us_per_message"), "2", 1);
    f["hold_server_cpu"] = rounded(s.get(HOLD, "server_cpu_us_per_message"), 2);
}

} // namespace

void browser_fields(run_set &s, fields &out) {
    opening_fields(s, out);
    rows_fields(s, out);
    websockify_fields(s, out);
    targets_fields(s, out);
}

} // namespace benchpage
