#include "platform/thread.h"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/signals.h"

namespace {

struct start_record {
    thread_body body;
    void* argument;
};

void* run_thread(void* raw) {
    const start_record record = *static_cast<start_record*>(raw);
    delete static_cast<start_record*>(raw);
    record.body(record.argument);
    return nullptr;
}

// Restores the caller's signal mask when the start is over.
class saved_signal_mask {
public:
    saved_signal_mask() { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
    ~saved_signal_mask() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

}  // namespace

bool start_thread(thread_body body, void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    bool started = pthread_attr_setstacksize(&attributes, THREAD_STACK_SIZE) == 0;
    if (started) {
        auto* record = new start_record{body, argument};
        // The new thread inherits the blocked mask: shutdown signals go to
        // the signal thread only.
        saved_signal_mask restore;
        block_shutdown_signals();
        pthread_t thread;
        started = pthread_create(&thread, &attributes, run_thread, record) == 0;
        if (!started) delete record;
    }
    pthread_attr_destroy(&attributes);
    return started;
}

int current_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

void sleep_seconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }
void sleep_milliseconds(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void latched_event::set() {
    // Notify while holding the lock: a waiter that sees the flag may destroy
    // the event as soon as it returns, so nothing may touch it after unlock.
    std::lock_guard<std::mutex> hold(mutex_);
    set_ = true;
    changed_.notify_all();
}

void latched_event::wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return set_; });
}

bool latched_event::wait_for_milliseconds(int milliseconds) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return set_; });
}

bool latched_event::is_set() {
    std::lock_guard<std::mutex> hold(mutex_);
    return set_;
}
