/*
 * Takes the handled signals synchronously with sigwait on one thread, so their handlers run as
 * ordinary code. Blocking and waiting both use the set from shutdown_signal_set, which keeps the
 * two in step. A thread inherits its creator's mask, so threads started after the block have these
 * signals blocked too.
 */
#include "platform/signals.h"

#include <csignal>
#include <pthread.h>

#include "platform/signals_posix.h"
#include "platform/thread.h"

namespace {

constexpr int shutdown_signals[] = {SIGINT, SIGTERM, SIGUSR2, SIGUSR1};
constexpr int reload_signal = SIGHUP;
constexpr int graceful_stop_signal = SIGQUIT;

signal_handlers installed;

signal_handler handler_for(int number) {
    if (number == reload_signal) return installed.reload;
    if (number == graceful_stop_signal) return installed.graceful_stop;
    // The other four signals in the set share the shutdown handler, which can tell them apart by
    // number.
    return installed.shutdown;
}

void wait_for_signals(void*) {
    const sigset_t set = shutdown_signal_set();
    for (;;) {
        int number = 0;
        if (sigwait(&set, &number) != 0) continue;
        const signal_handler handler = handler_for(number);
        if (handler != nullptr) handler(number);
    }
}

}  // namespace

sigset_t shutdown_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : shutdown_signals) sigaddset(&set, s);
    sigaddset(&set, reload_signal);
    sigaddset(&set, graceful_stop_signal);
    return set;
}

void block_shutdown_signals() {
    const sigset_t set = shutdown_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool install_signal_thread(const signal_handlers& handlers) {
    // Stored before the thread starts, because that thread reads it without a lock.
    installed = handlers;
    if (!start_thread(wait_for_signals, nullptr)) return false;
    block_shutdown_signals();
    return true;
}

void ignore_shutdown_signals() {
    // Unlike the mask, which is per thread, this disposition holds for the whole process.
    for (int s : shutdown_signals) std::signal(s, SIG_IGN);
    std::signal(reload_signal, SIG_IGN);
    std::signal(graceful_stop_signal, SIG_IGN);
}

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }
