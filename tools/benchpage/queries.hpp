// What scripts/bench asks before and between its runs: the games of each
// part's runs, the machine's load, whether websockify's processes fit.
#pragma once

#include <span>
#include <string>

namespace benchpage {

// The games of make bench's runs of a part: server, 2core or browser; empty
// for any other part.
std::span<const long> games_of(const std::string &part);
// The machine's load average over 1, 5 and 15 minutes, "L1 L5 L15"; false
// when /proc/loadavg cannot be read.
bool load_average(std::string &out);
// Why websockify's processes for so many games (two WebSockets a game, a
// process each of about kib KiB) would take more than half the memory
// available, or an empty text when they would not.
std::string websockify_unfit(long games, long kib);

} // namespace benchpage
