// Headless Chromium sends Cyrillic through the relay to a server in KOI-8
// while its pages are in CP 1251: a form submitted on load (POST and GET),
// with one character CP 1251 lacks (the browser sends it as an entity),
// and a query typed as a URL, which the browser sends as UTF-8 escapes.
// The origin records what arrives: it must be KOI-8.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/recording_origin.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 15000;
// "≈" is missing from CP 1251 and present in KOI-8.
const std::string TEXT_UTF8 = "Ёжик в тумане≈";

std::string dump_dom_command(const std::string& url, const std::string& profile) {
    return "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
           "--disable-component-update --disable-sync --disable-default-apps --disable-extensions "
           "--virtual-time-budget=5000 --user-data-dir=" + shell_quoted(profile) + " --dump-dom " + shell_quoted(url);
}

// Form encoding of bytes: a space as "+", every byte above ASCII escaped.
std::string form_encoded(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == ' ') {
            out += '+';
        } else if (b >= 0x80) {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// A relay mode: its test name and its configuration line.
struct relay_mode {
    const char* name;
    const char* line;
};

void PrintTo(const relay_mode& mode, std::ostream* out) { *out << mode.line; }

class browser_sends_to_a_koi8_server : public ::testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        if (!command_exists("chromium")) {
            if (tools_required()) FAIL() << "chromium is required under CI";
            GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
        }
        port_ = free_loopback_port();
        // Server KOI-8, client CP 1251, text only, escapes translated; the
        // parameter chooses the relay mode.
        const std::string dir = make_work_dir();
        write_file(dir + "/valtro.cfg", "Port = " + std::to_string(port_) + "\nProxy = 127.0.0.1\nProxyPort = " +
                                            std::to_string(origin_.port()) +
                                            "\nFromCharset = 0\nToCharset = 1251\nHexTranslate = yes\n"
                                            "Log = valtro.log\n" + GetParam().line + "\n");
        relay_ = std::make_unique<valtro_process>(std::vector<std::string>{"valtro.cfg"}, dir);
        ASSERT_TRUE(wait_for_listener(port_, WAIT_MS)) << relay_->error_text();
    }
    void TearDown() override {
        if (!relay_) return;
        relay_->send_signal(SIGTERM);
        EXPECT_EQ(relay_->wait_exit(WAIT_MS), SIGTERM);
    }

    std::string relay_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Chromium opens url; returns what the origin recorded first.
    recorded_request browse(const std::string& url) {
        const std::string profile = make_work_dir(false);
        const command_result dom = run_shell(dump_dom_command(url, profile), relay_->work_dir());
        std::filesystem::remove_all(profile);
        EXPECT_EQ(dom.status, 0) << dom.errors;
        const std::vector<recorded_request> got = origin_.wait_requests(1, WAIT_MS);
        return got.empty() ? recorded_request{} : got.front();
    }

    // A CP 1251 page on disk whose form goes to the relay on load.
    std::string form_page(const std::string& method) {
        const std::string page = "<html><head><meta charset=\"windows-1251\"></head>"
                                 "<body onload=\"document.forms[0].submit()\"><form method=\"" + method +
                                 "\" action=\"" + relay_url("/submit") + "\"><input name=\"q\" value=\"" +
                                 iconv_convert("Ёжик в тумане", "UTF-8", "CP1251") +
                                 "&#8776;\"></form></body></html>";
        const std::string path = relay_->work_dir() + "/form.html";
        std::ofstream(path, std::ios::binary) << page;
        return "file://" + path;
    }

    const std::string koi8_text = iconv_convert(TEXT_UTF8, "UTF-8", "KOI8-R");
    recording_origin origin_;
    std::uint16_t port_ = 0;
    std::unique_ptr<valtro_process> relay_;
};

TEST_P(browser_sends_to_a_koi8_server, a_posted_form_arrives_in_koi8_with_its_length_corrected) {
    const recorded_request r = browse(form_page("post"));
    EXPECT_EQ(r.body, "q=" + form_encoded(koi8_text)) << r.head;
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos) << r.head;
}

TEST_P(browser_sends_to_a_koi8_server, a_form_sent_by_get_arrives_in_koi8) {
    const recorded_request r = browse(form_page("get"));
    EXPECT_EQ(r.head.substr(0, r.head.find(" HTTP/")), "GET /submit?q=" + form_encoded(koi8_text)) << r.head;
}

// The browser escapes a typed address in UTF-8 whatever the page, as it
// does a link's: from a KOI-8 client such escapes go on as they came.
TEST_P(browser_sends_to_a_koi8_server, a_query_typed_as_a_url_arrives_as_the_browser_escaped_it) {
    const recorded_request r = browse(relay_url("/?q=Ёжик"));
    EXPECT_EQ(r.head.substr(0, r.head.find(" HTTP/")), "GET /?q=" + form_encoded("Ёжик")) << r.head;
    EXPECT_EQ(r.head.find("zstd"), std::string::npos) << "only decodable codings are offered: " << r.head;
}

INSTANTIATE_TEST_SUITE_P(BothModes, browser_sends_to_a_koi8_server,
                         ::testing::Values(relay_mode{"TwoThreads", "OneThread = no"},
                                           relay_mode{"OneThread", "OneThread = yes"},
                                           relay_mode{"Workers", "Workers = 2"}),
                         [](const ::testing::TestParamInfo<relay_mode>& info) { return std::string(info.param.name); });

}  // namespace
