// The event-loop mode (Workers): a few threads, each with its own readiness
// set, drive many client connections with the one-thread relay's state and
// passes, and none of them ever waits on one socket.
#pragma once

#include <cstdint>
#include <memory>

#include "net/event_admission.h"
#include "net/event_forward.h"
#include "net/single_thread_relay.h"
#include "net/time_outs.h"
#include "net/upstream_pool.h"
#include "platform/event_poll.h"
#include "platform/socket.h"
#include "tls/tls_client.h"

enum event_phase : int {
    PHASE_FIRST_BYTE = 0,  // accepted; nothing else is held until the client sends
    PHASE_CONNECTING,      // the upstream connect is under way
    PHASE_HANDSHAKE,       // with ProxyTls: the upstream handshake is under way
    PHASE_RELAYING,        // the one-thread relay's passes drive both sides
};

struct event_worker;

// One client connection of a worker.
struct event_connection {
    int number = 0;                 // unique while the process runs: the "Thread" number of its log lines
    std::uint32_t peer_address = 0;  // the client's, network byte order
    std::uint16_t local_port = 0;    // the port it connected to; 0: unknown
    int phase = PHASE_FIRST_BYTE;   // an event_phase
    owned_socket client;
    owned_socket upstream;           // from the first request byte on
    tls_session_ptr handshake_tls;   // with ProxyTls, until the handshake is done
    int handshake_wants = 0;         // what the handshake waits for, a tls_status
    traffic_clock clock;             // the time-outs until the relay starts; the relay's own after
    std::unique_ptr<single_relay_state> relay;  // the buffers and passes, from the first request byte on
    event_watch client_watch;
    event_watch upstream_watch;
    std::int64_t timer_due = 0;      // the deadline the worker's timers hold for it; 0: none
    // With UpstreamKeepAlive: the worker's idle upstream connections, where
    // the first request looks for one and the end may leave its own.
    upstream_pool* pool = nullptr;
    // With Forward: the browser's side, which reads the heads and reaches
    // each site; the relays it starts are connections of their own.
    std::unique_ptr<event_forward_front, event_forward_front_free> front;
    event_worker* worker = nullptr;  // the worker that holds it
    bool admitted = true;            // counted by admit_address
    // The worker's blocks: the relay holds them only while it has bytes in hand.
    stream_block_pools* blocks = nullptr;
};

// The time-out due now in the connection's phase, TIME_OUT_NONE when none.
int connection_time_out_due(event_connection& c, std::int64_t now);
// Milliseconds to the connection's nearest deadline; -1 when none.
int milliseconds_to_connection_deadline(const event_connection& c, std::int64_t now);
// Awaiting the first request byte, from now.
void start_event_connection(event_connection& c);
// A client that sent its request with the connection is served without a
// wait for readiness; false once the connection is over.
bool take_request_with_connection(event_connection& c);
// Acts on what the wait found for the two sockets; false once the
// connection is over (its end not yet reported).
bool drive_connection(event_connection& c, const socket_watch& client, const socket_watch& upstream);
// The conditions each socket waits for in the connection's phase.
void choose_watches(event_connection& c);
// The relay must run again without a wait.
bool connection_needs_recall(const event_connection& c);
// Relays at once over the upstream connection (and TLS session) already
// made; false when no buffer could be had.
bool start_connected_relay(event_connection& c);
// The close report; closes both sockets, or leaves the upstream
// connection idle in the pool when it is fit to serve another client.
void end_connection(event_connection& c);

// One worker: its readiness set, its connections, their timers. Each
// worker thread owns one; nothing in it is shared.
struct event_worker;
struct event_worker_free {
    void operator()(event_worker* w) const;
};
using event_worker_ptr = std::unique_ptr<event_worker, event_worker_free>;
// A worker that accepts from the listening sockets (the IPv6 one may be
// NO_SOCKET), which must not block; null when no readiness set could be made.
event_worker_ptr make_event_worker(socket_t listening, socket_t listening_v6 = NO_SOCKET);
// One pass: a wait of at most longest_wait_ms (less when a timer or a
// recall is due), then every report, the recalls and the due timers.
void event_worker_pass(event_worker& w, int longest_wait_ms);
// A relay between the far end of a forwarding front's socket pair and the
// site it reached joins the worker; false (the connection gone) when it
// cannot start.
bool adopt_relay_connection(event_worker& w, std::unique_ptr<event_connection> c);
// Connections the worker holds now.
std::size_t event_worker_connections(const event_worker& w);
// Blocks the worker's connections hold now, of every kind.
std::int64_t event_worker_blocks_out(const event_worker& w);
// The same for every worker, as they were at the end of their last passes.
std::int64_t event_blocks_held();

// The server thread's body in this mode: starts the other workers and
// becomes the first. Once exit_requested is set each worker stops
// accepting and ends when its last connection has.
void run_event_workers();
// Workers to run: the option, or one per processor for auto.
int event_worker_count();
// Workers whose loop still runs.
int running_event_workers();
