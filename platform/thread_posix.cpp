#include "platform/thread.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint32_t EVENT_CLEAR = 0;
constexpr std::uint32_t EVENT_SET = 1;
constexpr std::uint32_t EVENT_AWAITED = 2;

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) { return reinterpret_cast<std::uint32_t*>(&a); }

// Sleeps while the word holds `expected`, at most until the absolute
// monotonic deadline; false once the deadline has passed.
bool sleep_while(std::atomic<std::uint32_t>& a, std::uint32_t expected, const timespec* deadline) {
    const long r = syscall(SYS_futex, futex_word(a), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    return r == 0 || errno != ETIMEDOUT;
}

}  // namespace

namespace {

// The connection an event-loop thread works for now; 0: none.
thread_local int connection_label = 0;

}  // namespace

int current_thread_id() {
    if (connection_label != 0) return connection_label;
    // Asked of the system once per thread: every log line of a connection
    // names its thread.
    thread_local const int id = static_cast<int>(syscall(SYS_gettid));
    return id;
}

void set_connection_label(int number) { connection_label = number; }

void sleep_seconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }
void sleep_milliseconds(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void latched_event::set() {
    // A waiter that sees the event set may destroy it at once, so the wake
    // below may name a word that is gone or reused: the kernel only looks
    // the address up, and every sleeper on a word re-checks it when woken.
    if (state_.exchange(EVENT_SET, std::memory_order_release) == EVENT_AWAITED) {
        syscall(SYS_futex, futex_word(state_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    }
}

bool latched_event::wait_until(const timespec* deadline) {
    for (;;) {
        std::uint32_t s = state_.load(std::memory_order_acquire);
        if (s == EVENT_SET) return true;
        if (s == EVENT_CLEAR && !state_.compare_exchange_weak(s, EVENT_AWAITED, std::memory_order_acquire)) continue;
        if (!sleep_while(state_, EVENT_AWAITED, deadline)) return is_set();
    }
}

void latched_event::wait() { wait_until(nullptr); }

bool latched_event::wait_for_milliseconds(int milliseconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long nanoseconds = deadline.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000;
    deadline.tv_sec += milliseconds / 1000 + static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return wait_until(&deadline);
}

bool latched_event::is_set() { return state_.load(std::memory_order_acquire) == EVENT_SET; }
