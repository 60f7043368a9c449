// Admission beside the floor, each rate and its ratio to the floor's, and the
// room door's beside the public door's; the distributed flood's honest
// players, the prompt and the delayed apart; and the rooms, straight to one
// server and through HAProxy over two.
#include "lobby.hpp"

#include "number.hpp"
#include "runs.hpp"

#include <array>

namespace benchpage {

namespace {

// Appends the suffix the admission run's rates share: "floor_quiet" reads floor_quiet_seats_per_s.
std::string rate(const run_figures &f, const std::string &key) {
    return grouped(f.whole(key + "_seats_per_s"));
}

// Quiet and beside the silent handshakes are two loads of the same run, each with a rate for
// virez, one for the floor and the ratio between them. The ratios are read from the run, except
// the last one, which is worked out here.
void admission_fields(const run_figures &a, fields &out) {
    out["admission_run"] = a.found ? "yes" : "";
    out["admission_silent"] = grouped(a.whole("silent_handshakes"));
    out["admission_in_flight"] = grouped(a.whole("handshakes_in_flight"));
    out["admission_virez_quiet"] = rate(a, "virez_quiet");
    out["admission_floor_quiet"] = rate(a, "floor_quiet");
    out["admission_quiet_ratio"] = fixed(a.num("quiet_ratio"), 2);
    out["admission_virez_beside"] = rate(a, "virez_beside_silent");
    out["admission_floor_beside"] = rate(a, "floor_beside_silent");
    out["admission_beside_ratio"] = fixed(a.num("beside_silent_ratio"), 2);
    // The room door's rows, when the run measured it.
    const bool rooms = a.has("rooms_quiet_seats_per_s");
    out["admission_rooms_run"] = rooms ? "yes" : "";
    out["admission_rooms_quiet"] = rate(a, "rooms_quiet");
    out["admission_rooms_beside"] = rate(a, "rooms_beside_silent");
    out["admission_rooms_ratio"] = fixed(a.num("rooms_to_public_ratio"), 2);
    // The run has no ratio of the two doors beside silent handshakes, so it is taken from their
    // rates: 900 seats a second at the room door against 1200 at the public one give 0.75. The
    // test keeps a missing or zero public rate from being divided by, and 0 is passed instead.
    const double public_beside = a.num("virez_beside_silent_seats_per_s");
    out["admission_rooms_beside_ratio"] =
        fixed(public_beside > 0 ? a.num("rooms_beside_silent_seats_per_s") / public_beside : 0, 2);
}

// One path's row of the rooms' table: rooms, sources, rooms a second, seat
// p50 / p99, pairs verified, split, the machine's load; and its mark.
void rooms_row(const run_figures &r, const std::string &key, fields &out) {
    // One key yields three placeholders: rooms_direct is the row itself, rooms_direct_run its mark
    // for being there, rooms_direct_holds its verdict.
    out[key + "_run"] = r.found ? "yes" : "";
    // The cells are joined here without the outer bars, which are left to the text around the
    // placeholder. Their order has to match the table's heading.
    out[key] = grouped(r.whole("rooms")) + " | " + grouped(r.whole("sources")) + " | " +
               grouped(r.whole("rooms_per_s")) + " | " + fixed(r.num("seat_p50_ms"), 1) + " / " +
               fixed(r.num("seat_p99_ms"), 1) + " | " + grouped(r.whole("pairs_verified")) + " | " +
               grouped(r.whole("split_pairs")) + " | " + fixed(r.num("loadavg_1m"), 1);
    // Each room is to give one verified pair and no pair may be split: 999 pairs verified out of
    // 1000 rooms lose the mark, even if the run itself counts as verified.
    out[key + "_holds"] =
        holds(r.verified() && r.whole("pairs_verified") == r.whole("rooms") && r.whole("split_pairs") == 0);
}

void rooms_fields(const std::string &dir, fields &out) {
    const run_figures direct = read_run(dir + "/hostile-rooms.json");
    const run_figures haproxy = read_run(dir + "/hostile-rooms-haproxy.json");
    // Either path's run is enough to bring out the rooms' part; each row then has its own mark, so
    // one path can be shown without the other.
    out["rooms_run"] = direct.found || haproxy.found ? "yes" : "";
    rooms_row(direct, "rooms_direct", out);
    rooms_row(haproxy, "rooms_haproxy", out);
}

// "seated of players, EP, p50 / p99 ms".
std::string group_words(const run_figures &d, const std::string &g) {
    // With nobody seated there is no seat time to take a percentile of, so the last cell becomes a
    // dash instead of two figures.
    const long seated = d.whole(g + "_seated");
    // The group's name begins each key: "prompt" reads prompt_seated, prompt_players,
    // prompt_rejected and the two prompt_seat percentiles. The result spans three cells, so the
    // bars between them are part of it.
    return grouped(seated) + " of " + grouped(d.whole(g + "_players")) + " | " +
           grouped(d.whole(g + "_rejected")) + " | " +
           (seated > 0 ? fixed(d.num(g + "_seat_p50_ms"), 1) + " / " + fixed(d.num(g + "_seat_p99_ms"), 1)
                       : std::string("-"));
}

void distributed_fields(const run_figures &d, fields &out) {
    out["distributed_run"] = d.found ? "yes" : "";
    // The same count is given twice: grouped for reading, and below as plain digits, which can
    // stand as an argument on a command line.
    out["distributed_sources"] = grouped(d.whole("flood_sources"));
    out["distributed_sources_arg"] = std::to_string(d.whole("flood_sources"));
    out["distributed_per_source"] = fixed(d.num("flood_per_source_rate"), 0);
    out["distributed_rate"] = grouped(d.whole("flood_rate"));
    out["distributed_s"] = fixed(d.num("flood_s"), 1);
    out["distributed_connects"] = grouped(d.whole("flood_connects"));
    out["distributed_rejected"] = grouped(d.whole("flood_rejected"));
    out["distributed_refused"] = grouped(d.whole("flood_refused"));
    out["distributed_held_peak"] = grouped(d.whole("flood_held_peak"));
    out["distributed_delay"] = grouped(d.whole("delayed_answer_delay_ms"));
    out["distributed_prompt"] = group_words(d, "prompt");
    out["distributed_delayed"] = group_words(d, "delayed");
    out["distributed_overflows"] = grouped(d.whole("listen_overflows"));
    out["distributed_syn_retransmits"] = grouped(d.whole("syn_retransmits"));
    // The server's open descriptors before, at the peak of and after the flood, in one cell, so
    // that a count that does not come back down shows at a glance.
    out["distributed_fds"] = grouped(d.whole("server_fds_before")) + " / " +
                             grouped(d.whole("server_fds_peak")) + " / " +
                             grouped(d.whole("server_fds_after"));
    // Two conditions: the run's own check passed, and every prompt player got a seat despite the
    // flood. One prompt player left out is enough to lose the mark.
    out["distributed_prompt_holds"] =
        holds(d.verified() && d.whole("prompt_seated") == d.whole("prompt_players"));
    out["distributed_delayed_holds"] = holds(d.whole("delayed_seated") == d.whole("delayed_players"));
}

} // namespace

// The three parts share no placeholder, so a run that was not made leaves the other parts as they
// are. The rooms take the directory rather than a run because they read two files.
void lobby_fields(const std::string &dir, fields &out) {
    admission_fields(read_run(dir + "/hostile-admission.json"), out);
    distributed_fields(read_run(dir + "/hostile-distributed.json"), out);
    rooms_fields(dir, out);
}

} // namespace benchpage
