#include "net/single_thread_relay.h"

#include <new>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/status_answer.h"
#include "net/time_outs.h"
#include "net/upstream_reuse.h"
#include "platform/clock.h"
#include "platform/socket_wait.h"
#include "platform/thread.h"
#include "stream/response/body_conversion_stage.h"

namespace {

// The upstream host ended, failed or kept silent before any byte of a
// response reached the client that asked: the client is owed a status,
// sent once the relay is over.
void owe_answer(single_relay_state& s, int status) {
    if (s.bytes_to_client.load(std::memory_order_relaxed) != 0) return;
    if (s.bytes_to_upstream.load(std::memory_order_relaxed) == 0) return;
    if (s.response->send_count == 0 && s.answer == ANSWER_NONE) s.answer = status;
}

// A time-out that is due ends the relay.
bool time_is_up(single_relay_state& s, std::int64_t now) {
    const int due = relay_time_out_due(s, now);
    if (due == TIME_OUT_NONE) return false;
    report_time_out(due);
    s.flags.failed = true;
    return true;
}

// Waits no longer than to the nearest deadline; false when nothing is ready.
bool wait_for_sockets(single_relay_state& s, relay_readiness& ready) {
    const single_relay_flags& f = s.flags;
    socket_watch watches[2];
    watches[0].socket = s.client_socket;
    watches[0].read = f.watch_client && request_side_may_receive(*s.request);
    watches[0].write = f.client_pending;
    watches[0].exception = f.watch_client || f.client_pending;
    watches[1].socket = s.upstream_socket;
    watches[1].read = f.watch_upstream;
    watches[1].write = f.upstream_pending;
    watches[1].exception = f.watch_upstream || f.upstream_pending;
    const std::int64_t now = monotonic_milliseconds();
    if (time_is_up(s, now)) return false;
    const int found = socket_wait(watches, 2, milliseconds_to_relay_deadline(s, now));
    if (found == 0) return false;  // a deadline came; the next pass looks at it
    if (found < 0) {
        const int error = socket_last_error();
        if (socket_error_is_interrupted(error)) {
            log_message("Thread %d : EINTR detected at select .", current_thread_id());
        } else {
            log_message("Thread %d : Select return error (%d) .", current_thread_id(), error);
            s.flags.failed = true;
        }
        return false;
    }
    ready.client_readable = watches[0].readable;
    ready.client_writable = watches[0].writable;
    ready.upstream_readable = watches[1].readable;
    ready.upstream_writable = watches[1].writable;
    ready.exception = watches[0].exceptional || watches[1].exceptional;
    return true;
}

// The peer of one side ended in order.
void side_ended(single_relay_state& s, relay_side& d) {
    single_relay_flags& f = s.flags;
    if (d.buffer->direction == RESPONSE_DIRECTION) {
        // A client that half-closed has had its close reported already.
        if (!f.client_finished) report_peer_closed(d);
        owe_answer(s, ANSWER_BAD_GATEWAY);
        f.closed = true;
        return;
    }
    report_peer_closed(d);
    if (unanswered_requests(s.exchange) == 0 && responses_are_complete(*s.response)) {
        // Nothing is owed to the client: the upstream connection is left
        // whole for the next one, or closed without a half-close first.
        f.closed = true;
        return;
    }
    if (client_ended_after_request(d)) {
        pass_client_end_upstream(d);
        f.client_finished = true;
        f.watch_client = false;
    } else {
        f.closed = true;
    }
}

// The side's block has gone out: its peer is watched again, or, once gone,
// what the side still holds and its end come out through recalls.
void block_sent(single_relay_state& s, relay_side& d) {
    stream_buffer& b = *d.buffer;
    single_relay_flags& f = s.flags;
    const bool responses = b.direction == RESPONSE_DIRECTION;
    b.send_count = 0;
    if (!responses) note_request_sent(s.clock);
    (responses ? f.client_pending : f.upstream_pending) = false;
    if (b.peer_open == 0) (responses ? f.recall_response : f.recall_request) = true;
    // The next response came in the same receive: no socket will report
    // it again, so the response side takes it without a wait.
    if (responses && b.data_length > b.handed_length) f.recall_response = true;
    // The block ended a converted response on a connection that does not
    // persist: the response side ends it now, as the upstream host may
    // never send another byte to wake it.
    if (responses && conversion_closes_connection(b)) f.recall_response = true;
    (responses ? f.watch_upstream : f.watch_client) = b.peer_open != 0;
}

// A block just handed over mostly fits the socket's send buffer: it goes
// out at once, without a wait for the socket to turn writable. What does
// not fit, and any failure, waits for that (send_on reports failures);
// over TLS the block always waits.
void send_at_once(single_relay_state& s, relay_side& d) {
    stream_buffer& b = *d.buffer;
    if (d.send_tls != nullptr) return;
    const int sent = socket_send_now(d.send_socket, b.send_ptr, b.send_count);
    if (sent <= 0) return;
    d.sent->fetch_add(sent, std::memory_order_relaxed);
    if (d.clock != nullptr) note_traffic(*d.clock);
    if (sent < b.send_count) {
        b.send_ptr += sent;
        b.send_count -= sent;
        return;
    }
    block_sent(s, d);
}

// A held text head waits TEXT_PAUSE_MS from the upstream host's last bytes.
void follow_text_hold(single_relay_state& s, bool bytes_came) {
    if (!holds_text_head(*s.response)) {
        s.text_pause_due = 0;
    } else if (bytes_came || s.text_pause_due == 0) {
        s.text_pause_due = monotonic_milliseconds() + TEXT_PAUSE_MS;
    }
}

bool text_pause_over(const single_relay_state& s, std::int64_t now) {
    return s.text_pause_due != 0 && now >= s.text_pause_due;
}

void receive_on(single_relay_state& s, relay_side& d) {
    stream_buffer& b = *d.buffer;
    single_relay_flags& f = s.flags;
    const bool responses = b.direction == RESPONSE_DIRECTION;
    bool& watch = responses ? f.watch_upstream : f.watch_client;
    bool& pending = responses ? f.client_pending : f.upstream_pending;
    (responses ? f.recall_response : f.recall_request) = false;
    // Requests are translated into the code page the response side last detected.
    if (!responses) b.codepage = s.response->detected_codepage;
    const std::int32_t before = s.bytes_from_upstream.load(std::memory_order_relaxed);
    const std::uint32_t answered = s.exchange.answered.load(std::memory_order_relaxed);
    const int result = receive_side(d, &s.stop);
    if (responses) {
        follow_text_hold(s, s.bytes_from_upstream.load(std::memory_order_relaxed) != before);
        note_response_head(s, answered);
    }
    watch = b.peer_open != 0;
    if (result == RECV_SEND) {
        watch = false;
        pending = true;
        send_at_once(s, d);
    } else if (result == RECV_EOF) {
        side_ended(s, d);
    } else if (result == RECV_ERROR) {
        if (responses) owe_answer(s, ANSWER_BAD_GATEWAY);
        const int refusal = responses ? 0 : request_refusal(b);
        if (refusal != 0 && s.response->send_count == 0 && s.answer == ANSWER_NONE &&
            unanswered_requests(s.exchange) == 0) {
            s.answer = refusal;
        }
        f.failed = true;
    } else if (responses && b.peer_open == 0) {
        // The upstream host has gone and no socket will wake this side
        // again: it is called until it hands over its end, as the
        // two-thread loop does.
        f.recall_response = true;
    }
}

// A send that never waits: what did not fit, or a TLS session that must
// read first, waits for the next report.
void send_on_without_wait(single_relay_state& s, relay_side& d) {
    const int progress = send_side_now(d);
    s.flags.upstream_send_wants_read = progress == SEND_WANTS_READ;
    if (progress == SEND_DONE) {
        block_sent(s, d);
    } else if (progress == SEND_FAILED) {
        report_send_problem(d);
        s.flags.failed = true;
    }
}

void send_on(single_relay_state& s, relay_side& d) {
    if (s.sends_never_wait) {
        send_on_without_wait(s, d);
        return;
    }
    if (!send_side(d, &s.stop)) {
        report_send_problem(d);
        s.flags.failed = true;
        return;
    }
    block_sent(s, d);
}

void report_exception(single_relay_state& s) {
    const int error = socket_last_error();
    if (socket_error_is_interrupted(error)) {
        log_message("Thread %d : EINTR detected at select exceptions .", current_thread_id());
    } else {
        log_message("Thread %d : Error (%d) at socket", current_thread_id(), error);
        s.flags.failed = true;
    }
}

}  // namespace

bool allocate_relay_buffers(single_relay_state& s) {
    if (s.pools != nullptr) {
        s.response.reset(new (std::nothrow) stream_buffer(s.pools));
        s.request.reset(new (std::nothrow) stream_buffer(s.pools));
        if (s.response && s.request) return true;
    } else {
        s.response.reset(new (std::nothrow) stream_buffer);
        s.request.reset(new (std::nothrow) stream_buffer);
        if (s.response && s.response->small && s.request && s.request->small && s.exchange.slots) return true;
    }
    s.response.reset();
    s.request.reset();
    return false;
}

void start_relay_state(single_relay_state& s) {
    reset_exchange(s.exchange);
    bind_relay_side(s.response_side, *s.response, RESPONSE_DIRECTION, s.upstream_socket, s.client_socket,
                    &s.bytes_from_upstream, &s.bytes_to_client, &s.exchange, nullptr, s.client_local_port);
    bind_relay_side(s.request_side, *s.request, REQUEST_DIRECTION, s.client_socket, s.upstream_socket,
                    &s.bytes_from_client, &s.bytes_to_upstream, &s.exchange, s.response.get());
    use_upstream_tls(s.response_side, s.request_side, s.upstream_tls.get());
    s.response->keeps_upstream = s.upstream_may_persist;
    s.request->keeps_upstream = s.upstream_may_persist;
    s.flags = single_relay_flags{};
    start_traffic_clock(s.clock);
    s.response_side.clock = &s.clock;
    s.request_side.clock = &s.clock;
    // Sends that never wait and receives made only when ready never block.
    if (!s.sends_never_wait) arm_blocked_calls(s.clock, s.client_socket, s.upstream_socket, false);
}

int relay_time_out_due(single_relay_state& s, std::int64_t now) {
    const int due = due_time_out(s.clock, now);
    if (due != TIME_OUT_NONE || !answer_time_out_due(s.clock, now)) return due;
    owe_answer(s, ANSWER_GATEWAY_TIMEOUT);
    return TIME_OUT_ANSWER;
}

int milliseconds_to_relay_deadline(const single_relay_state& s, std::int64_t now) {
    const int connection = milliseconds_to_time_out(s.clock, now);
    const int answer = milliseconds_to_answer_time_out(s.clock, now);
    int nearest = connection < 0 || answer < 0 ? (connection < 0 ? answer : connection)
                                               : (connection < answer ? connection : answer);
    if (s.text_pause_due != 0) {
        const std::int64_t pause = s.text_pause_due > now ? s.text_pause_due - now : 0;
        if (nearest < 0 || pause < nearest) nearest = static_cast<int>(pause);
    }
    return nearest;
}

bool relay_is_over(const single_relay_state& s) {
    const single_relay_flags& f = s.flags;
    if (f.failed) return true;
    const bool nothing_pending = s.request->send_count == 0 && s.response->send_count == 0;
    if (f.closed && nothing_pending) return true;
    return (f.client_finished || f.client_leaves) && nothing_pending && responses_are_complete(*s.response);
}

// Decrypted bytes the TLS session already holds never make the socket
// readable again: the response side takes them without a wait.
bool upstream_holds_bytes(const single_relay_state& s) {
    return s.upstream_tls && s.flags.watch_upstream && tls_pending(*s.upstream_tls) > 0;
}

bool relay_needs_recall(const single_relay_state& s) {
    return s.flags.recall_request || s.flags.recall_response || upstream_holds_bytes(s) ||
           text_pause_over(s, monotonic_milliseconds());
}

void run_relay_step(single_relay_state& s, const relay_readiness& ready) {
    const bool recall_request = s.flags.recall_request;
    // The upstream host paused while a text head was held: it leaves now.
    const bool paused = text_pause_over(s, monotonic_milliseconds());
    if (paused) {
        s.response->upstream_quiet = 1;
        s.text_pause_due = 0;
    }
    const bool recall_response = s.flags.recall_response || upstream_holds_bytes(s) || paused;
    if (ready.client_readable || recall_request) receive_on(s, s.request_side);
    if (ready.upstream_readable || recall_response) receive_on(s, s.response_side);
    if (ready.upstream_writable) send_on(s, s.request_side);
    if (ready.client_writable) send_on(s, s.response_side);
    if (ready.exception) report_exception(s);
}

bool single_relay_pass(single_relay_state& s) {
    relay_readiness ready;
    if (relay_needs_recall(s) || wait_for_sockets(s, ready)) run_relay_step(s, ready);
    return !relay_is_over(s);
}

void single_thread_relay(void* client_socket) {
    owned_socket client(socket_from_argument(client_socket));
    single_relay_state s;
    s.client_socket = client.get();
    if (!allocate_relay_buffers(s)) {
        report_no_buffer_memory();
    } else {
        owned_socket upstream(connect_upstream(client.get(), s.upstream_tls, s.answer));
        if (upstream.valid()) {
            s.upstream_socket = upstream.get();
            start_relay_state(s);
            while (single_relay_pass(s)) {
            }
            if (s.upstream_tls) tls_close(*s.upstream_tls);
            // Its sending side was shut when the client half-closed; once the
            // upstream host has closed too, a shutdown could only fail.
            if (s.flags.client_finished && s.response->peer_open == 0) socket_close(upstream.release());
        }
        s.upstream_tls.reset();
    }
    s.response.reset();
    s.request.reset();
    answer_with_status(client.get(), s.answer, true);
    report_close(s.bytes_from_client.load(std::memory_order_relaxed),
                 s.bytes_from_upstream.load(std::memory_order_relaxed), s.bytes_to_client.load(std::memory_order_relaxed),
                 s.bytes_to_upstream.load(std::memory_order_relaxed));
    client.reset();
    settings.active_threads.fetch_sub(1);
}
