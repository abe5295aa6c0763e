// A connection ends as soon as it is over, in both relay modes: a UTF-8
// reader gets a CP 1251 page converted, which the relay frames itself, from
// an upstream host that keeps its connection open. Clients that do not
// persist (curl speaking HTTP/1.0 with keep-alive asked for, lynx) must be
// released right after the page, not when a time-out comes.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "platform/thread.h"
#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 20000;
const std::string PAGE_UTF8 = "<html><body><p>Съешь же ещё этих мягких французских булок.</p></body></html>";

struct client_case {
    const char* name;
    const char* program;
    std::string command;  // run with the page's address after it
    const char* expected;
};

class ConnectionEnd : public ::testing::TestWithParam<bool> {};

std::string mode_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "OneThread" : "TwoThreads"; }

TEST_P(ConnectionEnd, AClientThatDoesNotPersistIsReleasedAfterAConvertedPage) {
    const std::string body = iconv_convert(PAGE_UTF8, "UTF-8", "CP1251");
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    // The idle limit lies well past the clients' own limits, so only a
    // prompt end lets them finish in time.
    const client_case cases[] = {
        {"curl -0 asking for keep-alive", "curl",
         "curl -s -0 -H 'Connection: keep-alive' --max-time 10 ", "французских"},
        {"lynx", "lynx", "timeout 10 lynx -dump -display_charset=utf-8 ", "французских"},
    };
    for (const client_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!command_exists(c.program)) {
            if (tools_required()) ADD_FAILURE() << c.program << " is required under CI";
            continue;
        }
        latched_event release;
        origin_server origin([&](origin_connection& o) {
            if (o.read_request().empty()) return;
            o.send_chunks(reply);
            release.wait_for_milliseconds(WAIT_MS);
            o.close();
        });
        const std::uint16_t port = free_loopback_port();
        const std::string dir = make_work_dir();
        write_file(dir + "/valtro.cfg", "Port " + std::to_string(port) + "\nProxy 127.0.0.1\nProxyPort " +
                                            std::to_string(origin.port()) + "\nToCharset 65001\nIdleTimeout 60\n" +
                                            (GetParam() ? "OneThread on\n" : "") + "Log valtro.log\nUnattended yes\n");
        valtro_process relay({"valtro.cfg"}, dir);
        ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
        const command_result got =
            run_shell(c.command + shell_quoted("http://127.0.0.1:" + std::to_string(port) + "/"), relay.work_dir());
        release.set();
        EXPECT_EQ(got.status, 0) << "held past the client's limit: " << got.errors;
        EXPECT_NE(got.output.find(c.expected), std::string::npos) << got.output;
        relay.send_signal(SIGTERM);
        EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, ConnectionEnd, ::testing::Bool(), mode_name);

}  // namespace
