// One client connection: the handshake, fixed texts, and the bounded wait.
#include "server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

bool send_message(int sock, const void *data, std::size_t len) {
    const std::span<const std::uint8_t> message{static_cast<const std::uint8_t *>(data), len};
    std::size_t sent = 0;
    // Nearly always the whole message in the first send, or an error of the
    // connection. Otherwise a slice ran out in the wait for room: Linux
    // returns what it copied before the wait, or fails with EAGAIN when it
    // copied nothing (a message of a few bytes waits at most once a send),
    // and the rest follows in the next send, which waits a slice afresh. The
    // kernel makes room as the peer acknowledges bytes, but wakes a waiting
    // send only once a third of the buffer is free: a slow reader's room is
    // found at the next slice.
    for (auto waited = SEND_SLICE;; waited += SEND_SLICE) {
        const auto rest = message.subspan(sent);
        const ssize_t result = send(sock, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        sent += result > 0 ? static_cast<std::size_t>(result) : 0;
        if (sent == len)
            return true;
        if (waited >= SEND_BOUND) {
            errno = EAGAIN;
            return false;
        }
    }
}

bool send_text(int sock, const char *text) {
    return send_message(sock, text, std::strlen(text));
}

bool send_text_or_close(int &sock, const char *text) {
    if (send_text(sock, text))
        return true;
    close(sock);
    sock = -1;
    return false;
}

int poll_millis(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(left.count(), 0));
}

bool readable_within(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, poll_millis(deadline));
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return false;
    }
}

bool greet(int sock) {
    if (send_text(sock, GREETING))
        return true;
    close(sock);
    return false;
}

bool check_version(int sock) {
    std::array<char, VERSION_STRING_LEN> received{};
    // The lobby calls this once the connection is readable, at its end or in
    // error, or once its HANDSHAKE_TIMEOUT has run out: a receive that finds
    // nothing leaves the buffer zero, which is rejected like any other wrong
    // answer.
    recv(sock, received.data(), received.size(), MSG_DONTWAIT);
    if (version_accepted(received))
        return true;
    send_text(sock, VERSION_REJECTION);
    close(sock);
    return false;
}
