// virez-bench's report: the figures of a run beside its baselines, as a
// table or as one JSON object.
#include "report.hpp"

#include "json.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

double us(std::uint64_t ns) {
    return static_cast<double>(ns) / 1e3;
}

struct figure {
    const char *key;
    const char *label;
    double (*of)(const result &);
    bool ratio;
};

constexpr std::array<figure, 13> FIGURES{{
    {"rtt_p50_us", "round trip p50 (us)", [](const result &r) { return us(r.total.rtt.quantile(0.50)); },
     true},
    {"rtt_p90_us", "round trip p90 (us)", [](const result &r) { return us(r.total.rtt.quantile(0.90)); },
     true},
    {"rtt_p99_us", "round trip p99 (us)", [](const result &r) { return us(r.total.rtt.quantile(0.99)); },
     true},
    {"rtt_p999_us", "round trip p99.9 (us)", [](const result &r) { return us(r.total.rtt.quantile(0.999)); },
     true},
    {"rtt_max_us", "round trip max (us)", [](const result &r) { return us(r.total.rtt.max); }, true},
    {"round_trips", "round trips", [](const result &r) { return static_cast<double>(r.total.rtt.count); },
     false},
    {"messages_per_s", "messages delivered per second",
     [](const result &r) { return r.window_s > 0 ? static_cast<double>(r.window_msgs) / r.window_s : 0; },
     true},
    {"messages_verified", "messages verified",
     [](const result &r) { return static_cast<double>(r.total.verified); }, false},
    {"lost", "lost", [](const result &r) { return static_cast<double>(r.total.lost); }, false},
    {"undelivered", "undelivered after the drain",
     [](const result &r) { return static_cast<double>(r.total.undelivered); }, false},
    {"reordered", "reordered", [](const result &r) { return static_cast<double>(r.total.reordered); }, false},
    {"corrupted", "corrupted", [](const result &r) { return static_cast<double>(r.total.corrupted); }, false},
    {"games_cut_off", "games ended early",
     [](const result &r) { return static_cast<double>(r.total.cut_off); }, false},
}};

double handshake_rate(const totals &t) {
    return t.seat_ns > 0 ? static_cast<double>(t.handshakes) * 1e9 / static_cast<double>(t.seat_ns) : 0;
}
double launch_mean_ms(const totals &t) {
    return t.launches > 0 ? t.launch_dev_sum_ns / static_cast<double>(t.launches) / 1e6 : 0;
}
double cpu_per_message_us(const result &r) {
    return r.window_msgs > 0 ? r.cpu_window_s * 1e6 / static_cast<double>(r.window_msgs) : 0;
}
double rss_per_game_kib(const result &r, long games) {
    return static_cast<double>(r.peak.rss_kib - r.before.rss_kib) / static_cast<double>(games);
}
// The bridge handles each message twice, once each way; per message
// delivered, as the server's figure is.
double bridge_cpu_per_message_us(const result &r) {
    return r.window_msgs > 0 ? r.bridge_cpu_window_s * 1e6 / static_cast<double>(r.window_msgs) : 0;
}
// Two WebSockets a game; the growth of the anonymous part of the PSS.
double pss_per_websocket_kib(const result &r, long games) {
    return static_cast<double>(r.bridge_peak.pss_anon_kib - r.bridge_before.pss_anon_kib) /
           static_cast<double>(2 * games);
}

std::string workload_name(const options &opt) {
    if (opt.idle)
        return "idle";
    return opt.rate > 0 ? "open" : "closed";
}

double ratio(double of, double to) {
    return to > 0 ? of / to : 0;
}

} // namespace

bool failed(const result &r) {
    const totals &t = r.total;
    return t.lost + t.undelivered + t.reordered + t.corrupted + t.bad_endings + t.cut_off + t.ws_broken +
               t.launches_missing + t.launches_malformed !=
           0;
}

void report_json(const options &opt, const result &virez, const result *direct, const result *socat) {
    const totals &t = virez.total;
    std::printf("{\n");
    std::printf("  \"games\": %ld,\n  \"workload\": %s,\n  \"rate\": %g,\n  \"duration_s\": %g,\n", opt.games,
                json::quoted(workload_name(opt)).c_str(), opt.rate, opt.duration);
    std::printf("  \"mix_ball\": %u,\n  \"mix_tally\": %u,\n  \"mix_bad\": %u,\n  \"processes\": %d,\n",
                opt.mix[0], opt.mix[1], opt.mix[2], virez.processes);
    std::printf("  \"handshakes_per_s\": %.0f,\n", handshake_rate(t));
    std::printf("  \"launches\": %" PRIu64 ",\n  \"launches_missing\": %" PRIu64
                ",\n  \"launches_malformed\": %" PRIu64 ",\n  \"launches_late\": %" PRIu64 ",\n",
                t.launches, t.launches_missing, t.launches_malformed, t.launches_late);
    std::printf("  \"launch_mean_dev_ms\": %.3f,\n  \"launch_worst_dev_ms\": %.3f,\n", launch_mean_ms(t),
                static_cast<double>(t.launch_dev_worst_ns) / 1e6);
    std::printf("  \"bad_endings\": %" PRIu64 ",\n", t.bad_endings);
    if (opt.via)
        std::printf("  \"via\": %s,\n  \"websockets_broken\": %" PRIu64 ",\n",
                    json::quoted(opt.bridge.text).c_str(), t.ws_broken);
    if (virez.bridge_before.ok) {
        std::printf("  \"bridge_cpu_us_per_message\": %.4g,\n", bridge_cpu_per_message_us(virez));
        std::printf("  \"bridge_pss_before_kib\": %ld,\n  \"bridge_pss_peak_kib\": %ld,\n"
                    "  \"bridge_pss_after_kib\": %ld,\n",
                    virez.bridge_before.pss_kib, virez.bridge_peak.pss_kib, virez.bridge_after.pss_kib);
        std::printf("  \"bridge_pss_anon_before_kib\": %ld,\n  \"bridge_pss_anon_peak_kib\": %ld,\n",
                    virez.bridge_before.pss_anon_kib, virez.bridge_peak.pss_anon_kib);
        std::printf("  \"bridge_pss_per_websocket_kib\": %.2f,\n", pss_per_websocket_kib(virez, opt.games));
        std::printf("  \"bridge_processes_peak\": %ld,\n  \"bridge_fds_before\": %ld,\n"
                    "  \"bridge_fds_peak\": %ld,\n  \"bridge_fds_after\": %ld,\n",
                    virez.bridge_peak.processes, virez.bridge_before.fds, virez.bridge_peak.fds,
                    virez.bridge_after.fds);
    }
    for (const figure &f : FIGURES) {
        std::printf("  \"virez_%s\": %.15g,\n", f.key, f.of(virez));
        if (direct != nullptr) {
            std::printf("  \"direct_%s\": %.15g,\n", f.key, f.of(*direct));
            if (f.ratio)
                std::printf("  \"ratio_%s\": %.4g,\n", f.key, ratio(f.of(virez), f.of(*direct)));
        }
        if (socat != nullptr) {
            std::printf("  \"socat_%s\": %.15g,\n", f.key, f.of(*socat));
            if (f.ratio)
                std::printf("  \"ratio_socat_%s\": %.4g,\n", f.key, ratio(f.of(virez), f.of(*socat)));
        }
    }
    if (direct != nullptr)
        std::printf("  \"direct_bad_endings\": %" PRIu64 ",\n", direct->total.bad_endings);
    if (socat != nullptr)
        std::printf("  \"socat_bad_endings\": %" PRIu64 ",\n  \"socat_processes\": %ld,\n",
                    socat->total.bad_endings, opt.games);
    if (virez.before.ok) {
        std::printf("  \"server_cpu_us_per_message\": %.4g,\n", cpu_per_message_us(virez));
        std::printf(
            "  \"server_rss_before_kib\": %ld,\n  \"server_rss_peak_kib\": %ld,\n  \"server_rss_after_kib\": "
            "%ld,\n",
            virez.before.rss_kib, virez.peak.rss_kib, virez.after.rss_kib);
        std::printf("  \"server_rss_per_game_kib\": %.2f,\n", rss_per_game_kib(virez, opt.games));
        std::printf(
            "  \"server_threads_before\": %ld,\n  \"server_threads_peak\": %ld,\n  \"server_threads_after\": "
            "%ld,\n",
            virez.before.threads, virez.peak.threads, virez.after.threads);
        std::printf(
            "  \"server_fds_before\": %ld,\n  \"server_fds_peak\": %ld,\n  \"server_fds_after\": %ld,\n",
            virez.before.fds, virez.peak.fds, virez.after.fds);
    }
    const bool all_verified =
        !failed(virez) && (direct == nullptr || !failed(*direct)) && (socat == nullptr || !failed(*socat));
    std::printf("  \"verified\": %s\n}\n", all_verified ? "true" : "false");
}

namespace {

// The table's opening: the workload, admission and the launches.
void table_opening(const options &opt, const result &virez) {
    const totals &t = virez.total;
    if (opt.via)
        std::printf("virez-bench: %ld games through the bridge at %s, %s loop", opt.games,
                    opt.bridge.text.c_str(),
                    opt.idle ? "no traffic, idle" : (opt.rate > 0 ? "open" : "closed"));
    else
        std::printf("virez-bench: %ld games on %s:%u, %s loop", opt.games, opt.host.c_str(), opt.port,
                    opt.idle ? "no traffic, idle" : (opt.rate > 0 ? "open" : "closed"));
    if (opt.rate > 0)
        std::printf(" at %g messages/s per player", opt.rate);
    std::printf(", mix ball %u tally %u bad tag %u, %g s, %d process%s\n\n", opt.mix[0], opt.mix[1],
                opt.mix[2], opt.duration, virez.processes, virez.processes == 1 ? "" : "es");
    std::printf("  admission        %.0f handshakes/s (%" PRIu64 " handshakes)\n", handshake_rate(t),
                t.handshakes);
    std::printf("  launch           mean %+.3f ms, worst %.3f ms from %d s after P2; %" PRIu64 " of %" PRIu64
                " within 20 ms, %" PRIu64 " missing, %" PRIu64 " malformed\n\n",
                launch_mean_ms(t), static_cast<double>(t.launch_dev_worst_ns) / 1e6, COUNTDOWN_SECONDS,
                t.launches - t.launches_late, t.launches, t.launches_missing, t.launches_malformed);
}

// The figures of virez beside the baselines run, with their ratios.
void table_figures(const result &virez, const result *direct, const result *socat) {
    const totals &t = virez.total;
    // Without socat, virez, direct and their ratio; with it, each ratio
    // beside the figures it compares.
    std::printf("  %-30s %14s", "", "virez");
    if (socat != nullptr)
        std::printf(" %14s %9s", "socat", "vs socat");
    if (direct != nullptr)
        std::printf(" %14s %*s", "direct", socat != nullptr ? 9 : 8,
                    socat != nullptr ? "vs direct" : "ratio");
    std::printf("\n");
    for (const figure &f : FIGURES) {
        std::printf("  %-30s %14.1f", f.label, f.of(virez));
        if (socat != nullptr) {
            std::printf(" %14.1f", f.of(*socat));
            if (f.ratio && f.of(*socat) > 0)
                std::printf(" %8.2fx", f.of(virez) / f.of(*socat));
            else if (direct != nullptr)
                std::printf(" %9s", "");
        }
        if (direct != nullptr) {
            std::printf(" %14.1f", f.of(*direct));
            if (f.ratio && f.of(*direct) > 0)
                std::printf(" %*.2fx", socat != nullptr ? 8 : 7, f.of(virez) / f.of(*direct));
        }
        std::printf("\n");
    }
    std::printf("  %-30s %14" PRIu64, "games ended wrongly", t.bad_endings);
    if (socat != nullptr) {
        std::printf(" %14" PRIu64, socat->total.bad_endings);
        if (direct != nullptr)
            std::printf(" %9s %14" PRIu64, "", direct->total.bad_endings);
    }
    std::printf("\n");
}

// The server's and the bridge's figures before, at the peak and after.
void table_processes(const options &opt, const result &virez) {
    const totals &t = virez.total;
    if (virez.before.ok) {
        std::printf("\n  server (pid %d)         before       peak      after\n", opt.server_pid);
        std::printf("  resident memory (KiB) %9ld  %9ld  %9ld   (%.2f KiB per game)\n", virez.before.rss_kib,
                    virez.peak.rss_kib, virez.after.rss_kib, rss_per_game_kib(virez, opt.games));
        std::printf("  threads               %9ld  %9ld  %9ld\n", virez.before.threads, virez.peak.threads,
                    virez.after.threads);
        std::printf("  descriptors           %9ld  %9ld  %9ld\n", virez.before.fds, virez.peak.fds,
                    virez.after.fds);
        std::printf("  CPU per message       %.3f us (%.2f s over %" PRIu64 " messages)\n",
                    cpu_per_message_us(virez), virez.cpu_window_s, virez.window_msgs);
    }
    if (opt.via)
        std::printf("\n  WebSockets broken     %" PRIu64 "%s%s\n", t.ws_broken,
                    virez.ws_note.empty() ? "" : ", the first: ", virez.ws_note.c_str());
    if (virez.bridge_before.ok) {
        std::printf("\n  bridge (pid %d, children included)  before       peak      after\n", opt.bridge_pid);
        std::printf("  memory, PSS (KiB)     %9ld  %9ld  %9ld\n", virez.bridge_before.pss_kib,
                    virez.bridge_peak.pss_kib, virez.bridge_after.pss_kib);
        std::printf("  anonymous PSS (KiB)   %9ld  %9ld  %9ld   (%.2f KiB per WebSocket)\n",
                    virez.bridge_before.pss_anon_kib, virez.bridge_peak.pss_anon_kib,
                    virez.bridge_after.pss_anon_kib, pss_per_websocket_kib(virez, opt.games));
        std::printf("  processes             %9ld  %9ld  %9ld\n", virez.bridge_before.processes,
                    virez.bridge_peak.processes, virez.bridge_after.processes);
        std::printf("  descriptors           %9ld  %9ld  %9ld\n", virez.bridge_before.fds,
                    virez.bridge_peak.fds, virez.bridge_after.fds);
        std::printf("  CPU per message       %.3f us (%.2f s over %" PRIu64
                    " messages, each handled twice)\n",
                    bridge_cpu_per_message_us(virez), virez.bridge_cpu_window_s, virez.window_msgs);
    }
}

} // namespace

void report_table(const options &opt, const result &virez, const result *direct, const result *socat) {
    table_opening(opt, virez);
    table_figures(virez, direct, socat);
    table_processes(opt, virez);
    std::printf("\n%s\n", failed(virez) || (direct != nullptr && failed(*direct)) ||
                                  (socat != nullptr && failed(*socat))
                              ? "FAILED: not every message and game checked out"
                              : "every message and game verified");
}

// ---------------------------------------------------------------- hostile load

namespace {

double ms(std::uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// The honest games' bytes that did not arrive as sent.
std::uint64_t bytes_wrong(const totals &t) {
    return t.lost + t.reordered + t.corrupted + t.undelivered + t.ws_broken;
}

// Games launched and ended as due: both players seated, the launch well
// formed, every message checked, the leave answered.
long games_verified(const totals &t) {
    const std::uint64_t bad = t.launches_malformed + t.bad_endings + t.cut_off;
    return t.launches > bad ? static_cast<long>(t.launches - bad) : 0;
}

} // namespace

bool attack_verified(const options &opt, const attack_result &r) {
    const totals &t = r.games;
    const long games = r.honest.players / 2;
    bool ok = r.honest.seated == r.honest.players && r.honest.unpaired == 0 && games_verified(t) == games &&
              static_cast<long>(t.launches) == games && t.launches_missing == 0 && bytes_wrong(t) == 0;
    if (r.before.ok)
        ok = ok && r.after.fds <= r.before.fds && r.after.threads <= r.before.threads;
    if (r.bridge_before.ok)
        ok = ok && r.bridge_after.fds <= r.bridge_before.fds;
    // Not one upgrade from another site's page is let through, and the
    // bridge opens a connection to the server for the honest players alone.
    if (opt.what == attack_case::foreign_origin)
        ok = ok && r.attack.upgrades_accepted == 0 && r.bridge_to_server == r.honest.players;
    return ok;
}

namespace {

// The server's and the bridge's figures of an attack: before, at the peak,
// after.
void attack_processes_json(const attack_result &r) {
    if (r.before.ok) {
        std::printf("  \"server_rss_before_kib\": %ld,\n  \"server_rss_peak_kib\": %ld,\n"
                    "  \"server_rss_after_kib\": %ld,\n",
                    r.before.rss_kib, r.peak.rss_kib, r.after.rss_kib);
        std::printf(
            "  \"server_fds_before\": %ld,\n  \"server_fds_peak\": %ld,\n  \"server_fds_after\": %ld,\n",
            r.before.fds, r.peak.fds, r.after.fds);
        std::printf("  \"server_threads_before\": %ld,\n  \"server_threads_peak\": %ld,\n"
                    "  \"server_threads_after\": %ld,\n",
                    r.before.threads, r.peak.threads, r.after.threads);
    }
    if (r.bridge_before.ok) {
        std::printf("  \"bridge_pss_before_kib\": %ld,\n  \"bridge_pss_peak_kib\": %ld,\n"
                    "  \"bridge_pss_after_kib\": %ld,\n",
                    r.bridge_before.pss_kib, r.bridge_peak.pss_kib, r.bridge_after.pss_kib);
        std::printf("  \"bridge_pss_anon_before_kib\": %ld,\n  \"bridge_pss_anon_peak_kib\": %ld,\n"
                    "  \"bridge_pss_anon_after_kib\": %ld,\n",
                    r.bridge_before.pss_anon_kib, r.bridge_peak.pss_anon_kib, r.bridge_after.pss_anon_kib);
        std::printf(
            "  \"bridge_fds_before\": %ld,\n  \"bridge_fds_peak\": %ld,\n  \"bridge_fds_after\": %ld,\n",
            r.bridge_before.fds, r.bridge_peak.fds, r.bridge_after.fds);
        std::printf("  \"bridge_processes_peak\": %ld,\n", r.bridge_peak.processes);
    }
}

} // namespace

void report_attack_json(const options &opt, const attack_result &r) {
    const attack_figures &a = r.attack;
    const honest_figures &h = r.honest;
    const totals &t = r.games;
    std::printf("{\n  \"case\": %s,\n  \"attackers\": %ld,\n  \"attack_source\": %s,\n",
                json::quoted(attack_case_name(opt.what)).c_str(), r.attackers,
                json::quoted(opt.attack_source).c_str());
    std::printf("  \"ramp_ms\": %.1f,\n  \"attack_held_at_start\": %ld,\n", ms(r.ramp_ns), r.held_at_start);
    const std::array<std::pair<const char *, std::uint64_t>, 12> counts{{
        {"attack_connects", a.connects},
        {"attack_connected", a.connected},
        {"attack_never_greeted", a.never_greeted},
        {"attack_refused", a.refused},
        {"attack_timed_out", a.timed_out},
        {"attack_local_errors", a.local_errors},
        {"attack_closed_by_peer", a.closed_by_peer},
        {"attack_rejected", a.rejected},
        {"attack_trickled_bytes", a.trickled},
        {"upgrades_accepted", a.upgrades_accepted},
        {"upgrades_forbidden", a.upgrades_forbidden},
        {"upgrades_other", a.upgrades_other},
    }};
    for (const auto &[key, n] : counts)
        std::printf("  \"%s\": %" PRIu64 ",\n", key, n);
    std::printf("  \"attack_held_peak\": %ld,\n  \"attack_held_at_first_refusal\": %ld,\n", a.held_peak,
                a.held_at_first_refusal);
    std::printf("  \"attack_held_min_ms\": %.1f,\n", a.held_min_ns < 0 ? -1.0 : ms(a.held_min_ns));
    std::printf("  \"honest_players\": %ld,\n  \"honest_seated\": %ld,\n  \"honest_unpaired\": %ld,\n",
                h.players, h.seated, h.unpaired);
    std::printf("  \"honest_reconnects\": %ld,\n", h.reconnects);
    std::printf("  \"honest_seat_p50_ms\": %.3f,\n  \"honest_seat_p99_ms\": %.3f,\n"
                "  \"honest_seat_max_ms\": %.3f,\n",
                ms(h.seat.quantile(0.50)), ms(h.seat.quantile(0.99)), ms(h.seat.max));
    std::printf(
        "  \"honest_games\": %ld,\n  \"honest_games_seated\": %ld,\n  \"honest_games_verified\": %ld,\n",
        h.players / 2, h.games_seated, games_verified(t));
    if (!h.first_failure.empty())
        std::printf("  \"honest_first_failure\": %s,\n", json::quoted(h.first_failure).c_str());
    const std::array<std::pair<const char *, std::uint64_t>, 11> game_counts{{
        {"launches", t.launches},
        {"launches_missing", t.launches_missing},
        {"launches_malformed", t.launches_malformed},
        {"messages_verified", t.verified},
        {"lost", t.lost},
        {"reordered", t.reordered},
        {"corrupted", t.corrupted},
        {"undelivered", t.undelivered},
        {"bad_endings", t.bad_endings},
        {"games_cut_off", t.cut_off},
        {"websockets_broken", t.ws_broken},
    }};
    for (const auto &[key, n] : game_counts)
        std::printf("  \"%s\": %" PRIu64 ",\n", key, n);
    std::printf("  \"honest_bytes_wrong\": %" PRIu64 ",\n", bytes_wrong(t));
    attack_processes_json(r);
    if (r.bridge_to_server >= 0)
        std::printf("  \"bridge_to_server\": %ld,\n", r.bridge_to_server);
    std::printf("  \"verified\": %s\n}\n", attack_verified(opt, r) ? "true" : "false");
}

} // namespace bench
