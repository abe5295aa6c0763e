// Threads, the calling thread's id, sleeps and the latched event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct timespec;

#ifndef VALTRO_THREAD_STACK_SIZE
#define VALTRO_THREAD_STACK_SIZE 32768
#endif

// Every thread of the program starts with this stack.
constexpr std::size_t THREAD_STACK_SIZE = VALTRO_THREAD_STACK_SIZE;

using thread_body = void (*)(void* argument);

// At most this many threads wait, parked, for their next body; a thread
// that finds as many parked when its body returns ends.
constexpr int MAX_PARKED_THREADS = 256;

// Runs the body with its argument on a thread of its own: a parked thread
// when there is one, otherwise a new detached thread. Every such thread has
// THREAD_STACK_SIZE bytes of stack and the shutdown signals blocked (only
// the signal thread takes them). A body must leave nothing behind in its
// thread that the next body could see. Returns false when no thread could
// be started.
bool start_thread(thread_body body, void* argument);
// How many threads are parked now.
int parked_thread_count();

// The number the calling thread's log lines carry: the operating system's
// id of the thread, or, while an event-loop thread works for a connection,
// that connection's number.
int current_thread_id();
// An event-loop thread names the connection it now works for; 0 returns to
// the thread's own id.
void set_connection_label(int number);

void sleep_seconds(int seconds);
void sleep_milliseconds(int milliseconds);

// An event that stays set once set: a waiter never misses it. One word and
// no lock: setting an event nobody waits for yet costs no system call.
class latched_event {
public:
    void set();
    void wait();
    // Waits at most the given time; true when the event is set.
    bool wait_for_milliseconds(int milliseconds);
    bool is_set();

private:
    // Waits until set or until the monotonic deadline (none: for ever).
    bool wait_until(const timespec* deadline);
    // 0: not set; 1: set; 2: not set, and a thread may sleep on it.
    std::atomic<std::uint32_t> state_{0};
};
