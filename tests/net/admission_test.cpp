// A burst of clients against MaxThreads: many connects queued at once must
// never admit more connections than the limit leaves room for, neither with
// new threads nor with parked ones, in either relay mode.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/settings.h"
#include "platform/thread.h"
#include "stream/framing/protocol_patterns.h"
#include "tests/net/net_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int BURST_CLIENTS = 40;
constexpr int ADMITTED_CONNECTIONS = 6;
constexpr int ROUNDS = 3;
constexpr const char* rejected_line = "Server thread : Too many thread . New request rejected .";
constexpr const char* connecting_line = "Thread %d : New connection .";

int count_messages(std::string_view format) {
    int count = 0;
    for (const std::string& m : log_since_mark()) count += message_matches(m, format) ? 1 : 0;
    return count;
}

class admission_burst_test : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const int one = one_thread() ? 1 : 0;
        const int most = BASE_THREADS + ADMITTED_CONNECTIONS * threads_per_connection();
        restart_server_thread([one, most] {
            options.OneThread = one;
            options.MaxThreads = most;
        });
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_active_threads(BASE_THREADS)) << "a connection thread never ended";
        restart_server_thread([] {
            options.MaxThreads = 255;
            options.OneThread = 0;
        });
    }
    bool one_thread() const { return GetParam(); }
    int threads_per_connection() const { return one_thread() ? 1 : 2; }
};

// Every admitted connection is held open by the origin until the round ends,
// so each one keeps its threads counted while the rest of the burst arrives.
TEST_P(admission_burst_test, a_burst_never_admits_past_max_threads) {
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            EXPECT_GE(parked_thread_count(), ADMITTED_CONNECTIONS * threads_per_connection())
                << "the last round's threads should be parked for this one";
        }
        mark_log_start();
        auto release = std::make_shared<latched_event>();
        origin_server origin([release](origin_connection& c) {
            release->wait_for_milliseconds(20000);
            c.close();
        });
        const std::uint16_t port = origin.port();
        restart_server_thread([port] {
            process.proxy_port = port;
            process.host_line = make_host_line("127.0.0.1", port);
        });

        std::vector<owned_socket> clients;
        for (int i = 0; i < BURST_CLIENTS; ++i) {
            clients.emplace_back(connect_loopback(process.listen_port));
            ASSERT_TRUE(clients.back().valid());
        }
        // Each client is either turned away or reaches the upstream host.
        ASSERT_TRUE(wait_until(
            [] { return count_messages(rejected_line) + count_messages(connecting_line) == BURST_CLIENTS; }, 20000))
            << count_messages(rejected_line) << " rejected, " << count_messages(connecting_line) << " admitted";
        EXPECT_EQ(count_messages(connecting_line), ADMITTED_CONNECTIONS);
        EXPECT_TRUE(origin.wait_connections(ADMITTED_CONNECTIONS));
        EXPECT_LE(settings.active_threads.load(), options.MaxThreads);

        release->set();
        clients.clear();
        ASSERT_TRUE(wait_for_active_threads(BASE_THREADS));
        EXPECT_EQ(origin.connections(), static_cast<std::size_t>(ADMITTED_CONNECTIONS));
        // Threads park just after they uncount themselves.
        EXPECT_TRUE(wait_until(
            [this] { return parked_thread_count() >= ADMITTED_CONNECTIONS * threads_per_connection(); }, 10000));
    }
}

INSTANTIATE_TEST_SUITE_P(modes, admission_burst_test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OneThread" : "TwoThreads";
                         });

}  // namespace
