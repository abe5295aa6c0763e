/*
 * Drives one direction of a connection: binds a side to its buffer and sockets, receives into the
 * buffer, sends its block on and reports how it ended. send_ptr and send_count in the buffer
 * describe the block still to go. send_side insists on the whole block, while send_side_now takes
 * what fits and leaves the rest for another call. bind_relay_side must come first, since the
 * others follow its pointers unchecked; use_upstream_tls comes after it, as it needs the response
 * side's buffer. The clock may be null, and then no traffic is noted.
 */
#include "net/relay_side.h"

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "platform/socket_wait.h"
#include "platform/socket_address.h"
#include "platform/thread.h"
#include "stream/response/link_rewrite.h"

namespace {

// What the client's page depends on besides its requests: the listener it
// came to, and its address for the ClientPage rules. Looked up only when
// Listen or ClientPage lines ask for it. The listener's origin stands in
// for a Host the client did not send, in the site's redirects.
void note_client(stream_buffer& b, socket_t client_socket, std::uint16_t known_port) {
    const bool port_needed = process.listener_count > 0 || !process.site_origin.empty();
    // A port the caller knows saves asking the socket. When neither listeners nor a site origin
    // need it, the value stays 0 and is not read below.
    const std::uint16_t local_port = known_port != 0 || !port_needed ? known_port : socket_local_port(client_socket);
    b.listener_page = process.listener_count > 0 ? listener_page_of_port(process, local_port) : -1;
    b.listener_origin.clear();
    if (!process.site_origin.empty()) b.listener_origin = http_origin(options.HostName, local_port);
    // Cleared before the early return, so that a buffer bound again does not keep the previous
    // client's answer. client_address means something only while this is true.
    b.client_address_known = false;
    if (process.page_rules == nullptr) return;
    socket_address peer;
    b.client_address_known = socket_peer_address(client_socket, peer) && address_ip(peer, b.client_address);
}

// Must copy each field that note_client sets; one added there and not here would differ between
// the two directions.
void copy_client_notes(stream_buffer& b, const stream_buffer& known) {
    b.listener_page = known.listener_page;
    b.listener_origin = known.listener_origin;
    b.client_address_known = known.client_address_known;
    b.client_address = known.client_address;
}

}  // namespace

void bind_relay_side(relay_side& d, stream_buffer& b, int direction, socket_t receive_socket, socket_t send_socket,
                     std::atomic<std::int32_t>* received, std::atomic<std::int32_t>* sent, message_exchange* exchange,
                     const stream_buffer* client_known, std::uint16_t client_port) {
    d.buffer = &b;
    d.send_socket = send_socket;
    d.received = received;
    d.sent = sent;
    b.direction = direction;
    b.socket = receive_socket;
    b.exchange = exchange;
    // The client notes are written after this call, so the initialisation cannot overwrite them.
    init_stream_buffer(b, settings);
    if (client_known != nullptr) {
        copy_client_notes(b, *client_known);
    } else {
        // The client is the receiving end for requests and the sending end for responses.
        note_client(b, direction == REQUEST_DIRECTION ? receive_socket : send_socket, client_port);
    }
}

// Both sides borrow the session through a plain pointer, so its owner must keep it alive until
// neither side uses it.
void use_upstream_tls(relay_side& response, relay_side& request, tls_session* t) {
    response.buffer->tls = t;
    request.send_tls = t;
}

void await_upstream_pause(relay_side& d) {
    stream_buffer& b = *d.buffer;
    if (!holds_text_head(b)) return;
    // Decrypted bytes already held never make the socket readable.
    if (b.tls != nullptr && tls_pending(*b.tls) > 0) return;
    // 1 when nothing came within the pause, 0 when the socket turned readable. Only a held text
    // head gets this far, so other traffic is not delayed.
    b.upstream_quiet = socket_readable_within(b.socket, TEXT_PAUSE_MS) ? 0 : 1;
}

int receive_side(relay_side& d, const std::atomic<std::int32_t>* stop) {
    // Whether bytes came in is read from the counter, not from the result: 1000 before and 1512
    // after is traffic, 1000 and 1000 is not.
    const std::int32_t before = d.received->load(std::memory_order_relaxed);
    const int result = receive_buffer(*d.buffer, settings, d.received, stop);
    if (d.clock != nullptr) {
        if (d.received->load(std::memory_order_relaxed) != before) {
            note_traffic(*d.clock);
            if (d.buffer->direction == RESPONSE_DIRECTION) note_answer_begun(*d.clock);
        }
        // Called even when no bytes came in, unlike the traffic note above.
        if (d.buffer->direction == REQUEST_DIRECTION) note_request_progress(*d.clock, *d.buffer);
    }
    return result;
}

bool send_side(relay_side& d, const std::atomic<std::int32_t>* stop) {
    stream_buffer& b = *d.buffer;
    const int sent = d.send_tls != nullptr ? send_all_tls(*d.send_tls, b.send_ptr, b.send_count, d.sent, stop, d.clock)
                                           : send_all(d.send_socket, b.send_ptr, b.send_count, d.sent, stop, d.clock);
    // Anything short of the whole block is a failure. send_ptr and send_count then stay as they
    // were and do not show how much went out.
    if (sent != b.send_count) return false;
    b.send_count = 0;
    if (d.clock != nullptr && b.direction == REQUEST_DIRECTION) note_request_sent(*d.clock);
    return true;
}

namespace {

int tls_send_now(relay_side& d, int& sent) {
    const tls_result r = tls_write_now(*d.send_tls, d.buffer->send_ptr, d.buffer->send_count);
    if (r.status == TLS_OK) {
        sent = r.count;
        return SEND_DONE;
    }
    // Kept apart from SEND_LATER because the event loop must wait for the socket to become
    // readable here; waiting for it to become writable would not let the session go on.
    if (r.status == TLS_WANT_READ) return SEND_WANTS_READ;
    if (r.status == TLS_WANT_WRITE) return SEND_LATER;
    log_message("Thread %d : TLS problem with proxy (%s) .", current_thread_id(), tls_failure(*d.send_tls));
    return SEND_FAILED;
}

int plain_send_now(relay_side& d, int& sent) {
    sent = socket_send_now(d.send_socket, d.buffer->send_ptr, d.buffer->send_count);
    // Here SEND_DONE says only that the socket took the call, perhaps with part of the block;
    // send_side_now decides whether the block is finished.
    if (sent >= 0) return SEND_DONE;
    sent = 0;
    const int error = socket_last_error();
    // A full socket and an interrupting signal both leave the connection usable, so the block is
    // kept for another try.
    return socket_error_is_would_block(error) || socket_error_is_interrupted(error) ? SEND_LATER : SEND_FAILED;
}

}  // namespace

int send_side_now(relay_side& d) {
    stream_buffer& b = *d.buffer;
    int sent = 0;
    const int progress = d.send_tls != nullptr ? tls_send_now(d, sent) : plain_send_now(d, sent);
    if (progress != SEND_DONE) return progress;
    d.sent->fetch_add(sent, std::memory_order_relaxed);
    if (sent > 0 && d.clock != nullptr) note_traffic(*d.clock);
    b.send_ptr += sent;
    b.send_count -= sent;
    // If 1500 of 4096 bytes went, send_ptr has moved on by 1500, send_count is 2596 and the answer
    // is SEND_LATER; the next call carries on from there.
    return b.send_count == 0 ? SEND_DONE : SEND_LATER;
}

void report_peer_closed(const relay_side& d) {
    if (d.buffer->direction == RESPONSE_DIRECTION) {
        log_message("Thread %d : Proxy close connection .", current_thread_id());
    } else {
        log_message("Thread %d : Client close connection .", current_thread_id());
    }
}

void report_send_problem(const relay_side& d) {
    if (socket_error_is_timed_out(socket_last_error())) {
        report_time_out(TIME_OUT_IDLE);
    } else if (d.buffer->direction == RESPONSE_DIRECTION) {
        log_message("Thread %d : Problem (%d) at send to client .", current_thread_id(), socket_last_error());
    } else {
        log_message("Thread %d : Problem (%d) at send to proxy .", current_thread_id(), socket_last_error());
    }
}

bool client_ended_after_request(const relay_side& request) {
    const stream_buffer& b = *request.buffer;
    // A client that leaves before its first request waits for nothing.
    const bool asked = b.exchange != nullptr && b.exchange->recorded.load(std::memory_order_relaxed) > 0;
    // The block must be gone and the request whole before the end is passed on, or the site would
    // see the stream end in the middle of a request.
    return asked && b.peer_open == 0 && b.send_count == 0 && request_is_complete(b.request);
}

void pass_client_end_upstream(const relay_side& request) {
    // Over TLS the end of the client's data is the close-notify; the site
    // may still answer, as after a plain half-close.
    if (request.send_tls != nullptr) tls_close(*request.send_tls);
    // Comes after the close-notify, which could no longer be sent once this direction is shut.
    // Only sending ends, so the answer can still be received.
    socket_shutdown_send(request.send_socket);
}
