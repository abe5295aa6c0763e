#include <new>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/event_relay.h"
#include "net/relay_blocks.h"
#include "net/status_answer.h"
#include "net/upstream_reuse.h"
#include "platform/clock.h"
#include "platform/socket_address.h"
#include "platform/thread.h"

namespace {

// One pass of the relay over what the wait found (below); the start of a
// connection runs it at once when the request is known to be there.
bool relay_pass(event_connection& c, const socket_watch& client, const socket_watch& upstream);

// The client gets a 502 page once the connection ends.
bool upstream_failed(event_connection& c) {
    c.relay->answer = ANSWER_BAD_GATEWAY;
    return false;
}

bool report_tls_problem(event_connection& c, const char* reason) {
    log_message("Thread %d : TLS problem with proxy (%s) .", current_thread_id(), reason);
    return upstream_failed(c);
}

// The relay's clock goes on from the wait for the first byte: the request
// time-out of the first request counts from the accept.
void begin_relaying(event_connection& c) {
    single_relay_state& s = *c.relay;
    s.client_socket = c.client.get();
    s.upstream_socket = c.upstream.get();
    s.upstream_tls = std::move(c.handshake_tls);
    s.sends_never_wait = true;
    s.upstream_may_persist = c.pool != nullptr;
    s.client_local_port = c.local_port;
    start_relay_state(s);
    s.clock.last_move.store(c.clock.last_move.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s.clock.head_since = c.clock.head_since;
    c.phase = PHASE_RELAYING;
}

// One handshake step; false when it failed (logged).
bool step_handshake(event_connection& c) {
    const tls_result r = tls_handshake_now(*c.handshake_tls);
    if (r.status == TLS_OK) {
        note_traffic(c.clock);
        begin_relaying(c);
        return true;
    }
    if (r.status == TLS_WANT_READ || r.status == TLS_WANT_WRITE) {
        c.handshake_wants = r.status;
        return true;
    }
    return report_tls_problem(c, tls_failure(*c.handshake_tls));
}

bool start_handshake(event_connection& c) {
    tls_reason why;
    c.handshake_tls = tls_session_create(*process.proxy_tls, c.upstream.get(), options.ProxyServerName, why);
    if (!c.handshake_tls) return report_tls_problem(c, why.text);
    c.phase = PHASE_HANDSHAKE;
    return step_handshake(c);
}

// The upstream connect succeeded. The socket stays non-blocking: it is
// only read when ready, and a read that finds nothing returns as a receive
// time-out does.
bool upstream_connected(event_connection& c) {
    if (process.proxy_tls != nullptr) return start_handshake(c);
    begin_relaying(c);
    return true;
}

bool report_connect_error(event_connection& c, int error) {
    log_message("Thread %d : Error (%d) at connect to proxy .", current_thread_id(), error);
    return upstream_failed(c);
}

// The relay starts on the request already waiting: it goes upstream in
// this pass, with no wait for either socket to report itself ready.
bool relay_at_once(event_connection& c) {
    socket_watch client;
    client.readable = true;
    return relay_pass(c, client, socket_watch{});
}

// Once connected the client's first bytes, known to be there, are relayed
// at once; with ProxyTls the handshake goes first.
bool relay_once_connected(event_connection& c) {
    if (!upstream_connected(c)) return false;
    return c.phase != PHASE_RELAYING || relay_at_once(c);
}

// The upstream socket turned writable: the connect ended.
bool connect_ended(event_connection& c) {
    const int error = socket_connect_error(c.upstream.get());
    if (error != 0) return report_connect_error(c, error);
    return relay_once_connected(c);
}

// An idle upstream connection to the same host serves the new client
// at once: no connect, no handshake.
bool take_kept_upstream(event_connection& c) {
    if (c.pool == nullptr || !take_upstream(*c.pool, process.proxy_address, process.proxy_port, c.upstream,
                                            c.handshake_tls, c.upstream_watch)) {
        return false;
    }
    log_message("Thread %d : Kept proxy connection used .", current_thread_id());
    set_buffer_sizes(c.client.get(), c.upstream.get());
    begin_relaying(c);
    return true;
}

// The relay ended with the upstream connection whole: it waits in the
// pool for the next client instead of closing.
bool leave_upstream_idle(event_connection& c) {
    if (c.pool == nullptr || c.phase != PHASE_RELAYING || !c.relay || settings.exit_requested.load() != 0) {
        return false;
    }
    single_relay_state& s = *c.relay;
    if (!upstream_is_reusable(s)) return false;
    if (!park_upstream(*c.pool, c.upstream, s.upstream_tls, c.upstream_watch, process.proxy_address,
                       process.proxy_port, monotonic_milliseconds())) {
        return false;
    }
    s.upstream_socket = NO_SOCKET;
    return true;
}

// A connect that ended as it was made (loopback, mostly) needs no wait for
// writability; one still under way is waited for.
bool follow_connect(event_connection& c) {
    const int state = socket_connect_state(c.upstream.get());
    if (state == CONNECT_PENDING) {
        c.phase = PHASE_CONNECTING;
        return true;
    }
    if (state != CONNECT_DONE) return report_connect_error(c, state);
    return relay_once_connected(c);
}

// The client has sent its first bytes: the buffers and the upstream
// connection are made only now, so an idle client holds one descriptor
// and no buffer.
bool first_bytes_here(event_connection& c) {
    c.relay.reset(new (std::nothrow) single_relay_state(c.blocks));
    if (!c.relay || !allocate_relay_buffers(*c.relay) || !attach_relay_blocks(*c.relay)) {
        report_no_buffer_memory();
        return false;
    }
    log_message("Thread %d : New connection .", current_thread_id());
    if (take_kept_upstream(c)) return relay_at_once(c);
    // An IPv6 or named upstream host is reached at its first address.
    const socket_address* named = process.proxy_addresses.empty() ? nullptr : &process.proxy_addresses.front();
    c.upstream.reset(named != nullptr ? socket_create_tcp_nonblocking_for(*named) : socket_create_tcp_nonblocking());
    if (!c.upstream.valid()) {
        log_message("Thread %d : Error (%d) at create socket .", current_thread_id(), socket_last_error());
        return false;
    }
    set_buffer_sizes(c.client.get(), c.upstream.get());
    socket_set_no_delay(c.upstream.get());
    const bool started = named != nullptr ? socket_connect_start_address(c.upstream.get(), *named)
                                          : socket_connect_start_ipv4(c.upstream.get(), process.proxy_address,
                                                                      process.proxy_port);
    if (!started) return report_connect_error(c, socket_last_error());
    return follow_connect(c);
}

// The client reported itself readable before its first request byte.
bool first_byte_came(event_connection& c) {
    // A client that leaves without a byte costs no upstream connection.
    if (socket_peek_byte(c.client.get()) <= 0) {
        log_message("Thread %d : Client close connection .", current_thread_id());
        return false;
    }
    return first_bytes_here(c);
}

// A TLS send that must read first is retried when the upstream socket
// turns readable; the response side reads it only when it watches it.
bool relay_pass(event_connection& c, const socket_watch& client, const socket_watch& upstream) {
    single_relay_state& s = *c.relay;
    relay_readiness ready;
    ready.client_readable = client.readable;
    ready.client_writable = client.writable;
    ready.upstream_readable = upstream.readable && s.flags.watch_upstream;
    ready.upstream_writable = upstream.writable || (upstream.readable && s.flags.upstream_send_wants_read);
    ready.exception = client.exceptional || upstream.exceptional;
    if (!attach_relay_blocks(s)) {
        report_no_buffer_memory();
        return false;
    }
    run_relay_step(s, ready);
    if (relay_is_over(s)) return false;
    // Between messages the blocks serve other connections.
    if (relay_is_between_messages(s)) detach_relay_blocks(s);
    return true;
}

void watch_relay(event_connection& c) {
    const single_relay_state& s = *c.relay;
    const single_relay_flags& f = s.flags;
    socket_watch& client = c.client_watch.wanted;
    socket_watch& upstream = c.upstream_watch.wanted;
    client.read = f.watch_client && request_side_may_receive(*s.request);
    client.write = f.client_pending;
    client.exception = f.watch_client || f.client_pending;
    upstream.read = f.watch_upstream || f.upstream_send_wants_read;
    upstream.write = f.upstream_pending && !f.upstream_send_wants_read;
    upstream.exception = f.watch_upstream || f.upstream_pending;
}

}  // namespace

int connection_time_out_due(event_connection& c, std::int64_t now) {
    if (c.front) return forward_front_time_out_due(c, now);
    if (c.relay && c.phase == PHASE_RELAYING) return relay_time_out_due(*c.relay, now);
    const int due = due_time_out(c.clock, now);
    // A connect or handshake that outlives its limit is the upstream
    // host's failure to answer in time.
    if (due != TIME_OUT_NONE && c.relay) c.relay->answer = ANSWER_GATEWAY_TIMEOUT;
    return due;
}

int milliseconds_to_connection_deadline(const event_connection& c, std::int64_t now) {
    if (c.front) return milliseconds_to_forward_deadline(c, now);
    if (c.relay && c.phase == PHASE_RELAYING) return milliseconds_to_relay_deadline(*c.relay, now);
    return milliseconds_to_time_out(c.clock, now);
}

void start_event_connection(event_connection& c) {
    start_traffic_clock(c.clock);
    c.client_watch.wanted.socket = c.client.get();
}

bool take_request_with_connection(event_connection& c) {
    if (c.front) return true;
    const int state = socket_idle_state(c.client.get());
    if (state == IDLE_QUIET) return true;
    if (state == IDLE_CLOSED) {
        log_message("Thread %d : Client close connection .", current_thread_id());
        return false;
    }
    return first_bytes_here(c);
}

bool start_connected_relay(event_connection& c) {
    start_traffic_clock(c.clock);
    c.relay.reset(new (std::nothrow) single_relay_state);
    if (!c.relay || !allocate_relay_buffers(*c.relay)) {
        report_no_buffer_memory();
        return false;
    }
    log_message("Thread %d : New connection .", current_thread_id());
    begin_relaying(c);
    return true;
}

bool drive_connection(event_connection& c, const socket_watch& client, const socket_watch& upstream) {
    if (c.front) return drive_forward_front(c, client, upstream);
    switch (c.phase) {
        case PHASE_FIRST_BYTE:
            if (!client.readable) return true;
            return first_byte_came(c);
        case PHASE_CONNECTING:
            if (!upstream.writable) return true;
            return connect_ended(c);
        case PHASE_HANDSHAKE:
            if (!upstream.readable && !upstream.writable) return true;
            return step_handshake(c);
        default:
            return relay_pass(c, client, upstream);
    }
}

void choose_watches(event_connection& c) {
    if (c.front) {
        choose_forward_watches(c);
        return;
    }
    socket_watch& client = c.client_watch.wanted;
    socket_watch& upstream = c.upstream_watch.wanted;
    client.socket = c.client.get();
    upstream.socket = c.upstream.get();
    client.read = client.write = client.exception = false;
    upstream.read = upstream.write = upstream.exception = false;
    if (c.phase == PHASE_FIRST_BYTE) {
        client.read = true;
    } else if (c.phase == PHASE_CONNECTING) {
        upstream.write = true;
    } else if (c.phase == PHASE_HANDSHAKE) {
        upstream.read = c.handshake_wants == TLS_WANT_READ;
        upstream.write = c.handshake_wants == TLS_WANT_WRITE;
    } else {
        watch_relay(c);
    }
}

bool connection_needs_recall(const event_connection& c) {
    return !c.front && c.phase == PHASE_RELAYING && relay_needs_recall(*c.relay);
}

void end_connection(event_connection& c) {
    if (c.front) {
        end_forward_front(c);
        return;
    }
    std::int32_t counts[4] = {0, 0, 0, 0};
    leave_upstream_idle(c);
    if (c.relay) {
        single_relay_state& s = *c.relay;
        if (s.upstream_tls) tls_close(*s.upstream_tls);
        counts[0] = s.bytes_from_client.load(std::memory_order_relaxed);
        counts[1] = s.bytes_from_upstream.load(std::memory_order_relaxed);
        counts[2] = s.bytes_to_client.load(std::memory_order_relaxed);
        counts[3] = s.bytes_to_upstream.load(std::memory_order_relaxed);
    }
    c.handshake_tls.reset();
    // A close alone ends a connection as a shutdown before it would: the
    // answer has left or was never owed, and a half-close the relay needed
    // has been made already.
    socket_close(c.upstream.release());
    if (c.relay) {
        answer_with_status_now(c.client.get(), c.relay->answer);
        release_relay_blocks(*c.relay);
    }
    c.relay.reset();
    report_close(counts[0], counts[1], counts[2], counts[3]);
    socket_close(c.client.release());
}
