/*
 * Accepts client connections and starts a thread for each, except that with Workers set
 * accept_clients runs the event workers instead. accept_on is the loop for one listening socket;
 * serve_client reserves the threads, starts the body the options choose, and then either gives up
 * the socket or takes its counts back. active_threads is shared by loops on different threads, so
 * admission tests and adds in one atomic step.
 */
#include "net/listener.h"

#include <cstdint>

#include "counters/traffic_counters.h"
#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/event_relay.h"
#include "net/forward_relay.h"
#include "net/single_thread_relay.h"
#include "net/status_answer.h"
#include "net/time_outs.h"
#include "net/two_thread_relay.h"
#include "platform/socket_address.h"
#include "platform/thread.h"

namespace {

// An accept that keeps failing (no descriptors left, say) must not spin.
constexpr int FAILED_ACCEPT_PAUSE_MS = 100;
// The longest IPv6 address as text, and its terminator.
constexpr int PEER_TEXT_SIZE = 64;

// A forwarding client's own thread; it counts the relays it starts itself.
std::int32_t threads_per_connection() { return options.Forward != 0 ? 1 : relay_threads_per_connection(); }

// Has to agree with threads_per_connection: the number reserved must be the number of threads that
// later subtract themselves, or active_threads drifts with each connection.
thread_body connection_body() {
    if (options.Forward != 0) return forward_client;
    return options.OneThread ? single_thread_relay : new_request;
}

bool accepting_ends() { return settings.exit_requested.load() != 0 || settings.accept_closed.load() != 0; }

void serve_client(owned_socket client, const char* address) {
    log_message("Server thread : New request from address %s .", address);
    const std::int32_t threads = threads_per_connection();
    if (!reserve_connection_threads(threads)) {
        count_one(process_counters().connections_refused);
        log_rejection("Server thread : Too many thread . New request rejected .");
        answer_with_status_now(client.get(), ANSWER_SERVICE_UNAVAILABLE);
        return;
    }
    const thread_body body = connection_body();
    // Counted before the start, so that its close never comes first.
    traffic_counters& n = process_counters();
    count_one(n.connections_accepted);
    if (!start_thread(body, socket_to_argument(client.get()))) {
        // No thread runs to give the reservation back, so all of it is returned here. The accepted
        // count is taken back too, so the connection is counted once, as refused.
        settings.active_threads.fetch_sub(threads);
        n.connections_accepted.fetch_sub(1, std::memory_order_relaxed);
        count_one(n.connections_refused);
        log_message("Server thread : _beginthread (fork) error (at run new_request thread) .");
        return;
    }
    // Only now does the new thread own the socket. Releasing it before the start would leave it
    // without an owner if the start failed.
    client.release();
}

}  // namespace

std::int32_t relay_threads_per_connection() { return options.OneThread ? 1 : 2; }

bool reserve_connection_threads(std::int32_t threads) {
    std::int32_t running = settings.active_threads.load();
    do {
        // Tests room for one thread even when two are added. With MaxThreads 10 and 9 running, a
        // two-thread connection is admitted and makes 11; the next is refused, as 12 exceeds 10.
        // When another thread changes the count first, the failed exchange reloads running and the
        // limit is tested again. The sum is 64-bit so that it cannot overflow.
        if (static_cast<std::int64_t>(running) + 1 > options.MaxThreads) return false;
    } while (!settings.active_threads.compare_exchange_weak(running, running + threads));
    return true;
}

void prepare_listen_socket(socket_t listen_socket) {
    set_client_linger(listen_socket);
    socket_set_no_delay(listen_socket);
    arm_listen_socket(listen_socket);
}

void set_client_linger(socket_t client_socket) {
    const bool on = options.Linger != 0;
    socket_set_linger(client_socket, on, on ? static_cast<std::uint16_t>(options.LingerTime) : 0);
}

namespace {

// The listening socket is loaded before every accept: shutdown takes it
// away at exit, and then nothing is left to accept from.
void accept_on(const std::atomic<socket_t>& kept) {
    prepare_listen_socket(kept.load());
    for (;;) {
        const socket_t listen_socket = kept.load();
        if (listen_socket == NO_SOCKET) return;
        char peer[PEER_TEXT_SIZE];
        owned_socket client(socket_accept_any(listen_socket, peer, sizeof peer));
        if (client.valid()) {
            serve_client(std::move(client), peer);
        } else if (!socket_error_is_interrupted(socket_last_error()) && !accepting_ends()) {
            // Reached only for a real failure while still accepting: an interrupted accept is
            // retried at once, and at exit the loop ends without the pause.
            sleep_milliseconds(FAILED_ACCEPT_PAUSE_MS);
        }
        if (accepting_ends()) return;
    }
}

}  // namespace

void accept_clients(void*) {
    settings.server_thread.store(current_thread_id());
    if (options.Workers != 0) {
        // accept_on prepares its own socket, but this branch does not call it, so the sockets are
        // prepared here before the workers start.
        prepare_listen_socket(process.listen_socket.load());
        if (process.listen_socket_v6.load() != NO_SOCKET) prepare_listen_socket(process.listen_socket_v6.load());
        run_event_workers();
    } else {
        accept_on(process.listen_socket);
    }
    settings.server_thread.store(-1);
}

void accept_ipv6_clients(void*) { accept_on(process.listen_socket_v6); }

// The argument points to the atomic itself, not to a copy of the socket, so that the loop sees the
// socket taken away. The atomic must therefore outlive this thread.
void accept_listener_clients(void* listen_socket) { accept_on(*static_cast<std::atomic<socket_t>*>(listen_socket)); }
