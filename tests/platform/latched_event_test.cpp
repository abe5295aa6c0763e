// The latched event: once set it stays set for every waiter, whether the
// waiter came before the set (asleep in the kernel) or after it, and a
// bounded wait on an event nobody sets gives up with false.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.h"

namespace {

constexpr int WAIT_MS = 10000;
constexpr int WAITERS = 8;

TEST(latched_event, a_set_before_the_wait_is_seen_at_once) {
    latched_event e;
    EXPECT_FALSE(e.is_set());
    e.set();
    EXPECT_TRUE(e.is_set());
    e.wait();
    EXPECT_TRUE(e.wait_for_milliseconds(0));
    e.set();  // a second set changes nothing
    EXPECT_TRUE(e.wait_for_milliseconds(WAIT_MS));
}

TEST(latched_event, an_unset_event_ends_a_bounded_wait_with_false) {
    latched_event e;
    EXPECT_FALSE(e.wait_for_milliseconds(0));
    EXPECT_FALSE(e.wait_for_milliseconds(20));
    EXPECT_FALSE(e.is_set());
}

// Waiters asleep in the kernel, bounded and unbounded, all wake on one set;
// the setter does not wait for them to be asleep, so some may also come late.
TEST(latched_event, one_set_wakes_every_waiter) {
    latched_event e;
    latched_event all_done;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < WAITERS; ++i) {
        waiters.emplace_back([&e, &woken, &all_done, i] {
            const bool seen = i % 2 == 0 ? (e.wait(), true) : e.wait_for_milliseconds(WAIT_MS);
            if (seen && woken.fetch_add(1) + 1 == WAITERS) all_done.set();
        });
    }
    e.set();
    EXPECT_TRUE(all_done.wait_for_milliseconds(WAIT_MS));
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken.load(), WAITERS);
}

// The event may be destroyed by its waiter as soon as the wait returns: the
// record of a two-thread connection lives on the waiter's stack.
TEST(latched_event, the_waiter_may_destroy_the_event_once_woken) {
    for (int round = 0; round < 200; ++round) {
        auto* e = new latched_event;
        std::thread setter([e] { e->set(); });
        e->wait();
        delete e;
        setter.join();
    }
}

}  // namespace
