// virez-conform: checks a virez game client against the game's documents,
// standing where the server stands and playing the partner at once; each
// case on a connection of its own, with the client started anew for it.
#include "conform.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

bool matches(const std::vector<std::string> &globs, const char *name) {
    return std::ranges::any_of(globs,
                               [name](const std::string &g) { return fnmatch(g.c_str(), name, 0) == 0; });
}

// One case on the runner's connections: the client connected (started for
// it, or waited for), the case played, the client ended.
case_report run_case(runner &run, const conform_case *c) {
    const auto start = clock_type::now();
    case_context ctx;
    ctx.run = &run;
    ctx.opt = run.opt;
    std::string why;
    if (c->room && !run.opt->room) {
        // Started for nothing: a client of the public door is not asked to
        // join a room.
        ctx.out = {verdict::not_exercised, "", "a client of the room door", "--room not given", 0, "room"};
        ctx.out.seconds = seconds(clock_type::now() - start).count();
        return {c, ctx.out};
    }
    if (run.connect_client(why)) {
        ctx.client = &run.current;
        ctx.code = run.code;
        c->body(ctx);
    } else {
        ctx.out = {verdict::failed,
                   "connection",
                   "the client connects to port " + std::to_string(run.port),
                   why,
                   0,
                   ""};
    }
    run.finish_client(ctx.out.result == verdict::failed);
    ctx.out.seconds = seconds(clock_type::now() - start).count();
    return {c, ctx.out};
}

// A case run beside the others, on a thread and a runner of its own.
struct beside_case {
    const conform_case *which = nullptr;
    runner run;
    std::thread thread;
    case_report report;
};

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
    std::uint16_t port = opt.port;
    if (!run.listen_now(port, error)) {
        std::fprintf(stderr, "virez-conform: %s\n", error.c_str());
        return STATUS_NO_LISTENER;
    }
    std::fprintf(stderr, "virez-conform: listening on %s port %u, %zu cases\n", opt.address.c_str(),
                 static_cast<unsigned>(run.port), chosen.size());

    // With --fast and a command, the cases whose time is a clock of the
    // document's and little else (the stall's 20 s) run beside the others,
    // each with a client of its own on a port of its own, and are reported
    // in their places.
    std::vector<std::unique_ptr<beside_case>> beside;
    if (opt.fast && !opt.serve)
        for (const conform_case *c : chosen)
            if (c->beside) {
                auto b = std::make_unique<beside_case>();
                b->run.opt = &opt;
                std::uint16_t any_port = 0;
                if (!b->run.listen_now(any_port, error))
                    continue;
                std::fprintf(stderr, "virez-conform: %s beside the other cases, on port %u\n", c->name,
                             static_cast<unsigned>(b->run.port));
                b->which = c;
                b->run.waiting_for = c->name;
                b->thread = std::thread([raw = b.get()] { raw->report = run_case(raw->run, raw->which); });
                beside.push_back(std::move(b));
            }

    const auto began = clock_type::now();
    std::vector<case_report> reports;
    if (opt.json)
        print_json_head();
    for (const conform_case *c : chosen) {
        const auto other = std::ranges::find_if(beside, [c](const auto &b) { return b->which == c; });
        if (other != beside.end()) {
            (*other)->thread.join();
            reports.push_back((*other)->report);
        } else {
            run.waiting_for = std::string(c->name) + " (" + std::to_string(reports.size() + 1) + " of " +
                              std::to_string(chosen.size()) + ")";
            reports.push_back(run_case(run, c));
        }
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
