// The small I/O every tool shares: time left to a deadline as poll takes it,
// reads of an exact count of bytes, and a listening socket on an IPv4
// address, for the tools that stand where a server does.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The longest single wait handed to poll: a day, far beyond any time-out of
// the tools, and within an int of milliseconds.
inline constexpr long MAX_POLL_MS = 86'400'000;

// The milliseconds from now to deadline, rounded up and clamped to
// [0, MAX_POLL_MS], as poll's time-out.
int millis_until(std::chrono::steady_clock::time_point deadline);

// Waits for fd to become readable (POLLIN, or a hang-up or error, which a
// read then reports) until deadline, going on through EINTR. Returns true
// when it is, false when the deadline passed first or poll failed.
bool readable_by(int fd, std::chrono::steady_clock::time_point deadline);

enum class read_end : std::uint8_t { whole, closed, timed_out };

// Receives exactly buf.size() bytes, waiting at most timeout in all; got
// tells how many came when it stops short (closed: the peer closed, reset or
// the receive failed).
read_end read_exactly(int fd, std::span<std::uint8_t> buf, std::size_t &got,
                      std::chrono::milliseconds timeout);

// The socket address of a numeric IPv4 address and a port (0.0.0.0 when
// address is none).
sockaddr_in ipv4_address(const std::string &address, std::uint16_t port);

// A TCP socket listening on the IPv4 address (numeric) and port, with
// SO_REUSEADDR so that it binds while old connections linger in TIME_WAIT;
// port 0 takes a free one, and port is then set to it. Returns the
// descriptor (close-on-exec, blocking), or -1 with a reason in error that
// names the address and port.
int listen_on(const std::string &address, std::uint16_t &port, int backlog, std::string &error);
