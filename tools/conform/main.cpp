// virez-conform: checks a virez game client against the game's documents,
// standing where the server stands and playing the partner at once; each
// case on a connection of its own, with the client started anew for it.
#include "conform.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

bool matches(const std::vector<std::string> &globs, const char *name) {
    return std::ranges::any_of(globs,
                               [name](const std::string &g) { return fnmatch(g.c_str(), name, 0) == 0; });
}

} // namespace

int main(int argc, char **argv) {
    // A send to a client that has gone only fails.
    std::signal(SIGPIPE, SIG_IGN);
    conform_options opt;
    const int parsed = parse_options(std::span(argv, static_cast<std::size_t>(argc)), opt);
    if (parsed >= 0)
        return parsed;

    std::vector<const conform_case *> chosen;
    for (const conform_case &c : all_cases())
        if ((opt.cases.empty() || matches(opt.cases, c.name)) && !matches(opt.skip, c.name))
            chosen.push_back(&c);
    if (opt.list) {
        for (const conform_case *c : chosen) {
            std::printf("%-36s %-10s %s\n    %s\n", c->name, c->group, c->section, c->checks);
            if (*c->needs != '\0')
                std::printf("    needs: %s\n", c->needs);
        }
        return STATUS_ALL_PASSED;
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "virez-conform: no case matches (see --list)\n");
        return STATUS_BAD_USAGE;
    }

    runner run;
    run.opt = &opt;
    std::string error;
    if (!run.listen_now(error)) {
        std::fprintf(stderr, "virez-conform: %s\n", error.c_str());
        return STATUS_NO_LISTENER;
    }
    std::fprintf(stderr, "virez-conform: listening on %s port %u, %zu cases\n", opt.address.c_str(),
                 static_cast<unsigned>(run.port), chosen.size());

    const auto began = clock_type::now();
    std::vector<case_report> reports;
    if (opt.json)
        print_json_head();
    for (const conform_case *c : chosen) {
        const auto start = clock_type::now();
        case_context ctx;
        ctx.run = &run;
        ctx.opt = &opt;
        run.waiting_for = std::string(c->name) + " (" + std::to_string(reports.size() + 1) + " of " +
                          std::to_string(chosen.size()) + ")";
        std::string why;
        if (run.connect_client(why)) {
            ctx.client = &run.current;
            c->body(ctx);
        } else {
            ctx.out = {verdict::failed, "connection",
                       "the client connects to port " + std::to_string(run.port), why};
        }
        run.finish_client(ctx.out.result == verdict::failed);
        ctx.out.seconds = seconds(clock_type::now() - start).count();
        reports.push_back({c, ctx.out});
        if (opt.json)
            print_json_case(reports.back(), reports.size() - 1, chosen.size());
        else
            print_line(reports.back());
    }
    const double total = seconds(clock_type::now() - began).count();
    if (opt.json)
        print_json_summary(reports, total);
    else
        print_summary(reports, total);

    // Not exercised is no failure: the run passes on the cases exercised.
    bool failed = false;
    bool exercised = false;
    for (const auto &r : reports) {
        failed = failed || r.out.result == verdict::failed;
        exercised = exercised || r.out.result != verdict::not_exercised;
    }
    if (failed)
        return STATUS_SOME_FAILED;
    return exercised ? STATUS_ALL_PASSED : STATUS_NOTHING_EXERCISED;
}
