// The built program with its log and screen on a pipe whose reader has
// gone, as in `valtro ... 2>&1 | tee log` after tee has ended: the failed
// writes are ignored and the relay goes on serving.
#include <csignal>
#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int timeout_ms = 10000;
constexpr int requests_after_close = 5;

TEST(BrokenPipe, LogLinesToAGoneReaderNeitherKillNorStopTheRelay) {
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nstill here";
    origin_server origin(origin_server::replying(reply));
    const std::uint16_t port = free_loopback_port();
    // The log on standard error (the default) and the screen on standard
    // output, both into the pipe.
    valtro_process p({std::to_string(port), "127.0.0.1", std::to_string(origin.port()), "1251", "0", "0"},
                     make_work_dir(), console_kind::pipe);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until([&] { return p.screen_text().find("Server and log threads started") != std::string::npos; },
                           timeout_ms))
        << p.screen_text();
    p.close_console();

    // Every connection logs several lines, each a write to the broken pipe.
    for (int i = 0; i < requests_after_close; ++i) {
        SCOPED_TRACE(i);
        owned_socket client(connect_loopback(port));
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.0\r\nHost: example.test\r\n\r\n"));
        EXPECT_EQ(receive_until_close(client.get(), timeout_ms), reply);
    }
    EXPECT_TRUE(wait_until([&] { return origin.connections() == requests_after_close; }, timeout_ms));
    EXPECT_TRUE(p.running()) << "exit status " << p.wait_exit(0);
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(15000), SIGTERM);
}

}  // namespace
