#include "net/single_thread_relay.h"

#include <new>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "platform/socket_wait.h"
#include "platform/thread.h"

namespace {

// What the wait of one pass reported; later sub-steps act on this, never on
// flags changed earlier in the same pass.
struct pass_readiness {
    bool client_readable = false;
    bool upstream_readable = false;
    bool client_writable = false;
    bool upstream_writable = false;
    bool exception = false;
};

bool wait_for_sockets(single_relay_state& s, pass_readiness& ready) {
    const single_relay_flags& f = s.flags;
    socket_watch watches[2];
    watches[0].socket = s.client_socket;
    watches[0].read = f.watch_client;
    watches[0].write = f.client_pending;
    watches[0].exception = f.watch_client || f.client_pending;
    watches[1].socket = s.upstream_socket;
    watches[1].read = f.watch_upstream;
    watches[1].write = f.upstream_pending;
    watches[1].exception = f.watch_upstream || f.upstream_pending;
    if (socket_wait(watches, 2) < 0) {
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

void receive_request(single_relay_state& s) {
    stream_buffer& request = *s.request;
    single_relay_flags& f = s.flags;
    request.codepage = s.response->codepage;
    const int result = receive_buffer(request, settings, &s.bytes_from_client, &s.stop);
    f.watch_client = request.peer_open != 0;
    if (result == RECV_SEND) {
        f.watch_client = false;
        f.upstream_pending = true;
    } else if (result == RECV_EOF) {
        log_message("Thread %d : Client close connection .", current_thread_id());
        f.closed = true;
    } else if (result == RECV_ERROR) {
        f.failed = true;
    }
}

void receive_response(single_relay_state& s) {
    stream_buffer& response = *s.response;
    single_relay_flags& f = s.flags;
    f.recall_response = false;
    const int result = receive_buffer(response, settings, &s.bytes_from_upstream, &s.stop);
    f.watch_upstream = response.peer_open != 0;
    if (result == RECV_SEND) {
        f.client_pending = true;
        f.watch_upstream = false;
    } else if (result == RECV_EOF) {
        log_message("Thread %d : Proxy close connection .", current_thread_id());
        f.closed = true;
    } else if (result == RECV_ERROR) {
        f.failed = true;
    }
}

void send_request(single_relay_state& s) {
    stream_buffer& request = *s.request;
    single_relay_flags& f = s.flags;
    const int sent = send_all(s.upstream_socket, request.send_ptr, request.send_count, &s.bytes_to_upstream, &s.stop,
                              next_block_is_waiting(s.client_socket));
    if (sent == request.send_count) {
        request.send_count = 0;
        f.upstream_pending = false;
        f.watch_client = request.peer_open != 0;
    } else {
        log_message("Thread %d : Problem (%d) at send to proxy .", current_thread_id(), socket_last_error());
        f.failed = true;
    }
}

void send_response(single_relay_state& s) {
    stream_buffer& response = *s.response;
    single_relay_flags& f = s.flags;
    const int sent = send_all(s.client_socket, response.send_ptr, response.send_count, &s.bytes_to_client, &s.stop,
                              next_block_is_waiting(s.upstream_socket));
    if (sent == response.send_count) {
        f.client_pending = false;
        // The upstream host has gone, so its socket is no longer watched;
        // what the response side still holds comes out through recalls.
        if (response.peer_open == 0) f.recall_response = true;
        f.watch_upstream = response.peer_open != 0;
        response.send_count = 0;
    } else {
        log_message("Thread %d : Problem (%d) at send to client .", current_thread_id(), socket_last_error());
        f.failed = true;
    }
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
    s.response.reset(new (std::nothrow) stream_buffer);
    s.request.reset(new (std::nothrow) stream_buffer);
    if (s.response && s.request) return true;
    s.response.reset();
    s.request.reset();
    return false;
}

void start_relay_state(single_relay_state& s) {
    s.response->direction = 1;
    s.response->socket = s.upstream_socket;
    s.request->direction = 2;
    s.request->socket = s.client_socket;
    init_stream_buffer(*s.response, settings);
    init_stream_buffer(*s.request, settings);
    s.flags = single_relay_flags{};
}

bool single_relay_pass(single_relay_state& s) {
    pass_readiness ready;
    const bool recalled = s.flags.recall_response;
    if (recalled || wait_for_sockets(s, ready)) {
        if (ready.client_readable) receive_request(s);
        if (ready.upstream_readable || recalled) receive_response(s);
        if (ready.upstream_writable) send_request(s);
        if (ready.client_writable) send_response(s);
        if (ready.exception) report_exception(s);
    }
    if (s.flags.failed) return false;
    return !(s.flags.closed && s.request->send_count == 0 && s.response->send_count == 0);
}

void single_thread_relay(void* client_socket) {
    owned_socket client(socket_from_argument(client_socket));
    single_relay_state s;
    s.client_socket = client.get();
    if (!allocate_relay_buffers(s)) {
        report_no_buffer_memory();
    } else {
        owned_socket upstream(connect_upstream(client.get()));
        if (upstream.valid()) {
            s.upstream_socket = upstream.get();
            start_relay_state(s);
            while (single_relay_pass(s)) {
            }
        }
    }
    s.response.reset();
    s.request.reset();
    report_close(client.get(), s.bytes_from_client.load(std::memory_order_relaxed),
                 s.bytes_from_upstream.load(std::memory_order_relaxed), s.bytes_to_client.load(std::memory_order_relaxed),
                 s.bytes_to_upstream.load(std::memory_order_relaxed));
    client.reset();
    settings.active_threads.fetch_sub(1);
}
