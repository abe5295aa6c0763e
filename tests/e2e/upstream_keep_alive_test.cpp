// With UpstreamKeepAlive the event-loop relay hands an upstream connection
// whose responses all ended where their framing said on to the next client;
// one that may not persist, ended early, or failed is never handed on, and
// an idle one ends when its host closes it or IdleTimeout runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <poll.h>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 15000;
constexpr const char* REQUEST = "GET /page HTTP/1.1\r\nHost: site\r\n\r\n";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Receives until the marker has come `times` times, the peer closes or the
// deadline passes.
std::string receive_times(socket_t s, const std::string& marker, std::size_t times) {
    std::string got;
    char chunk[4096];
    while (occurrences(got, marker) < times) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) <= 0) break;
        const int n = socket_receive(s, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// One relay with one worker, so that every client meets the same pool.
class kept_relay {
public:
    kept_relay(connection_script script, int idle_seconds = 300, int workers = 1, int kept = 4)
        : origin_(std::move(script)), port_(free_loopback_port()) {
        const std::string dir = make_work_dir();
        write_file(dir + "/valtro.cfg", "Port = " + std::to_string(port_) + "\nProxy = 127.0.0.1\nProxyPort = " +
                                            std::to_string(origin_.port()) +
                                            "\nLog = valtro.log\nWorkers = " + std::to_string(workers) +
                                            "\nUpstreamKeepAlive = " + std::to_string(kept) +
                                            "\nIdleTimeout = " + std::to_string(idle_seconds) + "\n");
        program_ = std::make_unique<valtro_process>(std::vector<std::string>{"valtro.cfg"}, dir);
    }
    ~kept_relay() {
        program_->send_signal(SIGTERM);
        program_->wait_exit(WAIT_MS);
    }
    bool ready() { return wait_for_listener(port_, WAIT_MS); }
    origin_server& origin() { return origin_; }
    std::string log() { return program_->file_text("valtro.log"); }
    bool wait_log(const std::string& text) {
        return wait_until([&] { return log().find(text) != std::string::npos; }, WAIT_MS);
    }
    // Waits until the relay has reported `count` closed client connections.
    bool wait_closes(std::size_t count) {
        return wait_until([&] { return occurrences(log(), " : Connection closed (") >= count; }, WAIT_MS);
    }
    // One client: sends the requests, reads until the marker came `times`
    // times, leaves, and the relay has reported it gone.
    std::string visit(std::size_t visits_before, const std::string& marker, const char* request = REQUEST,
                      std::size_t times = 1) {
        std::string got;
        {
            owned_socket client(connect_loopback(port_));
            if (!client.valid() || !send_text(client.get(), request)) return "no connection";
            got = receive_times(client.get(), marker, times);
        }
        if (!wait_closes(visits_before + 1)) return "no close report";
        return got;
    }

    // One client that sends the request and reads until the relay closes
    // its connection; empty when the relay left it open past the wait.
    std::string visit_to_close(const std::string& request) {
        owned_socket client(connect_loopback(port_));
        if (!client.valid() || !send_text(client.get(), request)) return "no connection";
        std::string got;
        char chunk[4096];
        for (;;) {
            pollfd p{client.get(), POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) <= 0) return {};
            const int n = socket_receive(client.get(), chunk, sizeof chunk);
            if (n == 0) return got;
            if (n < 0) return {};
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    origin_server origin_;
    std::uint16_t port_;
    std::unique_ptr<valtro_process> program_;
};

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The origin answers every request on a connection with the reply and
// never closes a connection itself.
connection_script answering(std::string reply) { return origin_server::replying(std::move(reply), {}, false); }

TEST(UpstreamKeepAlive, UpstreamConnectionsAreHandedOnOnlyWhenEveryResponseEndedInAKnownWay) {
    struct reuse_case {
        const char* name;
        std::string reply;
        std::string marker;  // where the client stops reading
        const char* request;
        std::size_t origin_connections;  // after three clients
    };
    const reuse_case cases[] = {
        {"counted body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", "abcde", REQUEST, 1},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
         "0\r\n\r\n", REQUEST, 1},
        {"HTTP/1.0 answer that keeps alive",
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5\r\n\r\nabcde", "abcde", REQUEST, 1},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", "\r\n\r\n", REQUEST, 1},
        {"body up to the close", "HTTP/1.1 200 OK\r\n\r\nabcde", "abcde", REQUEST, 3},
        {"the answer says close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nabcde", "abcde",
         REQUEST, 3},
        {"HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabcde", "abcde", REQUEST, 3},
        {"HTTP/1.0 request", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", "abcde",
         "GET /page HTTP/1.0\r\nHost: site\r\n\r\n", 3},
        {"client leaves inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcde", "abcde", REQUEST, 3},
        {"invalid length", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nabcde", "</html>", REQUEST, 3},
    };
    for (const reuse_case& c : cases) {
        SCOPED_TRACE(c.name);
        kept_relay relay(answering(c.reply));
        ASSERT_TRUE(relay.ready());
        for (std::size_t visit = 0; visit < 3; ++visit) {
            const std::string got = relay.visit(visit, c.marker, c.request);
            ASSERT_TRUE(contains(got, c.marker)) << "visit " << visit << ": " << got;
        }
        EXPECT_EQ(relay.origin().connections(), c.origin_connections) << relay.log();
    }
}

TEST(UpstreamKeepAlive, ClientsWithSeveralRequestsEachLeaveTheConnectionToTheNext) {
    kept_relay relay(answering("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
    ASSERT_TRUE(relay.ready());
    const std::string requests = std::string(REQUEST) + REQUEST + REQUEST;
    for (std::size_t visit = 0; visit < 3; ++visit) {
        const std::string got = relay.visit(visit, "done", requests.c_str(), 3);
        EXPECT_EQ(occurrences(got, "HTTP/1.1 200 OK"), 3u) << got;
    }
    EXPECT_EQ(relay.origin().connections(), 1u) << relay.log();
}

TEST(UpstreamKeepAlive, AnIdleConnectionTheUpstreamHostClosesIsNoticedAndNotUsed) {
    auto closing = std::make_shared<std::atomic<bool>>(false);
    auto served = std::make_shared<std::atomic<int>>(0);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde";
    kept_relay relay([closing, served, reply](origin_connection& c) {
        // The first connection serves one request and closes when told to;
        // the others go on answering.
        const bool first = served->fetch_add(1) == 0;
        while (!c.read_request().empty()) {
            if (!c.send_chunks(reply)) return;
            if (!first) continue;
            wait_until([&] { return closing->load(); }, WAIT_MS);
            break;
        }
        c.close();
    });
    ASSERT_TRUE(relay.ready());
    ASSERT_TRUE(ends_with(relay.visit(0, "abcde"), "abcde"));
    closing->store(true);
    ASSERT_TRUE(relay.wait_log(" : Proxy close kept connection ."));
    EXPECT_TRUE(ends_with(relay.visit(1, "abcde"), "abcde"));
    EXPECT_EQ(relay.origin().connections(), 2u);
    EXPECT_EQ(relay.log().find("Kept proxy connection used"), std::string::npos);
}

TEST(UpstreamKeepAlive, AnIdleConnectionEndsAfterTheIdleTimeOut) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde";
    kept_relay relay(
        [ended, reply](origin_connection& c) {
            while (!c.read_request().empty()) {
                if (!c.send_chunks(reply)) break;
            }
            ended->store(true);
        },
        1);
    ASSERT_TRUE(relay.ready());
    ASSERT_TRUE(ends_with(relay.visit(0, "abcde"), "abcde"));
    EXPECT_TRUE(wait_until([&] { return ended->load(); }, WAIT_MS));
    EXPECT_EQ(relay.origin().connections(), 1u);
}

constexpr const char* CLOSING_REQUEST = "GET /page HTTP/1.1\r\nHost: site\r\nConnection: close\r\n\r\n";
constexpr std::size_t CLOSING_CLIENTS = 12;

std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }

// Everything the origin received, over all its connections.
std::string all_received(origin_server& origin) {
    std::string all;
    for (std::size_t i = 0; i < origin.connections(); ++i) all += origin.received(i);
    return all;
}

// The origin keeps a connection for requests that ask it to, and closes
// one after its answer to any other, as servers do with HTTP/1.0 clients.
connection_script keeping_when_asked(std::string fields = "", std::string body = "abcde") {
    return [fields, body](origin_connection& c) {
        for (;;) {
            const std::string request = c.read_request();
            if (request.empty()) break;
            const bool keep = contains(request, "Connection: keep-alive\r\n");
            const std::string reply = std::string("HTTP/1.1 200 OK\r\nConnection: ") +
                                      (keep ? "keep-alive" : "close") + "\r\n" + fields +
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (!c.send_chunks(reply) || !keep) break;
        }
        c.close();
    };
}

// The client's close ends only the client's connection: the upstream
// connection waits for the next client, so the clients of a worker share
// one upstream connection.
TEST(UpstreamKeepAlive, ClientsThatCloseAfterTheirRequestLeaveTheUpstreamConnectionKept) {
    kept_relay relay(answering("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde"), 300, 2, 8);
    ASSERT_TRUE(relay.ready());
    for (std::size_t visit = 0; visit < CLOSING_CLIENTS; ++visit) {
        const std::string got = relay.visit_to_close(CLOSING_REQUEST);
        ASSERT_TRUE(ends_with(got, "abcde")) << "visit " << visit << " was not closed after its response: " << got;
        EXPECT_TRUE(contains(head_of(got), "\r\nConnection: close\r\n")) << got;
    }
    EXPECT_LE(relay.origin().connections(), 2u) << "one upstream connection per worker";
    const std::string received = all_received(relay.origin());
    EXPECT_EQ(occurrences(received, "GET /page HTTP/1.1\r\n"), CLOSING_CLIENTS);
    EXPECT_FALSE(contains(received, "close")) << received;
}

TEST(UpstreamKeepAlive, ClientsThatCloseLeaveNoUpstreamConnectionTheHostEnds) {
    kept_relay relay(origin_server::replying("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nabcde"),
                     300, 2, 8);
    ASSERT_TRUE(relay.ready());
    for (std::size_t visit = 0; visit < 4; ++visit) {
        const std::string got = relay.visit_to_close(CLOSING_REQUEST);
        ASSERT_TRUE(ends_with(got, "abcde")) << "visit " << visit << ": " << got;
        EXPECT_EQ(occurrences(head_of(got), "Connection:"), 1u) << got;
    }
    EXPECT_EQ(relay.origin().connections(), 4u);
    EXPECT_EQ(relay.log().find("Kept proxy connection used"), std::string::npos);
}

TEST(UpstreamKeepAlive, HttpOneZeroClientsAskTheUpstreamHostToKeepTheConnection) {
    struct http10_case {
        const char* name;
        const char* request;
        std::string fields;  // of the host's answer, beside its framing
        std::string body;
        std::string received_end;
    };
    const char* plain = "GET /page HTTP/1.0\r\nHost: site\r\n\r\n";
    const http10_case cases[] = {
        {"no Connection field", plain, "", "abcde", "abcde"},
        {"close", "GET /page HTTP/1.0\r\nConnection: close\r\nHost: site\r\n\r\n", "", "abcde", "abcde"},
        // Converted for the client and ended by the close there; the host's
        // counted answer still leaves its connection fit to keep.
        {"a converted page", plain, "Content-Type: text/html; charset=windows-1251\r\n", "<p>\xAB\xE4\xE0\xBB</p>",
         "<p>&#171;\xC4\xC1&#187;</p>"},
    };
    for (const http10_case& c : cases) {
        SCOPED_TRACE(c.name);
        kept_relay relay(keeping_when_asked(c.fields, c.body), 300, 2, 8);
        ASSERT_TRUE(relay.ready());
        for (std::size_t visit = 0; visit < 6; ++visit) {
            const std::string got = relay.visit_to_close(c.request);
            ASSERT_TRUE(ends_with(got, c.received_end)) << "visit " << visit << ": " << got;
            EXPECT_TRUE(contains(head_of(got), "\r\nConnection: close\r\n")) << got;
            EXPECT_FALSE(contains(got, "keep-alive")) << got;
        }
        EXPECT_LE(relay.origin().connections(), 2u) << relay.log();
        EXPECT_EQ(occurrences(all_received(relay.origin()), "\r\nConnection: keep-alive\r\n"), 6u);
    }
}

// Without kept upstream connections the request goes byte for byte as the
// client sent it, and the host's close ends both connections.
TEST(UpstreamKeepAlive, WithoutKeptConnectionsTheClientsCloseGoesUpstreamAsItCame) {
    kept_relay relay(keeping_when_asked(), 300, 2, 0);
    ASSERT_TRUE(relay.ready());
    for (std::size_t visit = 0; visit < 3; ++visit) {
        const std::string got = relay.visit_to_close(CLOSING_REQUEST);
        ASSERT_TRUE(ends_with(got, "abcde")) << "visit " << visit << ": " << got;
        ASSERT_TRUE(relay.origin().wait_connections(visit + 1));
        EXPECT_EQ(relay.origin().received(visit), CLOSING_REQUEST);
    }
    EXPECT_EQ(relay.origin().connections(), 3u);
}

}  // namespace
