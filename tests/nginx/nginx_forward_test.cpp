// The relay as an old browser's proxy in front of a site that answers only
// over HTTPS: its plain port redirects every page to https, a real nginx
// serves the pages with a certificate from a throwaway authority, and
// curl, lynx and headless Chromium ask the relay as their HTTP proxy.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"
#include "tests/support/origin_server.h"
#include "tests/support/relay_in_front.h"
#include "tests/support/shell_command.h"
#include "tests/support/throwaway_pki.h"
#include "tests/support/valtro_process.h"

namespace {

// Bounds the wait in start() for the relay's log to say its threads run; curl has its own limit of
// 10 seconds per fetch.
constexpr int WAIT_MS = 15000;
const std::string PAGE_TEXT = "Привет с сайта, что говорит только по HTTPS";

// Made on the first call and shared by every test in the process, so a failure to make it stays in
// `error` for all of them. SetUp() makes its first call only after it has checked for the tools.
const throwaway_pki& pki() {
    static const throwaway_pki made = make_throwaway_pki();
    return made;
}

// The plain port of the site: every request is sent to the same path on
// the TLS port.
connection_script redirecting_to(std::uint16_t tls_port) {
    // The port is captured by value because the returned script runs after this function has
    // ended. The loop answers request after request on one connection, until an empty request or a
    // failed send ends it.
    return [tls_port](origin_connection& c) {
        for (std::string request = c.read_request(); !request.empty(); request = c.read_request()) {
            // Cuts out what stands between the first two spaces: in "GET /page.html HTTP/1.1"
            // start is 4, the second space is at 14, and the 10 characters between are
            // "/page.html". The Location below comes out right only if the request line carries a
            // path, not a full URL.
            const std::size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            // The zero Content-Length ends the reply without closing the connection, so another
            // request can follow on it.
            const std::string reply = "HTTP/1.1 301 Moved Permanently\r\nLocation: https://localhost:" +
                                      std::to_string(tls_port) + path + "\r\nContent-Length: 0\r\n\r\n";
            if (!c.send_chunks(reply)) return;
        }
    };
}

// The /session page shows one of these two. The curl and lynx tests look for the text in KOI8-R,
// the Chromium test for the UTF-8 as written here.
const std::string SESSION_KEPT = "Сессия сохранена";
const std::string SESSION_LOST = "Сессия потеряна";

// Besides the files: a page that pins the site to HTTPS and sets a cookie
// for HTTPS alone, then redirects to a page that shows whether the cookie
// came back.
std::string session_locations() {
    // /links.html is a file under the root and gets only its headers here, while /start and
    // /session are answered by the configuration alone. In /session the `if` returns first when
    // the cookie s is 1, and the second return serves every other case. @PORT@ stays a mark
    // because the port is known only from the nginx_server built with this text.
    return "    location = /links.html {\n"
           "      add_header Strict-Transport-Security \"max-age=31536000\" always;\n"
           "      add_header Content-Security-Policy \"default-src 'self'; upgrade-insecure-requests\" always;\n"
           "    }\n"
           "    location = /start {\n"
           "      add_header Set-Cookie \"s=1; Secure; SameSite=None\" always;\n"
           "      add_header Strict-Transport-Security \"max-age=31536000\" always;\n"
           "      return 302 https://localhost:@PORT@/session;\n"
           "    }\n"
           "    location = /session {\n"
           "      default_type text/html;\n"
           "      if ($cookie_s = \"1\") { return 200 \"<html><body><p>" + SESSION_KEPT + "</p></body></html>\"; }\n"
           "      return 200 \"<html><body><p>" + SESSION_LOST + "</p></body></html>\";\n"
           "    }\n";
}

// The key is localhost_key whichever certificate is passed, so each certificate must belong to
// that key: nginx does not start with a pair that does not match. `charset utf-8` has nginx
// declare the pages' encoding in their Content-Type.
std::string tls_site_block(const std::string& cert) {
    return "    listen 127.0.0.1:@PORT@ ssl;\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " +
           pki().localhost_key + ";\n    root @ROOT@;\n    charset utf-8;\n" + session_locations();
}

// One way to run the relay. Each test runs once per value, and start() puts `option` into the
// configuration.
struct relay_mode {
    const char* name;
    const char* option;  // the configuration line that picks it
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// relay_mode; failures then show the mode's name.
void PrintTo(const relay_mode& m, std::ostream* out) { *out << m.name; }

// SetUp() only checks the tools and makes the directory. Each test then calls start() with the
// certificate it needs, and must do so before it uses the log, the URLs or the browsers, since
// these go through pointers that start() fills.
class forward_to_https_site : public ::testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        // A missing tool skips the test, or fails it where nginx_required() holds. Both macros
        // return from SetUp(), and the test body is then not run.
        if (nginx_binary().empty() || !command_exists("openssl") || !command_exists("curl")) {
            if (nginx_required()) FAIL() << "nginx, openssl or curl is not installed";
            GTEST_SKIP() << "nginx, openssl or curl is not installed";
        }
        ASSERT_TRUE(pki().error.empty()) << pki().error;
        dir_ = make_work_dir();
    }

    // nginx with the certificate, the plain port redirecting to it, and
    // the relay; false when one of them did not come up.
    bool start(const std::string& cert) {
        // nginx comes first because its port goes into the links, the plain port's redirects and
        // led_back_url(). The pages can be written only once root() is known.
        site_ = std::make_unique<nginx_server>(dir_, tls_site_block(cert));
        std::filesystem::create_directories(site_->root());
        write_file(site_->root() + "/page.html", "<html><body><p>" + PAGE_TEXT + "</p></body></html>\n");
        // One link is lower-case in double quotes, the other upper-case in single quotes, so the
        // rewriting of links is tried on both spellings.
        write_file(site_->root() + "/links.html", "<html><body><a href=\"" + tls_url("/page.html") + "\">" + PAGE_TEXT +
                                                      "</a> <a href='HTTPS://localhost:" + std::to_string(site_->port()) +
                                                      "/start'>start</a></body></html>\n");
        // Returning here leaves relay_ empty, which makes failure_text() fall back to nginx's
        // error log.
        if (!site_->ready()) return false;
        plain_ = std::make_unique<origin_server>(redirecting_to(site_->port()));
        // The relay is given no port of a site, as it takes the site from each request.
        // ProxyCaFile names the throwaway authority, without which localhost's certificate could
        // not be verified.
        relay_ = std::make_unique<relay_in_front>(dir_, 0,
                                                  "Forward = yes\nForwardAllow = 127.0.0.0/8,::1\nProxyCaFile = " +
                                                      pki().ca_file + "\nToCharset = 0\nUnattended = yes\n" +
                                                      GetParam().option + "\n");
        // A listening port is not enough: the tests wait until the log also reports the threads.
        // If the port never opens, the log is not waited for.
        return relay_->listening() &&
               wait_until([&] { return log().find("threads started") != std::string::npos; }, WAIT_MS);
    }
    std::string log() const { return relay_->log_text(); }
    // Reports on the last part that start() got to: the relay if it was made, else nginx, else
    // nothing.
    std::string failure_text() const { return relay_ ? relay_->error_text() : site_ ? site_->error_log() : ""; }
    std::string page_url(const std::string& path = "/page.html") const {
        return "http://localhost:" + std::to_string(plain_->port()) + path;
    }
    std::string tls_url(const std::string& path) const { return "https://localhost:" + std::to_string(site_->port()) + path; }
    // The same page as the browser is sent to it: plain HTTP, through the relay.
    std::string led_back_url(const std::string& path) const {
        return "http://localhost:" + std::to_string(site_->port()) + path;
    }
    std::string proxy() const { return relay_->url(""); }
    // Every call is a new curl process, so whatever carries over from one fetch to the next is
    // remembered by the relay. `options` reaches the shell unquoted and may hold several; without
    // a URL the plain port's /page.html is fetched.
    command_result curl(const std::string& options, const std::string& url = {}) {
        return run_shell("curl -s --max-time 10 " + options + " -x " + proxy() + " " +
                             shell_quoted(url.empty() ? page_url() : url),
                         dir_);
    }
    command_result chromium_dom(const std::string& url) {
        // A fresh profile for each run keeps cookies, cache and HTTPS pins of one run out of the
        // next.
        const std::string profile = make_work_dir(false);
        // Chromium goes around a proxy for loopback names unless told not to.
        const command_result dom = run_shell(
            "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
            "--disable-component-update --disable-sync --disable-default-apps --disable-extensions "
            "--proxy-server=" + proxy() + " --proxy-bypass-list='<-loopback>' --user-data-dir=" + shell_quoted(profile) +
                " --dump-dom " + shell_quoted(url),
            dir_);
        std::filesystem::remove_all(profile);
        return dom;
    }

    // Members are destroyed in reverse order, so the relay goes before the two servers it talks
    // to, and nginx goes last.
    std::string dir_;
    std::unique_ptr<nginx_server> site_;
    std::unique_ptr<origin_server> plain_;
    std::unique_ptr<relay_in_front> relay_;
};

// No name generator is given, so the test names end in 0, 1 and 2 in this order.
INSTANTIATE_TEST_SUITE_P(relay_modes, forward_to_https_site,
                         ::testing::Values(relay_mode{"two_threads", "OneThread = no"},
                                           relay_mode{"one_thread", "OneThread = yes"},
                                           relay_mode{"event_workers", "Workers = 1"}));

TEST_P(forward_to_https_site, curl_reads_the_page_in_koi8_and_the_site_is_remembered_as_https_only) {
    ASSERT_TRUE(start(pki().localhost_cert)) << failure_text();
    const std::string expected = iconv_convert(PAGE_TEXT, "UTF-8", "KOI8-R");
    const command_result first = curl("-i");
    // With -i the headers come before the body, and rfind from position 0 matches only at the very
    // start. A 200 here means the relay followed the 301 itself instead of handing it to curl.
    EXPECT_EQ(first.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first.output;
    EXPECT_NE(first.output.find(expected), std::string::npos) << first.output;
    EXPECT_NE(log().find("answers over HTTPS only"), std::string::npos) << log();
    // Remembered: the next request goes over TLS at once.
    const command_result second = curl("");
    EXPECT_NE(second.output.find(expected), std::string::npos) << second.output;
    // The count covers both fetches: the first made the one plain connection, and a second one
    // would make it 2.
    EXPECT_EQ(plain_->connections(), 1u);
}

TEST_P(forward_to_https_site, lynx_with_http_proxy_set_reads_the_page) {
    if (!command_exists("lynx")) {
        if (nginx_required()) FAIL() << "lynx is not installed";
        GTEST_SKIP() << "lynx is not installed";
    }
    ASSERT_TRUE(start(pki().localhost_cert)) << failure_text();
    // The wide page keeps the sentence on one line so it can be found whole. With both charsets
    // set to koi8-r lynx has nothing to translate, and its output can be compared with the KOI8-R
    // bytes.
    const command_result r = run_shell("http_proxy=" + proxy() + "/ lynx -dump -nolist -width=400 -assume_charset=koi8-r -display_charset=koi8-r " +
                                           shell_quoted(page_url()),
                                       dir_);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find(iconv_convert(PAGE_TEXT, "UTF-8", "KOI8-R")), std::string::npos) << r.output;
}

TEST_P(forward_to_https_site, chromium_with_the_relay_as_proxy_reads_the_page) {
    if (!command_exists("chromium")) {
        if (nginx_required()) FAIL() << "chromium is not installed";
        GTEST_SKIP() << "chromium is not installed";
    }
    ASSERT_TRUE(start(pki().localhost_cert)) << failure_text();
    const command_result dom = chromium_dom(page_url());
    EXPECT_EQ(dom.status, 0) << dom.errors;
    // Chromium dumps the DOM in UTF-8, so the text is compared unconverted; it matches only if the
    // browser decoded the relay's page correctly.
    EXPECT_NE(dom.output.find("<p>" + PAGE_TEXT + "</p>"), std::string::npos) << dom.output;
}

TEST_P(forward_to_https_site, a_certificate_for_another_name_gives_502_and_nothing_in_the_clear) {
    ASSERT_TRUE(start(pki().other_cert)) << failure_text();
    const command_result r = curl("-i");
    // nginx comes up as usual with this certificate; it is the relay that finds the name wrong and
    // answers with an error page of its own.
    EXPECT_EQ(r.output.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("did not prove over TLS"), std::string::npos) << r.output;
    EXPECT_NE(log().find("TLS problem with localhost"), std::string::npos) << log();
    // Only the first plain request reached the site: it was not repeated
    // in the clear after the failure.
    ASSERT_EQ(plain_->connections(), 1u);
    const std::string asked = plain_->received(0);
    // curl sends a proxy the full URL, so a bare path here also shows that the relay rewrote the
    // request line.
    EXPECT_EQ(asked.find("GET /page.html HTTP/1.1\r\n"), 0u) << asked;
    // The search from position 1 passes over the first request and would find a repeat on the same
    // connection, which the connection count cannot show.
    EXPECT_EQ(asked.find("GET /page.html", 1), std::string::npos) << asked;
}

std::string koi8(const std::string& utf8) { return iconv_convert(utf8, "UTF-8", "KOI8-R"); }

// Keeps the line end of the last header but not the blank line: of "A: 1\r\nB: 2\r\n\r\nbody" the
// first 12 characters remain. A check for a header with its "\r\n" thus also matches the last one.
std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 2); }

TEST_P(forward_to_https_site, curl_gets_https_links_leading_back_through_the_relay_and_no_pinning) {
    ASSERT_TRUE(start(pki().localhost_cert)) << failure_text();
    const command_result r = curl("-i", page_url("/links.html"));
    const std::string head = head_of(r.output);
    EXPECT_EQ(r.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("<a href=\"" + led_back_url("/page.html") + "\">" + koi8(PAGE_TEXT)), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("href='" + led_back_url("/start") + "'"), std::string::npos) << r.output;
    // Searches headers and body alike, in both spellings used by the page, so one address left
    // unchanged anywhere fails the test.
    EXPECT_EQ(r.output.find("https:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("HTTPS:"), std::string::npos) << r.output;
    EXPECT_EQ(head.find("Strict-Transport-Security"), std::string::npos) << head;
    // The rest of the policy has to survive. Only upgrade-insecure-requests must go, as it tells a
    // browser to load http addresses over https, which would undo the rewritten links.
    EXPECT_NE(head.find("Content-Security-Policy: default-src 'self'\r\n"), std::string::npos) << head;
    EXPECT_NE(log().find("leads back here"), std::string::npos) << log();
    // The link the browser follows reaches the site over TLS on the port
    // it named: the plain port sees only the first request.
    const command_result followed = curl("-i", led_back_url("/page.html"));
    EXPECT_EQ(followed.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << followed.output;
    EXPECT_NE(followed.output.find(koi8(PAGE_TEXT)), std::string::npos) << followed.output;
    EXPECT_EQ(plain_->connections(), 1u);
}

TEST_P(forward_to_https_site, curl_follows_the_redirect_back_through_the_relay_and_keeps_the_session) {
    ASSERT_TRUE(start(pki().localhost_cert)) << failure_text();
    // Without -L curl stops at the 302, so the rewritten redirect itself can be examined.
    const command_result first = curl("-i", page_url("/start"));
    const std::string head = head_of(first.output);
    EXPECT_EQ(first.output.rfind("HTTP/1.1 302 ", 0), 0u) << first.output;
    EXPECT_NE(head.find("\r\nLocation: " + led_back_url("/session") + "\r\n"), std::string::npos) << head;
    // Secure has to go for the cookie to be kept over plain HTTP, and SameSite=None has to change
    // with it, since browsers such as Chromium refuse None without Secure.
    EXPECT_NE(head.find("\r\nSet-Cookie: s=1; SameSite=Lax\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Strict-Transport-Security"), std::string::npos) << head;
    // curl keeps no cookie marked Secure that came over plain HTTP.
    const command_result session = curl("-L -b ''", page_url("/start"));
    // nginx sends this text only when s=1 came back, so it proves both the followed redirect and
    // the returned cookie.
    EXPECT_NE(session.output.find(koi8(SESSION_KEPT)), std::string::npos) << session.output;
}

TEST_P(forward_to_https_site, lynx_follows_links_and_redirects_back_through_the_relay_with_its_session) {
    if (!command_exists("lynx")) {
        if (nginx_required()) FAIL() << "lynx is not installed";
        GTEST_SKIP() << "lynx is not installed";
    }
    ASSERT_TRUE(start(pki().localhost_cert)) << failure_text();
    // Unlike the earlier lynx test this one leaves out -nolist, because the addresses checked
    // below are printed in the list of links after the page. Accepting all cookies spares lynx a
    // question that nobody would answer.
    const std::string lynx = "http_proxy=" + proxy() + "/ lynx -dump -width=400 -accept_all_cookies -assume_charset=koi8-r "
                             "-display_charset=koi8-r ";
    const command_result links = run_shell(lynx + shell_quoted(page_url("/links.html")), dir_);
    EXPECT_EQ(links.status, 0) << links.errors;
    EXPECT_NE(links.output.find(led_back_url("/page.html")), std::string::npos) << links.output;
    EXPECT_NE(links.output.find(led_back_url("/start")), std::string::npos) << links.output;
    EXPECT_EQ(links.output.find("https:"), std::string::npos) << links.output;
    const command_result session = run_shell(lynx + shell_quoted(page_url("/start")), dir_);
    EXPECT_EQ(session.status, 0) << session.errors;
    EXPECT_NE(session.output.find(koi8(SESSION_KEPT)), std::string::npos) << session.output;
}

TEST_P(forward_to_https_site, chromium_follows_links_and_redirects_back_through_the_relay_with_its_session) {
    if (!command_exists("chromium")) {
        if (nginx_required()) FAIL() << "chromium is not installed";
        GTEST_SKIP() << "chromium is not installed";
    }
    ASSERT_TRUE(start(pki().localhost_cert)) << failure_text();
    const command_result links = chromium_dom(page_url("/links.html"));
    EXPECT_EQ(links.status, 0) << links.errors;
    // The DOM is written out with attributes in double quotes, so the whole anchor can be compared
    // as one string.
    EXPECT_NE(links.output.find("<a href=\"" + led_back_url("/page.html") + "\">" + PAGE_TEXT + "</a>"), std::string::npos)
        << links.output;
    // The profile is new, so the cookie must be set by the redirect and sent back to /session
    // within this single run.
    const command_result session = chromium_dom(page_url("/start"));
    EXPECT_EQ(session.status, 0) << session.errors;
    EXPECT_NE(session.output.find("<p>" + SESSION_KEPT + "</p>"), std::string::npos) << session.output;
}

}  // namespace
