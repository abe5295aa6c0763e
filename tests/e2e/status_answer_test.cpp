// Clients the relay cannot serve are told why, as curl and a browser of
// today see it: 503 at the connection limit, 502 when the upstream host
// refuses, 504 when it takes the connection but never answers; in both
// relay modes, from the built program.
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/thread.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/status_page.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 20000;

enum class upstream_kind { refusing, silent, holding_the_only_slot };

struct answer_case {
    const char* name;
    upstream_kind upstream;
    int status;
};

constexpr answer_case answer_cases[] = {
    {"an upstream host that refuses", upstream_kind::refusing, 502},
    {"an upstream host that never answers", upstream_kind::silent, 504},
    {"no thread free", upstream_kind::holding_the_only_slot, 503},
};

class StatusAnswer : public ::testing::TestWithParam<bool> {
protected:
    // A relay in the mode of the parameter; MaxThreads 4 lets one client
    // in at a time.
    std::unique_ptr<valtro_process> start_relay(std::uint16_t upstream_port, int request_timeout) {
        port_ = free_loopback_port();
        const std::string dir = make_work_dir();
        write_file(dir + "/valtro.cfg", "Port " + std::to_string(port_) + "\nProxy 127.0.0.1\nProxyPort " +
                                            std::to_string(upstream_port) + "\nMaxThreads 4\nRequestTimeout " +
                                            std::to_string(request_timeout) + "\n" +
                                            (GetParam() ? "OneThread on\n" : "") + "Log valtro.log\nUnattended yes\n");
        auto relay = std::make_unique<valtro_process>(std::vector<std::string>{"valtro.cfg"}, dir);
        EXPECT_TRUE(wait_for_listener(port_, WAIT_MS)) << relay->error_text();
        return relay;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::uint16_t port_ = 0;
};

std::string mode_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "OneThread" : "TwoThreads"; }

// Every case releases the origin when it ends; this only bounds a case
// that failed on its way.
constexpr int SLOT_HOLD_MS = 60000;

// The origin every case points the relay at: silent for every connection,
// or, for the slot case, holding the first client until released.
connection_script silent_origin(latched_event& release) {
    return [&release](origin_connection& c) {
        c.read_request();
        release.wait_for_milliseconds(SLOT_HOLD_MS);
        c.close();
    };
}

// A second ends the wait for a silent host soon; the client holding the
// only slot must keep it however long a loaded machine takes to start the
// browser, so its answer waits far longer.
int request_timeout_for(const answer_case& c) { return c.upstream == upstream_kind::silent ? 1 : 60; }

std::string dump_dom_command(const std::string& url, const std::string& profile) {
    return "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
           "--disable-component-update --disable-sync --disable-default-apps --disable-extensions "
           "--user-data-dir=" + shell_quoted(profile) + " --dump-dom " + shell_quoted(url);
}

// The first client, which takes the only slot, stays connected while the
// case runs.
owned_socket take_the_only_slot(std::uint16_t port, origin_server& origin) {
    owned_socket first(connect_loopback(port));
    EXPECT_TRUE(send_text(first.get(), "GET /slow HTTP/1.0\r\nHost: example.test\r\n\r\n"));
    EXPECT_TRUE(origin.wait_connections(1));
    return first;
}

TEST_P(StatusAnswer, CurlSeesTheStatusPageAndTheConnectionClosing) {
    for (const answer_case& c : answer_cases) {
        SCOPED_TRACE(c.name);
        latched_event release;
        origin_server origin(silent_origin(release));
        const std::uint16_t upstream = c.upstream == upstream_kind::refusing ? free_loopback_port() : origin.port();
        const auto relay = start_relay(upstream, request_timeout_for(c));
        owned_socket first;
        if (c.upstream == upstream_kind::holding_the_only_slot) first = take_the_only_slot(port_, origin);
        const command_result got = run_shell("curl -s -i --max-time 15 " + shell_quoted(url()), relay->work_dir());
        EXPECT_EQ(got.status, 0) << got.errors;
        EXPECT_TRUE(is_status_answer(got.output, c.status)) << got.output;
        if (c.status == 503) {
            EXPECT_NE(got.output.find("\r\nRetry-After: "), std::string::npos) << got.output;
        }
        release.set();
        relay->send_signal(SIGTERM);
        EXPECT_EQ(relay->wait_exit(WAIT_MS), SIGTERM);
    }
}

TEST_P(StatusAnswer, ChromiumShowsTheStatusPage) {
    if (!command_exists("chromium")) {
        if (tools_required()) FAIL() << "chromium is required under CI";
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    }
    for (const answer_case& c : answer_cases) {
        SCOPED_TRACE(c.name);
        latched_event release;
        origin_server origin(silent_origin(release));
        const std::uint16_t upstream = c.upstream == upstream_kind::refusing ? free_loopback_port() : origin.port();
        const auto relay = start_relay(upstream, request_timeout_for(c));
        owned_socket first;
        if (c.upstream == upstream_kind::holding_the_only_slot) first = take_the_only_slot(port_, origin);
        const std::string profile = make_work_dir(false);
        const command_result dom = run_shell(dump_dom_command(url(), profile), relay->work_dir());
        std::filesystem::remove_all(profile);
        EXPECT_EQ(dom.status, 0) << dom.errors;
        EXPECT_NE(dom.output.find("<h1>" + std::to_string(c.status) + " "), std::string::npos) << dom.output;
        release.set();
        relay->send_signal(SIGTERM);
        EXPECT_EQ(relay->wait_exit(WAIT_MS), SIGTERM);
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, StatusAnswer, ::testing::Bool(), mode_name);

}  // namespace
