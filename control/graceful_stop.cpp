#include "control/graceful_stop.h"

#include <atomic>
#include <cstdint>

#include "control/extra_listeners.h"
#include "control/settings.h"
#include "control/shutdown.h"
#include "log/log.h"
#include "net/event_admission.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

// How often the waiting thread looks at the count of connection threads.
constexpr int CHECK_PAUSE_MS = 20;

std::atomic<bool> stop_started{false};
std::atomic<int> stop_signal{0};
std::atomic<std::int64_t> stop_deadline{0};

// Connections still served: by their threads, or by the event-loop workers.
std::int32_t connection_threads() {
    return settings.active_threads.load() - PROGRAM_THREADS + active_event_connections();
}

// Runs on a thread of its own, so that the signal thread still answers a
// shutdown signal that should end the wait early.
void wait_for_connections(void*) {
    while (connection_threads() > 0 && monotonic_milliseconds() < stop_deadline.load()) {
        sleep_milliseconds(CHECK_PAUSE_MS);
    }
    const std::int32_t left = connection_threads();
    if (left > 0) {
        log_message("Thread %d : Graceful stop : %d connection threads still running at the time-out .",
                    current_thread_id(), static_cast<int>(left));
    }
    shutdown_process(stop_signal.load());
}

// Shutting the listening socket down wakes the server thread in accept; it
// ends on seeing accept_closed, and new clients are refused.
void close_listener() {
    settings.accept_closed = 1;
    socket_shutdown_both(process.listen_socket);
    if (process.listen_socket_v6 != NO_SOCKET) socket_shutdown_both(process.listen_socket_v6);
    shut_extra_listeners(false);
}

}  // namespace

void stop_gracefully(int signal_number) {
    if (stop_started.exchange(true)) return;
    const std::int32_t seconds = options.ShutdownTimeout > 0 ? options.ShutdownTimeout : 0;
    stop_signal = signal_number;
    stop_deadline = monotonic_milliseconds() + static_cast<std::int64_t>(seconds) * 1000;
    close_listener();
    log_message("Thread %d : Graceful stop : listener closed, waiting up to %d s for %d connection threads .",
                current_thread_id(), static_cast<int>(seconds), static_cast<int>(connection_threads()));
    if (!start_thread(wait_for_connections, nullptr)) shutdown_process(signal_number);
}
