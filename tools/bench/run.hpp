// One run of the workload over its bench processes, and what it adds up to
// (run.cpp).
#pragma once

#include "common.hpp"
#include "options.hpp"
#include "samples.hpp"

#include <cstdint>
#include <string>

namespace bench {

struct result {
    int processes = 0;
    totals total;
    double window_s = 0;
    std::uint64_t window_msgs = 0;
    proc_sample before, peak, after;
    double cpu_window_s = 0;
    tree_sample bridge_before, bridge_peak, bridge_after;
    double bridge_cpu_window_s = 0;
    std::string ws_note; // the first WebSocket's break, in words
};

// One run of opt's workload, through the server or a baseline (how): seats
// every game in bench processes of its own, drives their traffic for the
// duration and adds up their figures and the server's (run.cpp).
result run(const options &opt, mode how);

} // namespace bench
