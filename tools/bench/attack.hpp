// --attack: a hostile load from one source address while honest players
// arrive and play (attack.cpp).
#pragma once

#include "common.hpp"
#include "options.hpp"
#include "samples.hpp"

#include <cstdint>
#include <string>

namespace bench {

// What the attack did, from its side.
struct attack_figures {
    std::uint64_t connects = 0;       // begun
    std::uint64_t connected = 0;      // established
    std::uint64_t never_greeted = 0;  // established, but no greeting within 3 s: never accepted
    std::uint64_t refused = 0;        // reset or refused
    std::uint64_t timed_out = 0;      // no answer to the SYN within 3 s
    std::uint64_t local_errors = 0;   // the bench's own socket or bind failed
    std::uint64_t closed_by_peer = 0; // held connections the far end closed
    std::uint64_t rejected = 0;       // of those, after the greeting and "EP"
    std::uint64_t trickled = 0;       // bytes sent a byte at a time
    std::uint64_t upgrades_accepted = 0;
    std::uint64_t upgrades_forbidden = 0; // answered 403
    std::uint64_t upgrades_other = 0;     // any other answer, or none
    long held_peak = 0;
    long held_at_first_refusal = -1;
    // The shortest life of a held connection that the far end closed (-1:
    // none was): a silent one lives its handshake bound, no less.
    std::int64_t held_min_ns = -1;
};

// What the honest players saw: the seat from the connect (with the upgrade
// through a bridge) to "P1" or "P2".
struct honest_figures {
    long players = 0;
    long seated = 0;
    long unpaired = 0; // seated, but the other player of its game never was
    long games_seated = 0;
    long reconnects = 0; // connects made again after one the server never greeted
    histogram seat;
    std::string first_failure;
};

struct attack_result {
    long attackers = 0;
    std::int64_t ramp_ns = 0; // until the attack was at strength
    long held_at_start = 0;   // the most held at once by then
    attack_figures attack;
    honest_figures honest;
    totals games;
    proc_sample before, peak, after; // peak: each figure's highest
    tree_sample bridge_before, bridge_peak, bridge_after;
    long bridge_to_server = -1; // connections the bridge opened to the server; -1 not counted
};

bool parse_attack_case(const std::string &text, attack_case &out);
const char *attack_case_name(attack_case what);
// Whether the case attacks the bridge, with --via.
bool attack_via_bridge(attack_case what);
long attack_default_count(attack_case what);
// Runs the case against the server (or the bridge) of opt.
attack_result run_attack(const options &opt);

} // namespace bench
