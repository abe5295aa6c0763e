// Links back to the site inside pages, end to end: nginx serves over TLS
// (a throwaway authority's certificate) a CP 1251 page and a gzipped UTF-8
// page whose links name the site's https:// origin, and curl, speaking
// plain HTTP to the built relay, gets them in KOI-8 with those links naming
// the relay, re-framed as chunks, on one kept-alive connection.
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/curl_batch.h"
#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"
#include "tests/support/relay_in_front.h"
#include "tests/support/shell_command.h"
#include "tests/support/throwaway_pki.h"
#include "tests/support/valtro_process.h"

namespace {

const std::string PROSE = "Съешь же ещё этих мягких французских булок, да выпей чаю. ";

const throwaway_pki& pki() {
    static const throwaway_pki made = make_throwaway_pki();
    return made;
}

// A page in UTF-8 with links to the site at origin and look-alikes that
// name another host; long enough that nginx sends gzip in several chunks.
std::string page_with_links(const std::string& origin) {
    std::string body;
    for (int i = 0; body.size() < 40000; ++i) {
        body += "<p>" + PROSE + "<a href=\"" + origin + "/x?" + std::to_string(i) + "\">дальше</a> " +
                "<img src=\"" + origin + "/i.png\"> https://localhost.evil/ " + origin + "0/</p>\n";
    }
    return "<html><head><title>test</title></head><body>\n" + body + "</body></html>\n";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        // A look-alike with another port stays.
        if (text.compare(at + from.size(), 2, "0/") == 0) {
            at += from.size();
            continue;
        }
        text.replace(at, from.size(), to);
    }
    return text;
}

struct relay_mode {
    const char* name;
    const char* option;  // configuration lines
};

class NginxTlsLinks : public ::testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        if (nginx_binary().empty() || !command_exists("openssl") || !command_exists("curl")) {
            if (nginx_required()) FAIL() << "nginx, openssl or curl is not installed";
            GTEST_SKIP() << "nginx, openssl or curl is not installed";
        }
        ASSERT_TRUE(pki().error.empty()) << pki().error;
        dir_ = make_work_dir();
        nginx_ = std::make_unique<nginx_server>(
            dir_ + "/nginx",
            "    listen 127.0.0.1:@PORT@ ssl;\n    ssl_certificate " + pki().localhost_cert +
                ";\n    ssl_certificate_key " + pki().localhost_key + ";\n    root @ROOT@;\n" +
                "    location /cp1251/ { charset windows-1251; }\n" +
                "    location /utf8/ { charset utf-8; gzip on; gzip_min_length 0; }\n");
        site_ = "https://localhost:" + std::to_string(nginx_->port());
        std::filesystem::create_directories(nginx_->root() + "/cp1251");
        std::filesystem::create_directories(nginx_->root() + "/utf8");
        write_file(nginx_->root() + "/cp1251/page.html", iconv_convert(page_with_links(site_), "UTF-8", "CP1251"));
        write_file(nginx_->root() + "/utf8/page.html", page_with_links(site_));
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
        relay_ = std::make_unique<relay_in_front>(
            dir_, nginx_->port(), "ProxyTls on\nProxyCaFile " + pki().ca_file + "\n" + GetParam().option + "\n",
            "localhost");
        ASSERT_TRUE(relay_->listening()) << relay_->error_text();
    }

    // One curl for all paths, offering gzip as browsers do; its connection
    // count and each body as it came (curl decodes nothing itself).
    std::vector<std::string> fetch(const std::vector<std::string>& paths, int* connections) {
        const curl_batch got = fetch_with_one_curl(dir_, "-s --max-time 20 --http1.1 -H 'Accept-Encoding: gzip'",
                                                   relay_->urls(paths));
        *connections = got.connections;
        return got.bodies;
    }

    std::string relay_origin() const { return "http://localhost:" + std::to_string(relay_->port()); }
    std::string log_text() const { return relay_->log_text(); }

    std::string dir_;
    std::string site_;
    std::unique_ptr<nginx_server> nginx_;
    std::unique_ptr<relay_in_front> relay_;
};

TEST_P(NginxTlsLinks, LinksToTheSiteInConvertedPagesNameTheRelay) {
    // The site itself sends the UTF-8 page compressed, so the relay has to
    // decode it to find the links.
    const command_result direct = run_shell("curl -s --max-time 20 --cacert " + shell_quoted(pki().ca_file) +
                                                " -H 'Accept-Encoding: gzip' -D - -o /dev/null " + site_ +
                                                "/utf8/page.html",
                                            dir_);
    ASSERT_NE(direct.output.find("Content-Encoding: gzip"), std::string::npos) << direct.output << direct.errors;
    int connections = 0;
    const auto got = fetch({"/cp1251/page.html", "/utf8/page.html", "/cp1251/page.html"}, &connections);
    EXPECT_EQ(connections, 1);
    const std::string expected = iconv_convert(replaced(page_with_links(site_), site_, relay_origin()), "UTF-8", "KOI8-R");
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size(), expected.size()) << i;
        EXPECT_TRUE(got[i] == expected) << i << " " << got[i].substr(0, 400);
    }
    const std::string headers = read_file(dir_ + "/headers.txt");
    EXPECT_NE(headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;
    EXPECT_NE(log_text().find("Conversion from utf-8 to koi8-r ."), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("TLS problem"), std::string::npos) << log_text();
}

// No page changes on the way to a UTF-8 reader, yet the links must still
// name the relay, or the browser leaves it.
class NginxTlsLinksUtf8Reader : public NginxTlsLinks {};

TEST_P(NginxTlsLinksUtf8Reader, LinksNameTheRelayWhereNoPageChanges) {
    int connections = 0;
    const auto got = fetch({"/utf8/page.html", "/utf8/page.html"}, &connections);
    EXPECT_EQ(connections, 1);
    const std::string expected = replaced(page_with_links(site_), site_, relay_origin());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size(), expected.size()) << i;
        EXPECT_TRUE(got[i] == expected) << i << " " << got[i].substr(0, 400);
    }
    const std::string headers = read_file(dir_ + "/headers.txt");
    EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;
    EXPECT_EQ(log_text().find("TLS problem"), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Modes, NginxTlsLinksUtf8Reader,
                         ::testing::Values(relay_mode{"OneThread", "OneThread on\nToCharset 65001"},
                                           relay_mode{"TwoThreads", "OneThread off\nToCharset 65001"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Modes, NginxTlsLinks,
                         ::testing::Values(relay_mode{"OneThread", "OneThread on"},
                                           relay_mode{"TwoThreads", "OneThread off"},
                                           relay_mode{"Workers", "Workers 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
