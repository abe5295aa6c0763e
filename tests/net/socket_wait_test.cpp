// The wait of the one-thread relay: which socket states count as readable,
// writable or exceptional, descriptor numbers above select's limit, and the
// wait with nothing to watch.
#include <cerrno>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/socket_wait.h"
#include "tests/net/net_test_support.h"

namespace {

// MSG_NOSIGNAL turns a send on a broken connection into an error return; without it SIGPIPE would
// end the whole test process. A failed ASSERT here leaves only this helper, and the calling test
// runs on.
void peer_sends(tcp_pair& p) { ASSERT_EQ(send(p.far.get(), "x", 1, MSG_NOSIGNAL), 1); }
void peer_closes(tcp_pair& p) { p.far.reset(); }
void peer_resets(tcp_pair& p) {
    // A linger time of zero makes the close send a reset instead of an orderly end, so it has to
    // be set before the close. Releasing the descriptor hands it over, so the pair does not close
    // the same number again.
    socket_set_linger(p.far.get(), true, 0);
    socket_close(p.far.release());
}
// TCP marks only the last byte of an out-of-band send as urgent: "b" raises the exceptional state
// while "a" stays ordinary data, which is why this case expects readable as well.
void peer_sends_urgent(tcp_pair& p) { ASSERT_EQ(send(p.far.get(), "ab", 2, MSG_OOB | MSG_NOSIGNAL), 2); }
void nothing(tcp_pair&) {}

struct readiness_case {
    const char* name;
    std::function<void(tcp_pair&)> arrange;
    bool read, write, exception;                // wanted
    bool readable, writable, exceptional;       // expected
};

TEST(socket_wait, reports_each_socket_state_as_the_relay_needs_it) {
    const readiness_case cases[] = {
        {"bytes arrived", peer_sends, true, false, true, true, false, false},
        {"orderly close is readable, not exceptional", peer_closes, true, false, true, true, false, false},
        {"reset is readable, so the receive reports it", peer_resets, true, false, true, true, false, false},
        {"reset while only writing is wanted is writable", peer_resets, false, true, true, false, true, false},
        {"room to send", nothing, false, true, true, false, true, false},
        {"urgent data is exceptional", peer_sends_urgent, true, false, true, true, false, true},
    };
    for (const readiness_case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_pair pair = make_tcp_pair();
        ASSERT_TRUE(pair.near.valid());
        c.arrange(pair);
        socket_watch watch;
        watch.socket = pair.near.get();
        watch.read = c.read;
        watch.write = c.write;
        watch.exception = c.exception;
        // The result counts sockets, not states: the urgent case sets both readable and
        // exceptional and still gives 1.
        ASSERT_EQ(socket_wait(&watch, 1), 1);
        EXPECT_EQ(watch.readable, c.readable);
        EXPECT_EQ(watch.writable, c.writable);
        EXPECT_EQ(watch.exceptional, c.exceptional);
    }
}

TEST(socket_wait, reports_only_the_socket_that_is_ready) {
    tcp_pair quiet = make_tcp_pair();
    tcp_pair busy = make_tcp_pair();
    peer_sends(busy);
    socket_watch watches[2];
    watches[0].socket = quiet.near.get();
    // Nothing is ever sent to this socket, so its entry must stay unready although it is watched
    // for the same states as the busy one.
    watches[0].read = watches[0].exception = true;
    watches[1].socket = busy.near.get();
    watches[1].read = watches[1].exception = true;
    ASSERT_EQ(socket_wait(watches, 2), 1);
    EXPECT_FALSE(watches[0].readable);
    EXPECT_TRUE(watches[1].readable);
}

TEST(socket_wait, works_for_descriptors_above_1023) {
    constexpr int high = 1500;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is one more than the highest number a descriptor may have, so 1500 needs a
    // limit of at least 1501. A process may raise its soft limit up to the hard one without
    // privileges.
    if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
        if (limit.rlim_max <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    tcp_pair pair = make_tcp_pair();
    // The copy refers to the same socket as the near end, so the byte the peer sends later makes
    // descriptor 1500 readable.
    ASSERT_EQ(dup2(pair.near.get(), high), high);
    owned_socket high_socket(high);
    socket_watch watch;
    watch.socket = high;
    watch.read = watch.exception = true;
    peer_sends(pair);
    ASSERT_EQ(socket_wait(&watch, 1), 1);
    EXPECT_TRUE(watch.readable);
    EXPECT_FALSE(watch.exceptional);
}

TEST(socket_wait, fails_with_invalid_argument_instead_of_blocking) {
    tcp_pair pair = make_tcp_pair();
    socket_watch unwatched[2];
    unwatched[0].socket = pair.near.get();
    unwatched[1].socket = pair.far.get();
    // Each entry is valid and wants reading, so only the count, one above the maximum, can make
    // the call fail.
    socket_watch too_many[SOCKET_WAIT_MAX + 1];
    for (socket_watch& w : too_many) {
        w.socket = pair.near.get();
        w.read = true;
    }
    struct invalid_case {
        const char* name;
        socket_watch* watches;
        int count;
    };
    for (const invalid_case& c : {invalid_case{"nothing wanted", unwatched, 2}, invalid_case{"no sockets", unwatched, 0},
                                  invalid_case{"too many sockets", too_many, SOCKET_WAIT_MAX + 1}}) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that EINVAL left by the case before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(socket_wait(c.watches, c.count), -1);
        EXPECT_EQ(socket_last_error(), EINVAL);
    }
}

}  // namespace
