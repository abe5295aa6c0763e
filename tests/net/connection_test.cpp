// send_all, set_buffer_sizes and set_client_linger on real loopback sockets;
// the close report.
#include <atomic>
#include <climits>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "control/settings.h"
#include "net/connection.h"
#include "net/listener.h"
#include "platform/thread.h"
#include "stream/stream_buffer.h"
#include "tests/net/net_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/valtro_process.h"

namespace {

// The second term shifts the pattern by one every 4099 bytes, so data displaced by a whole
// 4096-byte chunk does not look the same: byte 5 is 143, byte 4101 is 144.
std::string patterned_block(std::size_t size) {
    std::string block(size, '\0');
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return block;
}

// Atomic because the handler runs on the sending thread while the test's thread reads the count.
std::atomic<int> interrupts{0};
void count_interrupt(int) { interrupts.fetch_add(1); }

// Installs a handler without SA_RESTART, so a blocked send returns early
// with what it has sent so far.
class interrupting_signal {
public:
    interrupting_signal() {
        struct sigaction action {};
        action.sa_handler = count_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &saved_);
    }
    // A signal's handler belongs to the whole process, so the previous one is put back for later
    // tests.
    ~interrupting_signal() { sigaction(SIGALRM, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

TEST(send_all, continues_after_partial_and_interrupted_sends) {
    tcp_pair pair = make_tcp_pair();
    ASSERT_TRUE(pair.far.valid());
    // A small send buffer keeps the sender blocked, where a signal cuts its
    // send short.
    socket_set_send_buffer(pair.near.get(), 4096);
    const std::string block = patterned_block(1024 * 1024);
    std::atomic<std::int32_t> counter{0};
    std::atomic<std::int32_t> stop{0};
    std::atomic<bool> done{false};
    // Needs no atomic: the sender writes it, and it is read only after the join.
    int result = 0;
    // Must be in place before the first signal is sent, as the default action of SIGALRM ends the
    // process. It also outlives the sender, which is joined before this scope ends.
    interrupting_signal signal;
    interrupts.store(0);

    std::thread sender([&] {
        result = send_all(pair.near.get(), block.data(), static_cast<int>(block.size()), &counter, &stop);
        done.store(true);
    });
    std::string got;
    char chunk[4096];
    for (int reads = 0; got.size() < block.size() && reads < 1000000; ++reads) {
        // Every fourth read interrupts the sender, so it gets to move data between signals. The
        // thread handle stays valid until the join, even if the thread has just finished.
        if (!done.load() && reads % 4 == 0) pthread_kill(sender.native_handle(), SIGALRM);
        pollfd p{pair.far.get(), POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        const int n = socket_receive(pair.far.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    sender.join();

    // Without this the test could pass although no send was ever interrupted.
    EXPECT_GT(interrupts.load(), 0);
    EXPECT_EQ(result, static_cast<int>(block.size()));
    EXPECT_EQ(counter.load(), static_cast<std::int32_t>(block.size()));
    ASSERT_EQ(got.size(), block.size());
    // Compared as a boolean, so a failure does not print two blocks of a megabyte each.
    EXPECT_TRUE(got == block) << "a continued send lost, repeated or reordered bytes";
}

TEST(send_all, counter_wraps_instead_of_overflowing) {
    tcp_pair pair = make_tcp_pair();
    std::atomic<std::int32_t> counter{INT32_MAX - 3};
    std::atomic<std::int32_t> stop{0};
    EXPECT_EQ(send_all(pair.near.get(), "0123456789", 10, &counter, &stop), 10);
    // Three bytes bring the counter to INT32_MAX, the fourth takes it to INT32_MIN and the other
    // six to INT32_MIN + 6. The return value still counts the ten bytes sent.
    EXPECT_EQ(counter.load(), INT32_MIN + 6);
}

TEST(send_all, empty_block_sends_nothing) {
    tcp_pair pair = make_tcp_pair();
    std::atomic<std::int32_t> counter{0};
    std::atomic<std::int32_t> stop{0};
    EXPECT_EQ(send_all(pair.near.get(), "", 0, &counter, &stop), 0);
    EXPECT_EQ(counter.load(), 0);
}

TEST(send_all, failed_send_is_an_error_unless_the_connection_is_stopping) {
    struct failure_case {
        std::int32_t stop;
        int expected;
    };
    // With stop set, a failed send reports the full length of 5, so the caller sees no error, yet
    // the counter stays at 0 because nothing was sent.
    for (const failure_case c : {failure_case{0, -1}, failure_case{1, 5}}) {
        SCOPED_TRACE(c.stop);
        tcp_pair pair = make_tcp_pair();
        // Shutting down the sender's own side makes the next send fail at once, without depending
        // on the peer.
        socket_shutdown_both(pair.near.get());
        std::atomic<std::int32_t> counter{0};
        std::atomic<std::int32_t> stop{c.stop};
        EXPECT_EQ(send_all(pair.near.get(), "hello", 5, &counter, &stop), c.expected);
        EXPECT_EQ(counter.load(), 0);
    }
}

int socket_int_option(socket_t s, int name) {
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(s, SOL_SOCKET, name, &value, &length);
    return value;
}

// What the system makes of a size asked for on a fresh socket.
int size_after_setting(int name, int size) {
    owned_socket s(socket_create_tcp());
    setsockopt(s.get(), SOL_SOCKET, name, &size, sizeof size);
    return socket_int_option(s.get(), name);
}

TEST(set_buffer_sizes, applies_non_negative_sizes_to_both_sockets) {
    // The temporary socket lives until the end of the full expression, so it is still open when
    // the option is read. These values are what a size of -1 must leave untouched.
    const int system_receive = socket_int_option(owned_socket(socket_create_tcp()).get(), SO_RCVBUF);
    const int system_send = socket_int_option(owned_socket(socket_create_tcp()).get(), SO_SNDBUF);
    struct size_case {
        int receive;
        int send;
    };
    for (const size_case c : {size_case{-1, -1}, size_case{0, 0}, size_case{6000, -1}, size_case{-1, 9000},
                              size_case{12000, 7000}}) {
        SCOPED_TRACE(testing::Message() << "ReceiveBuffer " << c.receive << ", SendBuffer " << c.send);
        options.ReceiveBuffer = c.receive;
        options.SendBuffer = c.send;
        owned_socket client(socket_create_tcp());
        owned_socket upstream(socket_create_tcp());
        set_buffer_sizes(client.get(), upstream.get());
        // Linux stores twice the size asked for and applies limits, so 6000 does not read back as
        // 6000. The expected value is therefore taken from a fresh socket given the same request.
        const int receive = c.receive < 0 ? system_receive : size_after_setting(SO_RCVBUF, c.receive);
        const int send = c.send < 0 ? system_send : size_after_setting(SO_SNDBUF, c.send);
        for (socket_t s : {client.get(), upstream.get()}) {
            EXPECT_EQ(socket_int_option(s, SO_RCVBUF), receive);
            EXPECT_EQ(socket_int_option(s, SO_SNDBUF), send);
        }
    }
    // The options are shared by the whole process, so the values are put back for the tests that
    // follow.
    options.ReceiveBuffer = -1;
    options.SendBuffer = -1;
}

TEST(set_client_linger, follows_linger_and_linger_time) {
    struct linger_case {
        std::int32_t linger;
        std::int32_t linger_time;
        int on;
        int seconds;
    };
    // Linger 0 ignores the time, so 240 reads back as 0 seconds. Linger 1 with time 0 is still
    // switched on, which is a different state from off. In the last case 65541 keeps its low 16
    // bits, which are 5.
    const linger_case cases[] = {
        {0, 240, 0, 0},
        {1, 0, 1, 0},
        {1, 240, 1, 240},
        {1, 65536 + 5, 1, 5},  // used as an unsigned 16-bit value
    };
    for (const linger_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Linger " << c.linger << ", LingerTime " << c.linger_time);
        options.Linger = c.linger;
        options.LingerTime = c.linger_time;
        owned_socket s(socket_create_tcp());
        set_client_linger(s.get());
        linger value{};
        socklen_t length = sizeof value;
        ASSERT_EQ(getsockopt(s.get(), SOL_SOCKET, SO_LINGER, &value, &length), 0);
        // Any non-zero l_onoff means on, so it is reduced to 0 or 1 before the comparison.
        EXPECT_EQ(value.l_onoff != 0 ? 1 : 0, c.on);
        EXPECT_EQ(value.l_linger, c.seconds);
    }
    options.Linger = 0;
    options.LingerTime = 240;
}

TEST(report_close, logs_the_pairs_per_peer) {
    // Marked before the report, so that lines logged earlier do not count.
    mark_log_start();
    // from client 1, from upstream 2, to client 3, to upstream 4
    report_close(1, 2, 3, 4);
    // Four different numbers show up any swap: the client pair takes the first and fourth
    // argument, the proxy pair the second and third.
    const std::string expected =
        "Thread " + std::to_string(current_thread_id()) + " : Connection closed (client: 1->4 proxy: 2->3) .";
    EXPECT_TRUE(wait_for_log(expected));
}

}  // namespace
