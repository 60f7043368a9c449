// --rooms N: private matches at the room door. N rooms, each a code of its
// own drawn from the kernel's random source and two friends who give it; the
// 2N arrivals in a random order, so that a room's friends come among the
// others' (each within ROOM_SPREAD rooms of its room's place), each friend
// from a source address of its own. Every arrival sends
// its hello (the version string and the code) as soon as it has connected,
// as a client behind a balancer must. Each room must seat one P1 and one
// P2; P1 sends its ball message at once (it waits in the server for the
// game), P2 sends its own on the launch, and each checks that the ball it
// receives is its own friend's, byte for byte: a pair split over two servers
// never meets, and a pair seated with a stranger gets the stranger's ball.
// P2 then leaves, and P1 must get the ended notice twice and the close.
// The rooms are spread over processes when one would need more descriptors
// than its limit allows, both friends of a room in the same process.
#pragma once

#include "histogram.hpp"
#include "options.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace bench {

// Handshakes on their way at once in each process: connected, not yet
// seated. A waiting P1 counts no more.
inline constexpr std::size_t ROOM_WINDOW = 64;
// The arrivals get this long in all; then every room gets the countdown and
// LAUNCH_DEADLINE_NS's margin for its launch and its exchange.
inline constexpr std::int64_t ROOM_ARRIVAL_LIMIT_NS = 120'000'000'000;
// The rooms over which a room's two arrivals are spread: about as many
// rooms wait for their second friend at once, well under a server's
// MAX_WAITING_ROOMS (1,024).
inline constexpr long ROOM_SPREAD = 512;
// Connections per source unless --sources says: under the edge's caps of 64
// held and 50 at once (nftables' burst) for each source.
inline constexpr long ROOM_CONNS_PER_SOURCE = 40;

// What one process saw, in memory shared with the coordinator (plain data).
struct rooms_counts {
    std::uint64_t connects = 0;
    std::uint64_t seated = 0;
    std::uint64_t seated_p1 = 0;
    std::uint64_t seated_p2 = 0;
    std::uint64_t rejected = 0;     // "EP"
    std::uint64_t closed_early = 0; // the far end closed before the exchange was over
    std::uint64_t local_errors = 0; // the bench's own socket, bind or connect failed
    std::uint64_t launches = 0;
    std::uint64_t launches_bad = 0;
    std::uint64_t balls_verified = 0; // a friend's ball received whole and right
    std::uint64_t wrong_friend = 0;   // a ball that was not the friend's
    std::uint64_t bytes_wrong = 0;    // any other byte out of place
    std::uint64_t ended_clean = 0;    // P1: "DDDD" and the close; P2: the close after its leave
    std::uint64_t pairs_verified = 0; // rooms whose both sides did all of the above
    std::uint64_t split_pairs = 0;    // rooms whose both friends were seated P1
    std::uint64_t unfinished = 0;     // connections still open when the time ran out
    std::int64_t first_connect_ns = 0;
    std::int64_t last_seat_ns = 0;
    histogram seat; // from the connect to the seat, ns

    void add(const rooms_counts &o) {
        connects += o.connects;
        seated += o.seated;
        seated_p1 += o.seated_p1;
        seated_p2 += o.seated_p2;
        rejected += o.rejected;
        closed_early += o.closed_early;
        local_errors += o.local_errors;
        launches += o.launches;
        launches_bad += o.launches_bad;
        balls_verified += o.balls_verified;
        wrong_friend += o.wrong_friend;
        bytes_wrong += o.bytes_wrong;
        ended_clean += o.ended_clean;
        pairs_verified += o.pairs_verified;
        split_pairs += o.split_pairs;
        unfinished += o.unfinished;
        if (o.first_connect_ns != 0 && (first_connect_ns == 0 || o.first_connect_ns < first_connect_ns))
            first_connect_ns = o.first_connect_ns;
        last_seat_ns = std::max(last_seat_ns, o.last_seat_ns);
        seat.merge(o.seat);
    }
};

struct rooms_result {
    long rooms = 0;
    long sources = 0;
    int processes = 0;
    rooms_counts sum;
    double rooms_per_s = 0;
    double arrival_s = 0;
    double loadavg = 0; // the machine's 1-minute load average at the end
    bool ok = false;
    std::string error;
};

// Runs the rooms, spread over processes, and gathers what each saw.
rooms_result run_rooms(const options &opt);
// Their table, or their JSON with --json.
void report_rooms(const options &opt, const rooms_result &r);

} // namespace bench
