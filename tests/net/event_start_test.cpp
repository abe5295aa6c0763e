// How an event-loop worker starts a new connection, driven pass by pass
// from the test over a listener of its own: a request that came with the
// connection is taken without a wait for readiness, one that comes later
// after one, and clients that half-close or close right after their
// request, or leave without a byte, are each relayed as before.
#include <atomic>
#include <string>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "control/settings.h"
#include "net/event_relay.h"
#include "platform/event_poll.h"
#include "stream/framing/protocol_patterns.h"
#include "tests/net/net_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"

namespace {

constexpr const char* REQUEST = "GET /page HTTP/1.0\r\nHost: example.test\r\n\r\n";
constexpr const char* REPLY = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5\r\n\r\nhello";
constexpr int PASS_WAIT_MS = 20;
// Passes a finished connection may take to be let go; ends come in a few.
constexpr int MOST_FINISHING_PASSES = 500;

// What the client does before the worker's first pass, and after it.
enum class client_start { request_before_accept, request_after_accept };
enum class client_end { reads_the_answer, half_closes, closes_at_once };

// A listener on 127.0.0.1 at any free port; NO_SOCKET when none was had.
socket_t listen_loopback(std::uint16_t& port) {
    owned_socket s(socket_create_tcp());
    if (!s.valid() || !socket_bind_ipv4(s.get(), ipv4_loopback_be(), 0) || !socket_listen(s.get(), 16)) {
        return NO_SOCKET;
    }
    port = socket_local_port(s.get());
    return s.release();
}

class event_start_test : public ::testing::Test {
protected:
    void SetUp() override {
        saved_address = process.proxy_address;
        saved_port = process.proxy_port;
        saved_host_line = process.host_line;
        listening.reset(listen_loopback(listen_port));
        ASSERT_TRUE(listening.valid());
        ASSERT_TRUE(socket_set_nonblocking(listening.get(), true));
        worker = make_event_worker(listening.get());
        ASSERT_TRUE(worker);
        mark_log_start();
    }
    void TearDown() override {
        stop_pumping();
        worker.reset();
        process.proxy_address = saved_address;
        process.proxy_port = saved_port;
        process.host_line = saved_host_line;
    }

    static void use_origin(const origin_server& origin) {
        process.proxy_address = ipv4_loopback_be();
        process.proxy_port = origin.port();
        process.host_line = make_host_line("127.0.0.1", origin.port());
    }

    void pass() { event_worker_pass(*worker, PASS_WAIT_MS); }

    // The worker runs on in its own thread while the test waits as a
    // client does; stop_pumping hands it back.
    void start_pumping() {
        pumping = true;
        pump = std::thread([this] {
            while (pumping.load()) pass();
        });
    }
    void stop_pumping() {
        pumping = false;
        if (pump.joinable()) pump.join();
    }

    // Passes (one at least, which takes any client still queued) until the
    // worker holds no connection; false when it still does after many, or
    // holds a block without one.
    bool lets_go_of_every_connection() {
        for (int i = 0; i < MOST_FINISHING_PASSES; ++i) {
            pass();
            if (event_worker_connections(*worker) == 0) return event_worker_blocks_out(*worker) == 0;
        }
        return false;
    }

    owned_socket listening;
    std::uint16_t listen_port = 0;
    event_worker_ptr worker;
    std::thread pump;
    std::atomic<bool> pumping{false};
    std::uint32_t saved_address = 0;
    std::uint16_t saved_port = 0;
    std::string saved_host_line;
};

TEST_F(event_start_test, every_way_of_starting_and_ending_a_connection_is_relayed_whole) {
    struct start_case {
        const char* name;
        client_start start;
        client_end end;
    };
    for (const start_case& c : {
             start_case{"request with the connection", client_start::request_before_accept, client_end::reads_the_answer},
             start_case{"request after the accept", client_start::request_after_accept, client_end::reads_the_answer},
             start_case{"half-closed with its request", client_start::request_before_accept, client_end::half_closes},
             start_case{"half-closed after the accept", client_start::request_after_accept, client_end::half_closes},
             start_case{"closed right after its request", client_start::request_before_accept,
                        client_end::closes_at_once},
         }) {
        SCOPED_TRACE(c.name);
        origin_server origin(origin_server::replying(REPLY));
        use_origin(origin);
        owned_socket client(connect_loopback(listen_port));
        ASSERT_TRUE(client.valid());
        if (c.start == client_start::request_after_accept) {
            pass();
            ASSERT_EQ(event_worker_connections(*worker), 1u) << "the accept pass let the quiet client go";
        }
        ASSERT_TRUE(send_text(client.get(), REQUEST));
        if (c.end == client_end::half_closes) {
            ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
        }
        if (c.end == client_end::closes_at_once) client.reset();
        start_pumping();
        if (client.valid()) {
            const received_bytes got = receive_to_close(client.get());
            EXPECT_TRUE(got.closed);
            EXPECT_EQ(got.bytes, REPLY);
        }
        EXPECT_TRUE(origin.wait_received(0, std::string(REQUEST).size()));
        stop_pumping();
        EXPECT_EQ(origin.received(0), REQUEST);
        EXPECT_TRUE(lets_go_of_every_connection());
    }
}

TEST_F(event_start_test, a_client_that_leaves_without_a_byte_costs_no_upstream_connection) {
    for (const client_start start : {client_start::request_before_accept, client_start::request_after_accept}) {
        SCOPED_TRACE(start == client_start::request_before_accept ? "closed before the accept" : "closed after it");
        origin_server origin(origin_server::replying(REPLY));
        use_origin(origin);
        owned_socket client(connect_loopback(listen_port));
        ASSERT_TRUE(client.valid());
        if (start == client_start::request_after_accept) pass();
        client.reset();
        EXPECT_TRUE(lets_go_of_every_connection());
        EXPECT_TRUE(wait_for_log("Thread %d : Client close connection ."));
        EXPECT_EQ(origin.connections(), 0u);
        mark_log_start();
    }
}

TEST_F(event_start_test, a_refused_upstream_connect_gets_the_client_a_502_either_way) {
    for (const client_start start : {client_start::request_before_accept, client_start::request_after_accept}) {
        SCOPED_TRACE(start == client_start::request_before_accept ? "request with the connection" : "request later");
        process.proxy_address = ipv4_loopback_be();
        process.proxy_port = free_loopback_port();
        owned_socket client(connect_loopback(listen_port));
        ASSERT_TRUE(client.valid());
        if (start == client_start::request_after_accept) pass();
        ASSERT_TRUE(send_text(client.get(), REQUEST));
        start_pumping();
        const received_bytes got = receive_to_close(client.get());
        stop_pumping();
        EXPECT_TRUE(got.closed);
        EXPECT_NE(got.bytes.find(" 502 "), std::string::npos) << got.bytes;
        EXPECT_TRUE(wait_for_log("Thread %d : Error (111) at connect to proxy ."));
        EXPECT_TRUE(lets_go_of_every_connection());
        mark_log_start();
    }
}

}  // namespace
