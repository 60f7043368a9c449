// The per-source limits of dist/nftables/virez-limits.nft, loaded with nft
// into the test's own network namespace in front of the real server and the
// page's bridge: one source opens connections until it is refused, at once
// and with a reset, while another source is still served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.hpp"

using namespace harness;

namespace {

constexpr std::uint16_t BRIDGE_PORT = 8057;

// The ports and caps to load the shipped rules with: its own, unless a test
// lowers one.
struct limits {
    int game_conns = 64, game_rate = 10, game_burst = 50;
    int bridge_conns = 256, bridge_rate = 50, bridge_burst = 250;
};

// Replaces `pattern` with `with` on every line that names `set`, and returns
// how many lines it changed.
int replace_on(std::string &text, const std::string &set, const std::regex &pattern,
               const std::string &with) {
    std::istringstream in(text);
    std::string line, out;
    int changed = 0;
    while (std::getline(in, line)) {
        if (line.find(set) != std::string::npos && std::regex_search(line, pattern)) {
            line = std::regex_replace(line, pattern, with);
            ++changed;
        }
        out += line + '\n';
    }
    text = out;
    return changed;
}

// The shipped ruleset with the caps of `l`: nftables takes only numbers for
// counts and rates, so they are written into the text. Each cap stands on
// two lines, IPv4's and IPv6's.
std::string ruleset(const limits &l) {
    std::ifstream file(LIMITS_NFT);
    std::stringstream text;
    text << file.rdbuf();
    std::string rules = text.str();
    const std::regex count("ct count over [0-9]+");
    const std::regex rate("limit rate over [0-9]+/second burst [0-9]+ packets");
    const auto rate_of = [](int per_second, int burst) {
        return "limit rate over " + std::to_string(per_second) + "/second burst " + std::to_string(burst) +
               " packets";
    };
    EXPECT_EQ(replace_on(rules, "@game_conns_", count, "ct count over " + std::to_string(l.game_conns)), 2);
    EXPECT_EQ(replace_on(rules, "@bridge_conns_", count, "ct count over " + std::to_string(l.bridge_conns)),
              2);
    EXPECT_EQ(replace_on(rules, "@game_rate_", rate, rate_of(l.game_rate, l.game_burst)), 2);
    EXPECT_EQ(replace_on(rules, "@bridge_rate_", rate, rate_of(l.bridge_rate, l.bridge_burst)), 2);
    return rules;
}

// Runs nft with args; its exit status, its output in `out`.
int nft(std::vector<std::string> args, std::string *out = nullptr) {
    server run(program("/usr/sbin/nft", std::move(args)));
    const int status = exit_status(run, 10s);
    if (out != nullptr)
        *out = run.out();
    EXPECT_EQ(run.err(), "");
    return status;
}

void load(const limits &l, const temp_dir &dir) {
    const std::string path = dir.path + "/virez-limits.nft";
    std::ofstream(path) << ruleset(l);
    ASSERT_EQ(nft({"-f", path}), 0);
}

// The packets a refusal rule of `chain` has counted, the rules in order:
// [0] IPv4 count, [1] IPv6 count, [2] IPv4 rate, [3] IPv6 rate.
std::vector<int> refusals(const std::string &chain) {
    std::string listing;
    EXPECT_EQ(nft({"list", "chain", "inet", "virez_limits", chain}, &listing), 0);
    std::vector<int> counts;
    const std::regex counter("counter packets ([0-9]+)");
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), counter);
         it != std::sregex_iterator(); ++it)
        counts.push_back(std::stoi((*it)[1]));
    return counts;
}

// A connection from `source` to this host's loopback address of its family
// (127.0.0.1 or ::1) on `port`; on failure fd is -1 and `error` says why.
conn connect_from(const std::string &source, std::uint16_t port, int &error) {
    const bool v6 = source.find(':') != std::string::npos;
    conn c(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage from{}, to{};
    socklen_t length = 0;
    if (v6) {
        auto &f = reinterpret_cast<sockaddr_in6 &>(from);
        auto &t = reinterpret_cast<sockaddr_in6 &>(to);
        f.sin6_family = t.sin6_family = AF_INET6;
        inet_pton(AF_INET6, source.c_str(), &f.sin6_addr);
        t.sin6_port = htons(port);
        t.sin6_addr = in6addr_loopback;
        length = sizeof f;
    } else {
        auto &f = reinterpret_cast<sockaddr_in &>(from);
        auto &t = reinterpret_cast<sockaddr_in &>(to);
        f.sin_family = t.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &f.sin_addr);
        t.sin_port = htons(port);
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof f;
    }
    error = 0;
    if (bind(c.fd, reinterpret_cast<const sockaddr *>(&from), length) != 0 ||
        connect(c.fd, reinterpret_cast<const sockaddr *>(&to), length) != 0) {
        error = errno;
        c.close();
    }
    return c;
}

// Served as the port serves: seated by the server, the page from the bridge.
bytes served(const conn &c, std::uint16_t port) {
    if (port == BRIDGE_PORT) {
        c.send(b("GET / HTTP/1.0\r\n\r\n"));
        return c.recv(15, 5s);
    }
    if (c.recv(4) != b("VUZU") || !c.send(VERSION))
        return {};
    return c.recv(2);
}

struct cap_case {
    const char *name;
    std::uint16_t port;
    const char *chain;
    limits caps;
    // Whether each connection held is a player seated (the game's port) or a
    // connection that has sent nothing yet (the bridge's).
    bool seat;
    // The source over its cap, as two addresses that count as one (an IPv6
    // /64 is one source), another source, and an address never limited.
    std::array<const char *, 2> held_from;
    const char *other, *exempt;
    // Which refusal rule counts it: 0 IPv4's, 1 IPv6's.
    int rule;
};

void PrintTo(const cap_case &c, std::ostream *os) {
    *os << c.name;
}

class EdgeLimits : public testing::TestWithParam<cap_case> {};

// A source holding its cap of connections is refused the next one at once;
// another source is still served; the bridge's own address is never
// limited; and once the source lets connections go, it is admitted again.
TEST_P(EdgeLimits, OneSourceRefusedAtItsCapAnotherServed) {
    const cap_case &c = GetParam();
    constexpr int cap = 4;
    server srv;
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    // Addresses of two /64s on lo for the IPv6 sources.
    for (const char *address : {"2001:db8::2/64", "2001:db8::3/64", "2001:db8:0:1::2/64"}) {
        server ip(program("/usr/sbin/ip", {"address", "add", address, "dev", "lo", "nodad"}));
        ASSERT_EQ(exit_status(ip, 10s), 0) << ip.err();
    }
    server bridge(program(WEB_BRIDGE, {"--errorlog", dir.path + "/error.log", WEB_DIR,
                                       "[::]:" + std::to_string(BRIDGE_PORT),
                                       "127.0.0.1:" + std::to_string(SERVER_PORT)}));
    ASSERT_TRUE(eventually([] { return connect_to(BRIDGE_PORT).fd >= 0; }, 10s)) << bridge.err();
    load(c.caps, dir);

    std::vector<conn> held;
    int error = 0;
    for (int i = 0; i < 2 * cap && error == 0; ++i) {
        conn next = connect_from(c.held_from[i % 2], c.port, error);
        if (next.fd >= 0) {
            if (c.seat) {
                ASSERT_EQ(served(next, c.port), i % 2 == 0 ? b("P1") : b("P2"));
            }
            held.push_back(std::move(next));
        }
    }
    const auto refused_at = clock_type::now();
    EXPECT_EQ(held.size(), cap) << "connections before the refusal";
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
    EXPECT_EQ(refusals(c.chain)[c.rule], 1);

    const auto expected = c.port == BRIDGE_PORT ? b("HTTP/1.0 200 OK") : b("P1");
    conn other = connect_from(c.other, c.port, error);
    ASSERT_GE(other.fd, 0) << std::strerror(error);
    EXPECT_EQ(served(other, c.port), expected);
    EXPECT_LT(clock_type::now() - refused_at, 1s);
    other.close();

    // The bridge's own address towards the server holds more.
    std::vector<conn> own;
    for (int i = 0; i <= cap; ++i) {
        own.push_back(connect_from(c.exempt, c.port, error));
        EXPECT_GE(own.back().fd, 0) << "connection " << i + 1 << " from " << c.exempt << ": "
                                    << std::strerror(error);
    }
    own.clear();

    // Its connections closed at both ends (the server ends a game whose
    // players have gone once its countdown is over), the source is served
    // again.
    held.clear();
    EXPECT_TRUE(eventually([&] { return connect_from(c.held_from[0], c.port, error).fd >= 0; }, 10s));
}

const cap_case CAP_CASES[] = {
    {"GamePort",
     SERVER_PORT,
     "game",
     {.game_conns = 4},
     true,
     {"127.0.0.2", "127.0.0.2"},
     "127.0.0.3",
     "127.0.0.1",
     0},
    {"BridgePort",
     BRIDGE_PORT,
     "web",
     {.bridge_conns = 4},
     false,
     {"127.0.0.2", "127.0.0.2"},
     "127.0.0.3",
     "127.0.0.1",
     0},
    // The server listens on IPv4 only; the bridge on both.
    {"BridgePortIPv6",
     BRIDGE_PORT,
     "web",
     {.bridge_conns = 4},
     false,
     {"2001:db8::2", "2001:db8::3"},
     "2001:db8:0:1::2",
     "::1",
     1},
};
INSTANTIATE_TEST_SUITE_P(Caps, EdgeLimits, testing::ValuesIn(CAP_CASES),
                         [](const auto &p) { return std::string(p.param.name); });

// New connections faster than the rate: after its burst a source is refused
// until its rate allows another, whatever it holds; another source is
// served meanwhile.
TEST(EdgeLimits, NewConnectionsOverTheRateRefused) {
    constexpr int burst = 5;
    server srv;
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    load({.game_rate = 2, .game_burst = burst}, dir);
    int error = 0;
    // Connections only, at once: the server's greetings are read after, so
    // that no token of the rate comes back meanwhile, however slow the build.
    std::vector<conn> opened;
    while (opened.size() < 2 * burst) {
        conn next = connect_from("127.0.0.2", SERVER_PORT, error);
        if (next.fd < 0)
            break;
        opened.push_back(std::move(next));
    }
    for (const conn &c : opened)
        EXPECT_EQ(c.recv(4), b("VUZU"));
    EXPECT_EQ(opened.size(), burst);
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
    EXPECT_EQ(refusals("game")[2], 1);
    conn other = connect_from("127.0.0.3", SERVER_PORT, error);
    ASSERT_GE(other.fd, 0) << std::strerror(error);
    EXPECT_EQ(served(other, SERVER_PORT), b("P1"));
    // Half a second later the rate has room for one more.
    EXPECT_TRUE(eventually([&] { return connect_from("127.0.0.2", SERVER_PORT, error).fd >= 0; }, 2s));
}

} // namespace
