#include "net/two_thread_relay.h"

#include <memory>
#include <new>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/relay_side.h"
#include "net/status_answer.h"
#include "net/time_outs.h"
#include "platform/clock.h"
#include "platform/socket_wait.h"
#include "stream/stream_buffer.h"

namespace {

bool relaying(const connection& c) {
    return settings.exit_requested.load() == 0 && c.aborted.load(std::memory_order_relaxed) == 0;
}

void stop_connection(connection& c) {
    c.aborted.store(1, std::memory_order_relaxed);
    wake_request_side(c.exchange);
}

// Waits until the client sends, or by the connection's nearest deadline;
// returns the time-out that ended it, or TIME_OUT_NONE.
int wait_for_client_bytes(connection& c, socket_t client_socket) {
    socket_watch watch;
    watch.socket = client_socket;
    watch.read = true;
    for (;;) {
        const std::int64_t now = monotonic_milliseconds();
        const int due = due_time_out(c.clock, now);
        if (due != TIME_OUT_NONE) return due;
        const int ready = socket_wait(&watch, 1, milliseconds_to_time_out(c.clock, now));
        if (ready > 0 || (ready < 0 && !socket_error_is_interrupted(socket_last_error()))) return TIME_OUT_NONE;
    }
}

// The request side receives without a poll first: its receive on the
// client socket returns at the response side's interval, so that the loop
// still sees its deadlines, and only within one interval of a deadline does
// it wait in a poll that ends there. Returns that interval; 0 when no
// deadline is ever due (the receive just blocks); -1 when every receive
// waits in a poll first (no idle limit, so no interval to return at).
int arm_client_receive(const connection& c) {
    if (c.clock.idle_limit <= 0) return c.clock.request_limit > 0 ? -1 : 0;
    const int interval = blocked_call_interval(c.clock);
    return socket_set_receive_timeout(c.client_socket, interval) ? interval : -1;
}

// The request side's wait before a receive; the time-out that ended it, or
// TIME_OUT_NONE.
int wait_before_receive(connection& c, socket_t client_socket, int receive_interval) {
    if (receive_interval < 0) return wait_for_client_bytes(c, client_socket);
    if (receive_interval == 0) return TIME_OUT_NONE;
    const std::int64_t now = monotonic_milliseconds();
    const int left = milliseconds_to_time_out(c.clock, now);
    if (left <= receive_interval) return wait_for_client_bytes(c, client_socket);
    return TIME_OUT_NONE;
}

// The connection ends on a time-out; false, for the loop that found it.
bool time_out(connection& c, int kind) {
    // Both sides may find the deadline passed; the first to stop reports it.
    if (c.aborted.exchange(1, std::memory_order_relaxed) != 0) return false;
    report_time_out(kind);
    stop_connection(c);
    return false;
}

// While the request side may not read (the queue of requests is full, or a
// CONNECT or Upgrade awaits its answer) it sleeps until a response is framed.
void wait_for_room(connection& c, const stream_buffer& b) {
    for (;;) {
        const std::uint32_t seen = c.exchange.progress.load(std::memory_order_acquire);
        if (request_side_may_receive(b) || !relaying(c)) return;
        c.exchange.progress.wait(seen, std::memory_order_acquire);
    }
}

// The upstream host ended before any byte of a response reached the client
// that asked: the client gets a status instead. Sent while the connection
// still relays, so the request side cannot shut the socket first.
void answer_if_unanswered(connection& c, int status) {
    if (c.aborted.load(std::memory_order_relaxed) != 0) return;
    if (c.bytes_to_client.load(std::memory_order_relaxed) != 0) return;
    if (c.bytes_to_upstream.load(std::memory_order_relaxed) == 0) return;
    answer_with_status(c.client_socket, status, false);
}

// A request head the request side refused: the client gets its status when no
// response is on its way to it that the page could cut into.
void answer_refused_request(connection& c, const stream_buffer& requests) {
    const int status = request_refusal(requests);
    if (status == 0 || c.aborted.load(std::memory_order_relaxed) != 0) return;
    if (unanswered_requests(c.exchange) != 0) return;
    answer_with_status(c.client_socket, status, false);
}

// The peer of one side ended in order; false: this side's loop ends.
bool peer_ended(connection& c, relay_side& d) {
    if (d.buffer->direction == RESPONSE_DIRECTION) {
        answer_if_unanswered(c, ANSWER_BAD_GATEWAY);
        // A client that half-closed has had its close reported already.
        if (c.client_finished.load(std::memory_order_relaxed) == 0) report_peer_closed(d);
        stop_connection(c);
        return false;
    }
    report_peer_closed(d);
    if (client_ended_after_request(d)) {
        // Noted before the upstream host learns of it, so that its close,
        // which may follow at once, is not reported a second time.
        c.client_finished.store(1, std::memory_order_relaxed);
        pass_client_end_upstream(d);
    } else {
        stop_connection(c);
    }
    return false;
}

// What a receive_buffer result means for the connection; false: this
// side's loop ends.
bool handle_result(connection& c, relay_side& d, int result) {
    if (result == RECV_SEND) {
        if (!send_side(d, &c.aborted)) {
            // The first side to stop reports why (a send that waited past the
            // idle deadline is a time-out).
            if (c.aborted.exchange(1, std::memory_order_relaxed) == 0) report_send_problem(d);
            stop_connection(c);
            return false;
        }
        const bool answered_all = d.buffer->direction == RESPONSE_DIRECTION &&
                                  c.client_finished.load(std::memory_order_relaxed) != 0 &&
                                  responses_are_complete(*d.buffer);
        if (answered_all) stop_connection(c);
        return !answered_all;
    }
    const bool responses = d.buffer->direction == RESPONSE_DIRECTION;
    if (result == RECV_EOF) return peer_ended(c, d);
    if (result == RECV_ERROR) {
        if (responses) {
            answer_if_unanswered(c, ANSWER_BAD_GATEWAY);
        } else {
            answer_refused_request(c, *d.buffer);
        }
        stop_connection(c);
        return false;
    }
    // The response side's receive returns at intervals while nothing
    // comes, so that it too sees the idle deadline and the one for the
    // first answer.
    const std::int64_t now = monotonic_milliseconds();
    if (responses && answer_time_out_due(c.clock, now)) {
        answer_if_unanswered(c, ANSWER_GATEWAY_TIMEOUT);
        return time_out(c, TIME_OUT_ANSWER);
    }
    if (idle_time_out_due(c.clock, now)) return time_out(c, TIME_OUT_IDLE);
    return true;
}

// Both threads run this loop, each on its own side.
void relay_direction(connection& c, relay_side& d) {
    stream_buffer& b = *d.buffer;
    const bool requests = b.direction == REQUEST_DIRECTION;
    d.clock = &c.clock;
    const int receive_interval = requests ? arm_client_receive(c) : 0;
    // A request that follows a response must be translated into the code
    // page that response declared, not the one in force when the wait
    // began: the receive takes it once the client's bytes came.
    if (requests) b.codepage_source = &c.server_codepage;
    do {
        if (requests) {
            wait_for_room(c, b);
            const int due = wait_before_receive(c, b.socket, receive_interval);
            if (due != TIME_OUT_NONE) {
                time_out(c, due);
                break;
            }
            b.codepage = c.server_codepage.load(std::memory_order_relaxed);
        }
        if (!requests) await_upstream_pause(d);
        const int result = receive_side(d, &c.aborted);
        if (!requests) c.server_codepage.store(b.detected_codepage, std::memory_order_relaxed);
        if (!handle_result(c, d, result)) break;
    } while (relaying(c));
}

// The side that ends the connection shuts both sockets down, which wakes
// the other side in its receive, send or wait; the other side then leaves
// them alone, so no socket is shut down twice. upstream_closed: the
// upstream socket's sending side was shut when the client half-closed and
// the upstream host has closed since, so the socket is closed both ways
// and a shutdown could only fail.
void shut_sockets_once(connection& c, bool upstream_closed) {
    if (c.sockets_shut.exchange(1, std::memory_order_relaxed) != 0) return;
    socket_shutdown_both(c.client_socket);
    if (upstream_closed) return;
    // The site learns that the relay is done before the socket goes.
    if (c.upstream_tls) tls_close(*c.upstream_tls);
    socket_shutdown_both(c.upstream_socket);
}

// new_request's part once the partner runs: the response side's relay loop.
void relay_responses(connection& c, stream_buffer& response) {
    relay_side side;
    bind_relay_side(side, response, RESPONSE_DIRECTION, c.upstream_socket, c.client_socket, &c.bytes_from_upstream,
                    &c.bytes_to_client, &c.exchange);
    if (c.upstream_tls) {
        response.tls = c.upstream_tls.get();
        // This thread waits only for the upstream host, in the session's
        // reads; they return at the same intervals a plain receive does.
        tls_set_read_wait(*c.upstream_tls, c.clock.idle_limit > 0 ? blocked_call_interval(c.clock) : -1);
    }
    relay_direction(c, side);
    wake_request_side(c.exchange);
    shut_sockets_once(c, c.client_finished.load(std::memory_order_relaxed) != 0 && response.peer_open == 0);
}

}  // namespace

void new_request(void* client_socket) {
    connection c;
    owned_socket client(socket_from_argument(client_socket));
    owned_socket upstream;
    c.client_socket = client.get();
    c.server_codepage.store(settings.from_codepage.load(), std::memory_order_relaxed);
    std::unique_ptr<stream_buffer> response(new (std::nothrow) stream_buffer);
    bool partner_started = false;
    int answer = ANSWER_NONE;
    if (!response || !response->small || !c.exchange.slots) {
        report_no_buffer_memory();
    } else {
        upstream.reset(connect_upstream(c.client_socket, c.upstream_tls, answer));
        // No partner reads the client: this thread answers and drains.
        if (!upstream.valid()) answer_with_status(c.client_socket, answer, true);
    }
    if (upstream.valid()) {
        c.upstream_socket = upstream.get();
        start_traffic_clock(c.clock);
        arm_blocked_calls(c.clock, c.client_socket, c.upstream_socket, true);
        c.aborted.store(0, std::memory_order_relaxed);
        partner_started = start_thread(to_proxy_thread, &c);
        if (partner_started) {
            relay_responses(c, *response);
        } else {
            log_message("Thread %d : _beginthread (fork) error (at run to_proxy_thread) .", current_thread_id());
            upstream.reset();
            c.aborted.store(1, std::memory_order_relaxed);
        }
    }
    response.reset();
    report_close(c.bytes_from_client.load(std::memory_order_relaxed),
                 c.bytes_from_upstream.load(std::memory_order_relaxed),
                 c.bytes_to_client.load(std::memory_order_relaxed),
                 c.bytes_to_upstream.load(std::memory_order_relaxed));
    // Admission counted both threads; a partner that never ran is uncounted here.
    settings.active_threads.fetch_sub(partner_started ? 1 : 2);
    if (partner_started) {
        c.partner_done.wait();
        // Both were shut down when the connection ended.
        socket_close(client.release());
        socket_close(upstream.release());
    }
    c.upstream_tls.reset();
}

void to_proxy_thread(void* connection_record) {
    connection& c = *static_cast<connection*>(connection_record);
    std::unique_ptr<stream_buffer> request(new (std::nothrow) stream_buffer);
    if (request && request->small) {
        relay_side side;
        bind_relay_side(side, *request, REQUEST_DIRECTION, c.client_socket, c.upstream_socket, &c.bytes_from_client,
                        &c.bytes_to_upstream, &c.exchange);
        side.send_tls = c.upstream_tls.get();
        relay_direction(c, side);
    } else {
        report_no_buffer_memory();
        c.aborted.store(1, std::memory_order_relaxed);
    }
    request.reset();
    // A client that half-closed leaves the response side to finish.
    if (c.client_finished.load(std::memory_order_relaxed) == 0) shut_sockets_once(c, false);
    settings.active_threads.fetch_sub(1);
    c.partner_done.set();
}
