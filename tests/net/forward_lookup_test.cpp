// A forwarding relay in this process, its look-ups answered by a resolver
// the test holds: a site whose name is slow to resolve keeps no other
// client waiting, in every relay mode, and a name without an address is
// answered with a 502 that names it.
#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/settings.h"
#include "net/forward_rules.h"
#include "platform/name_lookup.h"
#include "platform/socket_address.h"
#include "tests/net/net_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"

namespace {

constexpr int WAIT_MS = 10000;
constexpr const char* PAGE = "the page of the site";

// "held.test" waits until the test opens the gate, "missing.test" has no
// address, every other name is the site's loopback address.
struct gated_names {
    std::mutex lock;
    std::condition_variable changed;
    bool held_entered = false;
    bool open = false;
};
gated_names names;

bool test_resolver(const std::string& host, std::uint16_t port, std::vector<socket_address>& out) {
    if (host == "missing.test") return false;
    if (host == "held.test") {
        std::unique_lock<std::mutex> hold(names.lock);
        names.held_entered = true;
        names.changed.notify_all();
        names.changed.wait(hold, [] { return names.open; });
    }
    return resolve_host_addresses("127.0.0.5", port, out);
}

void open_gate() {
    const std::lock_guard<std::mutex> hold(names.lock);
    names.open = true;
    names.changed.notify_all();
}

enum class relay_mode { two_threads, one_thread, event_loop };

std::string mode_name(const ::testing::TestParamInfo<relay_mode>& info) {
    switch (info.param) {
        case relay_mode::one_thread:
            return "one_thread";
        case relay_mode::event_loop:
            return "event_loop";
        default:
            return "two_threads";
    }
}

class forward_lookups : public ::testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        {
            const std::lock_guard<std::mutex> hold(names.lock);
            names.held_entered = false;
            names.open = false;
        }
        // No answer is kept: each client's look-up reaches the resolver.
        pool_ = name_lookups_create(2, 0, test_resolver);
        ASSERT_NE(pool_, nullptr);
        const relay_mode mode = GetParam();
        bool rules = false;
        restart_server_thread([&] {
            use_process_name_lookups(pool_);
            options.Forward = 1;
            options.ForwardTls = FORWARD_TLS_NEVER;
            options.ForwardAllow = "127.0.0.5";
            options.OneThread = mode == relay_mode::one_thread ? 1 : 0;
            options.Workers = mode == relay_mode::event_loop ? 1 : 0;
            rules = load_forward_rules();
        });
        ASSERT_TRUE(rules);
    }
    void TearDown() override {
        open_gate();
        // Relay threads read the options until they end: only then may the
        // options change.
        if (GetParam() != relay_mode::event_loop) {
            EXPECT_TRUE(wait_for_active_threads(BASE_THREADS));
        }
        restart_server_thread([] {
            use_process_name_lookups(nullptr);
            options.Forward = 0;
            options.ForwardTls = FORWARD_TLS_REDIRECT;
            options.ForwardAllow.clear();
            options.OneThread = 0;
            options.Workers = 0;
            load_forward_rules();
        });
    }

    // Sends a request for the site under the name; the socket to read from.
    owned_socket ask(const std::string& name, const origin_server& site) {
        owned_socket s(connect_loopback(process.listen_port));
        EXPECT_TRUE(s.valid());
        EXPECT_TRUE(send_text(s.get(), "GET http://" + name + ":" + std::to_string(site.port()) +
                                           "/ HTTP/1.0\r\n\r\n"));
        return s;
    }

    name_lookups* pool_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(relay_modes, forward_lookups,
                         ::testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop),
                         mode_name);

TEST_P(forward_lookups, a_name_slow_to_resolve_keeps_no_other_client_waiting) {
    origin_server site(origin_server::replying("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                               "Content-Length: " + std::to_string(std::string(PAGE).size()) +
                                               "\r\n\r\n" + PAGE),
                       inet_addr("127.0.0.5"));
    owned_socket slow = ask("held.test", site);
    {
        std::unique_lock<std::mutex> hold(names.lock);
        const auto entered = [] { return names.held_entered; };
        ASSERT_TRUE(names.changed.wait_for(hold, std::chrono::milliseconds(WAIT_MS), entered));
    }
    owned_socket quick = ask("quick.test", site);
    const received_bytes quick_answer = receive_to_close(quick.get(), WAIT_MS);
    EXPECT_TRUE(quick_answer.closed);
    EXPECT_EQ(quick_answer.bytes.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << quick_answer.bytes;
    EXPECT_NE(quick_answer.bytes.find(PAGE), std::string::npos) << quick_answer.bytes;
    // The held name's resolver has not returned, so its site was never asked.
    EXPECT_EQ(site.connections(), 1u);
    open_gate();
    const received_bytes slow_answer = receive_to_close(slow.get(), WAIT_MS);
    EXPECT_NE(slow_answer.bytes.find(PAGE), std::string::npos) << slow_answer.bytes;
    EXPECT_EQ(site.connections(), 2u);
}

TEST_P(forward_lookups, a_name_without_an_address_is_answered_with_502_naming_it) {
    origin_server site(origin_server::replying("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"), inet_addr("127.0.0.5"));
    mark_log_start();
    owned_socket s = ask("missing.test", site);
    const received_bytes answer = receive_to_close(s.get(), WAIT_MS);
    EXPECT_EQ(answer.bytes.rfind("HTTP/1.0 502 ", 0), 0u) << answer.bytes;
    EXPECT_NE(answer.bytes.find("missing.test"), std::string::npos) << answer.bytes;
    EXPECT_TRUE(wait_for_log("Thread %d : Forward : cannot resolve missing.test ."));
    EXPECT_EQ(site.connections(), 0u);
}

}  // namespace
