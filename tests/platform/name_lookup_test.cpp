// The pool of look-ups with a resolver the test controls: a slow answer
// holds up no other name, answers are kept for their age only, and the
// resolver's order and failures come through.
#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "platform/name_lookup.h"
#include "platform/socket_wait.h"

namespace {

// Drives the look-up pool with resolvers whose timing the tests decide, so that overlap, caching
// and failure can be checked without a real name server. The blocking tests call look_up_host, two
// of those calls from async tasks; the event-loop tests start a look-up, wait for its socket to
// turn readable and then collect the answer. The resolver state is global and its call counter is
// not reset, so the tests compare it with a value read beforehand.
constexpr auto WAIT = std::chrono::seconds(20);

// The test's resolver: "slow.test" waits until the test opens the gate,
// "missing.test" has no address, any other name gets two, IPv4 then IPv6.
struct resolver_state {
    // Guards the two flags below. The counter is atomic instead, because tests read it without
    // taking the lock.
    std::mutex lock;
    std::condition_variable changed;
    bool slow_entered = false;
    bool gate_open = false;
    std::atomic<int> calls{0};
};
resolver_state state;

// The IPv4 entry is a default-constructed address that ignores the port, which is why the tests
// compare only the text of the second one.
socket_address address_for(std::uint16_t port, bool v6) { return v6 ? ipv6_any(port) : socket_address{}; }

bool test_resolver(const std::string& host, std::uint16_t port, std::vector<socket_address>& out) {
    // Counted before any outcome is decided, so failed look-ups show in the counter too.
    state.calls.fetch_add(1);
    if (host == "slow.test") {
        std::unique_lock<std::mutex> hold(state.lock);
        state.slow_entered = true;
        state.changed.notify_all();
        // The wait gives up the lock while it sleeps, which lets the test read slow_entered and
        // open the gate.
        state.changed.wait(hold, [] { return state.gate_open; });
    }
    if (host == "missing.test") return false;
    out.push_back(address_for(port, false));
    out.push_back(address_for(port, true));
    return true;
}

void open_gate() {
    const std::lock_guard<std::mutex> hold(state.lock);
    state.gate_open = true;
    state.changed.notify_all();
}

TEST(NameLookup, ASlowAnswerHoldsUpNoOtherName) {
    name_lookups* pool = name_lookups_create(2, 60, test_resolver);
    ASSERT_NE(pool, nullptr);
    auto slow = std::async(std::launch::async, [pool] {
        std::vector<socket_address> out;
        return look_up_host(pool, "slow.test", 80, out);
    });
    {
        std::unique_lock<std::mutex> hold(state.lock);
        // Going on only once the resolver is inside the slow name makes sure that the two look-ups
        // really overlap.
        ASSERT_TRUE(state.changed.wait_for(hold, WAIT, [] { return state.slow_entered; }));
    }
    auto fast = std::async(std::launch::async, [pool] {
        std::vector<socket_address> out;
        return look_up_host(pool, "fast.test", 80, out) && out.size() == 2;
    });
    // The result is noted here but asserted only after the gate is open. A failed ASSERT returns
    // from the test, and the destructor of a std::async future waits for its task, so returning
    // with the gate shut would hang.
    const bool fast_done = fast.wait_for(WAIT) == std::future_status::ready;
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    open_gate();
    ASSERT_TRUE(fast_done) << "a look-up waited for another name's answer";
    EXPECT_TRUE(fast.get());
    ASSERT_EQ(slow.wait_for(WAIT), std::future_status::ready);
    EXPECT_TRUE(slow.get());
}

TEST(NameLookup, AnswersComeInTheResolversOrderAndAreKeptForTheirAgeOnly) {
    name_lookups* kept = name_lookups_create(1, 3600, test_resolver);
    name_lookups* unkept = name_lookups_create(1, 0, test_resolver);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(unkept, nullptr);
    std::vector<socket_address> out;
    const int before = state.calls.load();
    ASSERT_TRUE(look_up_host(kept, "Site.Test", 8080, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(address_text(out[1]), "[::]:8080");
    out.clear();
    // The spelling differs from the first question only in letter case and must still find the
    // kept answer.
    ASSERT_TRUE(look_up_host(kept, "site.test", 8080, out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(state.calls.load(), before + 1) << "a kept answer was asked again";
    // Another port is another question.
    out.clear();
    ASSERT_TRUE(look_up_host(kept, "site.test", 8081, out));
    EXPECT_EQ(address_text(out[1]), "[::]:8081");
    EXPECT_EQ(state.calls.load(), before + 2);
    for (int i = 0; i < 2; ++i) {
        out.clear();
        ASSERT_TRUE(look_up_host(unkept, "site.test", 8080, out));
    }
    // The four calls are one for port 8080, one for 8081 and two for the pool with age 0, which
    // asks each time.
    EXPECT_EQ(state.calls.load(), before + 4) << "an answer was kept with no age";
}

TEST(NameLookup, AFailureIsToldAndNotKept) {
    name_lookups* pool = name_lookups_create(1, 3600, test_resolver);
    ASSERT_NE(pool, nullptr);
    const int before = state.calls.load();
    std::vector<socket_address> out;
    EXPECT_FALSE(look_up_host(pool, "missing.test", 80, out));
    EXPECT_FALSE(look_up_host(pool, "missing.test", 80, out));
    EXPECT_TRUE(out.empty());
    // Both calls reached the resolver, so the first failure was not served again from the cache.
    EXPECT_EQ(state.calls.load(), before + 2);
    EXPECT_FALSE(look_up_host(nullptr, "site.test", 80, out));
}

// An event loop's look-ups: each answer turns its own socket readable,
// a held name keeps no other waiting, and the cache answers at once.
struct held_gate {
    // A gate of its own is needed because the one in resolver_state stays open once the slow-name
    // test has run.
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
};
held_gate held;

bool held_resolver(const std::string& host, std::uint16_t port, std::vector<socket_address>& out) {
    if (host == "held.test") {
        std::unique_lock<std::mutex> hold(held.lock);
        held.changed.wait(hold, [] { return held.open; });
    }
    // Once released, the held name is answered like any other: it is counted and gets two
    // addresses.
    return test_resolver(host, port, out);
}

bool turns_readable(socket_t s, int timeout_ms) {
    socket_watch w;
    w.socket = s;
    w.read = true;
    // A timeout of 0 makes this a plain check of the present state.
    return socket_wait(&w, 1, timeout_ms) == 1 && w.readable;
}

TEST(NameLookup, AnEventLoopsLookUpIsToldByItsSocketAndWaitsForNoOther) {
    name_lookups* pool = name_lookups_create(2, 3600, held_resolver);
    ASSERT_NE(pool, nullptr);
    std::vector<socket_address> out;
    pending_lookup slow;
    ASSERT_EQ(start_host_lookup(pool, "held.test", 80, slow, out), LOOKUP_UNDER_WAY);
    pending_lookup fast;
    ASSERT_EQ(start_host_lookup(pool, "quick.test", 81, fast, out), LOOKUP_UNDER_WAY);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(turns_readable(fast.ready, 20000)) << "a look-up waited for another name's answer";
    // The socket only signals that an answer exists; the addresses reach the caller through this
    // call.
    ASSERT_TRUE(finish_host_lookup(pool, fast, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(address_text(out[1]), "[::]:81");
    // The held name's resolver has not returned: nothing can have said so.
    EXPECT_FALSE(turns_readable(slow.ready, 0));
    {
        // Changing the flag under the lock keeps the resolver from missing the wake-up between
        // testing the flag and falling asleep.
        const std::lock_guard<std::mutex> hold(held.lock);
        held.open = true;
        held.changed.notify_all();
    }
    ASSERT_TRUE(turns_readable(slow.ready, 20000));
    out.clear();
    EXPECT_TRUE(finish_host_lookup(pool, slow, out));
    EXPECT_EQ(out.size(), 2u);
    // Asked again, the name comes from the cache with no socket.
    out.clear();
    pending_lookup again;
    const int calls = state.calls.load();
    // Upper case again, to show that this way of asking shares the cache rule on letter case.
    EXPECT_EQ(start_host_lookup(pool, "QUICK.test", 81, again, out), LOOKUP_ANSWERED);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(again.ready, NO_SOCKET);
    EXPECT_EQ(state.calls.load(), calls);
    // The sockets are still the asker's to close after the answers have been collected.
    socket_close(slow.ready);
    socket_close(fast.ready);
}

TEST(NameLookup, AnEventLoopsFailedLookUpIsToldAndAnAskerMayGoAway) {
    name_lookups* pool = name_lookups_create(1, 3600, held_resolver);
    ASSERT_NE(pool, nullptr);
    std::vector<socket_address> out;
    pending_lookup gone;
    ASSERT_EQ(start_host_lookup(pool, "site.test", 82, gone, out), LOOKUP_UNDER_WAY);
    // The asker drops its socket without collecting the answer. The next look-up on the same pool
    // shows that the pool still works afterwards.
    socket_close(gone.ready);
    gone = pending_lookup{};
    pending_lookup missing;
    ASSERT_EQ(start_host_lookup(pool, "missing.test", 80, missing, out), LOOKUP_UNDER_WAY);
    ASSERT_TRUE(turns_readable(missing.ready, 20000));
    EXPECT_FALSE(finish_host_lookup(pool, missing, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(finish_host_lookup(pool, missing, out)) << "a finished look-up was taken twice";
    socket_close(missing.ready);
    EXPECT_EQ(start_host_lookup(nullptr, "site.test", 80, missing, out), LOOKUP_FAILED);
}

}  // namespace
