// A browser of today behind the relay while the relay speaks HTTPS to the
// site: headless Chromium fetches, as plain HTTP, a page that nginx serves
// over TLS with a throwaway authority's certificate, and shows it in the
// client's code page (KOI-8), from CP 1251 and from UTF-8 sent with gzip.
// A script in the page writes the charset the browser decoded with into
// the document, so the dump shows it.
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"
#include "tests/support/relay_in_front.h"
#include "tests/support/shell_command.h"
#include "tests/support/throwaway_pki.h"
#include "tests/support/valtro_process.h"

namespace {

const std::string TEXT = "<p>Съешь же ещё этих мягких французских булок, да выпей чаю.</p>";

const throwaway_pki& pki() {
    static const throwaway_pki made = make_throwaway_pki();
    return made;
}

std::string page_utf8() {
    std::string prose;
    for (int i = 0; i < 20; ++i) prose += TEXT;
    return "<html><head><title>t</title></head><body>" + prose +
           "<script>document.body.setAttribute('data-charset', document.characterSet)</script></body></html>\n";
}

// Headless, with every background service off: the only traffic is the
// page's, on loopback.
std::string dump_dom_command(const std::string& url, const std::string& profile) {
    return "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
           "--disable-component-update --disable-sync --disable-default-apps --disable-extensions "
           "--user-data-dir=" + shell_quoted(profile) + " --dump-dom " + shell_quoted(url);
}

struct relay_mode {
    const char* name;
    const char* option;  // a configuration line
};

class BrowserOverTls : public ::testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        if (nginx_binary().empty() || !command_exists("openssl") || !command_exists("chromium")) {
            if (nginx_required() || tools_required()) FAIL() << "nginx, openssl or chromium is not installed";
            GTEST_SKIP() << "nginx, openssl or chromium is not installed";
        }
        ASSERT_TRUE(pki().error.empty()) << pki().error;
        dir_ = make_work_dir();
    }

    // nginx over TLS with the location lines given, and the relay in front
    // of it showing pages in KOI-8 with the charset renamed.
    void start(const std::string& location_lines) {
        nginx_ = std::make_unique<nginx_server>(
            dir_ + "/nginx", "    listen 127.0.0.1:@PORT@ ssl;\n    ssl_certificate " + pki().localhost_cert +
                                 ";\n    ssl_certificate_key " + pki().localhost_key + ";\n    root @ROOT@;\n" +
                                 location_lines);
        std::filesystem::create_directories(nginx_->root() + "/page");
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
        relay_ = std::make_unique<relay_in_front>(dir_, nginx_->port(),
                                                  "ProxyTls on\nProxyCaFile " + pki().ca_file +
                                                      "\nToCharset 0\nReplaceMime 1\nReplaceMeta 1\n" +
                                                      GetParam().option + "\n",
                                                  "localhost");
        ASSERT_TRUE(relay_->listening()) << relay_->error_text();
    }

    std::string dump(const std::string& path) {
        const std::string profile = make_work_dir(false);
        const command_result dom =
            run_shell(dump_dom_command(relay_->url(path), profile), dir_);
        std::filesystem::remove_all(profile);
        EXPECT_EQ(dom.status, 0) << dom.errors;
        return dom.output;
    }

    std::string log_text() const { return relay_->log_text(); }

    std::string dir_;
    std::unique_ptr<nginx_server> nginx_;
    std::unique_ptr<relay_in_front> relay_;
};

TEST_P(BrowserOverTls, ShowsACp1251PageInKoi8) {
    start("    location /page/ { charset windows-1251; }\n");
    write_file(nginx_->root() + "/page/index.html", iconv_convert(page_utf8(), "UTF-8", "CP1251"));
    const std::string dom = dump("/page/index.html");
    EXPECT_NE(dom.find("data-charset=\"KOI8-R\""), std::string::npos) << dom;
    EXPECT_NE(dom.find(TEXT), std::string::npos) << dom << log_text();
    EXPECT_EQ(log_text().find("TLS problem"), std::string::npos) << log_text();
}

// The page is decoded from gzip, converted to the client's page and
// re-framed, and its link back to the site names the relay.
TEST_P(BrowserOverTls, ShowsAGzippedUtf8PageInKoi8) {
    start("    location /page/ { charset utf-8; gzip on; gzip_min_length 0; }\n");
    const std::string site_link = "https://localhost:" + std::to_string(nginx_->port()) + "/x";
    write_file(nginx_->root() + "/page/index.html",
               "<html><head><title>t</title></head><body><a id=\"back\" href=\"" + site_link + "\">к сайту</a>" +
                   page_utf8().substr(page_utf8().find("<body>") + 6));
    const std::string dom = dump("/page/index.html");
    EXPECT_NE(dom.find("data-charset=\"KOI8-R\""), std::string::npos) << dom;
    EXPECT_NE(dom.find(TEXT), std::string::npos) << dom << log_text();
    EXPECT_NE(dom.find("href=\"http://localhost:" + std::to_string(relay_->port()) + "/x\">к сайту</a>"), std::string::npos)
        << dom;
    EXPECT_EQ(log_text().find("TLS problem"), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Modes, BrowserOverTls,
                         ::testing::Values(relay_mode{"OneThread", "OneThread on"},
                                           relay_mode{"TwoThreads", "OneThread off"},
                                           relay_mode{"Workers", "Workers 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
