// One game: the countdown and ball launch, then the relay between its two
// players until one leaves, disconnects or can no longer be written to.
#include "server.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Index of a player in a game's arrays; NOBODY when the game ended because
// its wait failed, with no message being handled.
inline constexpr std::size_t PLAYER_ONE = 0;
inline constexpr std::size_t PLAYER_TWO = 1;
inline constexpr std::size_t NOBODY = 2;

// Counts down on the console, one line a second, then sends player two the
// launch ball message. The pauses run to absolute deadlines, so slow output
// never stretches the countdown.
void count_down_and_launch(int sock) {
    timespec tick{};
    clock_gettime(CLOCK_MONOTONIC, &tick);
    for (int k = COUNTDOWN_SECONDS; k >= 1; --k) {
        std::printf("Launching ball in %i...\n", k);
        ++tick.tv_sec;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr) == EINTR) {
        }
    }
    std::puts("Launching ball...");
    // Never seeded, so every run hands out the same sequence of angles; the
    // C library serialises concurrent callers.
    const int r = std::rand(); // NOLINT(cert-msc30-c,cert-msc50-cpp)
    const auto msg = launch_message(launch_angle(r));
    // Whether the launch went is not looked at: a connection gone shows in
    // the relay's next receive.
    send_message(sock, msg.data(), msg.size());
}

handler_status relayed(bool sent) {
    return sent ? handler_status::carry_on : handler_status::send_failed;
}

// Relays a ball message: the tag and exactly what one receive of the ball
// state brought, unexamined; the rest of a ball state split in transit is read
// later, byte by byte, as tags.
handler_status relay_ball(int from, int to) {
    std::array<std::uint8_t, BALL_MSG_LEN> msg{TAG_BALL};
    // The state nearly always came with its tag: take it without a wait. A
    // receive that finds nothing yet takes no byte, and the one receive
    // follows the wait.
    ssize_t got = recv(from, msg.data() + 1, BALL_STATE_LEN, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A sender that stops after the tag would freeze the game: when no
        // byte follows within BALL_STATE_TIMEOUT, it counts as gone.
        if (!readable_within(from, BALL_STATE_TIMEOUT))
            return handler_status::sender_gone;
        got = recv(from, msg.data() + 1, BALL_STATE_LEN, 0);
    }
    // The tag alone when the sender closed right after it; nothing when the
    // receive failed.
    const std::size_t len = got < 0 ? 0 : 1 + static_cast<std::size_t>(got);
    return relayed(send_message(to, msg.data(), len));
}

// Passes until a handler ends the game: each pass waits for either player and
// handles at most one message from each, player one's first, so neither can
// shut out the other. Returns the player whose handling ended the game, or
// NOBODY when the wait itself failed.
std::size_t relay(std::array<int, 2> &socks, std::array<std::uint16_t, 2> &tallies) {
    for (;;) {
        // poll rather than select: a descriptor of 1024 or more is served too.
        std::array<pollfd, 2> ready{{{socks[PLAYER_ONE], POLLIN, 0}, {socks[PLAYER_TWO], POLLIN, 0}}};
        if (poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return NOBODY;
        }
        for (const std::size_t p : {PLAYER_ONE, PLAYER_TWO}) {
            // Readable, at its end or in error: the receive will not block.
            if (ready.at(p).revents == 0)
                continue;
            const std::size_t other = 1 - p;
            if (handle_message(socks.at(p), socks.at(other), tallies.at(p)) != handler_status::carry_on)
                return p;
        }
    }
}

} // namespace

handler_status handle_message(int &from, int &to, std::uint16_t &tally) {
    std::uint8_t tag = 0;
    if (recv(from, &tag, 1, 0) <= 0)
        return handler_status::sender_gone;
    switch (tag) {
    case TAG_LEAVE:
        return send_text_or_close(to, ENDED_NOTICE) ? handler_status::sender_gone
                                                    : handler_status::send_failed;
    case TAG_TALLY: {
        ++tally;
        const auto msg = tally_message(tally);
        return relayed(send_message(to, msg.data(), msg.size()));
    }
    case TAG_BALL:
        return relay_ball(from, to);
    default:
        return send_text_or_close(from, BAD_TAG_REPLY) ? handler_status::carry_on
                                                       : handler_status::send_failed;
    }
}

void *game_thread(void *arg) {
    // Nothing joins a game: a detached thread gives everything back as it ends.
    pthread_detach(pthread_self());
    std::array<int, 2> socks{};
    {
        const auto *pair = static_cast<player_pair *>(arg);
        socks = {pair->player1_sock, pair->player2_sock};
        delete pair;
    }
    std::array<std::uint16_t, 2> tallies{};

    count_down_and_launch(socks[PLAYER_TWO]);
    const std::size_t ender = relay(socks, tallies);

    // The ended notice goes to every player but the one whose message ended
    // the game, unless a failed send has already closed that connection.
    for (const std::size_t p : {PLAYER_ONE, PLAYER_TWO})
        if (p != ender && socks.at(p) != -1)
            send_text_or_close(socks.at(p), ENDED_NOTICE);
    for (const int sock : socks)
        if (sock != -1)
            close(sock);
    return nullptr;
}
