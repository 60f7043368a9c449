// The socat baseline: a socat process per pair of players, started, checked
// for room and stopped by their PIDs (socat.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One socat process, joining the two players of one pair.
struct relay {
    pid_t pid = -1;
    std::uint16_t first_port = 0;  // player one's
    std::uint16_t second_port = 0; // player two's
};

// Why this machine has no room for socat processes for so many pairs (socat
// missing, too few ports below the ephemeral range, too few tasks or too
// little memory left), or an empty text when it has.
std::string relays_unfit(long pairs);
// Starts one socat per pair on ports it picks, each listening on 127.0.0.1
// for player one and, once that has come, for player two. Each one ends
// with this process at the latest; SIGINT and SIGTERM stop them first.
// Returns false with the reason in error.
bool start_relays(long pairs, std::vector<relay> &relays, std::string &error);
// Stops every socat still running, by its PID, and reaps them all.
void stop_relays(std::vector<relay> &relays);

} // namespace bench
