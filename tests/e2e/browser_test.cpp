// A browser of today behind the relay: headless Chromium reads a short
// CP 1251 form page right when the relay renames the charset (mode 1, the
// quick start's choice), whatever the client code page; a compressed UTF-8
// page shown in KOI-8, and a CP 1251 page shown in UTF-8.
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/nginx_server.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

// Drives a real Chromium process through a real relay process and compares the DOM text it prints
// with the UTF-8 text the test started from. The tests keep one order: an origin, a free port, a
// relay told both ports, a wait for its listener, the browser with a throwaway profile, then
// SIGTERM. The parameterised test covers the client pages that share one short form page, while
// the browser_conversion tests share dump_dom and a prose sample. Without Chromium a test is
// skipped, or fails where tools_required() holds.
constexpr int WAIT_MS = 15000;
// The markup names no charset, so the browser has only the Content-Type header to go by. Kept in
// UTF-8 because the dumped DOM is compared as UTF-8; the origin gets it through iconv_convert.
const std::string PAGE_UTF8 = "<html><body><form>Имя: <input name=\"a\"></form><p>Привет, мир!</p></body></html>";

// Headless, with every background service off: the only traffic is the
// page's, on loopback.
std::string dump_dom_command(const std::string& url, const std::string& profile) {
    // The line is run by a shell, so the address and the profile path are both quoted. A profile
    // directory of its own keeps this browser apart from another Chromium using the same account.
    return "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
           "--disable-component-update --disable-sync --disable-default-apps --disable-extensions "
           "--user-data-dir=" + shell_quoted(profile) + " --dump-dom " + shell_quoted(url);
}

// The number goes to the relay as an argument; the charset name serves only to label results.
struct client_page {
    const char* number;
    const char* charset;
};

// GoogleTest finds this overload by the parameter's type and prints the charset name; without it a
// failure would show the struct's raw bytes, which are mere pointers.
void PrintTo(const client_page& page, std::ostream* out) { *out << page.charset; }

class browser_behind_relay : public ::testing::TestWithParam<client_page> {};

TEST_P(browser_behind_relay, reads_the_page_with_the_charset_renamed) {
    if (!command_exists("chromium")) {
        // FAIL and GTEST_SKIP return from the function they stand in, so here they end the test
        // itself.
        if (tools_required()) FAIL() << "chromium is required under CI";
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    }
    const client_page& page = GetParam();
    // The reply carries no Content-Length, so under HTTP/1.0 its body ends where the connection
    // closes.
    origin_server origin(origin_server::replying("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n" +
                                                 iconv_convert(PAGE_UTF8, "UTF-8", "CP1251")));
    const std::uint16_t port = free_loopback_port();
    // The arguments are positional. The fifth, after 1251, is the client's page and the only
    // setting that differs between this file's relays, apart from the ports.
    valtro_process relay({std::to_string(port), "127.0.0.1", std::to_string(origin.port()), "1251", page.number, "0",
                          "1", "4", "1", "1", "valtro.log"});
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();

    const std::string profile = make_work_dir(false);
    const command_result dom = run_shell(dump_dom_command("http://127.0.0.1:" + std::to_string(port) + "/", profile),
                                         relay.work_dir());
    std::filesystem::remove_all(profile);
    EXPECT_EQ(dom.status, 0) << dom.errors;
    // Only the inside of the body is compared: the browser's parser adds a head element the page
    // lacks, so the whole page would not match.
    EXPECT_NE(dom.output.find("<form>Имя: <input name=\"a\"></form><p>Привет, мир!</p>"), std::string::npos)
        << page.charset << ": " << dom.output;
    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

// The page's text as Chromium shows it, characters KOI-8 lacks included.
const std::string PROSE_UTF8 = "<p>Съешь же ещё этих мягких булок. «Ёжик» — 5 € за Її, Єє.</p>";

// Returns true when the caller must skip, because GTEST_SKIP inside this helper would leave only
// the helper. A failure added here still counts although the caller then skips.
bool skip_without_chromium() {
    if (command_exists("chromium")) return false;
    if (tools_required()) ADD_FAILURE() << "chromium is required under CI";
    return true;
}

// Runs Chromium against the relay at port and gives the DOM it read.
command_result dump_dom(std::uint16_t port, const valtro_process& relay) {
    const std::string profile = make_work_dir(false);
    const command_result dom = run_shell(dump_dom_command("http://127.0.0.1:" + std::to_string(port) + "/utf8/page.html",
                                                          profile),
                                         relay.work_dir());
    std::filesystem::remove_all(profile);
    return dom;
}

TEST(browser_conversion, compressed_utf8_page_is_read_in_a_koi8_client_page) {
    if (skip_without_chromium()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    const std::string dir = make_work_dir(false);
    // The charset directive puts utf-8 in the Content-Type, and a minimum length of 1 lets gzip
    // compress even this short page.
    nginx_server nginx(dir + "/nginx", "    listen 127.0.0.1:@PORT@;\n    root @ROOT@;\n"
                                       "    location /utf8/ { charset utf-8; gzip on; gzip_min_length 1; }\n");
    std::filesystem::create_directories(nginx.root() + "/utf8");
    write_file(nginx.root() + "/utf8/page.html", "<html><body>" + PROSE_UTF8 + "</body></html>");
    ASSERT_TRUE(nginx.ready()) << nginx.error_log();
    const std::uint16_t port = free_loopback_port();
    valtro_process relay({std::to_string(port), "127.0.0.1", std::to_string(nginx.port()), "1251", "0", "0", "1", "4",
                          "1", "1", "valtro.log"});
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    const command_result dom = dump_dom(port, relay);
    EXPECT_EQ(dom.status, 0) << dom.errors;
    // KOI8-R has no byte for the euro sign or for Ї, yet the DOM must hold them unchanged, so they
    // have to reach the browser in a form its HTML parser turns back into the same characters.
    EXPECT_NE(dom.output.find(PROSE_UTF8), std::string::npos) << dom.output << relay.file_text("valtro.log");
    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
    std::filesystem::remove_all(dir);
}

// The opposite direction: CP 1251 has each character of the prose, so the origin can send it
// whole, and 65001 asks the relay for UTF-8, where the text takes more bytes than it came in.
TEST(browser_conversion, cp1251_page_is_read_in_a_utf8_client_page) {
    if (skip_without_chromium()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    origin_server origin(origin_server::replying("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n" +
                                                 iconv_convert("<html><body>" + PROSE_UTF8 + "</body></html>", "UTF-8",
                                                               "CP1251")));
    const std::uint16_t port = free_loopback_port();
    valtro_process relay({std::to_string(port), "127.0.0.1", std::to_string(origin.port()), "1251", "65001", "0", "1",
                          "4", "1", "1", "valtro.log"});
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    const command_result dom = dump_dom(port, relay);
    EXPECT_EQ(dom.status, 0) << dom.errors;
    EXPECT_NE(dom.output.find(PROSE_UTF8), std::string::npos) << dom.output << relay.file_text("valtro.log");
    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

// The three numbers stand for single-byte Cyrillic pages that place the letters differently, while
// the origin's reply stays the same for each.
INSTANTIATE_TEST_SUITE_P(ClientCodePages, browser_behind_relay,
                         ::testing::Values(client_page{"0", "koi8-r"}, client_page{"866", "cp866"},
                                           client_page{"8859", "iso-8859-5"}));

}  // namespace
