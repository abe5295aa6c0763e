// The built program ends connections that take too long for a request head
// (RequestTimeout) or move no byte for too long (IdleTimeout), in both relay
// modes, with the time-out logged before the close report; a slow transfer
// that keeps moving is never cut. Short limits come from a configuration file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 15000;

struct limits {
    int request_seconds;
    int idle_seconds;
    // SendBuffer and ReceiveBuffer; -1 leaves the system's.
    int send_buffer = -1;
    int receive_buffer = -1;
};

// One relay in front of one origin, both on loopback, configured by file.
class timed_relay {
public:
    timed_relay(connection_script script, const std::string& mode_line, limits l)
        : origin_(std::move(script)), port_(free_loopback_port()) {
        const std::string dir = make_work_dir();
        write_file(dir + "/valtro.cfg",
                   "Port = " + std::to_string(port_) + "\nProxy = 127.0.0.1\nProxyPort = " +
                       std::to_string(origin_.port()) + "\nLog = valtro.log\n" + mode_line +
                       "\nRequestTimeout = " + std::to_string(l.request_seconds) +
                       "\nIdleTimeout = " + std::to_string(l.idle_seconds) +
                       "\nSendBuffer = " + std::to_string(l.send_buffer) +
                       "\nReceiveBuffer = " + std::to_string(l.receive_buffer) + "\n");
        program_ = std::make_unique<valtro_process>(std::vector<std::string>{"valtro.cfg"}, dir);
    }
    ~timed_relay() {
        program_->send_signal(SIGTERM);
        program_->wait_exit(WAIT_MS);
    }

    bool ready() { return wait_for_listener(port_, WAIT_MS); }
    std::uint16_t port() const { return port_; }
    origin_server& origin() { return origin_; }
    std::string log() { return program_->file_text("valtro.log"); }
    bool wait_log(const std::string& text) {
        return wait_until([&] { return log().find(text) != std::string::npos; }, WAIT_MS);
    }

private:
    origin_server origin_;
    std::uint16_t port_;
    std::unique_ptr<valtro_process> program_;
};

struct close_counts {
    bool found = false;
    unsigned long from_client = 0, to_upstream = 0, from_upstream = 0, to_client = 0;
};

close_counts close_report(const std::string& log) {
    close_counts r;
    for (std::size_t at = log.find("\n\t"); at != std::string::npos; at = log.find("\n\t", at + 2)) {
        int thread = 0;
        if (std::sscanf(log.c_str() + at + 2, "Thread %d : Connection closed (client: %lu->%lu proxy: %lu->%lu) .",
                        &thread, &r.from_client, &r.to_upstream, &r.from_upstream, &r.to_client) == 5) {
            r.found = true;
        }
    }
    return r;
}

// The time-out line comes before the close report.
bool time_out_then_report(const std::string& log, const std::string& kind) {
    const std::size_t time_out = log.find(" : Time-out (" + kind + ") .");
    const std::size_t report = log.find(" : Connection closed (");
    return time_out != std::string::npos && report != std::string::npos && time_out < report;
}

// Whether the peer has closed the socket: everything still waiting is read
// and then the end of stream is found, all within the deadline.
bool peer_closes(socket_t s, int timeout_ms) {
    char chunk[65536];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        const int n = socket_receive(s, chunk, sizeof chunk);
        if (n <= 0) return true;
    }
}

// The origin reads requests and keeps the connection open without a word
// until the relay ends it.
connection_script silent_origin() {
    return [](origin_connection& c) {
        c.read_request(WAIT_MS);
        c.read_bytes(1, WAIT_MS);
    };
}

// A relay mode: its test name and its configuration line.
struct relay_mode {
    const char* name;
    const char* line;
};

void PrintTo(const relay_mode& mode, std::ostream* out) { *out << mode.line; }

std::string mode_name(const ::testing::TestParamInfo<relay_mode>& info) { return info.param.name; }

class TimeOut : public ::testing::TestWithParam<relay_mode> {};

TEST_P(TimeOut, AClientThatDoesNotCompleteARequestHeadIsClosedAfterTheRequestTimeOut) {
    struct client_case {
        const char* name;
        std::string sent;
        limits l;
    };
    // With an idle limit the request side's receive returns at intervals of
    // a quarter of it; a request limit some intervals away must still end
    // the connection, and as a request time-out, not an idle one.
    const client_case cases[] = {
        {"sends nothing", "", {1, 0}},
        {"stops inside the head", "GET / HTTP/1.1\r\nHost: somewhere\r\n", {1, 0}},
        {"sends nothing, idle limit far off", "", {3, 4}},
        {"stops inside the head, idle limit far off", "GET / HTTP/1.1\r\nHost: somewhere\r\n", {3, 4}},
    };
    for (const client_case& c : cases) {
        SCOPED_TRACE(c.name);
        timed_relay relay(silent_origin(), GetParam().line, c.l);
        ASSERT_TRUE(relay.ready());
        owned_socket client(connect_loopback(relay.port()));
        ASSERT_TRUE(client.valid());
        if (!c.sent.empty()) {
            ASSERT_TRUE(send_text(client.get(), c.sent));
        }
        EXPECT_TRUE(peer_closes(client.get(), WAIT_MS));
        ASSERT_TRUE(relay.wait_log(" : Connection closed ("));
        const std::string log = relay.log();
        EXPECT_TRUE(time_out_then_report(log, "request")) << log;
        const close_counts counts = close_report(log);
        EXPECT_EQ(counts.from_client, c.sent.size()) << log;
        EXPECT_EQ(counts.to_upstream, c.sent.size()) << log;
    }
}

TEST_P(TimeOut, AConnectionWhoseBytesStopIsClosedAfterTheIdleTimeOut) {
    const std::string request = "GET /big HTTP/1.1\r\nHost: somewhere\r\n\r\n";
    // Far more than the small socket buffers of both hops hold.
    const std::string big = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 8388608\r\n\r\n" +
                            std::string(8388608, 'x');
    struct stall_case {
        const char* name;
        connection_script origin;
    };
    const stall_case cases[] = {
        {"the server never answers", silent_origin()},
        {"the client stops reading",
         [big](origin_connection& c) {
             c.read_request(WAIT_MS);
             c.send_chunks(big);
         }},
    };
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        timed_relay relay(c.origin, GetParam().line, {30, 1, 4096, 4096});
        ASSERT_TRUE(relay.ready());
        owned_socket client(socket_create_tcp());
        socket_set_receive_buffer(client.get(), 4096);
        ASSERT_TRUE(socket_connect_ipv4(client.get(), ipv4_loopback_be(), relay.port()));
        ASSERT_TRUE(send_text(client.get(), request));
        ASSERT_TRUE(relay.wait_log(" : Connection closed ("));
        const std::string log = relay.log();
        EXPECT_TRUE(time_out_then_report(log, "idle")) << log;
        EXPECT_EQ(close_report(log).from_client, request.size()) << log;
        EXPECT_TRUE(peer_closes(client.get(), WAIT_MS));
    }
}

// Every transfer here lasts several idle limits, but its bytes keep moving.
// The relay receives in large blocks and sends through a small buffer, so a
// block's send to the slow reader lasts longer than the idle limit.
TEST_P(TimeOut, ASlowTransferThatKeepsMovingIsNotCut) {
    const std::string body(131072, 'y');
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string post = "POST /form HTTP/1.1\r\nHost: somewhere\r\nContent-Length: 8\r\n\r\n";
    struct slow_case {
        const char* name;
        connection_script origin;
        std::string request;
        int request_pause_ms;   // between the request's bytes after its head
        int read_pause_ms;      // between the client's 4 KiB reads
    };
    const slow_case cases[] = {
        {"a response in slow pieces",
         [reply](origin_connection& c) {
             c.read_request(WAIT_MS);
             c.send_chunks(reply, {reply.size() / 10}, 300);
         },
         "GET / HTTP/1.1\r\nHost: somewhere\r\n\r\n", 0, 0},
        {"a client that reads slowly",
         [reply](origin_connection& c) {
             c.read_request(WAIT_MS);
             c.send_chunks(reply);
         },
         "GET / HTTP/1.1\r\nHost: somewhere\r\n\r\n", 0, 100},
        {"a request body in slow pieces",
         [reply](origin_connection& c) {
             c.read_request(WAIT_MS);
             c.send_chunks(reply);
         },
         post + "12345678", 350, 0},
    };
    for (const slow_case& c : cases) {
        SCOPED_TRACE(c.name);
        timed_relay relay(c.origin, GetParam().line, {1, 1, 4096, -1});
        ASSERT_TRUE(relay.ready());
        owned_socket client(socket_create_tcp());
        socket_set_receive_buffer(client.get(), 4096);
        ASSERT_TRUE(socket_connect_ipv4(client.get(), ipv4_loopback_be(), relay.port()));
        const std::size_t head = c.request.find("\r\n\r\n") + 4;
        ASSERT_TRUE(send_text(client.get(), c.request.substr(0, head)));
        for (std::size_t i = head; i < c.request.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.request_pause_ms));
            ASSERT_TRUE(send_text(client.get(), c.request.substr(i, 1)));
        }
        std::string got;
        while (got.size() < reply.size()) {
            if (c.read_pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.read_pause_ms));
            const std::string more = receive_at_least(client.get(), 1, WAIT_MS);
            if (more.empty()) break;
            got += more;
        }
        EXPECT_EQ(got.size(), reply.size());
        EXPECT_TRUE(got == reply);
        EXPECT_EQ(relay.log().find(" : Time-out ("), std::string::npos) << relay.log();
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, TimeOut,
                         ::testing::Values(relay_mode{"two_threads", "OneThread = no"},
                                           relay_mode{"one_thread", "OneThread = yes"},
                                           relay_mode{"workers", "Workers = 2"}),
                         mode_name);

}  // namespace
