#include "net/connection.h"

#include <algorithm>
#include <cstdint>

#include "counters/traffic_counters.h"
#include "control/settings.h"
#include "log/log.h"
#include "net/status_answer.h"
#include "net/forward_upstreams.h"
#include "platform/clock.h"
#include "platform/socket_address.h"
#include "stream/stream_buffer.h"

namespace {

// The nearer of RequestTimeout and IdleTimeout in milliseconds; 0: neither.
int upstream_answer_limit_ms() {
    std::int64_t limit = 0;
    for (const std::int32_t seconds : {options.RequestTimeout, options.IdleTimeout}) {
        const std::int64_t ms = seconds > 0 ? static_cast<std::int64_t>(seconds) * 1000 : 0;
        if (ms > 0 && (limit == 0 || ms < limit)) limit = ms;
    }
    return static_cast<int>(std::min<std::int64_t>(limit, INT32_MAX));
}

void report_tls_problem(const char* reason) {
    log_message("Thread %d : TLS problem with proxy (%s) .", current_thread_id(), reason);
}

// The handshake over the connected socket; false (logged) when it failed.
bool start_upstream_tls(socket_t upstream, tls_session_ptr& tls) {
    tls_reason why;
    tls_session_ptr t = tls_session_create(*process.proxy_tls, upstream, options.ProxyServerName, why);
    if (!t) {
        report_tls_problem(why.text);
        return false;
    }
    // A site that never answers the handshake has not answered the request.
    const int limit = upstream_answer_limit_ms();
    if (!tls_handshake(*t, limit > 0 ? limit : -1)) {
        report_tls_problem(tls_failure(*t));
        return false;
    }
    tls = std::move(t);
    return true;
}

// A socket for the address's family (null: the IPv4 proxy_address), set
// up for relaying; NO_SOCKET (logged) when none can be made.
socket_t upstream_socket_for(socket_t client_socket, const socket_address* address) {
    owned_socket upstream(address != nullptr ? socket_create_tcp_for(*address) : socket_create_tcp());
    if (!upstream.valid()) {
        log_message("Thread %d : Error (%d) at create socket .", current_thread_id(), socket_last_error());
        return NO_SOCKET;
    }
    set_buffer_sizes(client_socket, upstream.get());
    // A request often leaves as a head and a short body; waiting for the
    // upstream host's delayed ACK before the rest would stall it. The client
    // socket has the option from the listening socket.
    socket_set_no_delay(upstream.get());
    return upstream.release();
}

// The first of the upstream host's addresses that takes the connection;
// the error of the last refusal is logged (taken before the socket closes),
// and a connect that ran out of time asks for a 504 instead of a 502.
socket_t connect_in_order(socket_t client_socket, int& answer) {
    int error = 0;
    if (process.proxy_addresses.empty()) {
        owned_socket upstream(upstream_socket_for(client_socket, nullptr));
        if (!upstream.valid()) return NO_SOCKET;
        if (socket_connect_ipv4_within(upstream.get(), process.proxy_address, process.proxy_port,
                                       upstream_answer_limit_ms())) {
            return upstream.release();
        }
        error = socket_last_error();
    }
    for (const socket_address& address : process.proxy_addresses) {
        owned_socket upstream(upstream_socket_for(client_socket, &address));
        if (!upstream.valid()) return NO_SOCKET;
        if (socket_connect_address(upstream.get(), address)) return upstream.release();
        error = socket_last_error();
    }
    log_message("Thread %d : Error (%d) at connect to proxy .", current_thread_id(), error);
    if (socket_error_is_connect_timed_out(error)) answer = ANSWER_GATEWAY_TIMEOUT;
    return NO_SOCKET;
}

}  // namespace

socket_t connect_upstream(socket_t client_socket, tls_session_ptr& tls, int& answer) {
    log_message("Thread %d : New connection .", current_thread_id());
    answer = ANSWER_BAD_GATEWAY;
    // A forwarding relay has reached the request's site already.
    if (options.Forward != 0) {
        const socket_t site = take_forward_upstream(client_socket, tls);
        if (site != NO_SOCKET) answer = ANSWER_NONE;
        return site;
    }
    owned_socket upstream(connect_in_order(client_socket, answer));
    if (!upstream.valid()) return NO_SOCKET;
    if (process.proxy_tls != nullptr && !start_upstream_tls(upstream.get(), tls)) return NO_SOCKET;
    answer = ANSWER_NONE;
    return upstream.release();
}

socket_t connect_configured_proxy(socket_t client_socket, int& answer) {
    answer = ANSWER_BAD_GATEWAY;
    return connect_in_order(client_socket, answer);
}

void set_buffer_sizes(socket_t client_socket, socket_t upstream_socket) {
    if (options.ReceiveBuffer >= 0) {
        socket_set_receive_buffer(client_socket, options.ReceiveBuffer);
        socket_set_receive_buffer(upstream_socket, options.ReceiveBuffer);
    }
    if (options.SendBuffer >= 0) {
        socket_set_send_buffer(client_socket, options.SendBuffer);
        socket_set_send_buffer(upstream_socket, options.SendBuffer);
    }
}

namespace {

// A send that failed may go on: it was interrupted, or it waited its
// interval while the idle deadline is still ahead.
bool send_may_go_on(const traffic_clock* clock) {
    const int error = socket_last_error();
    if (socket_error_is_interrupted(error)) return true;
    if (!socket_error_is_timed_out(error) || clock == nullptr) return false;
    // Past the deadline the timed-out error stays, and the caller reports
    // the time-out by it.
    return !idle_time_out_due(*clock, monotonic_milliseconds());
}

}  // namespace

int send_all(socket_t s, const char* start, int length, std::atomic<std::int32_t>* counter,
             const std::atomic<std::int32_t>* stop_flag, traffic_clock* clock) {
    int total = 0;
    while (total < length) {
        int sent = socket_send(s, start + total, length - total);
        if (sent < 0) {
            // The other side of the connection ended it: the block is done
            // and the caller's loop ends on the flag, without a message.
            if (stop_flag->load(std::memory_order_relaxed) != 0) return length;
            if (!send_may_go_on(clock)) return -1;
            sent = 0;
        }
        counter->fetch_add(sent, std::memory_order_relaxed);
        if (sent > 0 && clock != nullptr) note_traffic(*clock);
        total += sent;
    }
    return length;
}

int send_all_tls(tls_session& t, const char* start, int length, std::atomic<std::int32_t>* counter,
                 const std::atomic<std::int32_t>* stop_flag, traffic_clock* clock) {
    int total = 0;
    while (total < length) {
        const int sent = tls_write(t, start + total, length - total);
        if (sent < 0) {
            if (stop_flag->load(std::memory_order_relaxed) != 0) return length;
            report_tls_problem(tls_failure(t));
            return -1;
        }
        counter->fetch_add(sent, std::memory_order_relaxed);
        if (sent > 0 && clock != nullptr) note_traffic(*clock);
        total += sent;
    }
    return length;
}

void report_close(std::int32_t bytes_from_client, std::int32_t bytes_from_upstream,
                  std::int32_t bytes_to_client, std::int32_t bytes_to_upstream) {
    traffic_counters& n = process_counters();
    // The connection's counts wrap at 2^32; read them as unsigned.
    count_bytes(n.bytes_from_client, static_cast<std::uint32_t>(bytes_from_client));
    count_bytes(n.bytes_to_upstream, static_cast<std::uint32_t>(bytes_to_upstream));
    count_bytes(n.bytes_from_upstream, static_cast<std::uint32_t>(bytes_from_upstream));
    count_bytes(n.bytes_to_client, static_cast<std::uint32_t>(bytes_to_client));
    count_one(n.connections_closed);
    log_message("Thread %d : Connection closed (client: %d->%d proxy: %d->%d) .", current_thread_id(),
                bytes_from_client, bytes_to_upstream, bytes_from_upstream, bytes_to_client);
}

void report_no_buffer_memory() {
    log_message("Thread %d : Not enough memory for stream buffer .", current_thread_id());
}
