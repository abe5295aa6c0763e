#include "net/listener.h"

#include <cstdint>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/event_relay.h"
#include "net/single_thread_relay.h"
#include "net/time_outs.h"
#include "net/two_thread_relay.h"
#include "platform/thread.h"

namespace {

// An accept that keeps failing (no descriptors left, say) must not spin.
constexpr int FAILED_ACCEPT_PAUSE_MS = 100;

// Threads a connection runs: the relay's own, and in two-thread mode its
// request side.
std::int32_t threads_per_connection() { return options.OneThread ? 1 : 2; }

// Admission and the count in one step: the threads of a new connection are
// counted before it starts, so clients accepted in quick succession never
// pass on the same count. The connection's threads own the reservation and
// give it back as they end.
bool reserve_connection_threads(std::int32_t threads) {
    std::int32_t running = settings.active_threads.load();
    do {
        if (static_cast<std::int64_t>(running) + threads > options.MaxThreads) return false;
    } while (!settings.active_threads.compare_exchange_weak(running, running + threads));
    return true;
}

void serve_client(owned_socket client, std::uint32_t peer_address) {
    char address[16];
    ipv4_to_dotted(peer_address, address, sizeof address);
    log_message("Server thread : New request from address %s .", address);
    const std::int32_t threads = threads_per_connection();
    if (!reserve_connection_threads(threads)) {
        log_message("Server thread : Too many thread . New request rejected .");
        return;
    }
    const thread_body body = options.OneThread ? single_thread_relay : new_request;
    if (!start_thread(body, socket_to_argument(client.get()))) {
        settings.active_threads.fetch_sub(threads);
        log_message("Server thread : _beginthread (fork) error (at run new_request thread) .");
        return;
    }
    client.release();
}

}  // namespace

void prepare_listen_socket(socket_t listen_socket) {
    set_client_linger(listen_socket);
    socket_set_no_delay(listen_socket);
    arm_listen_socket(listen_socket);
}

void set_client_linger(socket_t client_socket) {
    const bool on = options.Linger != 0;
    socket_set_linger(client_socket, on, on ? static_cast<std::uint16_t>(options.LingerTime) : 0);
}

void accept_clients(void*) {
    settings.server_thread.store(current_thread_id());
    prepare_listen_socket(process.listen_socket);
    if (options.Workers != 0) {
        run_event_workers();
        settings.server_thread.store(-1);
        return;
    }
    for (;;) {
        std::uint32_t peer_address = 0;
        owned_socket client(socket_accept(process.listen_socket, &peer_address));
        if (client.valid()) {
            serve_client(std::move(client), peer_address);
        } else if (!socket_error_is_interrupted(socket_last_error()) && !settings.exit_requested.load()) {
            sleep_milliseconds(FAILED_ACCEPT_PAUSE_MS);
        }
        if (settings.exit_requested.load()) {
            settings.server_thread.store(-1);
            return;
        }
    }
}
