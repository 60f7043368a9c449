// virez-bench-page: docs/benchmarks.md and its plots' data from the runs of
// make bench (virez-bench's JSON and the notes scripts/bench keeps beside
// them), through the page's template, benchmarks.md.in; and the queries
// scripts/bench makes of the set. Not installed: it serves make bench and
// the tests.
#include "page.hpp"
#include "queries.hpp"

#include "number.hpp"

#include <getopt.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// There is no field for the mode: main finds it by testing which of these differ from their
// defaults. Empty texts, false and a websockify_kib of 0 therefore mean "not asked for", and a new
// query needs a default that no valid argument can equal.
struct options {
    // Filled by position, so it depends on the order of report_request's members. The page's path
    // is relative, so it is looked up from the directory the program is started in.
    benchpage::report_request report{"docs/benchmarks.md", VIREZ_BENCH_PAGE_TEMPLATE, "", ""};
    bool load_average = false; // --load-average
    std::string games_of;      // --games-of PART
    long websockify_kib = 0;   // --websockify-fits KIB
    long games = 1;            // --games N, with --websockify-fits
};

// The stream is the caller's choice: stdout when the help was asked for, stderr after a mistake,
// which keeps the text out of output a script captures.
void usage(FILE *to) {
    std::fputs("usage: virez-bench-page [options]\n"
               "  --report DIR      write the page (--page, default docs/benchmarks.md) from the runs\n"
               "                    of make bench in DIR (NAME.json and the notes beside them), and\n"
               "                    DIR/*.dat for tools/bench/plots.gp; its hostile-load section kept\n"
               "  --hostile-report DIR  write the hostile-load section from DIR/hostile-*.json into the\n"
               "                    page and print it; with --report, when DIR holds such runs\n"
               "  --page FILE       the page the reports write\n"
               "  --template FILE   the page's template (default: the tree's\n"
               "                    tools/benchpage/benchmarks.md.in)\n"
               "  --load-average    print the machine's load average (1, 5 and 15 minutes)\n"
               "  --games-of PART   print the games of make bench's runs: server, 2core or browser\n"
               "  --websockify-fits KIB  whether --games N through websockify, a process of KIB KiB\n"
               "                    for each WebSocket, fit in half the memory available: exit 0, or\n"
               "                    1 with the reason printed\n"
               "exit status: 0 done, 1 websockify would not fit, 2 the page could not be written\n",
               to);
}

// Does not return, which lets the callers go on without handling the failure: whole_within reaches
// its conversion only with a value that passed.
[[noreturn]] void bad(const char *what, const char *value) {
    std::fprintf(stderr, "virez-bench-page: bad %s: '%s'\n", what, value);
    usage(stderr);
    std::exit(2);
}

// A whole number from low to high.
long whole_within(const char *text, double low, double high, const char *what) {
    double v = 0;
    // The text is read as a double, so the whole number has to be checked for: 2.5 is within 1 to
    // 10 but differs from its floor, 2, and is refused. The bounds used here end at 1e7, where a
    // double is still exact and a long has room.
    if (!number_within(text, low, high, v) || v != std::floor(v))
        bad(what, text);
    return static_cast<long>(v);
}

options parse(int argc, char **argv) {
    options opt;
    // The letters are just the values getopt_long returns for the switch below. As the short
    // option string is empty, -W on the command line is an error and not --report. The entry of
    // nulls ends the table and must stay last.
    const std::array<option, 10> longs{{{"report", required_argument, nullptr, 'W'},
                                        {"hostile-report", required_argument, nullptr, 'R'},
                                        {"page", required_argument, nullptr, 'P'},
                                        {"template", required_argument, nullptr, 'T'},
                                        {"load-average", no_argument, nullptr, 'L'},
                                        {"games-of", required_argument, nullptr, 'G'},
                                        {"websockify-fits", required_argument, nullptr, 'F'},
                                        {"games", required_argument, nullptr, 'g'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}}};
    for (int c = 0; (c = getopt_long(argc, argv, "", longs.data(), nullptr)) != -1;) {
        switch (c) {
        case 'W':
            opt.report.runs = optarg;
            break;
        case 'R':
            opt.report.hostile_runs = optarg;
            break;
        case 'P':
            opt.report.page = optarg;
            break;
        case 'T':
            opt.report.page_template = optarg;
            break;
        case 'L':
            opt.load_average = true;
            break;
        case 'G':
            opt.games_of = optarg;
            // Checked while parsing, so a wrong name ends the program here, and main can take an
            // empty games_of to mean the option was not given.
            if (benchpage::games_of(opt.games_of).empty())
                bad("--games-of (server, 2core or browser)", optarg);
            break;
        case 'F':
            // The lower bound of 1 keeps 0 free as the sign that the query was not asked for.
            opt.websockify_kib = whole_within(optarg, 1, 1e7, "--websockify-fits (KiB a WebSocket)");
            break;
        case 'g':
            opt.games = whole_within(optarg, 1, 1e6, "--games");
            break;
        case 'h':
            usage(stdout);
            // Leaves at once, so options after --help are not looked at.
            std::exit(0);
        default:
            usage(stderr);
            std::exit(2);
        }
    }
    // No plain arguments are taken; the first one left over is named in the error.
    if (optind < argc)
        bad("argument", argv[optind]);
    return opt;
}

} // namespace

int main(int argc, char **argv) {
    const options opt = parse(argc, argv);
    // The reports come before the queries: with --report, a --games-of or --load-average beside it
    // is parsed but not answered. Both reports go through one call, so the page is written once
    // with either or both sections renewed.
    if (!opt.report.runs.empty() || !opt.report.hostile_runs.empty())
        return benchpage::write_page(opt.report) ? 0 : 2;
    if (opt.websockify_kib > 0) {
        // An empty reason means that the games fit. The reason goes to stdout, where the calling
        // script can keep it, and the exit status carries the answer, so 1 here is a "no" and not
        // an error.
        const std::string why = benchpage::websockify_unfit(opt.games, opt.websockify_kib);
        if (!why.empty())
            std::printf("%s\n", why.c_str());
        return why.empty() ? 0 : 1;
    }
    if (!opt.games_of.empty()) {
        const std::span<const long> games = benchpage::games_of(opt.games_of);
        // The space goes before each number but the first, so the line has none at its end and a
        // shell can split it into words.
        for (std::size_t i = 0; i < games.size(); ++i)
            std::printf("%s%ld", i == 0 ? "" : " ", games[i]);
        std::printf("\n");
        return 0;
    }
    if (opt.load_average) {
        std::string load;
        if (!benchpage::load_average(load)) {
            // The message takes its cause from errno as load_average left it, so no other call
            // should come in between.
            std::perror("virez-bench-page: /proc/loadavg");
            return 2;
        }
        std::printf("%s\n", load.c_str());
        return 0;
    }
    // Reached when no report or query was asked for, as with --games alone, which only qualifies
    // --websockify-fits. It counts as a usage error.
    usage(stderr);
    return 2;
}
