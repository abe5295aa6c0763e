// One thread per client connection: both directions driven from one wait
// on the two sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/relay_side.h"
#include "net/time_outs.h"
#include "platform/socket.h"
#include "stream/framing/message_exchange.h"
#include "stream/stream_buffer.h"

struct single_relay_flags {
    bool watch_client = true;       // wait for the client socket to become readable
    bool watch_upstream = true;     // wait for the upstream socket to become readable
    bool client_pending = false;    // the response side holds a block for the client
    bool upstream_pending = false;  // the request side holds a block for the upstream host
    bool recall_response = false;   // skip the next wait and call the response side at once
    bool closed = false;            // one side has reported its orderly end
    bool failed = false;            // a fatal error: the relay ends after this pass
    bool recall_request = false;    // skip the next wait and call the request side at once
    bool client_finished = false;   // the client ended its sending side after a whole request
    bool upstream_send_wants_read = false;  // a TLS send waits for the upstream socket to turn readable
    bool upstream_closes = false;   // a response said the upstream connection ends after it
    bool client_leaves = false;     // a kept upstream connection outlives a client that closes after its responses
};

// What one wait found; a pass acts on this, never on flags changed earlier
// in the same pass.
struct relay_readiness {
    bool client_readable = false;
    bool upstream_readable = false;
    bool client_writable = false;
    bool upstream_writable = false;
    bool exception = false;
};

// Everything one relay thread works on.
struct single_relay_state {
    // Buffers and request slots from the heap, held for the relay's life.
    single_relay_state() = default;
    // For an event loop: buffers and request slots from its pools, taken
    // and given back around its passes (relay_blocks.h).
    explicit single_relay_state(stream_block_pools* p) : exchange(nullptr), pools(p) {}

    socket_t client_socket = NO_SOCKET;
    socket_t upstream_socket = NO_SOCKET;
    tls_session_ptr upstream_tls;             // with ProxyTls: the session over upstream_socket
    std::unique_ptr<stream_buffer> response;  // direction 1, receives from the upstream socket
    std::unique_ptr<stream_buffer> request;   // direction 2, receives from the client socket
    std::atomic<std::int32_t> bytes_from_client{0};
    std::atomic<std::int32_t> bytes_from_upstream{0};
    std::atomic<std::int32_t> bytes_to_client{0};
    std::atomic<std::int32_t> bytes_to_upstream{0};
    // Handed to the cycle and to send_all; nothing sets it in this mode.
    std::atomic<std::int32_t> stop{0};
    single_relay_flags flags;
    message_exchange exchange;   // what the response side learns of the requests
    traffic_clock clock;         // the connection's time-outs
    relay_side response_side;    // drives `response`
    relay_side request_side;     // drives `request`
    int answer = 0;              // an answer_status the client is owed once the relay is over
    // Sends move what fits and leave the rest for the next writable
    // report, instead of waiting for the socket: set by an event loop.
    bool sends_never_wait = false;
    // When the text head the response side holds for its declaration
    // search leaves, unless the upstream host sends before; 0: none held.
    std::int64_t text_pause_due = 0;
    // The upstream connection may outlive the client's: a client that
    // leaves once every response has gone out closes only its own side,
    // and the upstream connection is left as it is. Set by an event loop
    // that keeps idle upstream connections.
    bool upstream_may_persist = false;
    // The port the client connected to, when the loop that accepted it
    // knows; 0: asked of the socket.
    std::uint16_t client_local_port = 0;
    stream_block_pools* pools = nullptr;  // where the blocks come from; none: the heap
};

// Obtains both stream buffers (without blocks when the relay has pools);
// false (nothing obtained) when memory is short.
bool allocate_relay_buffers(single_relay_state& s);
// Binds the buffers to the two sockets, initialises them, sets the flags
// to their start values and starts the connection's time-outs; unless
// sends_never_wait is set, the blocking calls are armed to return in time.
void start_relay_state(single_relay_state& s);
// The time-out due now, TIME_OUT_NONE when none; the first answer's
// deadline passed owes the client a 504 (in answer).
int relay_time_out_due(single_relay_state& s, std::int64_t now);
// Milliseconds to the nearest of the connection's deadlines and the first
// answer's; -1 when there is none.
int milliseconds_to_relay_deadline(const single_relay_state& s, std::int64_t now);
// The relay ends: a failure, an orderly end with nothing left to send, or
// a client that half-closed (or, with a kept upstream connection, asked to
// close) once all its responses went out.
bool relay_is_over(const single_relay_state& s);
// One pass of the relay loop: wait, then the request side, the response
// side, the two sends and the exception check. False once the relay is over.
bool single_relay_pass(single_relay_state& s);
// A side must be called again without a wait: it holds bytes or its end,
// or the TLS session holds decrypted bytes.
bool relay_needs_recall(const single_relay_state& s);
// The pass after its wait: the recalls and what the wait found.
void run_relay_step(single_relay_state& s, const relay_readiness& ready);

// Thread body; its argument is the accepted client socket, which it owns.
void single_thread_relay(void* client_socket);
