// HTTPS to the upstream host: a real nginx with TLS on a loopback port,
// its certificates from a throwaway authority, and curl as the browser
// speaking plain HTTP to the built relay.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "tests/support/curl_batch.h"
#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/nginx_server.h"
#include "tests/support/relay_in_front.h"
#include "tests/support/shell_command.h"
#include "tests/support/status_page.h"
#include "tests/support/throwaway_pki.h"
#include "tests/support/tls_peer.h"
#include "tests/support/valtro_process.h"

namespace {

// Checks what a plain HTTP client gets when the relay speaks TLS to its upstream: bodies,
// rewritten headers, refusals with their log lines, and an early end of a body. Each test calls
// start(), which brings up nginx with a chosen certificate, fills its root and then starts the
// relay on nginx's port, or calls start_relay() alone to put the relay before another TLS peer.
// Requests mostly go through fetch(), after which the tests read the bodies, headers.txt in the
// work directory and the relay's log. The fixture runs once per threading mode, and a separate
// test covers a start-up that fails.
constexpr int timeout_ms = 15000;

// The authority is made on the first call and shared by every later test of this process, since a
// function-local static is initialized once. A failure to make it is kept in its error field,
// which SetUp checks.
const throwaway_pki& pki() {
    static const throwaway_pki made = make_throwaway_pki();
    return made;
}

std::string cp1251_page() {
    // Only the prose needs converting, because the markup around it is ASCII and has the same
    // bytes in CP 1251. One copy is 58 bytes in that page, so the loop stops after 156 copies, at
    // 9048 bytes.
    const std::string prose = iconv_convert("Съешь же ещё этих мягких французских булок, да выпей чаю. ", "UTF-8", "CP1251");
    std::string body;
    while (body.size() < 9000) body += prose;
    return "<html><head><title>test</title></head><body>\n" + body + "\n</body></html>\n";
}

std::string binary_bytes() {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    // As 131 is odd, any 256 bytes in a row hold each byte value once: 7, 138, 13 and so on. A
    // charset conversion wrongly applied to the image would therefore show in an exact comparison.
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

// The key is localhost's whichever certificate is given, so a certificate passed here must belong
// to that key or nginx will not start. The /senders and /host locations put request headers into
// the body, which lets a test read what the relay sent upstream. For /relative, nginx by default
// completes the address itself, taking the name from the Host line.
std::string server_block(const std::string& cert) {
    return "    listen 127.0.0.1:@PORT@ ssl;\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " +
           pki().localhost_key + ";\n    root @ROOT@;\n    location /declared/ { charset windows-1251; }\n" +
           "    location = /moved { add_header Strict-Transport-Security \"max-age=31536000\" always;\n" +
           "      return 302 https://localhost:@PORT@/x; }\n" +
           "    location = /senders { return 200 \"origin=$http_origin referer=$http_referer\\n\"; }\n" +
           "    location = /host { return 200 \"host=$http_host\\n\"; }\n" +
           "    location = /relative { return 302 /x; }\n";
}

// Returns the first such line whole, name included and without its CRLF, or an empty string if
// there is none. The match is case-sensitive and starts after a line break, so the name cannot
// match inside another value. For "HTTP/1.1 302 Found\r\nLocation: /x\r\n" the break is at 18, the
// line starts at 20 and 12 characters are returned.
std::string header_line(const std::string& headers, const std::string& name) {
    const std::size_t at = headers.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const std::size_t start = at + 2;
    return headers.substr(start, headers.find("\r\n", start) - start);
}

// The name becomes the suffix of the test's name, and the option goes last into the relay's
// configuration.
struct relay_mode {
    const char* name;
    const char* option;  // a configuration line
};

class NginxTlsRelay : public ::testing::TestWithParam<relay_mode> {
protected:
    // Starts no server, because the certificate and the TLS lines differ from test to test.
    // Missing tools skip the test, or fail it where nginx_required() says so.
    void SetUp() override {
        if (nginx_binary().empty() || !command_exists("openssl") || !command_exists("curl")) {
            if (nginx_required()) FAIL() << "nginx, openssl or curl is not installed";
            GTEST_SKIP() << "nginx, openssl or curl is not installed";
        }
        ASSERT_TRUE(pki().error.empty()) << pki().error;
        dir_ = make_work_dir();
    }

    // The pages are written after the server object exists because its root() tells where they
    // belong, and the relay comes last because it needs nginx's port.
    void start(const std::string& cert, const std::string& tls_lines) {
        nginx_ = std::make_unique<nginx_server>(dir_ + "/nginx", server_block(cert));
        std::filesystem::create_directories(nginx_->root() + "/declared");
        write_file(nginx_->root() + "/declared/page.html", cp1251_page());
        write_file(nginx_->root() + "/image.png", binary_bytes());
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
        start_relay(nginx_->port(), tls_lines);
    }

    // Every line in tls_lines must end with a newline, since the mode's option is appended
    // straight after it. The value of proxy_ is read here, so a test that changes it must do so
    // before starting.
    void start_relay(std::uint16_t upstream_port, const std::string& tls_lines) {
        relay_ = std::make_unique<relay_in_front>(dir_, upstream_port,
                                                  "ProxyTls on\n" + tls_lines + GetParam().option + "\n", proxy_);
        ASSERT_TRUE(relay_->listening()) << relay_->error_text();
    }

    // One curl for all paths: its connection count and each body.
    std::vector<std::string> fetch(const std::vector<std::string>& paths, int* connections,
                                   const std::string& curl_options = "") {
        // The extra options reach a shell command line as they are, so callers quote values that
        // hold spaces.
        const curl_batch got =
            fetch_with_one_curl(dir_, "-s --max-time 20 --http1.1 " + curl_options, relay_->urls(paths));
        *connections = got.connections;
        return got.bodies;
    }

    std::string log_text() const { return relay_->log_text(); }

    std::string dir_;
    std::unique_ptr<nginx_server> nginx_;
    // Declared after nginx_, so it is destroyed first and the relay does not outlive its upstream
    // during teardown.
    std::unique_ptr<relay_in_front> relay_;
    std::string proxy_ = "localhost";  // the Proxy value
};

TEST_P(NginxTlsRelay, PagesAndBinariesComeOverOneKeptAliveConnectionWithTheCaGiven) {
    start(pki().localhost_cert, "ProxyCaFile " + pki().ca_file + "\n");
    int connections = 0;
    // The binary sits between two requests for the same page, so conversion state carried over
    // from one answer to the next would spoil the second or the third body.
    const auto got = fetch({"/declared/page.html", "/image.png", "/declared/page.html"}, &connections);
    EXPECT_EQ(connections, 1);
    const std::string koi8 = iconv_convert(cp1251_page(), "CP1251", "KOI8-R");
    EXPECT_EQ(got[0], koi8);
    EXPECT_EQ(got[1], binary_bytes());
    EXPECT_EQ(got[2], koi8);
    const std::string headers = read_file(dir_ + "/headers.txt");
    // The line break right after text/html matters: nginx labels this page windows-1251, and that
    // label must be gone once the text is KOI-8.
    EXPECT_NE(headers.find("Content-Type: text/html\r\n"), std::string::npos) << headers;
    EXPECT_EQ(log_text().find("TLS problem"), std::string::npos) << log_text();
}

// Many connections at once, each with its own handshake; in the event-loop
// mode they share the workers' loops. HTTP/1.0, so that each body runs to
// the close. The thread modes take fewer, within
// MaxThreads.
TEST_P(NginxTlsRelay, ManyConnectionsAtOnceEachGetTheirPageWhole) {
    start(pki().localhost_cert, "ProxyCaFile " + pki().ca_file + "\n");
    // Calling rfind with position 0 tests for a prefix: "Workers 2" matches and gives 150 clients,
    // while "OneThread on" gives 60.
    const bool event_loop = std::string(GetParam().option).rfind("Workers", 0) == 0;
    const int count = event_loop ? 150 : 60;
    std::vector<owned_socket> clients;
    // All clients connect before any of them sends, so the connections are really open together.
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(connect_loopback(relay_->port()));
        ASSERT_TRUE(clients.back().valid()) << i;
    }
    for (const owned_socket& c : clients) {
        ASSERT_TRUE(send_text(c.get(), "GET /declared/page.html HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    }
    const std::string koi8 = iconv_convert(cp1251_page(), "CP1251", "KOI8-R");
    int whole = 0;
    for (const owned_socket& c : clients) {
        const std::string got = receive_until_close(c.get(), timeout_ms);
        const std::size_t body = got.find("\r\n\r\n");
        // The npos check must come first, as npos + 4 would wrap round to 3 and compare from the
        // middle of the status line.
        whole += body != std::string::npos && got.substr(body + 4) == koi8 ? 1 : 0;
    }
    EXPECT_EQ(whole, count) << log_text();
    EXPECT_EQ(log_text().find("TLS problem"), std::string::npos) << log_text();
}

// The close report is searched for from the problem line onward, so the order of the two is
// checked as well. Callers wait for "Connection closed" before they take the log, because the
// browser may have its 502 page before that line is written.
void expect_refused(const std::vector<std::string>& bodies, const std::string& log, const char* line) {
    EXPECT_TRUE(is_status_page(bodies[0], 502)) << bodies[0];
    const std::size_t problem = log.find(line);
    EXPECT_NE(problem, std::string::npos) << log;
    // Like a refused connect: the close report follows with zero counts.
    EXPECT_NE(log.find("Connection closed (client: 0->0 proxy: 0->0) .", problem), std::string::npos) << log;
}

TEST_P(NginxTlsRelay, ARedirectToTheSiteNamesTheRelayAndPinningIsCut) {
    start(pki().localhost_cert, "ProxyCaFile " + pki().ca_file + "\n");
    int connections = 0;
    fetch({"/moved"}, &connections);
    const std::string headers = read_file(dir_ + "/headers.txt");
    // Both the scheme and the port change: nginx answered with https and its own port.
    EXPECT_EQ(header_line(headers, "Location"), "Location: http://localhost:" + std::to_string(relay_->port()) + "/x")
        << headers;
    EXPECT_EQ(headers.find("Strict-Transport-Security"), std::string::npos) << headers;
}

// Reached by its address, the site is still named by ProxyServerName in
// the Host line, so the redirects it makes from it name the site too and
// come to the browser naming the relay.
TEST_P(NginxTlsRelay, ASiteReachedByItsAddressIsNamedInTheHostLineAndItsRedirectsNameTheRelay) {
    // Has to be set before start(), which hands it to the relay.
    proxy_ = "127.0.0.1";
    start(pki().localhost_cert, "ProxyCaFile " + pki().ca_file + "\nProxyServerName localhost\n");
    int connections = 0;
    const auto got = fetch({"/host", "/relative"}, &connections);
    // The port is nginx's, not the one the client connected to.
    EXPECT_EQ(got[0], "host=localhost:" + std::to_string(nginx_->port()) + "\n");
    const std::string headers = read_file(dir_ + "/headers.txt");
    EXPECT_EQ(header_line(headers, "Location"), "Location: http://localhost:" + std::to_string(relay_->port()) + "/x")
        << headers;
}

TEST_P(NginxTlsRelay, OriginAndRefererNamingTheRelayReachTheSiteAsItsOwnOrigin) {
    start(pki().localhost_cert, "ProxyCaFile " + pki().ca_file + "\n");
    int connections = 0;
    const std::string site = "https://localhost:" + std::to_string(nginx_->port());
    // By HostName and by HostIp (its default here), as a browser names the
    // relay it was pointed at.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        const std::string relay = "http://" + host + ":" + std::to_string(relay_->port());
        const auto got = fetch({"/senders"}, &connections,
                               "-H 'Origin: " + relay + "' -H 'Referer: " + relay + "/declared/page.html'");
        // Only the origin part is exchanged; the Referer keeps its path.
        EXPECT_EQ(got[0], "origin=" + site + " referer=" + site + "/declared/page.html\n") << host;
    }
}

TEST_P(NginxTlsRelay, WithoutTheCaTheConnectionIsRefusedWithTheLogLine) {
    // With no ProxyCaFile line, the throwaway authority is unknown to the relay and the chain
    // cannot be verified.
    start(pki().localhost_cert, "");
    int connections = 0;
    const auto got = fetch({"/declared/page.html"}, &connections);
    ASSERT_TRUE(wait_until([&] { return log_text().find("Connection closed") != std::string::npos; }, timeout_ms));
    expect_refused(got, log_text(), "TLS problem with proxy (unable to get local issuer certificate) .");
}

TEST_P(NginxTlsRelay, ACertificateForAnotherNameIsRefusedWithTheLogLine) {
    // The authority is given here, so the chain verifies and only the name check can refuse.
    start(pki().other_cert, "ProxyCaFile " + pki().ca_file + "\n");
    int connections = 0;
    const auto got = fetch({"/declared/page.html"}, &connections);
    ASSERT_TRUE(wait_until([&] { return log_text().find("Connection closed") != std::string::npos; }, timeout_ms));
    expect_refused(got, log_text(), "TLS problem with proxy (hostname mismatch) .");
    // The relay keeps serving: the next client is refused the same way.
    fetch({"/image.png"}, &connections);
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string log = log_text();
            // The first and last positions differ only when the text occurs at least twice; with
            // no occurrence both are npos and the wait goes on.
            return log.find("hostname mismatch") != log.rfind("hostname mismatch");
        },
        timeout_ms));
}

// openssl s_server -HTTP sends a prepared response file as it is and then
// its close-notify: here in the middle of a body whose length says more.
TEST_P(NginxTlsRelay, ACloseNotifyInTheMiddleOfABodyEndsThatConnectionOnly) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    // The head promises 1000 bytes but only 100 follow, so the relay meets the close-notify 900
    // bytes early.
    write_file(dir_ + "/short.bin", head + "Content-Length: 1000\r\n\r\n" + std::string(100, 'a'));
    write_file(dir_ + "/whole.bin", head + "Content-Length: 5\r\n\r\nwhole");
    tls_peer peer(pki().localhost_cert, pki().localhost_key, {"-HTTP"}, dir_, 2);
    ASSERT_TRUE(peer.ready());
    // No nginx takes part: the relay is pointed straight at the openssl peer.
    start_relay(peer.port(), "ProxyCaFile " + pki().ca_file + "\n");
    int connections = 0;
    EXPECT_EQ(fetch({"/short.bin"}, &connections)[0], std::string(100, 'a')) << log_text() << peer.output();
    ASSERT_TRUE(wait_until([&] { return log_text().find("Connection closed") != std::string::npos; }, timeout_ms));
    const std::string log = log_text();
    const std::size_t closed = log.find("Proxy close connection .");
    EXPECT_NE(closed, std::string::npos) << log;
    EXPECT_NE(log.find("Connection closed (client: ", closed), std::string::npos) << log;
    // A close-notify is an orderly end of TLS, so it must not be logged as a TLS problem even
    // though the body is short.
    EXPECT_EQ(log.find("TLS problem"), std::string::npos) << log;
    // The relay goes on serving.
    EXPECT_EQ(fetch({"/whole.bin"}, &connections)[0], "whole") << log_text() << peer.output();
}

// The lambda gives each run its mode's name instead of a number; these names must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Modes, NginxTlsRelay,
                         ::testing::Values(relay_mode{"OneThread", "OneThread on"},
                                           relay_mode{"WithoutOneThread", "OneThread off"},
                                           relay_mode{"Workers", "Workers 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(TlsStartup, AnUnusableCaFileEndsStartUpWithItsReason) {
    const std::string dir = make_work_dir();
    // The file missing.pem is not created in this fresh directory, so loading it has to fail. No
    // upstream is needed, because the relay must exit before serving.
    write_file(dir + "/valtro.cfg", "Port " + std::to_string(free_loopback_port()) +
                                        "\nProxyTls on\nProxyCaFile missing.pem\nUnattended on\n");
    valtro_process relay({"valtro.cfg"}, dir);
    EXPECT_EQ(relay.wait_exit(timeout_ms), 255);
    // Only the start of the message is compared, leaving the detail after it free.
    EXPECT_EQ(relay.error_text().rfind("Proxy TLS setup failed (cannot load CA file", 0), 0U) << relay.error_text();
}

}  // namespace
