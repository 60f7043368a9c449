// What /proc says of a process: its stat line, the fields of its status and
// limits, its descriptors, threads and sockets, and the TCP sockets on a port.
// The one reader of /proc for virez-cli, virez-bench and the tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace proc {

// A virez server's own threads: the lobby, which admits and seats players,
// and the thread that takes SIGINT. Every other thread of a server is a
// game's (or a sanitizer runtime's).
inline constexpr int SERVER_THREADS = 2;

// "/proc/PID".
std::string dir(pid_t pid);

// Every process's ID, from the numbered entries of /proc; false with errno
// set when /proc cannot be read.
bool processes(std::vector<pid_t> &out);

// The whole of a file; false with errno set when it cannot be read.
bool read_file(const std::string &path, std::string &out);

// The value after "Key:" on a line of a file of such lines (status,
// smaps_rollup, meminfo, fdinfo), blanks trimmed; empty when absent.
std::string field(const std::string &text, std::string_view key);
// The number that value begins with (a size's " kB" is ignored); otherwise
// when the field is absent or holds no number.
long long number(const std::string &text, std::string_view key, long long otherwise = -1);

// The fields of /proc/PID/stat that the tools read, counted after the
// command, which may hold blanks and parentheses.
struct stat_line {
    pid_t ppid = 0;                 // field 4
    unsigned long utime = 0;        // 14, in clock ticks
    unsigned long stime = 0;        // 15
    unsigned long cutime = 0;       // 16: children already waited for
    unsigned long cstime = 0;       // 17
    unsigned long long started = 0; // 22: clock ticks after boot
};
bool read_stat(pid_t pid, stat_line &s);
// User and system time in seconds, with the reaped children's when asked.
double cpu_seconds(const stat_line &s, bool with_reaped_children = false);

// The entries of a directory but "." and ".."; -1 with errno when it cannot
// be read. Of /proc/PID/fd: the descriptors; of /proc/PID/task: the threads.
int count_entries(const std::string &path);
int descriptors(pid_t pid);
int threads(pid_t pid);

// The soft limit on open files (/proc/PID/limits): -1 for unlimited; false
// when it cannot be read.
bool descriptor_limit(pid_t pid, long long &limit);

// The process's sockets: the inode of every descriptor that is a socket,
// sorted, and how many descriptors it has in all; with nonblocking, the
// sorted inodes of the non-blocking ones apart (/proc/PID/fdinfo). Returns 0,
// or -1 with errno.
int socket_inodes(pid_t pid, std::vector<unsigned long> &inodes, int &descriptors,
                  std::vector<unsigned long> *nonblocking = nullptr);

// What one of the process's epoll instances watches: the inode of each
// target (for a socket, the inode /proc/net/tcp names) and the events it is
// watched for, from the "tfd:" lines of the instance's fdinfo.
struct epoll_watch {
    unsigned long inode = 0;
    std::uint32_t events = 0;
};
// Every target of every epoll instance the process holds. Returns 0, or -1
// with errno.
int epoll_watches(pid_t pid, std::vector<epoll_watch> &out);

// A counter of this network namespace's /proc/net/snmp or /proc/net/netstat
// (file), in the group of lines that begin "group:" (a line of names, then a
// line of their values), e.g. ("/proc/net/netstat", "TcpExt",
// "ListenOverflows"); -1 when it cannot be read or has no such counter.
long long net_counter(const std::string &file, std::string_view group, std::string_view name);

// /proc/net/tcp's states (include/net/tcp_states.h).
inline constexpr unsigned TCP_ESTABLISHED = 0x01;
inline constexpr unsigned TCP_CLOSE_WAIT = 0x08;
inline constexpr unsigned TCP_LISTEN = 0x0a;

struct tcp_socket {
    unsigned long inode = 0;
    unsigned state = 0;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
};
// The TCP sockets, IPv4 and IPv6, from the tables of a network namespace's
// net directory (/proc/PID/net); a table that cannot be read (no IPv6) has
// none. Sockets with no inode (in TIME_WAIT, say) are left out.
std::vector<tcp_socket> tcp_sockets(const std::string &net_dir);
// Those whose local port is port.
std::vector<tcp_socket> port_sockets(const std::string &net_dir, std::uint16_t port);

} // namespace proc
