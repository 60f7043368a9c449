// virez-bench's look at the server and at a bridge from outside: CPU time,
// memory, threads and descriptors, from /proc.
#include "bench.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bench {

namespace {

// Reads the number after key when line starts with it.
bool number_after(const char *line, const char *key, long &out) {
    const std::size_t n = std::strlen(key);
    if (std::strncmp(line, key, n) != 0)
        return false;
    out = std::strtol(line + n, nullptr, 10); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    return true;
}

// User and system time of a process from its stat line, with that of its
// children already waited for when reaped is set; its parent in ppid.
bool stat_times(pid_t pid, bool reaped, double &cpu_s, pid_t &ppid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    std::array<char, 4096> line{};
    const bool got = std::fgets(line.data(), line.size(), f) != nullptr;
    std::fclose(f);
    // Fields after the command, which ends with the last ')': the state
    // (3), the parent (4), ..., utime and stime (14, 15), cutime and cstime
    // (16, 17).
    const char *p = got ? std::strrchr(line.data(), ')') : nullptr;
    if (p == nullptr)
        return false;
    std::array<unsigned long, 18> field{};
    p += 2; // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    p = std::strchr(p, ' ');
    for (std::size_t i = 4; i < field.size() && p != nullptr; ++i) {
        char *end = nullptr;
        field.at(i) = std::strtoul(p, &end, 10);
        p = end;
    }
    ppid = static_cast<pid_t>(field[4]);
    const unsigned long ticks = field[14] + field[15] + (reaped ? field[16] + field[17] : 0);
    cpu_s = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

// The process's proportional memory: all of it, and its anonymous and
// shared-memory part alone.
void pss_kib(pid_t pid, long &all, long &anon) {
    const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        std::array<char, 256> line{};
        long v = 0;
        while (std::fgets(line.data(), line.size(), f) != nullptr) {
            if (number_after(line.data(), "Pss:", v))
                all += v;
            else if (number_after(line.data(), "Pss_Anon:", v) || number_after(line.data(), "Pss_Shmem:", v))
                anon += v;
        }
        std::fclose(f);
    }
}

long fd_count(pid_t pid) {
    long n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

} // namespace

tree_sample sample_tree(pid_t root) {
    tree_sample t;
    if (root <= 0)
        return t;
    // Every process's parent, then the tree under root, parents before
    // children in a walk over the list.
    std::vector<std::pair<pid_t, pid_t>> parent_of;
    if (DIR *d = opendir("/proc")) {
        while (const dirent *e = readdir(d)) {
            const long pid = std::strtol(e->d_name, nullptr, 10);
            double cpu = 0;
            pid_t ppid = 0;
            if (pid > 0 && stat_times(static_cast<pid_t>(pid), false, cpu, ppid))
                parent_of.emplace_back(static_cast<pid_t>(pid), ppid);
        }
        closedir(d);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t at = 0; at < tree.size(); ++at)
        for (const auto &[pid, ppid] : parent_of)
            if (ppid == tree[at])
                tree.push_back(pid);
    for (const pid_t pid : tree) {
        double cpu = 0;
        pid_t ppid = 0;
        // A child's time counts once: in its own line while it runs, in its
        // parent's reaped children's once it has been waited for.
        if (!stat_times(pid, true, cpu, ppid)) {
            if (pid == root)
                return t;
            continue;
        }
        t.cpu_s += cpu;
        pss_kib(pid, t.pss_kib, t.pss_anon_kib);
        t.fds += fd_count(pid);
        ++t.processes;
    }
    t.ok = true;
    return t;
}

proc_sample sample(pid_t pid) {
    proc_sample s;
    if (pid <= 0)
        return s;
    pid_t ppid = 0;
    s.ok = stat_times(pid, false, s.cpu_s, ppid);
    const std::string base = "/proc/" + std::to_string(pid);
    if (FILE *f = std::fopen((base + "/status").c_str(), "r")) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), line.size(), f) != nullptr) {
            number_after(line.data(), "VmRSS:", s.rss_kib);
            number_after(line.data(), "Threads:", s.threads);
        }
        std::fclose(f);
    }
    s.fds = fd_count(pid);
    return s;
}

// How many more games the server's descriptor limit leaves room for.
long games_room(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/limits";
    long soft = 0;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), line.size(), f) != nullptr)
            if (number_after(line.data(), "Max open files", soft))
                break;
        std::fclose(f);
    }
    // The connection in its handshake takes one more.
    return (soft - fd_count(pid) - 1) / 2;
}

} // namespace bench
