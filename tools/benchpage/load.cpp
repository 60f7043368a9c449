// The server's load: a row for each run beside its baselines, the idle hold,
// the targets, and the machine they ran on.
#include "load.hpp"

#include "number.hpp"
#include "proc.hpp"
#include "protocol.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <sstream>

namespace benchpage {

namespace {

// "virez / socat / direct", a dash for a baseline not run.
std::string three_ways(run_set &s, const std::string &n, const std::string &key, int digits) {
    // The first figure goes to rounded unchecked, while each baseline is tested for an empty text
    // first. With key "rtt_p50_us" the names asked for are virez_rtt_p50_us, socat_rtt_p50_us and
    // direct_rtt_p50_us, so a new system needs keys of the same shape in the run's JSON.
    std::string out = rounded(s.get(n, "virez_" + key), digits);
    for (const char *system : {"socat", "direct"}) {
        const std::string v = s.get(n, std::string(system) + "_" + key);
        out += " / " + (v.empty() ? std::string("-") : rounded(v, digits));
    }
    return out;
}

// virez's p50 and p99 over a baseline's (prefix "socat_", or "" for direct),
// or a dash.
std::string ratios(run_set &s, const std::string &n, const std::string &prefix) {
    // The prefix goes into the middle of the key: "socat_" asks for ratio_socat_rtt_p50_us, "" for
    // ratio_rtt_p50_us, the same key the closed-1 target is judged by.
    const std::string p50 = s.get(n, "ratio_" + prefix + "rtt_p50_us");
    // The p50 stands for the pair: when it is there, the p99 is printed without a test of its own.
    if (p50.empty())
        return "-";
    return rounded(p50, 2) + "x, " + rounded(s.get(n, "ratio_" + prefix + "rtt_p99_us"), 2) + "x";
}

// What did not check out in a baseline's run, or nothing.
std::string failures(run_set &s, const std::string &n, const std::string &system) {
    const std::string k = system + "_";
    // One sum over all five counts decides whether the baseline is mentioned. The temporary
    // strings behind the c_str() pointers live until the whole condition has been evaluated, so
    // the pointers hold for the length of the call; stored in a variable first, they would dangle.
    if (sum(s, n,
            {(k + "lost").c_str(), (k + "reordered").c_str(), (k + "corrupted").c_str(),
             (k + "undelivered").c_str(), (k + "bad_endings").c_str()}) == 0)
        return "";
    // Opens with "; " because verdict appends it straight after virez's own figures in the same
    // table cell.
    return "; **" + system + "**: " + s.get(n, k + "lost") + "/" + s.get(n, k + "reordered") + "/" +
           s.get(n, k + "corrupted") + " lost/reordered/corrupted, " +
           rounded(s.get(n, k + "undelivered"), 0) + " undelivered, " + s.get(n, k + "bad_endings") +
           " games not ended in time";
}

// Messages verified and lost/reordered/corrupted, or what failed.
std::string verdict(run_set &s, const std::string &n) {
    // virez's three counts are printed even when they are zero, unlike a baseline's, which show up
    // only on a failure.
    std::string out = rounded(s.get(n, "virez_messages_verified"), 0) + ", " + s.get(n, "virez_lost") + "/" +
                      s.get(n, "virez_reordered") + "/" + s.get(n, "virez_corrupted");
    // Overload is judged apart from loss: messages still undelivered after the drain, launches
    // missing or games not ended. One of them above zero brings out all three figures.
    if (sum(s, n, {"virez_undelivered", "launches_missing", "bad_endings"}) != 0)
        out += "; **overloaded**: " + rounded(s.get(n, "virez_undelivered"), 0) +
               " undelivered after the drain, " + s.get(n, "launches_missing") +
               " launches over 10 s late, " + s.get(n, "bad_endings") + " games not ended in time";
    // The _lost key tells whether a baseline ran at all, so one left out is not taken for one with
    // failures.
    for (const char *system : {"socat", "direct"})
        if (s.has(n, std::string(system) + "_lost"))
            out += failures(s, n, system);
    // The note is named after the run, such as closed-9000.socat-skipped, and its text is the
    // reason given in the cell.
    if (const std::string why = s.note(n + ".socat-skipped"); !why.empty())
        out += "; socat not run: " + why;
    return out;
}

// One row of a table of runs against the server, its line end included.
std::string run_row(run_set &s, const std::string &n, const std::string &label) {
    std::ostringstream o;
    // The order of the cells is a contract with the heading of the table the rows are placed in,
    // since no heading is written here. The cell of ratios to socat comes before that to direct,
    // and the verdict closes the row. A cell added or moved here has to be added or moved there
    // too.
    o << "| " << label << " | " << s.get(n, "games") << " | " << rounded(s.get(n, "handshakes_per_s"), 0)
      << " | " << rounded(s.get(n, "launch_mean_dev_ms"), 2) << " / "
      << rounded(s.get(n, "launch_worst_dev_ms"), 2) << " | " << three_ways(s, n, "rtt_p50_us", 0) << " | "
      << three_ways(s, n, "rtt_p99_us", 0) << " | " << three_ways(s, n, "rtt_p999_us", 0) << " | "
      << three_ways(s, n, "rtt_max_us", 0) << " | " << three_ways(s, n, "messages_per_s", 0) << " | "
      << ratios(s, n, "socat_") << " | " << ratios(s, n, "") << " | "
      << rounded(s.get(n, "server_cpu_us_per_message"), 2) << " | " << verdict(s, n) << " |\n";
    return o.str();
}

// A block of lines without its last line end, as the template places it.
std::string block(std::string lines) {
    // Takes off a single line end, so a blank line closing the block on purpose would survive; an
    // empty block stays empty, as back() must not be called on it.
    if (!lines.empty() && lines.back() == '\n')
        lines.pop_back();
    return lines;
}

// The rows of the closed, open 10/s and open 60/s runs at each number of
// games; suffix names the runs ("-2core") and the labels (", 2 cores").
template <typename Games>
std::string workload_rows(run_set &s, const Games &games, const std::string &suffix,
                          const std::string &label_end) {
    std::string rows;
    // The first of each pair begins the run's file name, the second is what the reader sees. With
    // 9000 games and suffix "-2core", "open10-" becomes open10-9000-2core, labelled "open loop,
    // 10/s, 2 cores".
    const std::array<std::pair<const char *, const char *>, 3> workloads{{
        {"closed-", "closed loop"},
        {"open10-", "open loop, 10/s"},
        {"open60-", "open loop, 60/s"},
    }};
    // The workload is the outer loop, so the rows of one workload stand together, in the order
    // games lists its numbers.
    for (const auto &[prefix, label] : workloads)
        for (const long g : games)
            rows += run_row(s, prefix + std::to_string(g) + suffix, label + label_end);
    return rows;
}

// A /proc file's first line.
std::string proc_line(const char *path) {
    std::string text;
    if (!proc::read_file(path, text))
        return "?";
    // Without a line end find gives npos, and substr then returns the whole text.
    return text.substr(0, text.find('\n'));
}

// The machine the runs were made on.
void machine_fields(fields &f) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the cores this process may run on, not those the machine has: started under taskset
    // with two cores it gives 2. A failed call gives 0.
    const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::string cpuinfo;
    std::string meminfo;
    proc::read_file("/proc/cpuinfo", cpuinfo);
    proc::read_file("/proc/meminfo", meminfo);
    // Zeroed first, so that release is an empty string if uname fails.
    utsname u{};
    uname(&u);
    const long limit = descriptor_hard_limit();
    f["cores"] = std::to_string(cores);
    // The tab belongs to the name: /proc/cpuinfo pads "model name" with one before the colon.
    f["cpu_model"] = proc::field(cpuinfo, "model name\t");
    // MemTotal is in KiB, and 1048576 KiB make a GiB: 16777216 gives 16.0.
    f["memory_gib"] = fixed(static_cast<double>(proc::number(meminfo, "MemTotal", 0)) / 1048576, 1);
    f["kernel"] = u.release; // NOLINT(cppcoreguidelines-pro-bounds-array-to-pointer-decay)
    f["descriptor_limit"] = std::to_string(limit);
    // Four descriptors are set aside and each game takes two: a limit of 1024 gives (1024 - 4) / 2
    // = 510 games.
    f["games_per_process"] = std::to_string((limit - 4) / 2);
    f["pid_max"] = proc_line("/proc/sys/kernel/pid_max");
    f["threads_max"] = proc_line("/proc/sys/kernel/threads-max");
}

// The opening: the runs' length, socat at 9,000 pairs, the loads.
void opening_fields(run_set &s, fields &f) {
    // The length is read from the closed-1 run and stands for all of them on the page.
    f["duration"] = s.get("closed-1", "duration_s");
    // socat at 9,000 pairs: run, or the reason the bench gave for leaving it
    // out.
    std::string socat_9000 = "ran: the bench found room for 9,000 socat processes (ports below the ephemeral "
                             "range, tasks under\npid_max and threads-max with 2,000 to spare, about 1 MiB "
                             "each within half the memory available)";
    // A skip note from any of the three loops replaces the sentence that says socat ran. Each one
    // found overwrites the last, so with several the reason shown is that of the latest in this
    // order, open60 at the end.
    for (const char *w : {"closed", "open10", "open60"})
        if (const std::string why = s.note(std::string(w) + "-9000.socat-skipped"); !why.empty())
            socat_9000 = "not run (" + std::string(w) + " loop): " + why;
    f["socat_9000"] = socat_9000;
    const std::string load_start = s.note("load-start");
    const std::string load_end = s.note("load-end");
    f["load_start"] = load_start.empty() ? "?" : load_start;
    f["load_end"] = load_end.empty() ? "?" : load_end;
    f["cores_2core"] = s.note("cores-2core");
}

void tables_fields(run_set &s, fields &f) {
    // The mixed run is added after the workloads' rows and inside block, so that the one line end
    // taken off is that of the table's last row.
    f["server_rows"] = block(workload_rows(s, SERVER_GAMES, "", "") +
                             run_row(s, "mixed-1000", "open 10/s, mix 8:1:1 ball:tally:bad tag"));
    f["two_core_rows"] = block(workload_rows(s, TWO_CORE_GAMES, "-2core", ", 2 cores"));
}

void idle_fields(run_set &s, fields &f) {
    const std::string idle = "idle-max";
    for (const char *key : {"games", "processes"})
        f[std::string("idle_") + key] = s.get(idle, key);
    for (const char *what : {"rss", "threads", "fds"})
        for (const char *when : {"before", "peak", "after"}) {
            // Only the memory figures carry a unit in the run's key: server_rss_peak_kib beside
            // server_threads_peak. The placeholder leaves it out, giving idle_rss_peak and
            // idle_threads_peak.
            const std::string unit = std::string(what) == "rss" ? "_kib" : "";
            f[std::string("idle_") + what + "_" + when] =
                s.get(idle, std::string("server_") + what + "_" + when + unit);
        }
    f["idle_rss_per_game"] = rounded(s.get(idle, "server_rss_per_game_kib"), 2);
    f["idle_handshakes"] = rounded(s.get(idle, "handshakes_per_s"), 0);
    f["idle_launch_worst"] = rounded(s.get(idle, "launch_worst_dev_ms"), 2);
}

void targets_fields(run_set &s, fields &f) {
    const std::string c1 = "closed-1";
    const std::string o10 = "open10-9000";
    const std::string idle = "idle-max";
    // The marks compare numbers through v, while the printed figures come from the text through
    // s.get. A target is thus judged on the unrounded value: a ratio of 2.004 may print as 2.00
    // and still miss the bound of 2.0.
    auto v = [&](const std::string &n, const char *key) { return s.value(n, key); };
    f["closed1_p50_ratio"] = rounded(s.get(c1, "ratio_rtt_p50_us"), 2);
    f["closed1_p99_ratio"] = rounded(s.get(c1, "ratio_rtt_p99_us"), 2);
    f["closed1_ratio_holds"] = holds(v(c1, "ratio_rtt_p50_us") <= 2.0 && v(c1, "ratio_rtt_p99_us") <= 2.0);
    f["open10_9000_verified"] = rounded(s.get(o10, "virez_messages_verified"), 0);
    for (const char *key : {"lost", "reordered", "corrupted"})
        f[std::string("open10_9000_") + key] = s.get(o10, std::string("virez_") + key);
    // Counts do not go below zero, so a sum of 0 means that each of the three is 0.
    f["open10_9000_verified_holds"] =
        holds(v(o10, "virez_lost") + v(o10, "virez_reordered") + v(o10, "virez_corrupted") == 0);
    f["open10_9000_p99"] = rounded(s.get(o10, "virez_rtt_p99_us"), 0);
    // The key is in microseconds, so the bound is 2 ms, and exactly 2000 misses it.
    f["open10_9000_p99_holds"] = holds(v(o10, "virez_rtt_p99_us") < 2000);
    f["open10_9000_cpu"] = rounded(s.get(o10, "server_cpu_us_per_message"), 2);
    f["open10_100_cpu"] = rounded(s.get("open10-100", "server_cpu_us_per_message"), 2);
    // The target is relative: a message may cost the server no more CPU at 9,000 games than at
    // 100, whatever the machine's speed.
    f["open10_cpu_holds"] =
        holds(v(o10, "server_cpu_us_per_message") <= v("open10-100", "server_cpu_us_per_message"));
    f["idle_rss_holds"] = holds(v(idle, "server_rss_per_game_kib") < 32);
    f["closed9000_handshakes"] = rounded(s.get("closed-9000", "handshakes_per_s"), 0);
    // Judged on the idle run's handshakes, not on the closed-9000 rate printed beside it.
    f["admission_holds"] = holds(v(idle, "handshakes_per_s") >= 20000);
    f["open10_9000_launch_worst"] = rounded(s.get(o10, "launch_worst_dev_ms"), 2);
    f["open60_9000_launch_worst"] = rounded(s.get("open60-9000", "launch_worst_dev_ms"), 2);
    // Both open loops at 9,000 games must keep their worst launch within 20 ms; one late launch in
    // either run loses the mark.
    f["launch_holds"] =
        holds(v(o10, "launch_worst_dev_ms") <= 20 && v("open60-9000", "launch_worst_dev_ms") <= 20);
    // What 9,000 games at 10 messages a second from each player ask.
    f["open10_9000_asked"] = std::to_string(9000 * 2 * 10);
}

} // namespace

long descriptor_hard_limit() {
    rlimit lim{};
    // A failed call and an unlimited setting give the same -1, so a caller cannot tell them apart.
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max == RLIM_INFINITY)
        return -1;
    return static_cast<long>(lim.rlim_max);
}

// Each helper fills placeholders of its own and reads none set by another, so their order does not
// matter. A new placeholder must not reuse a name, or the later helper would overwrite the earlier
// one.
void load_fields(run_set &s, fields &out) {
    machine_fields(out);
    opening_fields(s, out);
    tables_fields(s, out);
    idle_fields(s, out);
    targets_fields(s, out);
}

} // namespace benchpage
