// Links whose queries are %XX escapes, in a CP 1251 page that nginx serves
// plain and gzip-compressed, read through the relay by a KOI-8 client with
// curl: escapes of the server's page are translated so that following a
// link brings the server its own bytes back (nginx's access log shows the
// request line), and escapes that form UTF-8 reach the client as they are.
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/peers/peer_relay.h"
#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"

namespace {

const char* const server_block =
    "    listen 127.0.0.1:@PORT@;\n"
    "    root @ROOT@;\n"
    "    access_log @ROOT@/../access.log;\n"
    "    location /declared/ { charset windows-1251; }\n"
    "    location /gzip/ { charset windows-1251; gzip on; gzip_min_length 1; gzip_proxied any; }\n"
    "    location /search { return 200 \"found\\n\"; }\n";

// Escapes of «бюджет» in CP 1251; of «№» (KOI-8 has neither guillemets
// nor the No sign); and of «бюджет» in UTF-8.
const std::string page_link = "/search?q=%E1%FE%E4%E6%E5%F2";
const std::string lacking_link = "/search?s=%AB%B9%BB";
const std::string utf8_link = "/search?u=%D0%B1%D1%8E%D0%B4%D0%B6%D0%B5%D1%82";

std::string page() {
    const std::string words = iconv_convert("Бюджет на год: поиск по слову. ", "UTF-8", "CP1251");
    std::string text = "<html><head><title>links</title></head><body>\n";
    for (int i = 0; i < 40; ++i) text += words;
    return text + "\n<a href=\"" + page_link + "\">1</a>\n<a href=\"" + lacking_link + "\">2</a>\n<a href=\"" +
           utf8_link + "\">3</a>\n</body></html>\n";
}

// The href values of the page, in order.
std::vector<std::string> links_in(const std::string& body) {
    std::vector<std::string> links;
    for (std::size_t at = body.find("href=\""); at != std::string::npos; at = body.find("href=\"", at)) {
        at += 6;
        links.push_back(body.substr(at, body.find('"', at) - at));
    }
    return links;
}

struct path_case {
    const char* name;
    const char* path;
    std::vector<std::string> options;
};

void PrintTo(const path_case& c, std::ostream* os) { *os << c.name; }

const path_case path_cases[] = {
    {"InPlace", "/declared/page.html", {}},
    {"Gzip", "/gzip/page.html", {"--compressed"}},
};

class EscapeLinks : public testing::TestWithParam<std::tuple<relay_mode, path_case>> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PROGRAMS("nginx", "curl");
        dir_ = make_work_dir(false);
        nginx_ = std::make_unique<nginx_server>(dir_ + "/nginx", server_block);
        for (const char* folder : {"/declared", "/gzip"}) {
            std::filesystem::create_directories(nginx_->root() + folder);
            write_file(nginx_->root() + folder + "/page.html", page());
        }
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
    }

    void TearDown() override {
        nginx_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    std::string access_log() const { return read_file(dir_ + "/nginx/access.log"); }

    std::string dir_;
    std::unique_ptr<nginx_server> nginx_;
};

TEST_P(EscapeLinks, AFollowedLinkBringsTheServerItsOwnBytes) {
    const auto& [mode, c] = GetParam();
    peer_relay relay(mode, nginx_->port());
    ASSERT_TRUE(relay.ready());
    const curl_run r = run_curl(dir_, {{relay.url(c.path), c.options}});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << relay.log();
    const std::vector<std::string> links = links_in(r.transfers[0].body);
    ASSERT_EQ(links.size(), 3u) << r.transfers[0].body;
    // The server page's escapes are now the client's: «бюджет» in KOI-8.
    EXPECT_EQ(links[0], "/search?q=%C2%C0%C4%D6%C5%D4");
    EXPECT_NE(links[1], lacking_link);
    EXPECT_EQ(links[2], utf8_link);

    const curl_run followed = run_curl(dir_, {{relay.url(links[0]), {}}, {relay.url(links[1]), {}}});
    ASSERT_EQ(followed.run.status, 0) << followed.run.errors << relay.log();
    const std::string log = access_log();
    for (const std::string& link : {page_link, lacking_link}) {
        EXPECT_NE(log.find("\"GET " + link + " HTTP/1.1\""), std::string::npos) << link << "\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, EscapeLinks,
                         testing::Combine(testing::Values(relay_mode::two_threads, relay_mode::one_thread),
                                          testing::ValuesIn(path_cases)),
                         [](const testing::TestParamInfo<std::tuple<relay_mode, path_case>>& info) {
                             return relay_mode_name({std::get<0>(info.param), info.index}) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
