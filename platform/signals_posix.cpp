#include "platform/signals.h"

#include <csignal>
#include <pthread.h>

#include "platform/signals_posix.h"
#include "platform/thread.h"

namespace {

constexpr int shutdown_signals[] = {SIGINT, SIGTERM, SIGUSR2, SIGUSR1};

signal_handler installed_handler = nullptr;

void wait_for_signals(void*) {
    const sigset_t set = shutdown_signal_set();
    for (;;) {
        int number = 0;
        if (sigwait(&set, &number) == 0) installed_handler(number);
    }
}

}  // namespace

sigset_t shutdown_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : shutdown_signals) sigaddset(&set, s);
    return set;
}

void block_shutdown_signals() {
    const sigset_t set = shutdown_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool install_signal_thread(signal_handler handler) {
    installed_handler = handler;
    if (!start_thread(wait_for_signals, nullptr)) return false;
    block_shutdown_signals();
    return true;
}

void ignore_shutdown_signals() {
    for (int s : shutdown_signals) std::signal(s, SIG_IGN);
}

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }
