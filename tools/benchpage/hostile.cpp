// The hostile load: each case's attack in words beside what the honest
// players saw, and the targets over all the cases.
#include "hostile.hpp"

#include "lobby.hpp"
#include "number.hpp"
#include "runs.hpp"

#include <algorithm>
#include <array>

namespace benchpage {

namespace {

struct hostile_case {
    const char *file; // hostile-FILE.json
    const char *label;
};

constexpr std::array<hostile_case, 6> HOSTILE_CASES{{
    {"silent", "silent handshakes, held and renewed"},
    {"trickle", "the version string a byte every 4 s"},
    {"flood", "one source opening connections until refused, no edge rules"},
    {"flood-edge", "the same with the nftables rules loaded"},
    {"foreign-origin", "WebSocket upgrades from a foreign Origin"},
    {"bridge-silent", "silent WebSockets through the bridge, the page's own Origin"},
}};
constexpr std::size_t SILENT = 0;
constexpr std::size_t FLOOD_EDGE = 3;
constexpr std::size_t FOREIGN_ORIGIN = 4;

using case_runs = std::array<run_figures, HOSTILE_CASES.size()>;

// A flood: how far it got, and what the server's backlog refused or dropped.
std::string flood_words(const run_figures &f) {
    const long first = f.whole("attack_held_at_first_refusal");
    const long dropped = f.whole("attack_timed_out") + f.whole("attack_never_greeted");
    return grouped(f.whole("attack_connects")) + " connects, at most " +
           grouped(f.whole("attack_held_peak")) + " held; " +
           (first < 0 ? std::string("never refused")
                      : grouped(f.whole("attack_refused")) + " refused with a reset, the first while " +
                            grouped(first) + " were held") +
           (dropped == 0 ? std::string()
                         : "; " + grouped(dropped) +
                               " SYNs dropped or connections never accepted (the server's backlog full)");
}

// What the attack did and met, in words.
std::string attack_words(const std::string &file, const run_figures &f) {
    const std::string n = grouped(f.whole("attackers"));
    if (file == "silent")
        return n + " held (" + grouped(f.whole("attack_held_peak")) + " at the peak), " +
               grouped(f.whole("attack_rejected")) + " answered EP and renewed";
    if (file == "trickle")
        return n + " clients, " + grouped(f.whole("attack_trickled_bytes")) + " bytes sent, " +
               grouped(f.whole("attack_rejected")) + " answered EP";
    if (file == "flood" || file == "flood-edge")
        return flood_words(f);
    if (file == "foreign-origin")
        return grouped(f.whole("attack_connected")) + " upgrades from " + grouped(f.whole("attackers")) +
               " at once: " + grouped(f.whole("upgrades_forbidden")) + " answered 403, " +
               grouped(f.whole("upgrades_accepted")) + " let through; the bridge opened " +
               grouped(f.whole("bridge_to_server")) + " connections to the server, for " +
               grouped(f.whole("honest_players")) + " honest WebSockets";
    return n + " held (" + grouped(f.whole("attack_held_peak")) + " at the peak), " +
           grouped(f.whole("attack_closed_by_peer")) + " closed by the bridge and renewed";
}

std::string idle_peak_after(const run_figures &f, const std::string &prefix, const std::string &suffix) {
    return grouped(f.whole(prefix + "_before" + suffix)) + " / " +
           grouped(f.whole(prefix + "_peak" + suffix)) + " / " + grouped(f.whole(prefix + "_after" + suffix));
}

// One case's row, its line end included.
std::string case_row(const hostile_case &c, const run_figures &f) {
    if (!f.found)
        return "| " + std::string(c.label) + " | not run |||||||\n";
    const bool bridge = f.has("bridge_fds_before");
    const long players = f.whole("honest_players");
    const long seated = f.whole("honest_seated");
    return "| " + std::string(c.label) + " | " + attack_words(c.file, f) + " | " +
           fixed(f.num("honest_seat_p50_ms"), 2) + " / " + fixed(f.num("honest_seat_p99_ms"), 2) + " | " +
           grouped(f.whole("honest_games_verified")) + " of " + grouped(f.whole("honest_games")) +
           (seated == players ? std::string()
                              : "; **" + grouped(players - seated) + " players not seated**") +
           " | " + grouped(f.whole("honest_bytes_wrong")) + " | " + idle_peak_after(f, "server_rss", "_kib") +
           " | " + idle_peak_after(f, "server_fds", "") + " | " +
           (bridge ? idle_peak_after(f, "bridge_pss", "_kib") : "-") + " | " +
           (bridge ? idle_peak_after(f, "bridge_fds", "") : "-") + " |\n";
}

// "yes" when the case was run, for the template's {{if}}; empty otherwise.
std::string run_mark(const run_figures &f) {
    return f.found ? "yes" : "";
}

// The targets of single cases: the silent handshakes, the flood with the
// edge rules, the foreign origin.
void case_targets(const case_runs &runs, fields &f) {
    const run_figures &silent = runs[SILENT];
    const run_figures &edge = runs[FLOOD_EDGE];
    const run_figures &foreign = runs[FOREIGN_ORIGIN];
    f["silent_run"] = run_mark(silent);
    f["silent_attackers"] = grouped(silent.whole("attackers"));
    f["silent_seat_p99"] = fixed(silent.num("honest_seat_p99_ms"), 2);
    f["silent_holds"] = holds(silent.num("honest_seat_p99_ms") <= 100 && silent.verified());
    f["edge_run"] = run_mark(edge);
    f["edge_seat_p99"] = fixed(edge.num("honest_seat_p99_ms"), 2);
    f["edge_holds"] = holds(edge.num("honest_seat_p99_ms") <= 1000 && edge.verified());
    f["foreign_run"] = run_mark(foreign);
    f["foreign_accepted"] = grouped(foreign.whole("upgrades_accepted"));
    f["foreign_connected"] = grouped(foreign.whole("attack_connected"));
    f["foreign_bridge_to_server"] = grouped(foreign.whole("bridge_to_server"));
    f["foreign_honest"] = grouped(foreign.whole("honest_players"));
    f["foreign_holds"] = holds(foreign.whole("upgrades_accepted") == 0 &&
                               foreign.whole("bridge_to_server") == foreign.whole("honest_players"));
}

// The target over every case: no honest byte lost, every honest game
// verified, every case run.
void all_cases_target(const case_runs &runs, fields &f) {
    long wrong = 0;
    long runs_made = 0;
    long games = 0;
    long verified = 0;
    for (const run_figures &r : runs)
        if (r.found) {
            wrong += r.whole("honest_bytes_wrong");
            games += r.whole("honest_games");
            verified += r.whole("honest_games_verified");
            ++runs_made;
        }
    f["hostile_bytes_wrong"] = grouped(wrong);
    f["hostile_cases_run"] = std::to_string(runs_made);
    f["hostile_games_verified"] = grouped(verified);
    f["hostile_games"] = grouped(games);
    f["hostile_bytes_holds"] =
        holds(wrong == 0 && verified == games && runs_made == static_cast<long>(runs.size()));
}

} // namespace

bool hostile_fields(const std::string &dir, fields &out) {
    case_runs runs;
    bool any = false;
    for (std::size_t at = 0; at < HOSTILE_CASES.size(); ++at) {
        runs.at(at) = read_run(dir + "/hostile-" + HOSTILE_CASES.at(at).file + ".json");
        any = any || runs.at(at).found;
    }
    if (!any)
        return false;
    const run_figures &first =
        *std::find_if(runs.begin(), runs.end(), [](const run_figures &r) { return r.found; });
    out["honest_players"] = grouped(first.whole("honest_players"));
    std::string rows;
    for (std::size_t at = 0; at < HOSTILE_CASES.size(); ++at)
        rows += case_row(HOSTILE_CASES.at(at), runs.at(at));
    rows.pop_back();
    out["hostile_rows"] = rows;
    case_targets(runs, out);
    all_cases_target(runs, out);
    lobby_fields(dir, out);
    return true;
}

} // namespace benchpage
