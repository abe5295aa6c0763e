// A parked thread serving its next connection starts from nothing: the
// first connection leaves its response side with a detected code page, held
// header bytes and byte counts, and the second, on the same thread, must
// see none of them.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "platform/thread.h"
#include "stream/framing/protocol_patterns.h"
#include "tests/net/net_test_support.h"
#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr const char* PANGRAM = "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖИК";
constexpr const char* any_report = "Thread %d : Connection closed (client: %d->%d proxy: %d->%d) .";

std::string in_codepage(const char* iconv_name) { return iconv_convert(PANGRAM, "UTF-8", iconv_name); }

std::string request_with(const std::string& path_text) {
    return "GET /" + path_text + " HTTP/1.1\r\nHost: example.test\r\n\r\n";
}

// The first connection's answer: a KOI-8 page that declares itself, then
// the start of a next header that never ends (held by the response side).
std::string first_reply() {
    const std::string body = in_codepage("KOI8-R");
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body + "HTTP/1.1 200 OK\r\nX-Held: ";
}

// The second one's: a page in the server's default code page, undeclared.
std::string second_reply_header() { return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"; }

// The ids of every "Thread %d : ..." message since the mark.
std::set<int> thread_ids_in_log() {
    std::set<int> ids;
    for (const std::string& m : log_since_mark()) {
        int id = 0;
        if (std::sscanf(m.c_str(), "Thread %d :", &id) == 1) ids.insert(id);
    }
    return ids;
}

class thread_reuse_test : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const int one = GetParam() ? 1 : 0;
        // Its replies are translated in place, their lengths kept.
        restart_server_thread([one] {
            options.OneThread = one;
            options.LosslessSingleByte = 0;
        });
        settings.translate_all.store(0);
        settings.from_codepage.store(CODEPAGE_1251);
        settings.to_codepage.store(CODEPAGE_KOI8);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_active_threads(BASE_THREADS)) << "a connection thread never ended";
        restart_server_thread([] {
            options.OneThread = 0;
            options.LosslessSingleByte = option_values{}.LosslessSingleByte;
        });
    }
    int threads_per_connection() const { return GetParam() ? 1 : 2; }
};

TEST_P(thread_reuse_test, the_next_connection_on_a_parked_thread_starts_fresh) {
    std::atomic<int> accepted{0};
    origin_server origin([&accepted](origin_connection& c) {
        const int n = accepted++;
        if (c.read_request().empty()) return;
        if (n == 0) {
            c.send_chunks(first_reply());
            c.read_request(10000);  // until the relay lets go of the connection
        } else {
            c.send_chunks(second_reply_header() + in_codepage("CP1251"));
        }
        c.close();
    });
    const std::uint16_t port = origin.port();
    restart_server_thread([port] {
        process.proxy_port = port;
        process.host_line = make_host_line("127.0.0.1", port);
    });
    const int parked_before = parked_thread_count();

    mark_log_start();
    {
        owned_socket first(connect_loopback(process.listen_port));
        ASSERT_TRUE(send_text(first.get(), request_with(in_codepage("KOI8-R"))));
        const std::string got = receive_until(first.get(), in_codepage("KOI8-R"), 10000);
        ASSERT_NE(got.find(in_codepage("KOI8-R")), std::string::npos) << "the first page did not arrive";
    }
    ASSERT_TRUE(wait_for_log(any_report));
    ASSERT_TRUE(wait_for_active_threads(BASE_THREADS));
    ASSERT_TRUE(wait_until(
        [&] { return parked_thread_count() >= std::max(parked_before, threads_per_connection()); }, 10000));
    const std::set<int> first_threads = thread_ids_in_log();

    mark_log_start();
    const std::string request = request_with(in_codepage("KOI8-R"));
    owned_socket second(connect_loopback(process.listen_port));
    ASSERT_TRUE(send_text(second.get(), request));
    const received_bytes got = receive_to_close(second.get());
    ASSERT_TRUE(got.closed);
    ASSERT_TRUE(wait_for_log(any_report));
    const auto report = first_close_report();
    ASSERT_TRUE(report.has_value());

    EXPECT_EQ(first_threads.count(report->thread), 1u) << "the second connection did not run on a parked thread";
    // The request goes out in the default server code page, not the KOI-8
    // the first connection's response declared.
    ASSERT_TRUE(origin.wait_received(1, request.size()));
    EXPECT_EQ(origin.received(1), request_with(in_codepage("CP1251")));
    // The page is translated from the default, and nothing held from the
    // first connection comes before it.
    EXPECT_EQ(got.bytes, second_reply_header() + in_codepage("KOI8-R"));
    EXPECT_EQ(report->from_client, static_cast<std::int32_t>(request.size()));
    EXPECT_EQ(report->to_upstream, static_cast<std::int32_t>(request.size()));
    EXPECT_EQ(report->from_upstream, static_cast<std::int32_t>(got.bytes.size()));
    EXPECT_EQ(report->to_client, static_cast<std::int32_t>(got.bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(modes, thread_reuse_test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OneThread" : "TwoThreads";
                         });

}  // namespace
