// One client connection: the handshake, fixed texts, and the bounded wait.
#include "protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

ssize_t send_text(int sock, const char *text) {
    return send(sock, text, std::strlen(text), MSG_NOSIGNAL);
}

std::int8_t sendstr(int &sock, const char *text) {
    if (send_text(sock, text) >= 0)
        return 0;
    close(sock);
    sock = -1;
    return -1;
}

int wait_readable(int fd, std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready >= 0)
            return ready > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

int checkplayer(int sock) {
    std::array<char, VERSION_STRING_LEN> received{};
    if (send_text(sock, GREETING) < 0) {
        close(sock);
        return 0;
    }
    // A client that never answers would hold up every later client, since
    // admission is sequential: after HANDSHAKE_TIMEOUT the buffer stays zero
    // and is rejected like any other wrong answer.
    if (wait_readable(sock, HANDSHAKE_TIMEOUT) == 1)
        recv(sock, received.data(), received.size(), 0);
    if (version_accepted(received))
        return 1;
    send_text(sock, VERSION_REJECTION);
    close(sock);
    return 0;
}
