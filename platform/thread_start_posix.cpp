// start_thread without a thread creation per start: a thread whose body has
// returned parks and waits to run the next body it is handed. New threads
// are created only when none is parked.
#include <atomic>
#include <cstdint>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/signals_posix.h"
#include "platform/thread.h"

namespace {

// One thread of the program. It runs one body at a time and between bodies
// sleeps on `handed` until it is given the next. A record is never freed:
// the thread that ends leaves it for the next thread created, so a late
// wake-up can only ever reach a live record (and a waiter re-checks).
struct worker {
    thread_body body = nullptr;
    void* argument = nullptr;
    std::atomic<std::uint32_t> handed{0};  // futex word: 1 once a new body is set
    worker* next = nullptr;                 // in the parked or the spare list
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the futex word is a plain word");

// The parked threads, most recently parked first (its stack is the one most
// likely still in the caches), and the records of threads that ended.
struct parking_lot {
    std::mutex lock;
    worker* parked = nullptr;
    int parked_count = 0;
    worker* spare = nullptr;
};

// Lives for the whole run and is never destroyed: a thread may still park
// while the process exits.
parking_lot& parking() {
    static parking_lot* const lot = new parking_lot;
    return *lot;
}

std::uint32_t* futex_word(worker* w) { return reinterpret_cast<std::uint32_t*>(&w->handed); }

// Built once: every thread gets the same stack size, and starts with the
// shutdown signals already blocked, so only the signal thread takes them and
// no start needs to change its caller's mask.
struct start_attributes {
    pthread_attr_t attributes;
    bool usable = false;
};

const start_attributes& thread_start_attributes() {
    static const start_attributes built = [] {
        start_attributes a;
        if (pthread_attr_init(&a.attributes) != 0) return a;
        const sigset_t blocked = shutdown_signal_set();
        a.usable = pthread_attr_setdetachstate(&a.attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_attr_setstacksize(&a.attributes, THREAD_STACK_SIZE) == 0 &&
                   pthread_attr_setsigmask_np(&a.attributes, &blocked) == 0;
        return a;
    }();
    return built;
}

worker* pop(worker*& list) {
    worker* w = list;
    if (w != nullptr) list = w->next;
    return w;
}

void push(worker*& list, worker* w) {
    w->next = list;
    list = w;
}

// True when the worker parked and has been handed its next body; false when
// enough threads are parked already, and this one ends.
bool park_until_needed(worker* w) {
    parking_lot& lot = parking();
    {
        std::lock_guard<std::mutex> hold(lot.lock);
        if (lot.parked_count >= MAX_PARKED_THREADS) {
            push(lot.spare, w);
            return false;
        }
        push(lot.parked, w);
        ++lot.parked_count;
    }
    // Sleeps only while the word is still 0; wakes that find it so (spurious
    // or late ones) sleep again.
    while (w->handed.load(std::memory_order_acquire) == 0) {
        syscall(SYS_futex, futex_word(w), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
    w->handed.store(0, std::memory_order_relaxed);
    return true;
}

void* run_worker(void* raw) {
    worker* w = static_cast<worker*>(raw);
    do {
        w->body(w->argument);
    } while (park_until_needed(w));
    return nullptr;
}

worker* take_record(worker*& list) {
    parking_lot& lot = parking();
    std::lock_guard<std::mutex> hold(lot.lock);
    worker* w = pop(list);
    if (w != nullptr && &list == &lot.parked) --lot.parked_count;
    return w;
}

void give_back_record(worker* w) {
    parking_lot& lot = parking();
    std::lock_guard<std::mutex> hold(lot.lock);
    push(lot.spare, w);
}

bool create_worker(thread_body body, void* argument) {
    const start_attributes& a = thread_start_attributes();
    if (!a.usable) return false;
    worker* w = take_record(parking().spare);
    if (w == nullptr) w = new worker;
    w->body = body;
    w->argument = argument;
    pthread_t thread;
    if (pthread_create(&thread, &a.attributes, run_worker, w) == 0) return true;
    give_back_record(w);
    return false;
}

void hand_body(worker* w, thread_body body, void* argument) {
    w->body = body;
    w->argument = argument;
    w->handed.store(1, std::memory_order_release);
    syscall(SYS_futex, futex_word(w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

bool start_thread(thread_body body, void* argument) {
    worker* w = take_record(parking().parked);
    if (w == nullptr) return create_worker(body, argument);
    hand_body(w, body, argument);
    return true;
}

int parked_thread_count() {
    parking_lot& lot = parking();
    std::lock_guard<std::mutex> hold(lot.lock);
    return lot.parked_count;
}
