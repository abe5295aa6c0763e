// One direction of a client connection as both relay modes drive it: the
// stream buffer, the socket it receives from and the one its blocks go to,
// and its two close report counters; its direction names its peer in
// the messages.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/time_outs.h"
#include "platform/socket.h"
#include "stream/stream_buffer.h"

struct relay_side {
    stream_buffer* buffer = nullptr;
    socket_t send_socket = NO_SOCKET;             // where the handed-over blocks go
    tls_session* send_tls = nullptr;              // the TLS session over send_socket; null over plain TCP
    std::atomic<std::int32_t>* received = nullptr;  // bytes received from the peer
    std::atomic<std::int32_t>* sent = nullptr;      // bytes sent on
    traffic_clock* clock = nullptr;                 // the connection's time-outs; none: never timed out
};

// Binds a side to its buffer and sockets and initialises the buffer. What
// the client's socket tells of the client is asked of the socket, or
// taken from `client_known`, the other side's buffer, bound already; a
// `client_port` other than 0 is the port the client connected to.
void bind_relay_side(relay_side& d, stream_buffer& b, int direction, socket_t receive_socket, socket_t send_socket,
                     std::atomic<std::int32_t>* received, std::atomic<std::int32_t>* sent, message_exchange* exchange,
                     const stream_buffer* client_known = nullptr, std::uint16_t client_port = 0);
// Both sides of a connection go through the upstream TLS session: the
// response side receives through it and the request side sends through it.
void use_upstream_tls(relay_side& response, relay_side& request, tls_session* t);
// While the side holds a text head for its declaration search, waits at
// most TEXT_PAUSE_MS for the upstream host's next bytes and tells the side
// when none came, so that the head leaves with the text so far.
void await_upstream_pause(relay_side& d);
// One receive_buffer call; bytes it took in are noted on the clock.
int receive_side(relay_side& d, const std::atomic<std::int32_t>* stop);
// Sends the block the side handed over; true (and send_count 0) once it
// went out whole.
bool send_side(relay_side& d, const std::atomic<std::int32_t>* stop);
enum send_progress : int {
    SEND_DONE = 0,        // the block went out whole; send_count is 0
    SEND_LATER = 1,       // part or none went: the rest waits for the socket to turn writable
    SEND_WANTS_READ = 2,  // the TLS session must read before it writes on
    SEND_FAILED = 3,      // a failure; a TLS one is logged here
};
// Sends what the socket takes now, never waiting; send_ptr and send_count
// move past what went.
int send_side_now(relay_side& d);
void report_peer_closed(const relay_side& d);
// Right after send_side failed: the send problem, or the idle time-out
// when the send waited past it.
void report_send_problem(const relay_side& d);
// The client ended its sending side right after a whole request (one at
// least): the upstream host is told so and may still answer.
bool client_ended_after_request(const relay_side& request);
void pass_client_end_upstream(const relay_side& request);
