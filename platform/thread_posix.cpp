#include "platform/thread.h"

#include <chrono>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

int current_thread_id() {
    // Asked of the system once per thread: every log line of a connection
    // names its thread.
    thread_local const int id = static_cast<int>(syscall(SYS_gettid));
    return id;
}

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
