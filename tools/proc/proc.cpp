// The reading of /proc behind proc.hpp.
#include "proc.hpp"

#include "number.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <sstream>

namespace proc {

namespace {

// Whether descriptor fd of the process under pid_dir is non-blocking: the
// flags of its fdinfo, in octal.
bool nonblocking_descriptor(const std::string &pid_dir, const char *fd) {
    std::string info;
    // The descriptor may have been closed since it was listed; it then counts as blocking.
    if (!read_file(pid_dir + "/fdinfo/" + fd, info))
        return false;
    unsigned flags = 0;
    return whole_number(field(info, "flags"), flags, 8) && (flags & O_NONBLOCK) != 0;
}

// The port after the colon of an address of /proc/net/tcp, in hexadecimal.
bool address_port(std::string_view address, std::uint16_t &port) {
    // For 0100007F:1F90 the part after the colon is 1F90, port 8080.
    const auto colon = address.rfind(':');
    return colon != std::string_view::npos && whole_number(address.substr(colon + 1), port, 16);
}

// The sockets of one /proc/net/tcp or tcp6 table.
void table_sockets(const std::string &path, std::vector<tcp_socket> &out) {
    std::string text;
    // A table that can't be read, such as tcp6 on a system without IPv6, adds nothing and is not
    // reported.
    if (!read_file(path, text))
        return;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        std::istringstream words(line);
        std::vector<std::string> fields;
        // The inode is the tenth word, so reading stops there. The size is tested first, so that
        // no eleventh word is taken.
        for (std::string w; fields.size() < 10 && words >> w;)
            fields.push_back(w);
        if (fields.size() < 10)
            continue;
        tcp_socket s;
        if (!address_port(fields[1], s.local_port) || !address_port(fields[2], s.remote_port) ||
            !whole_number(fields[3], s.state, 16) || !whole_number(fields[9], s.inode))
            continue;
        // The kernel lists sockets in TIME_WAIT with inode 0; they belong to no descriptor.
        if (s.inode != 0)
            out.push_back(s);
    }
}

} // namespace

// Entries whose names are not wholly a number, such as self or net, are passed over. The list is a
// snapshot: a process in it may be gone before the caller reads its files.
bool processes(std::vector<pid_t> &out) {
    out.clear();
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return false;
    while (const dirent *e = readdir(d)) {
        pid_t pid = 0;
        if (whole_number(std::string_view(e->d_name), pid) && pid > 0)
            out.push_back(pid);
    }
    closedir(d);
    return true;
}

std::string dir(pid_t pid) {
    return "/proc/" + std::to_string(pid);
}

// When the file can't be opened, out keeps its old content; when a later read fails, it holds the
// part read so far.
bool read_file(const std::string &path, std::string &out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    std::array<char, 65536> buf{};
    // Reads until the end is met, since files in /proc give their size as 0.
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // close may change errno, and the caller should see the read's.
            const int err = errno;
            close(fd);
            errno = err;
            return n == 0;
        }
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// The first line with the key directly before a colon counts, blanks around its value removed:
// "VmRSS:   1234 kB" gives "1234 kB" for VmRSS. A missing key and an empty value both give "".
std::string field(const std::string &text, std::string_view key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            const auto from = line.find_first_not_of(" \t", key.size() + 1);
            const auto to = line.find_last_not_of(" \t");
            return from == std::string::npos ? "" : line.substr(from, to + 1 - from);
        }
    }
    return "";
}

// Only the value's first word is converted, so "1234 kB" gives 1234. A missing field, or a word
// that is no number, gives otherwise.
long long number(const std::string &text, std::string_view key, long long otherwise) {
    const std::string value = field(text, key);
    long long v = 0;
    return whole_number(std::string_view(value).substr(0, value.find_first_of(" \t")), v) ? v : otherwise;
}

bool read_stat(pid_t pid, stat_line &s) {
    std::string text;
    if (!read_file(dir(pid) + "/stat", text))
        return false;
    // The command's name stands in parentheses and may itself hold blanks and parentheses, as in
    // "42 (a) b) S 1": only the last one surely ends it. Fields are counted from 3 after it.
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    std::istringstream in(text.substr(close_paren + 1));
    std::string skip;
    in >> skip; // 3: the state
    in >> s.ppid;
    for (int f = 5; f <= 13; ++f)
        in >> skip;
    in >> s.utime >> s.stime >> s.cutime >> s.cstime;
    for (int f = 18; f <= 21; ++f)
        in >> skip;
    // A failed stream stays failed, so this one test covers all the reads above. On false, s may
    // be partly filled.
    return static_cast<bool>(in >> s.started);
}

double cpu_seconds(const stat_line &s, bool with_reaped_children) {
    // The kernel counts in clock ticks: at 100 a second, 250 ticks are 2.5 seconds. The children's
    // times cover only those already waited for.
    const unsigned long ticks = s.utime + s.stime + (with_reaped_children ? s.cutime + s.cstime : 0);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// -1 tells a directory that can't be opened from an empty one.
int count_entries(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (std::string_view name = e->d_name; name != "." && name != "..")
            ++n;
    closedir(d);
    return n;
}

// Asked about the calling process itself, the count includes the descriptor opendir holds while
// counting.
int descriptors(pid_t pid) {
    return count_entries(dir(pid) + "/fd");
}

int threads(pid_t pid) {
    return count_entries(dir(pid) + "/task");
}

bool descriptor_limit(pid_t pid, long long &limit) {
    std::string text;
    if (!read_file(dir(pid) + "/limits", text))
        return false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view key = "Max open files";
        if (!line.starts_with(key))
            continue;
        // The soft limit comes first after the key, then the hard one, which is not read.
        std::istringstream fields(line.substr(key.size()));
        std::string soft;
        fields >> soft;
        if (soft == "unlimited") {
            limit = -1;
            return true;
        }
        return whole_number(soft, limit);
    }
    return false;
}

// Returns 0, or -1 with errno telling why. If the directory can't be opened the outputs are
// untouched; a later failure leaves them partly filled. A socket open under several descriptors
// appears once for each.
int socket_inodes(pid_t pid, std::vector<unsigned long> &inodes, int &descriptors,
                  std::vector<unsigned long> *nonblocking) {
    const std::string pid_dir = dir(pid);
    DIR *d = opendir((pid_dir + "/fd").c_str());
    if (d == nullptr)
        return -1;
    inodes.clear();
    if (nonblocking != nullptr)
        nonblocking->clear();
    descriptors = 0;
    constexpr std::string_view prefix = "socket:[";
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ++descriptors;
        std::array<char, 64> target{};
        // readlinkat writes no terminator, so the length it returns bounds the view below.
        const ssize_t n = readlinkat(dirfd(d), e->d_name, target.data(), target.size() - 1);
        // ENOENT means the descriptor was closed since it was listed: it stays counted, and its
        // empty link matches no socket. Any other error ends the whole reading, as the list would
        // be incomplete.
        if (n < 0 && errno != ENOENT) {
            const int err = errno;
            closedir(d);
            errno = err;
            return -1;
        }
        const std::string_view link(target.data(), n < 0 ? 0 : static_cast<std::size_t>(n));
        unsigned long inode = 0;
        // "socket:[12345]" has 14 characters and the prefix 8, which leaves 14 - 8 - 1 = 5 for the
        // inode. The two tests before it ensure that the length can't go below zero.
        if (!link.starts_with(prefix) || !link.ends_with(']') ||
            !whole_number(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode))
            continue;
        inodes.push_back(inode);
        if (nonblocking != nullptr && nonblocking_descriptor(pid_dir, e->d_name))
            nonblocking->push_back(inode);
    }
    closedir(d);
    std::sort(inodes.begin(), inodes.end());
    if (nonblocking != nullptr)
        std::sort(nonblocking->begin(), nonblocking->end());
    return 0;
}

// Only failing to open the directory gives -1. A descriptor whose link or fdinfo can't be read is
// skipped, so the list may lack its watches.
int epoll_watches(pid_t pid, std::vector<epoll_watch> &out) {
    out.clear();
    const std::string pid_dir = dir(pid);
    DIR *d = opendir((pid_dir + "/fd").c_str());
    if (d == nullptr)
        return -1;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::array<char, 64> target{};
        const ssize_t n = readlinkat(dirfd(d), e->d_name, target.data(), target.size() - 1);
        if (n <= 0 ||
            std::string_view(target.data(), static_cast<std::size_t>(n)) != "anon_inode:[eventpoll]")
            continue;
        std::string info;
        if (!read_file(pid_dir + "/fdinfo/" + e->d_name, info))
            continue;
        // "tfd:        7 events:     2019 data: ... pos:0 ino:3e0b sdev:8",
        // events and ino in hexadecimal (fs/eventpoll.c).
        std::istringstream lines(info);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("tfd:"))
                continue;
            std::istringstream words(line);
            epoll_watch w;
            bool has_events = false;
            bool has_inode = false;
            // The mask is a word of its own after "events:", so prev is needed to know it; the
            // inode is joined to its label, and four characters are cut off: ino:3e0b gives
            // 0x3e0b.
            for (std::string word, prev; words >> word; prev = word) {
                if (prev == "events:")
                    has_events = whole_number(std::string_view(word), w.events, 16);
                else if (word.starts_with("ino:"))
                    has_inode = whole_number(std::string_view(word).substr(4), w.inode, 16);
            }
            if (has_events && has_inode)
                out.push_back(w);
        }
    }
    closedir(d);
    return 0;
}

// These files hold pairs of lines, names above values, each beginning with the group: "Tcp:
// RtoAlgorithm RtoMin" over "Tcp: 1 200" gives 200 for RtoMin. The result is -1 when the file, the
// group or the name is not found.
long long net_counter(const std::string &file, std::string_view group, std::string_view name) {
    std::string text;
    if (!read_file(file, text))
        return -1;
    // The colon keeps Tcp from matching the lines of TcpExt.
    const std::string prefix = std::string(group) + ":";
    std::istringstream lines(text);
    std::string names;
    std::string values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
        if (names.rfind(prefix, 0) != 0 || values.rfind(prefix, 0) != 0)
            continue;
        std::istringstream n(names.substr(prefix.size()));
        std::istringstream v(values.substr(prefix.size()));
        std::string key;
        std::string value;
        long long count = 0;
        // Both lines advance by one word at a time, so that key and value stay in the same column.
        while (n >> key && v >> value)
            if (key == name)
                return whole_number(value, count) ? count : -1;
    }
    return -1;
}

// The tables are read one after the other, so the result is no single moment's picture.
std::vector<tcp_socket> tcp_sockets(const std::string &net_dir) {
    std::vector<tcp_socket> all;
    table_sockets(net_dir + "/tcp", all);
    table_sockets(net_dir + "/tcp6", all);
    return all;
}

// Goes by the local port only: of a connection within one machine, the end that has port as its
// remote port is left out.
std::vector<tcp_socket> port_sockets(const std::string &net_dir, std::uint16_t port) {
    const std::vector<tcp_socket> all = tcp_sockets(net_dir);
    std::vector<tcp_socket> on_port;
    std::copy_if(all.begin(), all.end(), std::back_inserter(on_port),
                 [port](const tcp_socket &s) { return s.local_port == port; });
    return on_port;
}

} // namespace proc
