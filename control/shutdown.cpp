#include "control/shutdown.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "control/extra_listeners.h"
#include "control/graceful_stop.h"
#include "control/reload.h"
#include "control/settings.h"
#include "log/log.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/terminal.h"
#include "platform/thread.h"

namespace {

std::atomic<bool> shutdown_started{false};

[[noreturn]] void wait_for_the_end() {
    for (;;) sleep_seconds(10);
}

void log_exit_line(int code) {
    if (code == -1) {
        log_message("Main thread : Error at startup .");
    } else {
        log_message("Main thread : Exit (signal %d) .", code);
    }
}

// The pause lets the log thread write what is queued; on a loaded machine
// it may need longer, and the exit line is the one a reader looks for.
void let_the_log_thread_write() {
    sleep_seconds(1);
    if (settings.log_thread.load() == -1) return;
    for (int waited = 0; waited < LOG_WRITER_STOP_WAIT_MS && !log_queue_drained(); waited += 10) {
        sleep_milliseconds(10);
    }
}

void close_log_file() {
    std::FILE* file = log_destination();
    if (file != nullptr && file != stderr) std::fclose(file);
}

// Taken in one step, so the server thread sees either the open socket or
// none, and the socket is closed once.
void close_listen_socket() {
    for (std::atomic<socket_t>* kept : {&process.listen_socket, &process.listen_socket_v6}) {
        const socket_t listen_socket = kept->exchange(NO_SOCKET);
        if (listen_socket == NO_SOCKET) continue;
        socket_shutdown_both(listen_socket);
        socket_close(listen_socket);
    }
    shut_extra_listeners(true);
}

}  // namespace

void shutdown_process(int code) {
    if (shutdown_started.exchange(true)) wait_for_the_end();
    ignore_signals();
    terminal_restore();
    log_exit_line(code);
    let_the_log_thread_write();
    const bool writer_stopped = settings.log_thread.load() == -1 || log_writer_stop();
    sleep_seconds(1);
    // The compiled patterns are left to the exit itself: connection threads
    // may still be matching with them until the process is gone.
    // A writer stuck in a write still holds the file.
    if (writer_stopped) close_log_file();
    if (logging_is_on()) log_queue_close();
    close_listen_socket();
    socket_library_cleanup();
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit: static destructors must not run under threads that still relay.
    _exit(code);
}

void hold_signals() { block_shutdown_signals(); }

bool install_signal_handlers() {
    signal_handlers handlers;
    handlers.shutdown = shutdown_process;
    handlers.reload = reload_configuration;
    handlers.graceful_stop = stop_gracefully;
    return install_signal_thread(handlers);
}

void ignore_signals() { ignore_shutdown_signals(); }

void report_socket_error(const char* text) {
    std::fprintf(stderr, "winsock (%d) : %s\n", socket_last_error(), text);
}

void regexp_fatal(const char* text) {
    std::fprintf(stderr, "regexp: %s", text);
    std::exit(1);
}
