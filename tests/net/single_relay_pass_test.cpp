// Single passes of the one-thread relay over real loopback sockets: the
// paths that end it (failed wait, failed sends, socket errors, closes) and
// the rule that a block handed back in a pass is sent in a later one.
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "net/single_thread_relay.h"
#include "platform/thread.h"
#include "tests/net/net_test_support.h"
#include "tests/support/loopback.h"

namespace {

std::string thread_prefix() { return "Thread " + std::to_string(current_thread_id()) + " : "; }

// The relay's ends are `near`; the browser and the origin hold `far`.
class single_relay_pass_test : public ::testing::Test {
protected:
    void SetUp() override { prepare(); }

    // A fresh pair of connections and a relay state at its start.
    void prepare() {
        mark_log_start();
        client = make_tcp_pair();
        upstream = make_tcp_pair();
        ASSERT_TRUE(client.near.valid() && upstream.near.valid());
        state.client_socket = client.near.get();
        state.upstream_socket = upstream.near.get();
        ASSERT_TRUE(allocate_relay_buffers(state));
        start_relay_state(state);
    }

    // Puts a block into a buffer as if its side had handed it back.
    static void hold_block(stream_buffer& b, const std::string& bytes) {
        bytes.copy(b.data, bytes.size());
        b.data_length = b.send_count = b.handed_length = static_cast<std::int32_t>(bytes.size());
    }

    tcp_pair client;
    tcp_pair upstream;
    single_relay_state state;
};

TEST_F(single_relay_pass_test, nothing_to_watch_fails_the_wait_instead_of_blocking) {
    state.flags = single_relay_flags{false, false, false, false, false, false, false};
    EXPECT_FALSE(single_relay_pass(state));
    EXPECT_TRUE(state.flags.failed);
    EXPECT_TRUE(wait_for_log(thread_prefix() + "Select return error (22) ."));
}

TEST_F(single_relay_pass_test, failed_sends_end_the_relay_with_their_message) {
    struct send_case {
        const char* name;
        bool to_upstream;
        const char* message;
    };
    for (const send_case& c : {send_case{"to the upstream host", true, "Problem (32) at send to proxy ."},
                               send_case{"to the client", false, "Problem (32) at send to client ."}}) {
        SCOPED_TRACE(c.name);
        prepare();
        stream_buffer& side = c.to_upstream ? *state.request : *state.response;
        hold_block(side, "GET / HTTP/1.0\r\n\r\n");
        state.flags = single_relay_flags{};
        state.flags.watch_client = state.flags.watch_upstream = false;
        (c.to_upstream ? state.flags.upstream_pending : state.flags.client_pending) = true;
        // A socket shut down for sending fails every send (with EPIPE).
        socket_shutdown_both(c.to_upstream ? state.upstream_socket : state.client_socket);

        EXPECT_FALSE(single_relay_pass(state));
        EXPECT_TRUE(state.flags.failed);
        EXPECT_TRUE(wait_for_log(thread_prefix() + c.message));
    }
}

TEST_F(single_relay_pass_test, client_closing_is_an_orderly_end_and_reset_a_receive_error) {
    struct close_case {
        const char* name;
        bool reset;
        std::string message;
    };
    for (const close_case& c : {close_case{"orderly close", false, "Client close connection ."},
                                close_case{"reset", true, "Problem at receive (104) (direction 2) ."}}) {
        SCOPED_TRACE(c.name);
        prepare();
        if (c.reset) socket_set_linger(client.far.get(), true, 0);
        socket_close(client.far.release());

        EXPECT_FALSE(single_relay_pass(state));
        EXPECT_EQ(state.flags.closed, !c.reset);
        EXPECT_EQ(state.flags.failed, c.reset);
        EXPECT_TRUE(wait_for_log(thread_prefix() + c.message));
        EXPECT_EQ(find_message(log_since_mark(), "Thread %d : Error (%d) at socket"), -1)
            << "a close or reset must not count as an exceptional condition";
    }
}

TEST_F(single_relay_pass_test, urgent_data_is_reported_as_a_socket_error) {
    ASSERT_EQ(send(client.far.get(), "ab", 2, MSG_OOB | MSG_NOSIGNAL), 2);
    EXPECT_FALSE(single_relay_pass(state));
    EXPECT_TRUE(state.flags.failed);
    EXPECT_TRUE(wait_for_log(thread_prefix() + "Error (%d) at socket"));
}

TEST_F(single_relay_pass_test, a_block_handed_back_goes_out_in_the_same_pass) {
    const std::string request = "GET / HTTP/1.0\r\nHost: example.test\r\n\r\n";
    ASSERT_TRUE(send_text(client.far.get(), request));

    ASSERT_TRUE(single_relay_pass(state));
    EXPECT_FALSE(state.flags.upstream_pending);
    EXPECT_TRUE(state.flags.watch_client);
    EXPECT_EQ(state.request->send_count, 0);
    EXPECT_EQ(state.bytes_from_client.load(), static_cast<std::int32_t>(request.size()));
    EXPECT_EQ(state.bytes_to_upstream.load(), static_cast<std::int32_t>(request.size()));
    EXPECT_EQ(receive_at_least(upstream.far.get(), request.size(), 10000), request);
}

TEST_F(single_relay_pass_test, a_block_the_socket_cannot_take_is_sent_after_a_later_wait) {
    // The upstream socket's send buffer and its peer's receive buffer are
    // filled first, so the block finds no room.
    const std::string filler(65536, 'f');
    std::size_t filled = 0;
    for (int round = 0; round < 4096; ++round) {
        const int sent = socket_send_now(upstream.near.get(), filler.data(), static_cast<int>(filler.size()));
        if (sent <= 0) break;
        filled += static_cast<std::size_t>(sent);
    }
    ASSERT_GT(filled, 0u);
    const std::string request = "GET / HTTP/1.0\r\nHost: example.test\r\n\r\n";
    ASSERT_TRUE(send_text(client.far.get(), request));

    ASSERT_TRUE(single_relay_pass(state));
    EXPECT_TRUE(state.flags.upstream_pending);
    EXPECT_FALSE(state.flags.watch_client) << "a side with a block in flight is not read";
    EXPECT_EQ(state.bytes_to_upstream.load(), 0);

    // The origin drains the filler; the next pass's wait finds room.
    EXPECT_EQ(receive_at_least(upstream.far.get(), filled, 10000).size(), filled);
    for (int pass = 0; pass < 8 && state.flags.upstream_pending; ++pass) ASSERT_TRUE(single_relay_pass(state));
    EXPECT_FALSE(state.flags.upstream_pending);
    EXPECT_TRUE(state.flags.watch_client);
    EXPECT_EQ(state.request->send_count, 0);
    EXPECT_EQ(state.bytes_to_upstream.load(), static_cast<std::int32_t>(request.size()));
    EXPECT_EQ(receive_at_least(upstream.far.get(), request.size(), 10000), request);
}

}  // namespace
