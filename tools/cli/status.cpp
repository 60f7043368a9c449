// virez-cli status: a running server's games, waiting player, connections and
// process figures, derived from what proc.cpp reads, with a bridge's players
// when one is named and whether the machine is idle, as text, JSON or
// Prometheus metrics, on standard output or written atomically to a file; or,
// with --idle, whether one process is idle, answered in words and by the
// exit status.
#include "status.hpp"
#include "json.hpp"

#include "cli.hpp"
#include "number.hpp"
#include "proc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The highest PID Linux hands out (PID_MAX_LIMIT).
constexpr unsigned long MAX_PID = 4194304;

enum class format : std::uint8_t { text, json, prometheus };

struct status_options {
    pid_t pid = -1;    // none given: found by the port
    pid_t bridge = -1; // none given: no bridge is read
    bool idle = false;
    format as = format::text;
    const char *output = nullptr;
    bool help = false;
};

// What the thread and connection counts say about the games and the lobby.
struct derived {
    int games = 0;
    int handshakes = 0; // connections the lobby is admitting
    int rooms = 0;      // rooms whose first player waits for its friend
    bool waiting = false;
};

// Each game is one thread and holds two connections; the lobby holds the
// connections in their handshake, a seated player one of the public door and
// the waiting rooms. A game ending has
// closed its connections an instant before its thread ends, so the count of
// games is bounded by the connections.
derived derive(const server_figures &f) {
    derived d;
    d.games = std::clamp(f.threads - proc::SERVER_THREADS - f.runtime_threads, 0, f.connections / 2);
    const int lobby_held = f.connections - 2 * d.games;
    d.handshakes = std::clamp(f.handshakes, 0, lobby_held);
    d.rooms = std::clamp(f.rooms_waiting, 0, lobby_held - d.handshakes);
    // A player one that has hung up is held until its game starts, but no
    // one is waiting there.
    d.waiting = lobby_held - d.handshakes - d.rooms - f.hung_up > 0;
    return d;
}

// "1 game in progress", "2 games in progress".
std::string count(int n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What a process that holds nothing is said to hold.
constexpr const char *NO_CLIENT = "no client";

bool server_idle(const derived &d) {
    return d.games == 0 && !d.waiting && d.handshakes == 0 && d.rooms == 0;
}

// What the server holds, as an operator reads it: "2 games in progress and 1
// player waiting for a partner and 3 players connecting", the parts it has.
std::string server_holds(const derived &d) {
    std::string s;
    const auto part = [&s](const std::string &words) { s += (s.empty() ? "" : " and ") + words; };
    if (d.games > 0)
        part(count(d.games, "game in progress", "games in progress"));
    if (d.waiting)
        part("1 player waiting for a partner");
    if (d.rooms > 0)
        part(count(d.rooms, "room waiting for a friend", "rooms waiting for a friend"));
    if (d.handshakes > 0)
        part(count(d.handshakes, "player connecting", "players connecting"));
    return s.empty() ? NO_CLIENT : s;
}

// "1 player connected through it": through the bridge.
std::string bridge_holds(const bridge_figures &b) {
    return b.players == 0 ? NO_CLIENT
                          : count(b.players, "player connected through it", "players connected through it");
}

// What a report covers: the server, and the bridge when one is named, read
// or not.
struct report {
    const server_figures &f;
    derived d;
    bool bridge_named = false;
    const bridge_figures *bridge = nullptr; // null when not read
};

// The machine is idle when the server holds no game, no waiting player and no
// handshake, and the bridge named carries no player.
bool machine_idle(const report &r) {
    return server_idle(r.d) && (r.bridge == nullptr || r.bridge->players == 0);
}

// "1 h 2 min 3 s"
std::string duration_text(double seconds) {
    const auto total = static_cast<long long>(seconds);
    const long long days = total / 86400;
    const long long hours = total % 86400 / 3600;
    const long long minutes = total % 3600 / 60;
    std::string s;
    if (days > 0)
        s += std::to_string(days) + " d ";
    if (days > 0 || hours > 0)
        s += std::to_string(hours) + " h ";
    if (total >= 60)
        s += std::to_string(minutes) + " min ";
    return s + std::to_string(total % 60) + " s";
}

std::string local_time_text(double epoch_seconds) {
    const auto t = static_cast<time_t>(epoch_seconds);
    tm local{};
    localtime_r(&t, &local);
    std::array<char, 64> buf{};
    std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S %Z", &local);
    return buf.data();
}

std::string mebibytes(std::uint64_t bytes) {
    return fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1) + " MiB";
}

std::string limit_text(long long limit) {
    return limit < 0 ? "unlimited" : std::to_string(limit);
}

std::string text_report(const report &r) {
    const server_figures &f = r.f;
    const derived &d = r.d;
    std::string s;
    s += "pid: " + std::to_string(f.pid) + "\n";
    s += "binary: " + f.binary + "\n";
    s += std::string("binary replaced: ") +
         (f.binary_replaced ? "yes, the file on disk is not the one running: restart to run it" : "no") +
         "\n";
    s += "uptime: " + duration_text(f.uptime_seconds) + ", since " + local_time_text(f.start_time_seconds) +
         "\n";
    s += "holds: " + server_holds(d) + "\n";
    s += "games: " + std::to_string(d.games) + "\n";
    s += std::string("waiting: ") + (d.waiting ? "yes, a player one is seated for the next game" : "no") +
         "\n";
    s += "rooms waiting: " + std::to_string(d.rooms) + "\n";
    s += "handshakes: " + std::to_string(d.handshakes) + "\n";
    s += "connections: " + std::to_string(f.connections) + "\n";
    if (r.bridge != nullptr) {
        s += "bridge: " + std::to_string(r.bridge->pid) + " (" + r.bridge->name + ")\n";
        s += "bridge holds: " + bridge_holds(*r.bridge) + "\n";
    }
    s += std::string("idle: ") + (machine_idle(r) ? "yes" : "no") + "\n";
    s += "threads: " + std::to_string(f.threads) + "\n";
    s += "descriptors: " + std::to_string(f.descriptors) + " of " + limit_text(f.descriptor_limit) + "\n";
    s += "resident memory: " + mebibytes(f.resident_bytes) + " (" + std::to_string(f.resident_bytes) +
         " bytes)\n";
    return s;
}

// One key a line, in a fixed order.
std::string json_report(const report &r) {
    const server_figures &f = r.f;
    const derived &d = r.d;
    const auto yes_no = [](bool b) { return b ? "true" : "false"; };
    std::string s = "{\n";
    s += "  \"pid\": " + std::to_string(f.pid) + ",\n";
    s += "  \"binary\": " + json::quoted(f.binary) + ",\n";
    s += std::string("  \"binary_replaced\": ") + yes_no(f.binary_replaced) + ",\n";
    s += "  \"uptime_seconds\": " + fixed(f.uptime_seconds, 2) + ",\n";
    s += "  \"start_time_seconds\": " + fixed(f.start_time_seconds, 2) + ",\n";
    s += "  \"games\": " + std::to_string(d.games) + ",\n";
    s += std::string("  \"waiting\": ") + yes_no(d.waiting) + ",\n";
    s += "  \"rooms_waiting\": " + std::to_string(d.rooms) + ",\n";
    s += "  \"handshakes\": " + std::to_string(d.handshakes) + ",\n";
    s += "  \"connections\": " + std::to_string(f.connections) + ",\n";
    if (r.bridge != nullptr) {
        s += "  \"bridge_pid\": " + std::to_string(r.bridge->pid) + ",\n";
        s += "  \"bridge_players\": " + std::to_string(r.bridge->players) + ",\n";
    }
    s += std::string("  \"idle\": ") + yes_no(machine_idle(r)) + ",\n";
    s += "  \"threads\": " + std::to_string(f.threads) + ",\n";
    s += "  \"descriptors\": " + std::to_string(f.descriptors) + ",\n";
    s += "  \"descriptor_limit\": " + std::to_string(f.descriptor_limit) + ",\n";
    s += "  \"resident_memory_bytes\": " + std::to_string(f.resident_bytes) + "\n";
    return s + "}\n";
}

void metric(std::string &s, const char *name, const char *help, const std::string &value) {
    s += std::string("# HELP ") + name + " " + help + "\n";
    s += std::string("# TYPE ") + name + " gauge\n";
    s += std::string(name) + " " + value + "\n";
}

// The text format of node_exporter's textfile collector: every metric a
// gauge; virez_up alone when no server was read. A bridge named but not read
// has virez_bridge_up 0, and the machine no idle figure.
std::string prometheus_report(const report *r) {
    std::string s;
    metric(s, "virez_up", "Whether a virez server was found and its /proc entries read.", r ? "1" : "0");
    if (r == nullptr)
        return s;
    const server_figures *f = &r->f;
    const derived &d = r->d;
    metric(s, "virez_games", "Games in progress.", std::to_string(d.games));
    metric(s, "virez_waiting_players", "Players seated and waiting for a partner (0 or 1).",
           d.waiting ? "1" : "0");
    metric(s, "virez_rooms_waiting", "Rooms whose first player waits for its friend on the room door.",
           std::to_string(d.rooms));
    metric(s, "virez_handshakes", "Connections in the version handshake.", std::to_string(d.handshakes));
    metric(s, "virez_connections", "TCP connections the server holds on its two doors' ports.",
           std::to_string(f->connections));
    if (r->bridge_named)
        metric(s, "virez_bridge_up", "Whether the bridge named was found and its /proc entries read.",
               r->bridge != nullptr ? "1" : "0");
    if (r->bridge != nullptr)
        metric(s, "virez_bridge_players", "Players the bridge carries: its connections to the game port.",
               std::to_string(r->bridge->players));
    if (!r->bridge_named || r->bridge != nullptr)
        metric(
            s, "virez_idle",
            "Whether the server holds no game, no waiting player or room and no handshake, nor the bridge a "
            "player "
            "(1), or holds one (0).",
            machine_idle(*r) ? "1" : "0");
    metric(s, "virez_threads", "Threads of the server process.", std::to_string(f->threads));
    metric(s, "virez_open_fds", "Open file descriptors of the server process.",
           std::to_string(f->descriptors));
    metric(s, "virez_max_fds", "Soft limit on the server's open file descriptors.",
           f->descriptor_limit < 0 ? "+Inf" : std::to_string(f->descriptor_limit));
    metric(s, "virez_resident_memory_bytes", "Resident memory of the server process in bytes.",
           std::to_string(f->resident_bytes));
    metric(s, "virez_start_time_seconds", "Start time of the server process since the epoch in seconds.",
           fixed(f->start_time_seconds, 2));
    metric(s, "virez_binary_replaced",
           "Whether the server's executable has been replaced on disk since it started (1) or not (0).",
           f->binary_replaced ? "1" : "0");
    return s;
}

// Writes text to path so that a reader sees the old file or the new one,
// never a part: a temporary file in the same directory, renamed over it.
// Its name does not end in .prom, so the textfile collector skips it.
int write_atomically(const char *path, const std::string &text, std::string &why) {
    std::string temp = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        why = "cannot write " + std::string(path) + ": " + std::strerror(errno);
        return STATUS_UNREADABLE;
    }
    // Readable by the exporter, which runs as a user of its own.
    bool ok = fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path) == 0;
    if (!ok) {
        why = "cannot write " + std::string(path) + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return STATUS_UNREADABLE;
    }
    return STATUS_DONE;
}

// A process ID into pid; false, the error shown, when arg is none.
bool parse_pid(std::string_view arg, pid_t &pid) {
    if (const auto n = parse_unsigned(arg, MAX_PID); n && *n > 0) {
        pid = static_cast<pid_t>(*n);
        return true;
    }
    print_error("not a process ID: '" + std::string(arg) + "'");
    return false;
}

int parse_status_args(std::span<char *const> args, status_options &opt) {
    bool json = false;
    bool prometheus = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            opt.help = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--prometheus") {
            prometheus = true;
        } else if (arg == "--idle") {
            opt.idle = true;
        } else if (arg == "--output" && i + 1 < args.size()) {
            opt.output = args[++i];
        } else if (arg == "--bridge" && i + 1 < args.size()) {
            if (opt.bridge >= 0) {
                print_error("status takes one bridge at most (see --help)");
                return STATUS_USAGE;
            }
            if (!parse_pid(args[++i], opt.bridge))
                return STATUS_USAGE;
        } else if (arg.starts_with('-')) {
            print_error("unknown option or missing value: " + std::string(arg) + " (see --help)");
            return STATUS_USAGE;
        } else if (opt.pid >= 0) {
            print_error("status takes one PID at most (see --help)");
            return STATUS_USAGE;
        } else if (!parse_pid(arg, opt.pid)) {
            return STATUS_USAGE;
        }
    }
    if (json && prometheus) {
        print_error("--json and --prometheus are two formats: give one");
        return STATUS_USAGE;
    }
    if (opt.idle && (json || prometheus)) {
        print_error("--idle answers in words: give neither --json nor --prometheus");
        return STATUS_USAGE;
    }
    if (opt.idle && opt.pid >= 0 && opt.bridge >= 0) {
        print_error("--idle asks of one process: the server's PID or --bridge PID, not both");
        return STATUS_USAGE;
    }
    opt.as = json ? format::json : prometheus ? format::prometheus : format::text;
    return CARRY_ON;
}

int deliver(const status_options &opt, const std::string &text) {
    if (opt.output == nullptr) {
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? STATUS_DONE : STATUS_UNREADABLE;
    }
    std::string why;
    const int status = write_atomically(opt.output, text, why);
    if (status != STATUS_DONE)
        print_error(why);
    return status;
}

// The server named, or found by its port, and its figures.
int read_named_server(const status_options &opt, server_figures &f, std::string &why) {
    pid_t pid = opt.pid;
    const int status = pid < 0 ? find_server(pid, why) : check_server(pid, why);
    return status == STATUS_DONE ? read_server(pid, f, why) : status;
}

// --idle: what the one process asked of holds, in words, and whether that is
// nothing: exit status 0 when so, 1 when not.
int idle_main(const status_options &opt) {
    std::string why;
    std::string words;
    bool idle = false;
    if (opt.bridge >= 0) {
        bridge_figures b;
        if (const int status = read_bridge(opt.bridge, b, why); status != STATUS_DONE) {
            print_error(why);
            return status;
        }
        words = bridge_holds(b);
        idle = b.players == 0;
    } else {
        server_figures f;
        if (const int status = read_named_server(opt, f, why); status != STATUS_DONE) {
            print_error(why);
            return status;
        }
        const derived d = derive(f);
        words = server_holds(d);
        idle = server_idle(d);
    }
    const int status = deliver(opt, words + "\n");
    return status != STATUS_DONE ? status : idle ? STATUS_DONE : STATUS_UNMET;
}

} // namespace

int status_main(std::span<char *const> args) {
    status_options opt;
    if (const int parsed = parse_status_args(args, opt); parsed != CARRY_ON)
        return parsed;
    if (opt.help) {
        std::fputs(USAGE, stdout);
        return STATUS_DONE;
    }
    if (opt.idle)
        return idle_main(opt);
    std::string why;
    server_figures f;
    if (const int status = read_named_server(opt, f, why); status != STATUS_DONE) {
        print_error(why);
        // The collector is told the server is down rather than left with
        // figures of one that has gone.
        if (opt.as == format::prometheus && deliver(opt, prometheus_report(nullptr)) != STATUS_DONE)
            return STATUS_UNREADABLE;
        return status;
    }
    report r{f, derive(f), opt.bridge >= 0};
    bridge_figures b;
    if (r.bridge_named) {
        if (const int status = read_bridge(opt.bridge, b, why); status != STATUS_DONE) {
            print_error(why);
            // The server's figures still reach the collector, the bridge's
            // said to be missing.
            if (opt.as == format::prometheus && deliver(opt, prometheus_report(&r)) != STATUS_DONE)
                return STATUS_UNREADABLE;
            return status;
        }
        r.bridge = &b;
    }
    switch (opt.as) {
    case format::text:
        return deliver(opt, text_report(r));
    case format::json:
        return deliver(opt, json_report(r));
    case format::prometheus:
        return deliver(opt, prometheus_report(&r));
    }
    return STATUS_DONE;
}
