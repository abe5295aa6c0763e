// What both relay modes share: reaching the upstream host, sending a block
// whole, and the close report; and the record of a two-thread connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/time_outs.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "stream/framing/message_exchange.h"
#include "tls/tls_client.h"

// One client connection in two-thread mode. Owned by new_request, which
// keeps it alive until partner_done is set; to_proxy_thread only refers to it.
struct connection {
    socket_t upstream_socket = NO_SOCKET;
    socket_t client_socket = NO_SOCKET;
    // The code page the response side last knew; the request side
    // translates into it.
    std::atomic<std::int32_t> server_codepage{0};
    // Byte counts wrap modulo 2^32 (atomic arithmetic is two's complement),
    // so a long connection never overflows into undefined behaviour.
    std::atomic<std::int32_t> bytes_from_client{0};
    std::atomic<std::int32_t> bytes_from_upstream{0};
    std::atomic<std::int32_t> bytes_to_client{0};
    std::atomic<std::int32_t> bytes_to_upstream{0};
    // Nonzero while the connection is not relaying; both loops stop on it.
    std::atomic<std::int32_t> aborted{1};
    // Set by the request side when the client ended its sending side after
    // a complete request: the response side relays on until its responses
    // are complete or the upstream host ends.
    std::atomic<std::int32_t> client_finished{0};
    // The requests the response side answers, and whether a tunnel began.
    message_exchange exchange;
    traffic_clock clock;  // the connection's time-outs
    // Set by the side that shut both sockets down to end the connection.
    std::atomic<std::int32_t> sockets_shut{0};
    // With ProxyTls: the session over upstream_socket. The response side
    // reads it and the request side writes it; the session serialises
    // their calls itself.
    tls_session_ptr upstream_tls;
    latched_event partner_done;
};

// A socket travels to a thread body as its one argument.
inline void* socket_to_argument(socket_t s) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(s)); }
inline socket_t socket_from_argument(void* argument) {
    return static_cast<socket_t>(reinterpret_cast<std::intptr_t>(argument));
}

// Opens and connects a socket to the upstream host, within RequestTimeout;
// NO_SOCKET on failure (logged here), with the answer_status the client is
// owed in answer. With ProxyTls the TLS handshake follows, and the session
// is left in tls; a failed handshake fails the connect.
socket_t connect_upstream(socket_t client_socket, tls_session_ptr& tls, int& answer);
// The configured upstream host (Proxy), its addresses tried in order, for a
// forwarding relay that hands plain HTTP to it; NO_SOCKET (logged) when
// none takes the connection.
socket_t connect_configured_proxy(socket_t client_socket, int& answer);
// Applies the ReceiveBuffer and SendBuffer options to both sockets; a
// negative option leaves the system's size.
void set_buffer_sizes(socket_t client_socket, socket_t upstream_socket);
// Sends the whole block, continuing after partial and interrupted sends and
// adding every sent chunk to the counter. Returns the length, or -1 on a
// failed send; once the stop flag is set a failed send counts as done. With a clock,
// every sent chunk is noted on it, and a send that waited past the idle
// deadline fails with the timed-out error.
int send_all(socket_t s, const char* start, int length, std::atomic<std::int32_t>* counter,
             const std::atomic<std::int32_t>* stop_flag, traffic_clock* clock = nullptr);
// The same through a TLS session; a failure is logged with its reason.
int send_all_tls(tls_session& t, const char* start, int length, std::atomic<std::int32_t>* counter,
                 const std::atomic<std::int32_t>* stop_flag, traffic_clock* clock = nullptr);
// Logs the close report; the caller shuts the client socket down (once)
// and closes it.
void report_close(std::int32_t bytes_from_client, std::int32_t bytes_from_upstream,
                  std::int32_t bytes_to_client, std::int32_t bytes_to_upstream);
// Logs that a connection cannot go on without its stream buffers.
void report_no_buffer_memory();
