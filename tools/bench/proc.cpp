// virez-bench's look at the server from outside: its CPU time, memory,
// threads and descriptors, from /proc.
#include "bench.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

} // namespace

proc_sample sample(pid_t pid) {
    proc_sample s;
    if (pid <= 0)
        return s;
    const std::string base = "/proc/" + std::to_string(pid);
    if (FILE *f = std::fopen((base + "/stat").c_str(), "r")) {
        std::array<char, 4096> line{};
        if (std::fgets(line.data(), line.size(), f) != nullptr) {
            // Fields after the command, which ends with the last ')'.
            const char *p = std::strrchr(line.data(), ')');
            // From the state, field 3, on to utime and stime, fields 14 and 15.
            for (int field = 2; p != nullptr && field < 14; ++field) {
                p = std::strchr(p + 1, ' ');
            }
            if (p != nullptr) {
                char *end = nullptr;
                const unsigned long utime = std::strtoul(p, &end, 10);
                const unsigned long stime = std::strtoul(end, nullptr, 10);
                s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
                s.ok = true;
            }
        }
        std::fclose(f);
    }
    if (FILE *f = std::fopen((base + "/status").c_str(), "r")) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), line.size(), f) != nullptr) {
            number_after(line.data(), "VmRSS:", s.rss_kib);
            number_after(line.data(), "Threads:", s.threads);
        }
        std::fclose(f);
    }
    if (DIR *d = opendir((base + "/fd").c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++s.fds;
        closedir(d);
    }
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
    return (soft - sample(pid).fds - 1) / 2;
}

} // namespace bench
