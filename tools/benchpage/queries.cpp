// The set's queries, from the page's own figures and /proc.
#include "queries.hpp"

#include "proc.hpp"
#include "runs.hpp"

#include <array>
#include <sstream>

namespace benchpage {

// Answers three questions about a set of runs: which game counts a part has, how loaded the
// machine is, and whether the WebSocket bridges would fit in memory. The functions share no state;
// the load and memory figures are read from /proc at the moment of the call. The spans returned
// here view the constant arrays of runs.hpp, so they stay valid for the whole program.
std::span<const long> games_of(const std::string &part) {
    if (part == "server")
        return SERVER_GAMES;
    if (part == "2core")
        return TWO_CORE_GAMES;
    if (part == "browser")
        return BROWSER_GAMES;
    return {};
}

bool load_average(std::string &out) {
    std::string text;
    if (!proc::read_file("/proc/loadavg", text))
        return false;
    std::istringstream in(text);
    std::array<std::string, 3> load;
    in >> load[0] >> load[1] >> load[2];
    out = load[0] + " " + load[1] + " " + load[2];
    return true;
}

std::string websockify_unfit(long games, long kib) {
    std::string meminfo;
    proc::read_file("/proc/meminfo", meminfo);
    const long long available = proc::number(meminfo, "MemAvailable", 0);
    // In KiB, as /proc/meminfo counts: 1000 games at 20480 KiB need 1000 * 2 * 20480 = 40960000
    // KiB, printed below as 39 GiB. The cast comes first so that the product is computed in long
    // long.
    const long long need = static_cast<long long>(games) * 2 * kib;
    if (2 * need <= available)
        return "";
    return std::to_string(games) + " games are " + std::to_string(games * 2) +
           " WebSockets, a websockify process each at about " + std::to_string(kib / 1024) +
           " MiB: " + std::to_string(need / 1048576) + " GiB, more than half of the " +
           std::to_string(available / 1048576) + " GiB available";
}

} // namespace benchpage
