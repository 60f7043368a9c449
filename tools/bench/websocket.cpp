// virez-bench's WebSocket client of a bridge: the ws:// or wss:// address,
// TLS by OpenSSL, the HTTP upgrade written here, and the framing by wslay,
// all on a non-blocking socket that the bench's own event loops drive.
#include "websocket.hpp"

#include "common.hpp"
#include "io.hpp"
#include "number.hpp"
#include "traffic.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace bench {

// One WebSocket: its socket, its TLS session when over wss://, wslay's
// context, and the payload of binary messages not yet taken.
struct ws_conn {
    int fd = -1;
    SSL *ssl = nullptr;
    wslay_event_context_ptr ctx = nullptr;
    std::vector<std::uint8_t> pre; // bytes that came after the upgrade's answer
    std::vector<std::uint8_t> in;  // payload of binary messages, in order
    std::uint64_t mask_state = 0;
    bool eof = false;
    std::string error; // why the WebSocket broke, once it has
};

namespace {

using clock_type = std::chrono::steady_clock;

// RFC 6455's GUID, appended to the key for the answer's accept value.
constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The most the answer to the upgrade may take before its blank line.
constexpr std::size_t MAX_UPGRADE_ANSWER = 8192;
// No virez message is longer than a ball message: anything far beyond is
// not a relay of the server's stream.
constexpr std::uint64_t MAX_WS_MESSAGE = 65536;

std::string tls_error_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return errno != 0 ? std::strerror(errno) : "the connection ended";
    std::array<char, 256> text{};
    ERR_error_string_n(e, text.data(), text.size());
    return text.data();
}

// What one read or write did: bytes moved, the end of the stream, a wait
// for the socket, or an error (in c.error).
enum class io : std::uint8_t { moved, ended, wait_read, wait_write, failed };

io tls_result(ws_conn &c, int n) {
    switch (SSL_get_error(c.ssl, n)) {
    case SSL_ERROR_WANT_READ:
        return io::wait_read;
    case SSL_ERROR_WANT_WRITE:
        return io::wait_write;
    case SSL_ERROR_ZERO_RETURN:
        return io::ended;
    case SSL_ERROR_SYSCALL:
        // A bridge that went away resets or just closes the connection.
        if (ERR_peek_error() == 0 && (errno == 0 || errno == ECONNRESET || errno == EPIPE))
            return io::ended;
        [[fallthrough]];
    default:
        c.error = "TLS: " + tls_error_text();
        return io::failed;
    }
}

io raw_read(ws_conn &c, std::uint8_t *buf, std::size_t len, std::size_t &got) {
    if (c.ssl != nullptr) {
        errno = 0;
        const int n = SSL_read(c.ssl, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return io::moved;
        }
        return tls_result(c, n);
    }
    const ssize_t n = recv(c.fd, buf, len, 0);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return io::moved;
    }
    if (n == 0)
        return io::ended;
    if (errno == EAGAIN || errno == EINTR)
        return io::wait_read;
    if (errno == ECONNRESET)
        return io::ended;
    c.error = std::strerror(errno);
    return io::failed;
}

io raw_write(ws_conn &c, const std::uint8_t *buf, std::size_t len, std::size_t &put) {
    if (c.ssl != nullptr) {
        errno = 0;
        const int n = SSL_write(c.ssl, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
        if (n > 0) {
            put = static_cast<std::size_t>(n);
            return io::moved;
        }
        return tls_result(c, n);
    }
    const ssize_t n = send(c.fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) {
        put = static_cast<std::size_t>(n);
        return io::moved;
    }
    if (errno == EAGAIN || errno == EINTR)
        return io::wait_write;
    // The bridge has gone: the end of the stream, as a read will find.
    if (errno == EPIPE || errno == ECONNRESET)
        return io::ended;
    c.error = std::strerror(errno);
    return io::failed;
}

// Waits for the socket as an operation asked; false when the time is up.
bool wait_for(const ws_conn &c, io what, clock_type::time_point deadline) {
    if (clock_type::now() >= deadline)
        return false;
    pollfd pfd{c.fd, static_cast<short>(what == io::wait_write ? POLLOUT : POLLIN), 0};
    return poll(&pfd, 1, millis_until(deadline)) > 0;
}

// What a read or a write of the socket means to wslay: the bytes moved, or
// -1 with WOULDBLOCK (try again when the socket is ready) or a failure.
ssize_t io_result(wslay_event_context_ptr ctx, ws_conn &c, io r, std::size_t moved) {
    switch (r) {
    case io::moved:
        return static_cast<ssize_t>(moved);
    case io::wait_read:
    case io::wait_write:
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    case io::ended:
        c.eof = true;
        break;
    case io::failed:
        break;
    }
    wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
}

// wslay's callbacks: the socket (or the bytes after the upgrade first),
// and the mask. A mask is there so that a script in a browser cannot make
// its frames look like requests to a proxy in between; the bench runs no
// one's scripts, so masks from a fast generator, seeded once from
// getrandom, serve as well as a cryptographic one would.
ssize_t on_recv(wslay_event_context_ptr ctx, std::uint8_t *buf, std::size_t len, int /*flags*/, void *user) {
    auto &c = *static_cast<ws_conn *>(user);
    if (!c.pre.empty()) {
        const std::size_t n = std::min(len, c.pre.size());
        std::copy_n(c.pre.begin(), n, buf);
        c.pre.erase(c.pre.begin(), c.pre.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<ssize_t>(n);
    }
    std::size_t got = 0;
    const io r = raw_read(c, buf, len, got);
    return io_result(ctx, c, r, got);
}

ssize_t on_send(wslay_event_context_ptr ctx, const std::uint8_t *data, std::size_t len, int /*flags*/,
                void *user) {
    auto &c = *static_cast<ws_conn *>(user);
    std::size_t put = 0;
    const io r = raw_write(c, data, len, put);
    return io_result(ctx, c, r, put);
}

int on_genmask(wslay_event_context_ptr /*ctx*/, std::uint8_t *buf, std::size_t len, void *user) {
    auto &c = *static_cast<ws_conn *>(user);
    for (std::size_t i = 0; i < len; ++i)
        buf[i] = static_cast<std::uint8_t>(splitmix(c.mask_state)); // NOLINT
    return 0;
}

void on_message(wslay_event_context_ptr /*ctx*/, const wslay_event_on_msg_recv_arg *arg, void *user) {
    auto &c = *static_cast<ws_conn *>(user);
    if (arg->opcode == WSLAY_BINARY_FRAME)
        c.in.insert(c.in.end(), arg->msg, arg->msg + arg->msg_length); // NOLINT
    else if (arg->opcode == WSLAY_TEXT_FRAME && c.error.empty())
        c.error = "the bridge sent a text frame, where the server's bytes come in binary ones";
}

constexpr wslay_event_callbacks CALLBACKS{on_recv, on_send, on_genmask, nullptr,
                                          nullptr, nullptr, on_message};

std::string base64(const std::uint8_t *data, std::size_t len) {
    std::string out(4 * ((len + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// The Sec-WebSocket-Accept value that the answer to key must carry.
std::string accept_for(const std::string &key) {
    const std::string text = key + std::string(WS_GUID);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha1(), nullptr);
    return base64(digest.data(), len);
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return out;
}

// The value of a header of the answer, or nothing with found false.
std::string header(std::string_view head, std::string_view name, bool &found) {
    const std::string want = lower(name) + ":";
    std::size_t at = head.find("\r\n");
    found = false;
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, end - at - 2);
        if (lower(line.substr(0, want.size())) == want) {
            std::string_view v = line.substr(want.size());
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            found = true;
            return std::string(v);
        }
        at = end;
    }
    return "";
}

bool write_all(ws_conn &c, const std::string &text, clock_type::time_point deadline) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t put = 0;
        const auto *p = reinterpret_cast<const std::uint8_t *>(text.data() + at); // NOLINT
        const io r = raw_write(c, p, text.size() - at, put);
        if (r == io::moved)
            at += put;
        else if (r == io::failed || r == io::ended || !wait_for(c, r, deadline))
            return false;
    }
    return true;
}

// The TLS handshake and the HTTP upgrade, each by the deadline.
bool upgrade(ws_conn &c, const bridge_url &url, const std::string &origin, clock_type::time_point deadline) {
    if (c.ssl != nullptr) {
        for (;;) {
            const int n = SSL_connect(c.ssl);
            if (n == 1)
                break;
            errno = 0;
            const io r = tls_result(c, n);
            if (r == io::failed || r == io::ended) {
                c.error = "the TLS handshake failed (" +
                          (c.error.empty() ? "the connection closed" : c.error) + ")";
                return false;
            }
            if (!wait_for(c, r, deadline)) {
                c.error = "no TLS handshake in time";
                return false;
            }
        }
    }
    std::array<std::uint8_t, 16> nonce{};
    std::generate(nonce.begin(), nonce.end(),
                  [&c] { return static_cast<std::uint8_t>(splitmix(c.mask_state)); });
    const std::string key = base64(nonce.data(), nonce.size());
    if (!write_all(c, ws_request(url, key, origin), deadline)) {
        if (c.error.empty())
            c.error = "the upgrade request could not be sent";
        return false;
    }
    std::string answer;
    std::array<std::uint8_t, 1024> buf{};
    while (answer.find("\r\n\r\n") == std::string::npos) {
        if (answer.size() > MAX_UPGRADE_ANSWER) {
            c.error = "an answer to the upgrade longer than " + std::to_string(MAX_UPGRADE_ANSWER) + " bytes";
            return false;
        }
        std::size_t got = 0;
        const io r = raw_read(c, buf.data(), buf.size(), got);
        if (r == io::moved) {
            answer.append(reinterpret_cast<const char *>(buf.data()), got);
        } else if (r == io::ended || r == io::failed) {
            if (c.error.empty())
                c.error = "the connection closed before the answer to the upgrade";
            return false;
        } else if (!wait_for(c, r, deadline)) {
            c.error = "no answer to the upgrade in time";
            return false;
        }
    }
    const std::size_t head_end = answer.find("\r\n\r\n");
    const std::string_view head(answer.data(), head_end + 2);
    const std::string status(head.substr(0, head.find("\r\n")));
    if (status.rfind("HTTP/1.1 101", 0) != 0) {
        c.error = "the upgrade was refused: " + status;
        return false;
    }
    bool found = false;
    const std::string accept = header(head, "Sec-WebSocket-Accept", found);
    if (!found || accept != accept_for(key)) {
        c.error = "a wrong Sec-WebSocket-Accept in the answer to the upgrade: '" + accept + "'";
        return false;
    }
    if (lower(header(head, "Upgrade", found)) != "websocket") {
        c.error = "no Upgrade: websocket in the answer to the upgrade";
        return false;
    }
    const std::string protocol = header(head, "Sec-WebSocket-Protocol", found);
    if (found && protocol != "binary") {
        c.error = "a subprotocol that was not offered: '" + protocol + "'";
        return false;
    }
    c.pre.assign(answer.begin() + static_cast<std::ptrdiff_t>(head_end + 4), answer.end());
    return true;
}

// Takes what the socket holds into c.in and sends what wslay has queued
// (answers to pings, the answer to a close).
ws_status pump(ws_conn &c) {
    if (!c.error.empty())
        return ws_status::broken;
    const int r = wslay_event_recv(c.ctx);
    wslay_event_send(c.ctx);
    if (!c.error.empty())
        return ws_status::broken;
    if (c.eof || wslay_event_get_close_received(c.ctx) != 0)
        return ws_status::ended;
    if (r != 0 || wslay_event_get_read_enabled(c.ctx) == 0) {
        const std::uint16_t code = wslay_event_get_status_code_sent(c.ctx);
        c.error = code == WSLAY_CODE_MESSAGE_TOO_BIG
                      ? "the bridge sent a message of more than " + std::to_string(MAX_WS_MESSAGE) +
                            " bytes, far beyond any of the server's (closed with 1009)"
                      : "the bridge broke the WebSocket protocol (closed with " + std::to_string(code) + ")";
        return ws_status::broken;
    }
    return ws_status::open;
}

// Waits for at least n bytes of payload in c.in by the deadline.
ws_status await_bytes(ws_conn &c, std::size_t n, clock_type::time_point deadline) {
    while (c.in.size() < n) {
        const ws_status s = pump(c);
        if (s != ws_status::open)
            return c.in.size() >= n ? ws_status::open : s;
        if (c.in.size() >= n)
            break;
        if (!wait_for(c, io::wait_read, deadline))
            return ws_status::open;
    }
    return ws_status::open;
}

} // namespace

std::string ws_request(const bridge_url &url, const std::string &key, const std::string &origin) {
    const std::string authority = url.host + ":" + std::to_string(url.port);
    // The page offers the subprotocol "binary", and so does the bench: a
    // bridge may answer with it whether or not it was asked for.
    return "GET " + url.path + " HTTP/1.1\r\nHost: " + authority +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\nOrigin: " +
           (origin.empty() ? own_origin(url) : origin) + "\r\n\r\n";
}

std::string own_origin(const bridge_url &url) {
    return (url.tls ? "https://" : "http://") + url.host + ":" + std::to_string(url.port);
}

bool parse_bridge_url(const std::string &text, bridge_url &out) {
    std::string_view rest = text;
    if (rest.rfind("ws://", 0) == 0) {
        out.tls = false;
        rest.remove_prefix(5);
    } else if (rest.rfind("wss://", 0) == 0) {
        out.tls = true;
        rest.remove_prefix(6);
    } else {
        return false;
    }
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    out.port = out.tls ? 443 : 80;
    if (colon != std::string_view::npos) {
        unsigned long v = 0;
        if (!number_up_to(authority.substr(colon + 1), 65535, v) || v < 1)
            return false;
        out.port = static_cast<std::uint16_t>(v);
    }
    out.text = text;
    return !out.host.empty() && out.path.find_first_of(" \r\n") == std::string::npos;
}

ssl_ctx_st *ws_tls_context(std::string &error) {
    SSL_CTX *tls = SSL_CTX_new(TLS_client_method());
    if (tls == nullptr) {
        error = tls_error_text();
        return nullptr;
    }
    // The bench measures a bridge on this machine, often with a certificate
    // made for the run: it does not check who the certificate names.
    SSL_CTX_set_verify(tls, SSL_VERIFY_NONE, nullptr);
    // wslay hands a write that had to wait back from its own buffer.
    SSL_CTX_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // A bridge that closes without TLS's close_notify ends the stream as a
    // plain close would, rather than as an error.
    SSL_CTX_set_options(tls, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return tls;
}

void ws_tls_free(ssl_ctx_st *tls) {
    SSL_CTX_free(tls);
}

ws_conn *ws_open(const bridge_url &url, ssl_ctx_st *tls, std::chrono::milliseconds timeout,
                 std::string &error, const std::string &origin, const std::string &source) {
    const auto deadline = clock_type::now() + timeout;
    const int fd = dial(url.host, std::to_string(url.port), timeout, error, source);
    if (fd < 0)
        return nullptr;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto *c = new ws_conn;
    c->fd = fd;
    if (getrandom(&c->mask_state, sizeof c->mask_state, 0) != sizeof c->mask_state)
        c->mask_state = static_cast<std::uint64_t>(now_ns()) ^ static_cast<std::uint64_t>(getpid());
    if (url.tls) {
        c->ssl = SSL_new(tls);
        if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
            error = "TLS: " + tls_error_text();
            ws_close(c);
            return nullptr;
        }
    }
    if (!upgrade(*c, url, origin, deadline) || wslay_event_context_client_init(&c->ctx, &CALLBACKS, c) != 0) {
        error = c->error.empty() ? "out of memory" : c->error;
        ws_close(c);
        return nullptr;
    }
    wslay_event_config_set_max_recv_msg_length(c->ctx, MAX_WS_MESSAGE);
    return c;
}

handshake_result ws_handshake(ws_conn &c, std::chrono::milliseconds timeout, handshake_state &state) {
    state.greeted = false;
    const std::size_t greeting_len = std::strlen(GREETING);
    auto take = [&](std::size_t n) {
        state.got_len = std::min({n, c.in.size(), state.got.size()});
        std::copy_n(c.in.begin(), state.got_len, state.got.begin());
    };
    auto short_read = [&](ws_status s) {
        return s == ws_status::open ? handshake_result::timed_out : handshake_result::closed;
    };
    ws_status s = await_bytes(c, greeting_len, clock_type::now() + timeout);
    take(greeting_len);
    if (c.in.size() < greeting_len)
        return short_read(s);
    if (!same_text({c.in.data(), greeting_len}, GREETING))
        return handshake_result::not_virez;
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(greeting_len));
    state.greeted = true;
    const std::span<const std::uint8_t> version(reinterpret_cast<const std::uint8_t *>(VERSION_STRING.data()),
                                                VERSION_STRING.size());
    if (!ws_send(c, version) || !ws_flush(c))
        return handshake_result::closed;
    s = await_bytes(c, 2, clock_type::now() + timeout);
    take(2);
    if (c.in.size() < 2)
        return short_read(s);
    const handshake_result r = seat_result(std::span<const std::uint8_t, 2>(c.in.data(), 2));
    c.in.erase(c.in.begin(), c.in.begin() + 2);
    return r;
}

int ws_fd(const ws_conn &c) {
    return c.fd;
}

const std::string &ws_error(const ws_conn &c) {
    return c.error;
}

bool ws_pending(const ws_conn &c) {
    return !c.in.empty();
}

ws_status ws_receive(ws_conn &c, std::vector<std::uint8_t> &data) {
    const ws_status s = c.in.empty() ? pump(c) : ws_status::open;
    data.insert(data.end(), c.in.begin(), c.in.end());
    c.in.clear();
    return s;
}

bool ws_send(ws_conn &c, std::span<const std::uint8_t> message) {
    wslay_event_msg msg{WSLAY_BINARY_FRAME, message.data(), message.size()};
    return wslay_event_queue_msg(c.ctx, &msg) == 0;
}

bool ws_flush(ws_conn &c) {
    return wslay_event_send(c.ctx) == 0;
}

bool ws_want_write(const ws_conn &c) {
    return wslay_event_want_write(c.ctx) != 0;
}

void ws_close(ws_conn *c) {
    if (c == nullptr)
        return;
    if (c->ctx != nullptr)
        wslay_event_context_free(c->ctx);
    if (c->ssl != nullptr)
        SSL_free(c->ssl);
    if (c->fd >= 0)
        close(c->fd);
    delete c;
}

} // namespace bench
