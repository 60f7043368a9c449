// WebSocket clients of a bridge, over ws:// or wss://: the upgrade, the
// virez handshake through it, binary frames each way (websocket.cpp, with
// wslay and OpenSSL).
#pragma once

#include "client.hpp"
#include "options.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// OpenSSL's SSL_CTX, for the few who hold one.
struct ssl_ctx_st;

namespace bench {

struct ws_conn;

// Takes ws:// or wss://, a host, an optional port and an optional path.
bool parse_bridge_url(const std::string &text, bridge_url &out);
// One process's TLS settings for wss: no check of the certificate.
ssl_ctx_st *ws_tls_context(std::string &error);
void ws_tls_free(ssl_ctx_st *tls);
// Connects to the bridge (from the numeric address source, when given),
// makes the TLS handshake for wss and the upgrade, each within timeout, and
// returns the WebSocket on a non-blocking socket with TCP_NODELAY; or nullptr
// with the reason in error. The upgrade names origin as its Origin, or the
// page's own (own_origin) when origin is empty.
ws_conn *ws_open(const bridge_url &url, ssl_ctx_st *tls, std::chrono::milliseconds timeout,
                 std::string &error, const std::string &origin = {}, const std::string &source = {});
// The origin of a page served where the bridge listens, as a browser names
// it: http://HOST:PORT, or https:// for wss.
std::string own_origin(const bridge_url &url);
// The upgrade request for url with the key and the Origin given (the page's
// own when empty).
std::string ws_request(const bridge_url &url, const std::string &key, const std::string &origin);
// The virez handshake over the WebSocket, as handshake() makes it over TCP
// (the version string after the greeting). What follows the seat stays in
// the WebSocket for ws_receive.
handshake_result ws_handshake(ws_conn &c, std::chrono::milliseconds timeout, handshake_state &state);
int ws_fd(const ws_conn &c);
// Why the WebSocket broke, or nothing.
const std::string &ws_error(const ws_conn &c);
// Whether payload is waiting that the socket will not signal.
bool ws_pending(const ws_conn &c);
enum class ws_status : std::uint8_t { open, ended, broken };
// Appends the payload of the binary messages the socket has to data, and
// sends what wslay owes the bridge (pongs, the answer to a close).
ws_status ws_receive(ws_conn &c, std::vector<std::uint8_t> &data);
// Queues one binary message; ws_flush sends what the socket takes now of
// all that is queued.
bool ws_send(ws_conn &c, std::span<const std::uint8_t> message);
bool ws_flush(ws_conn &c);
bool ws_want_write(const ws_conn &c);
// Frees the WebSocket and closes its socket.
void ws_close(ws_conn *c);

} // namespace bench
