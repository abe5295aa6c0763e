#include "net/two_thread_relay.h"

#include <memory>
#include <new>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "platform/socket_wait.h"
#include "stream/stream_buffer.h"

namespace {

bool relaying(const connection& c) {
    return settings.exit_requested.load() == 0 && c.aborted.load(std::memory_order_relaxed) == 0;
}

void relay_responses(connection& c, stream_buffer& response) {
    response.direction = 1;
    response.socket = c.upstream_socket;
    init_stream_buffer(response, settings);
    do {
        const int result = receive_buffer(response, settings, &c.bytes_from_upstream, &c.aborted);
        c.server_codepage.store(response.codepage, std::memory_order_relaxed);
        if (result == RECV_SEND) {
            const int sent = send_all(c.client_socket, response.send_ptr, response.send_count, &c.bytes_to_client,
                                      &c.aborted, next_block_is_waiting(c.upstream_socket));
            if (sent == response.send_count) {
                response.send_count = 0;
            } else if (c.aborted.load(std::memory_order_relaxed) == 0) {
                log_message("Thread %d : Problem (%d) at send to client .", current_thread_id(), socket_last_error());
                c.aborted.store(1, std::memory_order_relaxed);
            }
        } else if (result == RECV_EOF) {
            log_message("Thread %d : Proxy close connection .", current_thread_id());
            c.aborted.store(1, std::memory_order_relaxed);
        } else if (result == RECV_ERROR) {
            c.aborted.store(1, std::memory_order_relaxed);
        }
    } while (relaying(c));
}

// The request side blocks until the client sends before it takes the code
// page: a request that follows a response must be translated into the code
// page that response declared, not the one in force when the wait began.
void wait_for_client_bytes(socket_t client_socket) {
    socket_watch watch;
    watch.socket = client_socket;
    watch.read = true;
    while (socket_wait(&watch, 1) < 0 && socket_error_is_interrupted(socket_last_error())) {
    }
}

void relay_requests(connection& c, stream_buffer& request) {
    request.direction = 2;
    request.socket = c.client_socket;
    init_stream_buffer(request, settings);
    do {
        wait_for_client_bytes(c.client_socket);
        request.codepage = c.server_codepage.load(std::memory_order_relaxed);
        const int result = receive_buffer(request, settings, &c.bytes_from_client, &c.aborted);
        if (result == RECV_SEND) {
            const int sent = send_all(c.upstream_socket, request.send_ptr, request.send_count, &c.bytes_to_upstream,
                                      &c.aborted, next_block_is_waiting(c.client_socket));
            if (sent == request.send_count) {
                request.send_count = 0;
                continue;
            }
            if (c.aborted.load(std::memory_order_relaxed) == 0) {
                log_message("Thread %d : Problem (%d) at send to proxy .", current_thread_id(), socket_last_error());
                c.aborted.store(1, std::memory_order_relaxed);
            }
            break;
        }
        if (result == RECV_EOF) {
            log_message("Thread %d : Client close connection .", current_thread_id());
            c.aborted.store(1, std::memory_order_relaxed);
        } else if (result == RECV_ERROR) {
            c.aborted.store(1, std::memory_order_relaxed);
        }
    } while (relaying(c));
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
    if (!response) {
        report_no_buffer_memory();
    } else {
        upstream.reset(connect_upstream(c.client_socket));
    }
    if (upstream.valid()) {
        c.upstream_socket = upstream.get();
        c.aborted.store(0, std::memory_order_relaxed);
        partner_started = start_thread(to_proxy_thread, &c);
        if (partner_started) {
            relay_responses(c, *response);
            socket_shutdown_both(c.upstream_socket);
        } else {
            log_message("Thread %d : _beginthread (fork) error (at run to_proxy_thread) .", current_thread_id());
            upstream.reset();
            c.aborted.store(1, std::memory_order_relaxed);
        }
    }
    response.reset();
    report_close(c.client_socket, c.bytes_from_client.load(std::memory_order_relaxed),
                 c.bytes_from_upstream.load(std::memory_order_relaxed),
                 c.bytes_to_client.load(std::memory_order_relaxed),
                 c.bytes_to_upstream.load(std::memory_order_relaxed));
    // Admission counted both threads; a partner that never ran is uncounted here.
    settings.active_threads.fetch_sub(partner_started ? 1 : 2);
    if (partner_started) c.partner_done.wait();
    client.reset();
    upstream.reset();
}

void to_proxy_thread(void* connection_record) {
    connection& c = *static_cast<connection*>(connection_record);
    std::unique_ptr<stream_buffer> request(new (std::nothrow) stream_buffer);
    if (request) {
        relay_requests(c, *request);
    } else {
        report_no_buffer_memory();
        c.aborted.store(1, std::memory_order_relaxed);
    }
    request.reset();
    // Wakes the response side if it is blocked in a receive or a send.
    socket_shutdown_both(c.client_socket);
    socket_shutdown_both(c.upstream_socket);
    settings.active_threads.fetch_sub(1);
    c.partner_done.set();
}
