// virez-cli status's reading of /proc: the server process found by its
// listening port or checked by its PID, and the figures its entries give; and
// a bridge's players, its connections to the server's port.
#include "cli.hpp"
#include "number.hpp"
#include "proc.hpp"
#include "status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace {

// Readings taken until two in a row agree: a game starting or ending between
// the reads of one reading makes it disagree with the next.
constexpr int MAX_READINGS = 5;

bool holds(const std::vector<unsigned long> &inodes, unsigned long inode) {
    return std::binary_search(inodes.begin(), inodes.end(), inode);
}

std::vector<proc::tcp_socket> port_sockets(const std::string &net_dir) {
    return proc::port_sockets(net_dir, SERVER_PORT);
}

// Both doors' sockets: the public door's and the room door's.
std::vector<proc::tcp_socket> door_sockets(const std::string &net_dir) {
    std::vector<proc::tcp_socket> all = proc::port_sockets(net_dir, SERVER_PORT);
    const auto rooms = proc::port_sockets(net_dir, ROOM_PORT);
    all.insert(all.end(), rooms.begin(), rooms.end());
    return all;
}

// The sockets the lobby's epoll set watches only for their end (EPOLLRDHUP,
// no EPOLLIN): its waiting rooms, whose players it reads nothing from. A
// handshake is watched for input (docs/behaviour.md, "Waiting rooms").
std::vector<unsigned long> watched_for_end(pid_t pid) {
    std::vector<proc::epoll_watch> watches;
    std::vector<unsigned long> inodes;
    if (proc::epoll_watches(pid, watches) != 0)
        return inodes;
    for (const auto &w : watches)
        if ((w.events & EPOLLRDHUP) != 0 && (w.events & EPOLLIN) == 0)
            inodes.push_back(w.inode);
    std::sort(inodes.begin(), inodes.end());
    return inodes;
}

// The inodes of the established TCP sockets, IPv4 and IPv6, whose remote port
// is port, from the tables of a network namespace's net directory.
std::vector<unsigned long> established_to(const std::string &net_dir, std::uint16_t port) {
    std::vector<unsigned long> inodes;
    for (const auto &s : proc::tcp_sockets(net_dir))
        if (s.remote_port == port && s.state == proc::TCP_ESTABLISHED)
            inodes.push_back(s.inode);
    return inodes;
}

// What a failed read of a process's entry says, by errno.
std::string cannot_read(const std::string &what, const char *whose = "server") {
    const int err = errno;
    return "cannot read " + what + ": " + std::strerror(err) +
           (err == EACCES || err == EPERM
                ? std::string(" (run as root, or as the user the ") + whose + " runs as)"
                : "");
}

bool ended(int err) {
    return err == ENOENT || err == ESRCH;
}

// The status of a process that runs: a thread's ID is taken for its
// process's, written back to pid. Returns STATUS_DONE, or an exit status with
// the reason in why.
int running_process(pid_t &pid, std::string &status, std::string &why) {
    for (int hop = 0; hop < 2; ++hop) {
        if (!proc::read_file(proc::dir(pid) + "/status", status)) {
            const bool gone = ended(errno);
            why = gone ? "no process " + std::to_string(pid) : cannot_read(proc::dir(pid) + "/status");
            return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
        }
        pid_t tgid = 0;
        if (!whole_number(proc::field(status, "Tgid"), tgid) || tgid == pid)
            break;
        pid = tgid;
    }
    if (proc::field(status, "State").starts_with("Z")) {
        why = "process " + std::to_string(pid) + " has ended";
        return STATUS_NO_CONNECTION;
    }
    return STATUS_DONE;
}

// The process and its descendants, from the parents that /proc gives every
// process; the process alone when /proc cannot be listed.
std::vector<pid_t> with_descendants(pid_t pid) {
    std::vector<pid_t> all;
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    if (proc::processes(all))
        for (const pid_t p : all)
            if (proc::stat_line s; p != pid && proc::read_stat(p, s))
                children[s.ppid].push_back(p);
    std::vector<pid_t> family = {pid};
    for (std::size_t i = 0; i < family.size(); ++i)
        if (const auto found = children.find(family[i]); found != children.end())
            family.insert(family.end(), found->second.begin(), found->second.end());
    return family;
}

// One reading of the figures that change as games come and go.
struct reading {
    int threads = 0;
    int descriptors = 0;
    int connections = 0;
    int handshakes = 0;
    int rooms_waiting = 0;
    int hung_up = 0;
    std::uint64_t resident_bytes = 0;
    bool operator==(const reading &other) const {
        return threads == other.threads && descriptors == other.descriptors &&
               connections == other.connections && handshakes == other.handshakes &&
               rooms_waiting == other.rooms_waiting && hung_up == other.hung_up;
    }
};

int take_reading(pid_t pid, reading &r, std::string &why) {
    const std::string dir = proc::dir(pid);
    std::string status;
    if (!proc::read_file(dir + "/status", status)) {
        const bool gone = ended(errno);
        why = gone ? "process " + std::to_string(pid) + " has ended" : cannot_read(dir + "/status");
        return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
    }
    const long long rss_kib = proc::number(status, "VmRSS");
    if (!whole_number(proc::field(status, "Threads"), r.threads) || rss_kib < 0) {
        why = "process " + std::to_string(pid) + " has ended";
        return STATUS_NO_CONNECTION;
    }
    r.resident_bytes = static_cast<std::uint64_t>(rss_kib) * 1024;
    std::vector<unsigned long> inodes;
    std::vector<unsigned long> nonblocking_inodes;
    if (proc::socket_inodes(pid, inodes, r.descriptors, &nonblocking_inodes) != 0) {
        const bool gone = ended(errno);
        why = cannot_read(dir + "/fd");
        return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
    }
    r.connections = 0;
    r.handshakes = 0;
    r.rooms_waiting = 0;
    r.hung_up = 0;
    const std::vector<unsigned long> rooms = watched_for_end(pid);
    for (const auto &s : door_sockets(dir + "/net")) {
        if (s.state == proc::TCP_LISTEN || !holds(inodes, s.inode))
            continue;
        ++r.connections;
        if (s.local_port == ROOM_PORT && holds(rooms, s.inode))
            ++r.rooms_waiting;
        else if (holds(nonblocking_inodes, s.inode))
            ++r.handshakes;
        else if (s.state == proc::TCP_CLOSE_WAIT)
            ++r.hung_up;
    }
    return STATUS_DONE;
}

// A sanitizer runtime that runs a thread of its own in the process, told by
// its library among the process's mappings: ThreadSanitizer's.
int runtime_threads(pid_t pid) {
    std::string maps;
    if (!proc::read_file(proc::dir(pid) + "/maps", maps))
        return 0;
    return maps.find("/libtsan.so") != std::string::npos ? 1 : 0;
}

// The executable the process runs, and whether the file at its path is no
// longer that one.
void read_binary(pid_t pid, server_figures &f) {
    const std::string exe = proc::dir(pid) + "/exe";
    std::array<char, 4096> target{};
    const ssize_t n = readlink(exe.c_str(), target.data(), target.size() - 1);
    f.binary = n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : "";
    constexpr std::string_view deleted = " (deleted)";
    if (f.binary.ends_with(deleted)) {
        f.binary.resize(f.binary.size() - deleted.size());
        f.binary_replaced = true;
        return;
    }
    // Still linked, but its path may name another file now.
    struct stat running {};
    struct stat on_disk {};
    f.binary_replaced = stat(exe.c_str(), &running) == 0 && stat(f.binary.c_str(), &on_disk) == 0 &&
                        (running.st_dev != on_disk.st_dev || running.st_ino != on_disk.st_ino);
}

// Seconds since boot: the clock of /proc/uptime and of the start times in
// /proc/PID/stat, read without /proc, which a sandbox may show only its
// process directories of (ProcSubset=pid).
double uptime_now() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int find_server(pid_t &pid, std::string &why) {
    std::vector<unsigned long> listeners;
    // This process's network namespace: /proc/net, which is /proc/self/net.
    for (const auto &s : port_sockets("/proc/self/net"))
        if (s.state == proc::TCP_LISTEN)
            listeners.push_back(s.inode);
    if (listeners.empty()) {
        why = "no server listens on port " + std::to_string(SERVER_PORT);
        return STATUS_NO_CONNECTION;
    }
    std::sort(listeners.begin(), listeners.end());
    DIR *d = opendir("/proc");
    if (d == nullptr) {
        why = cannot_read("/proc");
        return STATUS_UNREADABLE;
    }
    int unreadable = 0;
    pid = -1;
    while (const dirent *e = readdir(d)) {
        pid_t candidate = 0;
        if (!whole_number(std::string_view(e->d_name), candidate))
            continue;
        std::vector<unsigned long> inodes;
        int descriptors = 0;
        if (proc::socket_inodes(candidate, inodes, descriptors) != 0) {
            unreadable += errno == EACCES || errno == EPERM ? 1 : 0;
            continue;
        }
        if (std::any_of(inodes.begin(), inodes.end(), [&](unsigned long i) { return holds(listeners, i); })) {
            pid = candidate;
            break;
        }
    }
    closedir(d);
    if (pid < 0) {
        why = "something listens on port " + std::to_string(SERVER_PORT) + " but no process here holds it" +
              (unreadable > 0 ? " among those whose descriptors can be read (run as root, or as the user the "
                                "server runs as)"
                              : "");
        return STATUS_UNREADABLE;
    }
    return check_server(pid, why);
}

int check_server(pid_t &pid, std::string &why) {
    std::string status;
    if (const int found = running_process(pid, status, why); found != STATUS_DONE)
        return found;
    const std::string dir = proc::dir(pid);
    const std::string name = proc::field(status, "Name");
    if (name != SERVER_NAME) {
        why = "process " + std::to_string(pid) + " (" + name + ") is not a virez server";
        return STATUS_NOT_VIREZ;
    }
    std::vector<unsigned long> inodes;
    int descriptors = 0;
    if (proc::socket_inodes(pid, inodes, descriptors) != 0) {
        const bool gone = ended(errno);
        why = cannot_read(dir + "/fd");
        return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
    }
    const auto sockets = port_sockets(dir + "/net");
    if (std::any_of(sockets.begin(), sockets.end(), [&](const proc::tcp_socket &s) {
            return s.state == proc::TCP_LISTEN && holds(inodes, s.inode);
        }))
        return STATUS_DONE;
    why = "process " + std::to_string(pid) + " (" + name + ") does not listen on port " +
          std::to_string(SERVER_PORT) + ": not a virez server";
    return STATUS_NOT_VIREZ;
}

int read_server(pid_t pid, server_figures &f, std::string &why) {
    f.pid = pid;
    reading last;
    int status = take_reading(pid, last, why);
    for (int n = 1; status == STATUS_DONE && n < MAX_READINGS; ++n) {
        reading next;
        status = take_reading(pid, next, why);
        const bool settled = next == last;
        last = next;
        if (settled)
            break;
    }
    if (status != STATUS_DONE)
        return status;
    f.threads = last.threads;
    f.descriptors = last.descriptors;
    f.connections = last.connections;
    f.handshakes = last.handshakes;
    f.rooms_waiting = last.rooms_waiting;
    f.hung_up = last.hung_up;
    f.resident_bytes = last.resident_bytes;
    f.runtime_threads = runtime_threads(pid);
    read_binary(pid, f);

    const double boot_seconds = uptime_now();
    proc::stat_line stat;
    if (!proc::read_stat(pid, stat) || !proc::descriptor_limit(pid, f.descriptor_limit)) {
        const bool gone = ended(errno);
        why = gone
                  ? "process " + std::to_string(pid) + " has ended"
                  : "cannot read the figures of process " + std::to_string(pid) + ": " + std::strerror(errno);
        return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
    }
    const double started = static_cast<double>(stat.started) / static_cast<double>(sysconf(_SC_CLK_TCK));
    f.uptime_seconds = std::max(0.0, boot_seconds - started);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    f.start_time_seconds =
        static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - f.uptime_seconds;
    return STATUS_DONE;
}

int read_bridge(pid_t pid, bridge_figures &b, std::string &why) {
    std::string status;
    if (const int found = running_process(pid, status, why); found != STATUS_DONE)
        return found;
    b.pid = pid;
    b.name = proc::field(status, "Name");
    std::vector<unsigned long> held;
    const std::vector<pid_t> family = with_descendants(pid);
    b.processes = 0;
    for (const pid_t p : family) {
        std::vector<unsigned long> inodes;
        int descriptors = 0;
        if (proc::socket_inodes(p, inodes, descriptors) != 0) {
            // A descendant may end between the listing and the read.
            if (p != pid && ended(errno))
                continue;
            const bool gone = ended(errno);
            why = gone ? "process " + std::to_string(pid) + " has ended"
                       : cannot_read(proc::dir(p) + "/fd", "bridge");
            return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
        }
        ++b.processes;
        held.insert(held.end(), inodes.begin(), inodes.end());
    }
    std::sort(held.begin(), held.end());
    // Its descendants are taken to share its network namespace, as a
    // bridge's workers do.
    // Both doors: the page reaches the room door through the bridge too.
    auto to_server = established_to(proc::dir(pid) + "/net", SERVER_PORT);
    const auto to_rooms = established_to(proc::dir(pid) + "/net", ROOM_PORT);
    to_server.insert(to_server.end(), to_rooms.begin(), to_rooms.end());
    b.players = static_cast<int>(
        std::count_if(to_server.begin(), to_server.end(), [&](unsigned long i) { return holds(held, i); }));
    return STATUS_DONE;
}
