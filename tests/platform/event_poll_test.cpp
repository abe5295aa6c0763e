// The readiness set of an event loop on real loopback sockets: what it
// reports for data, for a peer's close and for a watch that wants nothing,
// and the non-blocking connect and accept it is used with.
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include "platform/event_poll.h"
#include "platform/socket.h"
#include "tests/support/loopback.h"

namespace {

// Watches one end of a loopback connection with an epoll set and checks how the kernel's raw bits
// turn into readable, writable and exceptional. The fixture keeps the set, the connected pair and
// a watch on the server end; a test changes the wanted flags, applies the watch, acts on the
// client end and then waits. Changed flags reach the set only through event_poll_apply, while
// event_found translates a report against the flags as they stand at that moment. The tests
// without the fixture cover non-blocking connect and accept, and the process limits.
struct loopback_pair {
    owned_socket listening;
    owned_socket client;
    owned_socket server;
};

// One thread can play both ends, since the kernel completes the connection into the listen queue
// before anyone accepts it. Binding to port 0 lets the kernel choose a free port, which is read
// back for the client.
loopback_pair make_pair() {
    loopback_pair p;
    p.listening.reset(socket_create_tcp());
    socket_bind_ipv4(p.listening.get(), ipv4_loopback_be(), 0);
    socket_listen(p.listening.get(), 4);
    p.client.reset(connect_loopback(socket_local_port(p.listening.get())));
    p.server.reset(socket_accept(p.listening.get(), nullptr));
    return p;
}

// One wait of the set; the report for the watch, or a report with no bits.
event_report wait_once(event_poll_t poll, int timeout_ms) {
    // Looking at the first report is enough here, because each test has at most one socket in its
    // set.
    event_report reports[EVENT_POLL_BATCH];
    const int n = event_poll_wait(poll, reports, timeout_ms);
    return n > 0 ? reports[0] : event_report{};
}

class event_poll_test : public ::testing::Test {
protected:
    void SetUp() override {
        poll_ = event_poll_create();
        ASSERT_NE(poll_, NO_EVENT_POLL);
        pair_ = make_pair();
        ASSERT_TRUE(pair_.server.valid());
        watch_.wanted.socket = pair_.server.get();
        watch_.token = 42;
    }
    void TearDown() override { event_poll_close(poll_); }

    socket_watch found_after_wait(int timeout_ms) {
        const event_report r = wait_once(poll_, timeout_ms);
        socket_watch found;
        // Bits are translated only when the report carries this watch's token; a timeout or a
        // foreign token leaves the result as default-constructed.
        if (r.token == watch_.token) event_found(watch_.wanted, r.raw, found);
        return found;
    }

    event_poll_t poll_ = NO_EVENT_POLL;
    loopback_pair pair_;
    event_watch watch_;
};

TEST_F(event_poll_test, bytes_make_a_watched_socket_readable_under_its_token) {
    watch_.wanted.read = true;
    ASSERT_TRUE(event_poll_apply(poll_, watch_));
    EXPECT_TRUE(watch_.registered);
    EXPECT_FALSE(found_after_wait(0).readable) << "nothing was sent yet";
    ASSERT_TRUE(send_text(pair_.client.get(), "x"));
    const socket_watch found = found_after_wait(5000);
    EXPECT_TRUE(found.readable);
    EXPECT_FALSE(found.writable) << "writing was not wanted";
}

TEST_F(event_poll_test, a_watch_that_wants_nothing_leaves_the_set_so_a_close_wakes_nobody) {
    watch_.wanted.read = true;
    ASSERT_TRUE(event_poll_apply(poll_, watch_));
    watch_.wanted.read = false;
    // Clearing the flag and applying again has to take the socket out altogether: epoll reports
    // EPOLLHUP and EPOLLERR for a registered socket even when no event was asked for.
    ASSERT_TRUE(event_poll_apply(poll_, watch_));
    EXPECT_FALSE(watch_.registered);
    pair_.client.reset();
    EXPECT_EQ(wait_once(poll_, 100).raw, 0u) << "a socket out of the set reported its hang-up";
}

TEST_F(event_poll_test, a_peer_close_shows_as_readable_or_exceptional_as_wanted) {
    // The first three flags are what the watch wants, the last three what event_found must then
    // report.
    struct close_case {
        const char* name;
        bool read, write, exception;
        bool readable, writable, exceptional;
    };
    // A close makes the socket readable (the receive then reads the end);
    // where only the exception is wanted, it must land there, or the loop
    // would wake again and again for nothing.
    const close_case cases[] = {
        {"reading", true, false, true, true, false, false},
        {"exception only", false, false, true, false, false, true},
    };
    pair_.client.reset();
    for (const close_case& c : cases) {
        SCOPED_TRACE(c.name);
        watch_.wanted.read = c.read;
        watch_.wanted.write = c.write;
        watch_.wanted.exception = c.exception;
        socket_watch found;
        // The hang-up bit is passed in by hand, so this loop checks the translation alone, without
        // the set or the kernel.
        event_found(watch_.wanted, EPOLLHUP, found);
        EXPECT_EQ(found.readable, c.readable);
        EXPECT_EQ(found.writable, c.writable);
        EXPECT_EQ(found.exceptional, c.exceptional);
    }
    // Now the real close goes through the set. The last case left write false, so reading is the
    // only thing wanted.
    watch_.wanted.read = true;
    watch_.wanted.exception = false;
    ASSERT_TRUE(event_poll_apply(poll_, watch_));
    EXPECT_TRUE(found_after_wait(5000).readable);
    EXPECT_EQ(socket_peek_byte(pair_.server.get()), 0) << "the peer's end, not a byte";
}

TEST(event_poll_sockets, a_connect_to_a_closed_port_ends_with_its_error) {
    owned_socket listening(socket_create_tcp());
    ASSERT_TRUE(socket_bind_ipv4(listening.get(), ipv4_loopback_be(), 0));
    // The kernel picked this port a moment ago, so it is one that no other socket was listening
    // on.
    const std::uint16_t port = socket_local_port(listening.get());
    listening.reset();  // bound, never listening: the port refuses
    owned_socket s(socket_create_tcp());
    ASSERT_TRUE(socket_set_nonblocking(s.get(), true));
    const bool started = socket_connect_start_ipv4(s.get(), ipv4_loopback_be(), port);
    // A refusal on loopback may come back from the connect call itself, and then there is nothing
    // left to wait for. Otherwise it arrives later as an event on the socket, and the reason is
    // read from the socket afterwards.
    if (started) {
        event_poll_t poll = event_poll_create();
        event_watch w;
        w.wanted.socket = s.get();
        w.wanted.write = true;
        ASSERT_TRUE(event_poll_apply(poll, w));
        EXPECT_GT(wait_once(poll, 5000).raw, 0u);
        event_poll_close(poll);
        EXPECT_NE(socket_connect_error(s.get()), 0);
    }
}

TEST(event_poll_sockets, an_accept_with_nobody_queued_returns_at_once) {
    owned_socket listening(socket_create_tcp());
    ASSERT_TRUE(socket_bind_ipv4(listening.get(), ipv4_loopback_be(), 0));
    ASSERT_TRUE(socket_listen(listening.get(), 4));
    // Without this the accept below would sleep, as no client has connected yet.
    ASSERT_TRUE(socket_set_nonblocking(listening.get(), true));
    EXPECT_EQ(socket_accept_now(listening.get(), nullptr), NO_SOCKET);
    EXPECT_TRUE(socket_error_is_would_block(socket_last_error()));
    owned_socket client(connect_loopback(socket_local_port(listening.get())));
    std::uint32_t peer = 0;
    owned_socket accepted;
    // The accept never waits, so it is retried a bounded number of times until the queued client
    // appears.
    for (int tries = 0; tries < 1000 && !accepted.valid(); ++tries) {
        accepted.reset(socket_accept_now(listening.get(), &peer));
    }
    EXPECT_TRUE(accepted.valid());
    EXPECT_EQ(peer, ipv4_loopback_be());
}

TEST(event_poll_sockets, the_descriptor_limit_is_at_least_what_it_was) {
    // Asking for 0 serves to read the current limit. The request for 16 more may not be granted in
    // full, so the check is only that the limit did not fall.
    const int before = raise_descriptor_limit(0);
    EXPECT_GT(before, 0);
    EXPECT_GE(raise_descriptor_limit(before + 16), before);
    EXPECT_GE(processor_count(), 1);
}

}  // namespace
