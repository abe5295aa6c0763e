// The server thread's life: it records itself, serves accepts, and ends
// once exit is requested and the listening socket is shut down.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "control/settings.h"
#include "net/listener.h"
#include "platform/thread.h"
#include "tests/net/net_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/valtro_process.h"

namespace {

TEST(accept_clients, records_itself_and_ends_at_exit) {
    mark_log_start();
    owned_socket listener(socket_create_tcp());
    ASSERT_TRUE(socket_bind_ipv4(listener.get(), ipv4_loopback_be(), 0));
    ASSERT_TRUE(socket_listen(listener.get(), 8));
    process.listen_socket = listener.get();
    // Every client is turned away, so no relay thread is involved.
    options.MaxThreads = 0;
    settings.server_thread.store(-1);
    settings.exit_requested.store(0);

    latched_event ended;
    std::thread server([&ended] {
        accept_clients(nullptr);
        ended.set();
    });
    EXPECT_TRUE(wait_until([] { return settings.server_thread.load() != -1; }, 10000));
    EXPECT_NE(settings.server_thread.load(), current_thread_id());

    owned_socket client(connect_loopback(socket_local_port(listener.get())));
    EXPECT_TRUE(receive_to_close(client.get()).closed);
    EXPECT_TRUE(wait_for_log("Server thread : Too many thread . New request rejected ."));

    settings.exit_requested.store(1);
    socket_shutdown_both(listener.get());
    const bool stopped = ended.wait_for_milliseconds(10000);
    EXPECT_TRUE(stopped) << "the server thread did not end at exit";
    if (stopped) {
        server.join();
    } else {
        server.detach();
    }
    settings.exit_requested.store(0);
    options.MaxThreads = 255;
    process.listen_socket = NO_SOCKET;
}

// A client connected to a listening socket that prepare_listen_socket set
// up, and the socket that accepted it.
struct accepted_client {
    owned_socket listener{socket_create_tcp()};
    owned_socket client;
    owned_socket accepted;
};

bool accept_through_prepared_listener(accepted_client& a) {
    if (!socket_bind_ipv4(a.listener.get(), ipv4_loopback_be(), 0) || !socket_listen(a.listener.get(), 8)) return false;
    prepare_listen_socket(a.listener.get());
    a.client = owned_socket(connect_loopback(socket_local_port(a.listener.get())));
    if (!a.client.valid()) return false;
    a.accepted = owned_socket(socket_accept(a.listener.get(), nullptr));
    return a.accepted.valid();
}

// The relay no longer sets these per client: an accepted socket must
// start with what the listening socket was given.
TEST(prepare_listen_socket, accepted_clients_start_with_linger_and_no_delay) {
    struct linger_case {
        std::int32_t linger;
        std::int32_t linger_time;
        int on;
        int seconds;
    };
    const linger_case cases[] = {{0, 240, 0, 0}, {1, 0, 1, 0}, {1, 240, 1, 240}};
    for (const linger_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Linger " << c.linger << ", LingerTime " << c.linger_time);
        options.Linger = c.linger;
        options.LingerTime = c.linger_time;
        accepted_client a;
        ASSERT_TRUE(accept_through_prepared_listener(a));
        const owned_socket& accepted = a.accepted;
        linger value{};
        socklen_t length = sizeof value;
        ASSERT_EQ(getsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &value, &length), 0);
        EXPECT_EQ(value.l_onoff != 0 ? 1 : 0, c.on);
        EXPECT_EQ(value.l_linger, c.seconds);
        int no_delay = 0;
        length = sizeof no_delay;
        ASSERT_EQ(getsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
        EXPECT_NE(no_delay, 0);
    }
    options.Linger = 0;
    options.LingerTime = 240;
}

// The send time-out that lets a blocked send to the client see the idle
// deadline comes from the listening socket too: a quarter of IdleTimeout,
// at most 5 s, and none when the limit is off.
TEST(prepare_listen_socket, accepted_clients_start_with_the_idle_send_time_out) {
    struct idle_case {
        std::int32_t idle_seconds;
        long send_ms;
    };
    for (const idle_case& c : {idle_case{300, 5000}, {2, 500}, {0, 0}}) {
        SCOPED_TRACE(testing::Message() << "IdleTimeout " << c.idle_seconds);
        options.IdleTimeout = c.idle_seconds;
        accepted_client a;
        ASSERT_TRUE(accept_through_prepared_listener(a));
        const owned_socket& accepted = a.accepted;
        timeval value{};
        socklen_t length = sizeof value;
        ASSERT_EQ(getsockopt(accepted.get(), SOL_SOCKET, SO_SNDTIMEO, &value, &length), 0);
        EXPECT_EQ(value.tv_sec * 1000 + value.tv_usec / 1000, c.send_ms);
    }
    options.IdleTimeout = 300;
}

}  // namespace
