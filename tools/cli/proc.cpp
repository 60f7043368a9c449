// virez-cli status's reading of /proc: the server process found by its
// listening port or checked by its PID, and the figures its entries give.
#include "cli.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

namespace {

// /proc/net/tcp's states (include/net/tcp_states.h): 0A is TCP_LISTEN, 08
// TCP_CLOSE_WAIT, a connection whose peer has closed its end.
constexpr unsigned TCP_LISTEN_STATE = 0x0a;
constexpr unsigned TCP_CLOSE_WAIT_STATE = 0x08;

// Readings taken until two in a row agree: a game starting or ending between
// the reads of one reading makes it disagree with the next.
constexpr int MAX_READINGS = 5;

// The whole of a /proc file; false with errno set when it cannot be read.
bool slurp(const std::string &path, std::string &out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    std::array<char, 65536> buf{};
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return n == 0;
        }
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

template <typename T> bool number_of(std::string_view text, T &v, int base = 10) {
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v, base);
    return res.ec == std::errc() && res.ptr == text.data() + text.size() && !text.empty();
}

// The value after "Key:" on a line of /proc/PID/status, trimmed.
std::string status_field(const std::string &status, std::string_view key) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            const auto from = line.find_first_not_of(" \t", key.size() + 1);
            return from == std::string::npos ? "" : line.substr(from);
        }
    }
    return "";
}

// Whether the descriptor fd of the process whose /proc entry is dir is
// non-blocking: the flags of /proc/PID/fdinfo/FD, in octal. The lobby keeps
// the connections in their handshake so, and none other.
bool nonblocking(const std::string &dir, const char *fd) {
    std::string info;
    if (!slurp(dir + "/fdinfo/" + fd, info))
        return false;
    unsigned flags = 0;
    return number_of(status_field(info, "flags"), flags, 8) && (flags & O_NONBLOCK) != 0;
}

// The process's sockets: the inode of every descriptor that is a socket, and
// how many descriptors it has in all; with nonblocking_inodes, the inodes of
// the non-blocking ones apart. Returns 0, or -1 with errno.
int socket_inodes(pid_t pid, std::vector<unsigned long> &inodes, int &descriptors,
                  std::vector<unsigned long> *nonblocking_inodes = nullptr) {
    const std::string proc_dir = "/proc/" + std::to_string(pid);
    const std::string dir = proc_dir + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    inodes.clear();
    if (nonblocking_inodes != nullptr)
        nonblocking_inodes->clear();
    descriptors = 0;
    constexpr std::string_view prefix = "socket:[";
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ++descriptors;
        std::array<char, 64> target{};
        const ssize_t n = readlinkat(dirfd(d), e->d_name, target.data(), target.size() - 1);
        if (n < 0 && errno != ENOENT) {
            const int err = errno;
            closedir(d);
            errno = err;
            return -1;
        }
        const std::string_view link(target.data(), n < 0 ? 0 : static_cast<std::size_t>(n));
        unsigned long inode = 0;
        if (link.starts_with(prefix) && link.ends_with(']') &&
            number_of(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode)) {
            inodes.push_back(inode);
            if (nonblocking_inodes != nullptr && nonblocking(proc_dir, e->d_name))
                nonblocking_inodes->push_back(inode);
        }
    }
    closedir(d);
    std::sort(inodes.begin(), inodes.end());
    if (nonblocking_inodes != nullptr)
        std::sort(nonblocking_inodes->begin(), nonblocking_inodes->end());
    return 0;
}

struct tcp_socket {
    unsigned long inode = 0;
    unsigned state = 0;
};

// The sockets of a /proc/net/tcp or tcp6 table whose local port is port. A
// table that cannot be read (no IPv6) has none.
void tcp_sockets(const std::string &path, std::uint16_t port, std::vector<tcp_socket> &out) {
    std::string text;
    if (!slurp(path, text))
        return;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; fields.size() < 10 && words >> w;)
            fields.push_back(w);
        if (fields.size() < 10)
            continue;
        const std::string_view local = fields[1];
        const auto colon = local.rfind(':');
        unsigned local_port = 0;
        tcp_socket s;
        if (colon == std::string_view::npos || !number_of(local.substr(colon + 1), local_port, 16) ||
            !number_of(fields[3], s.state, 16) || !number_of(fields[9], s.inode))
            continue;
        if (local_port == port && s.inode != 0)
            out.push_back(s);
    }
}

std::vector<tcp_socket> port_sockets(const std::string &net_dir) {
    std::vector<tcp_socket> all;
    tcp_sockets(net_dir + "/tcp", SERVER_PORT, all);
    tcp_sockets(net_dir + "/tcp6", SERVER_PORT, all);
    return all;
}

bool holds(const std::vector<unsigned long> &inodes, unsigned long inode) {
    return std::binary_search(inodes.begin(), inodes.end(), inode);
}

std::string pid_dir(pid_t pid) {
    return "/proc/" + std::to_string(pid);
}

// What a failed read of a server's entry says, by errno.
std::string cannot_read(const std::string &what) {
    const int err = errno;
    return "cannot read " + what + ": " + std::strerror(err) +
           (err == EACCES || err == EPERM ? " (run as root, or as the user the server runs as)" : "");
}

// One reading of the figures that change as games come and go.
struct reading {
    int threads = 0;
    int descriptors = 0;
    int connections = 0;
    int handshakes = 0;
    int hung_up = 0;
    std::uint64_t resident_bytes = 0;
    bool operator==(const reading &other) const {
        return threads == other.threads && descriptors == other.descriptors &&
               connections == other.connections && handshakes == other.handshakes && hung_up == other.hung_up;
    }
};

int take_reading(pid_t pid, reading &r, std::string &why) {
    const std::string dir = pid_dir(pid);
    std::string status;
    if (!slurp(dir + "/status", status)) {
        const bool gone = errno == ENOENT || errno == ESRCH;
        why = gone ? "process " + std::to_string(pid) + " has ended" : cannot_read(dir + "/status");
        return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
    }
    std::uint64_t rss_kib = 0;
    std::string rss = status_field(status, "VmRSS");
    if (rss.ends_with(" kB"))
        rss.resize(rss.size() - 3);
    if (!number_of(status_field(status, "Threads"), r.threads) || !number_of(rss, rss_kib)) {
        why = "process " + std::to_string(pid) + " has ended";
        return STATUS_NO_CONNECTION;
    }
    r.resident_bytes = rss_kib * 1024;
    std::vector<unsigned long> inodes;
    std::vector<unsigned long> nonblocking_inodes;
    if (socket_inodes(pid, inodes, r.descriptors, &nonblocking_inodes) != 0) {
        const bool gone = errno == ENOENT || errno == ESRCH;
        why = cannot_read(dir + "/fd");
        return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
    }
    r.connections = 0;
    r.handshakes = 0;
    r.hung_up = 0;
    for (const auto &s : port_sockets(dir + "/net")) {
        if (s.state == TCP_LISTEN_STATE || !holds(inodes, s.inode))
            continue;
        ++r.connections;
        if (holds(nonblocking_inodes, s.inode))
            ++r.handshakes;
        else if (s.state == TCP_CLOSE_WAIT_STATE)
            ++r.hung_up;
    }
    return STATUS_DONE;
}

// A sanitizer runtime that runs a thread of its own in the process, told by
// its library among the process's mappings: ThreadSanitizer's.
int runtime_threads(pid_t pid) {
    std::string maps;
    if (!slurp(pid_dir(pid) + "/maps", maps))
        return 0;
    return maps.find("/libtsan.so") != std::string::npos ? 1 : 0;
}

// The executable the process runs, and whether the file at its path is no
// longer that one.
void read_binary(pid_t pid, server_figures &f) {
    const std::string exe = pid_dir(pid) + "/exe";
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

// The process's start, in clock ticks after boot: field 22 of
// /proc/PID/stat, counted after the command name, which may hold blanks.
bool start_ticks(pid_t pid, unsigned long long &ticks) {
    std::string stat;
    if (!slurp(pid_dir(pid) + "/stat", stat))
        return false;
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    std::istringstream in(stat.substr(close_paren + 1));
    std::string skip;
    // Fields 3 (state) to 21.
    for (int field = 3; field <= 21; ++field)
        in >> skip;
    return static_cast<bool>(in >> ticks);
}

// The soft limit on open files from /proc/PID/limits; -1 for unlimited.
bool descriptor_limit(pid_t pid, long long &limit) {
    std::string text;
    if (!slurp(pid_dir(pid) + "/limits", text))
        return false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max open files"))
            continue;
        std::istringstream fields(line.substr(std::strlen("Max open files")));
        std::string soft;
        fields >> soft;
        if (soft == "unlimited") {
            limit = -1;
            return true;
        }
        return number_of(soft, limit);
    }
    return false;
}

} // namespace

int find_server(pid_t &pid, std::string &why) {
    std::vector<unsigned long> listeners;
    // This process's network namespace: /proc/net, which is /proc/self/net.
    for (const auto &s : port_sockets("/proc/self/net"))
        if (s.state == TCP_LISTEN_STATE)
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
        if (!number_of(std::string_view(e->d_name), candidate))
            continue;
        std::vector<unsigned long> inodes;
        int descriptors = 0;
        if (socket_inodes(candidate, inodes, descriptors) != 0) {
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
    // A thread's ID reaches its process: the thread's status names it.
    for (int hop = 0; hop < 2; ++hop) {
        if (!slurp(pid_dir(pid) + "/status", status)) {
            const bool gone = errno == ENOENT || errno == ESRCH;
            why = gone ? "no process " + std::to_string(pid) : cannot_read(pid_dir(pid) + "/status");
            return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
        }
        pid_t tgid = 0;
        if (!number_of(status_field(status, "Tgid"), tgid) || tgid == pid)
            break;
        pid = tgid;
    }
    const std::string dir = pid_dir(pid);
    const std::string name = status_field(status, "Name");
    if (status_field(status, "State").starts_with("Z")) {
        why = "process " + std::to_string(pid) + " has ended";
        return STATUS_NO_CONNECTION;
    }
    if (name != SERVER_NAME) {
        why = "process " + std::to_string(pid) + " (" + name + ") is not a virez server";
        return STATUS_NOT_VIREZ;
    }
    std::vector<unsigned long> inodes;
    int descriptors = 0;
    if (socket_inodes(pid, inodes, descriptors) != 0) {
        const bool gone = errno == ENOENT || errno == ESRCH;
        why = cannot_read(dir + "/fd");
        return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
    }
    const auto sockets = port_sockets(dir + "/net");
    if (std::any_of(sockets.begin(), sockets.end(), [&](const tcp_socket &s) {
            return s.state == TCP_LISTEN_STATE && holds(inodes, s.inode);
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
    f.hung_up = last.hung_up;
    f.resident_bytes = last.resident_bytes;
    f.runtime_threads = runtime_threads(pid);
    read_binary(pid, f);

    const double boot_seconds = uptime_now();
    unsigned long long ticks = 0;
    if (!start_ticks(pid, ticks) || !descriptor_limit(pid, f.descriptor_limit)) {
        const bool gone = errno == ENOENT || errno == ESRCH;
        why = gone
                  ? "process " + std::to_string(pid) + " has ended"
                  : "cannot read the figures of process " + std::to_string(pid) + ": " + std::strerror(errno);
        return gone ? STATUS_NO_CONNECTION : STATUS_UNREADABLE;
    }
    const double started = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    f.uptime_seconds = std::max(0.0, boot_seconds - started);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    f.start_time_seconds =
        static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - f.uptime_seconds;
    return STATUS_DONE;
}
