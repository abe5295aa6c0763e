// How a connection over TLS ends, in both relay modes, as over plain TCP:
// the idle time-out logged before the close report, a shutdown signal that
// ends the program while a connection waits on the site, and a handshake
// that never ends.
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ssl.h>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/scripted_tls_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/throwaway_pki.h"
#include "tests/support/status_page.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 15000;
const std::string REQUEST = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

const throwaway_pki& pki() {
    static const throwaway_pki made = make_throwaway_pki();
    return made;
}

// Reads the request and never answers; its read ends when the relay
// closes the connection.
void silent_site(scripted_tls_connection& c) {
    std::string got;
    if (c.read_until(got, "\r\n\r\n")) c.read_until(got, "never comes");
}

struct relay_mode {
    const char* name;
    const char* option;  // a configuration line
};

class TlsRelayEnd : public ::testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        if (!command_exists("openssl")) {
            if (tools_required()) FAIL() << "openssl is not installed";
            GTEST_SKIP() << "openssl is not installed";
        }
        ASSERT_TRUE(pki().error.empty()) << pki().error;
        site_ = std::make_unique<scripted_tls_server>(pki().localhost_cert, pki().localhost_key, TLS1_3_VERSION,
                                                      silent_site);
        port_ = free_loopback_port();
        const std::string dir = make_work_dir();
        write_file(dir + "/valtro.cfg", "Port " + std::to_string(port_) + "\nProxy localhost\nProxyPort " +
                                            std::to_string(site_->port()) + "\nProxyTls on\nProxyCaFile " +
                                            pki().ca_file + "\nIdleTimeout 1\nLog valtro.log\n" +
                                            GetParam().option + "\n");
        relay_ = std::make_unique<valtro_process>(std::vector<std::string>{"valtro.cfg"}, dir);
        ASSERT_TRUE(wait_for_listener(port_, WAIT_MS)) << relay_->error_text();
        client_.reset(connect_loopback(port_));
        ASSERT_TRUE(send_text(client_.get(), REQUEST));
    }

    std::string log() const { return relay_->file_text("valtro.log"); }

    std::unique_ptr<scripted_tls_server> site_;
    std::unique_ptr<valtro_process> relay_;
    owned_socket client_;
    std::uint16_t port_ = 0;
};

TEST_P(TlsRelayEnd, AnIdleConnectionTimesOutBeforeItsCloseReport) {
    ASSERT_TRUE(wait_until([&] { return log().find("Connection closed (client: ") != std::string::npos; }, WAIT_MS))
        << log();
    const std::string text = log();
    const std::size_t time_out = text.find("Time-out (idle) .");
    ASSERT_NE(time_out, std::string::npos) << text;
    const std::string request_bytes = std::to_string(REQUEST.size());
    EXPECT_NE(text.find("Connection closed (client: " + request_bytes + "->" + request_bytes + " proxy: 0->0) .",
                        time_out),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("TLS problem"), std::string::npos) << text;
    EXPECT_EQ(receive_until_close(client_.get(), WAIT_MS), "");
    // The site saw the connection end.
    EXPECT_TRUE(site_->wait_done(WAIT_MS));
    relay_->send_signal(SIGTERM);
    EXPECT_EQ(relay_->wait_exit(WAIT_MS), SIGTERM);
}

TEST_P(TlsRelayEnd, AShutdownSignalEndsTheProgramWhileAConnectionWaits) {
    ASSERT_TRUE(wait_until([&] { return log().find("New connection") != std::string::npos; }, WAIT_MS)) << log();
    relay_->send_signal(SIGTERM);
    EXPECT_EQ(relay_->wait_exit(WAIT_MS), SIGTERM) << log();
}

// A body that ends at the close, which over TLS is the close-notify: the
// relay converts every text it has from a site over TLS, so it frames the
// client's response itself and must end the client's connection at once.
class TlsCloseDelimited : public ::testing::TestWithParam<relay_mode> {};

const std::string CLOSE_DELIMITED_BODY = "<html><body><p>Hello from the site.</p></body></html>";

void close_delimited_site(scripted_tls_connection& c) {
    std::string got;
    if (!c.read_until(got, "\r\n\r\n")) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + CLOSE_DELIMITED_BODY);
    c.close_notify();
}

TEST_P(TlsCloseDelimited, TheClientIsReleasedWhenTheSiteEndsTheBody) {
    if (!command_exists("openssl")) {
        if (tools_required()) FAIL() << "openssl is not installed";
        GTEST_SKIP() << "openssl is not installed";
    }
    ASSERT_TRUE(pki().error.empty()) << pki().error;
    scripted_tls_server site(pki().localhost_cert, pki().localhost_key, TLS1_3_VERSION, close_delimited_site);
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    // The idle limit lies past the wait below: only a prompt end passes.
    write_file(dir + "/valtro.cfg", "Port " + std::to_string(port) + "\nProxy localhost\nProxyPort " +
                                        std::to_string(site.port()) + "\nProxyTls on\nProxyCaFile " + pki().ca_file +
                                        "\nIdleTimeout 60\nLog valtro.log\n" + GetParam().option + "\n");
    valtro_process relay({"valtro.cfg"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    owned_socket client(connect_loopback(port));
    ASSERT_TRUE(send_text(client.get(), REQUEST));
    const std::string got = receive_until_close(client.get(), WAIT_MS);
    EXPECT_NE(got.find("Hello from the site."), std::string::npos) << got;
    EXPECT_TRUE(wait_until([&] { return relay.file_text("valtro.log").find("Connection closed") != std::string::npos; },
                           WAIT_MS))
        << relay.file_text("valtro.log");
    EXPECT_EQ(relay.file_text("valtro.log").find("Time-out"), std::string::npos) << relay.file_text("valtro.log");
    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsCloseDelimited,
                         ::testing::Values(relay_mode{"OneThread", "OneThread on"},
                                           relay_mode{"TwoThreads", "OneThread off"}),
                         [](const ::testing::TestParamInfo<relay_mode>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Modes, TlsRelayEnd,
                         ::testing::Values(relay_mode{"OneThread", "OneThread on"},
                                           relay_mode{"TwoThreads", "OneThread off"},
                                           relay_mode{"Workers", "Workers 2"}),
                         [](const auto& info) { return std::string(info.param.name); });


// A site that takes the connection but never answers the client's hello
// is refused like one that cannot be reached, once the idle time is up.
TEST(TlsRelayHandshake, ASiteThatNeverAnswersTheHandshakeIsRefusedOnceIdle) {
    origin_server site([](origin_connection& o) {
        // More than a client hello: the read lasts until the relay gives up.
        o.read_bytes(1 << 20, WAIT_MS);
    });
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.cfg", "Port " + std::to_string(port) + "\nProxy localhost\nProxyPort " +
                                        std::to_string(site.port()) + "\nProxyTls on\nIdleTimeout 1\nLog valtro.log\n");
    valtro_process relay({"valtro.cfg"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    owned_socket client(connect_loopback(port));
    ASSERT_TRUE(send_text(client.get(), REQUEST));
    const std::string answer = receive_until_close(client.get(), WAIT_MS);
    EXPECT_TRUE(is_status_answer(answer, 502)) << answer;
    ASSERT_TRUE(wait_until(
        [&] { return relay.file_text("valtro.log").find("Connection closed") != std::string::npos; }, WAIT_MS));
    const std::string log = relay.file_text("valtro.log");
    const std::size_t problem = log.find("TLS problem with proxy (handshake timed out) .");
    ASSERT_NE(problem, std::string::npos) << log;
    EXPECT_NE(log.find("Connection closed (client: 0->0 proxy: 0->0) .", problem), std::string::npos) << log;
    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

}  // namespace
