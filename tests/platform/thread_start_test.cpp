// start_thread's parked threads: reuse, the bound on how many wait, and that
// every thread, new or reused, has the program's stack size and blocked
// shutdown signals without the starter's mask being touched.
#include <atomic>
#include <csignal>
#include <filesystem>
#include <pthread.h>

#include <gtest/gtest.h>

#include "platform/thread.h"
#include "tests/support/valtro_process.h"

namespace {

// Runs small bodies through start_thread and looks at the threads they land on, from inside
// through a thread_view and from outside through the parked count and the kernel's task list. A
// thread parks only after its body has returned, so the tests poll the counts instead of reading
// them once. The last test holds more bodies at once than may park, then releases them and counts
// what remains.
constexpr int WAIT_MS = 10000;

// What a body saw of the thread it ran on.
struct thread_view {
    int id = 0;
    std::size_t stack_size = 0;
    bool shutdown_signals_blocked = false;
    // Set last by the body, so a waiter that has seen it can read the other fields without a lock.
    latched_event done;
};

void look_at_thread(void* raw) {
    auto* view = static_cast<thread_view*>(raw);
    view->id = current_thread_id();
    pthread_attr_t attributes;
    // If the attributes cannot be read, the size stays 0 and the test's comparison fails.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &view->stack_size);
        pthread_attr_destroy(&attributes);
    }
    sigset_t mask;
    // With a null set the call changes nothing and only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    view->shutdown_signals_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                                     sigismember(&mask, SIGUSR1) == 1 && sigismember(&mask, SIGUSR2) == 1;
    view->done.set();
}

// Runs one body and waits until its thread is parked again.
void run_and_park(thread_view& view) {
    const int parked = parked_thread_count();
    ASSERT_TRUE(start_thread(look_at_thread, &view));
    ASSERT_TRUE(view.done.wait_for_milliseconds(WAIT_MS));
    // The event is set while the body is still running, so parking has to be waited for
    // separately. With none parked before, the new thread makes the count 1; with 3 parked, one is
    // taken and returns, making 3 again.
    ASSERT_TRUE(wait_until([&] { return parked_thread_count() == std::max(parked, 1); }, WAIT_MS));
}

// Each entry in this directory is one thread of the process, parked ones included.
int task_count() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) count += entry.exists() ? 1 : 0;
    return count;
}

TEST(start_thread, a_finished_thread_parks_and_runs_the_next_body) {
    thread_view first, second;
    run_and_park(first);
    const int parked = parked_thread_count();
    run_and_park(second);
    EXPECT_EQ(second.id, first.id) << "the second body got a new thread";
    EXPECT_NE(second.id, current_thread_id());
    EXPECT_EQ(parked_thread_count(), parked);
}

TEST(start_thread, new_and_reused_threads_alike_have_the_stack_and_the_signal_mask) {
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    thread_view views[2];
    for (thread_view& view : views) {
        run_and_park(view);
        EXPECT_EQ(view.stack_size, THREAD_STACK_SIZE);
        EXPECT_TRUE(view.shutdown_signals_blocked);
    }
    EXPECT_EQ(views[1].id, views[0].id);
    // Only the starting thread's own mask is compared here, to show that starting threads left it
    // as it was.
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM)) << "the starter's mask changed";
}

struct held_body {
    latched_event* release;
    std::atomic<int>* running;
};

void hold_until_released(void* raw) {
    const auto* body = static_cast<held_body*>(raw);
    ++*body->running;
    // The bounded wait lets the threads finish even if the test fails before it releases them.
    body->release->wait_for_milliseconds(WAIT_MS);
    --*body->running;
}

TEST(start_thread, no_more_than_the_bound_stay_parked) {
    constexpr int extra = 8;
    const int tasks_before = task_count();
    const int parked_before = parked_thread_count();
    latched_event release;
    std::atomic<int> running{0};
    held_body body{&release, &running};
    const int started = MAX_PARKED_THREADS + extra;
    for (int i = 0; i < started; ++i) ASSERT_TRUE(start_thread(hold_until_released, &body)) << i;
    // All bodies must be running at the same moment, so none of them can reuse another's thread
    // and more threads exist than may park.
    ASSERT_TRUE(wait_until([&] { return running.load() == started; }, WAIT_MS));
    release.set();

    ASSERT_TRUE(wait_until([&] { return running.load() == 0; }, WAIT_MS));
    ASSERT_TRUE(wait_until([] { return parked_thread_count() == MAX_PARKED_THREADS; }, WAIT_MS));
    // The threads beyond the bound end instead of parking.
    const int threads_now = tasks_before - parked_before + MAX_PARKED_THREADS;
    EXPECT_TRUE(wait_until([&] { return task_count() == threads_now; }, WAIT_MS))
        << task_count() << " threads, expected " << threads_now;
}

}  // namespace
