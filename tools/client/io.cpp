// The I/O behind io.hpp.
#include "io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Rounding up matters: with 0.4 ms left, rounding down would give 0, and poll would report a
// time-out before the deadline. A deadline already past gives 0, so poll still looks once without
// waiting.
int millis_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long>(left, 0, MAX_POLL_MS));
}

bool readable_by(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, millis_until(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

// The bytes that came before a short end are in buf: if 3 of 4 arrive and the peer closes, got is
// 3 and the result is closed. An empty buf is whole at once, without a look at fd.
read_end read_exactly(int fd, std::span<std::uint8_t> buf, std::size_t &got,
                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    got = 0;
    while (got < buf.size()) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, millis_until(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return read_end::timed_out;
        if (ready < 0)
            return read_end::closed;
        // Asks only for what is still missing, so bytes of the next message stay in the socket for
        // the next read.
        const ssize_t n = recv(fd, buf.subspan(got).data(), buf.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the peer's orderly close, a negative count a failed receive; callers see both as
        // closed.
        if (n <= 0)
            return read_end::closed;
        got += static_cast<std::size_t>(n);
    }
    return read_end::whole;
}

sockaddr_in ipv4_address(const std::string &address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

int listen_on(const std::string &address, std::uint16_t &port, int backlog, std::string &error) {
    // Made before port can change, so that an error names the port asked for.
    const std::string where = address + " port " + std::to_string(port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    // This must come before bind, which is where the option takes effect.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof addr;
    // The order counts: getsockname runs only once bind and listen have succeeded, and overwrites
    // addr with the port actually bound.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        // The message is built before close, which could change errno.
        error = "cannot listen on " + where + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}
