// A UTF-8 site served by a real nginx, compressed on the fly (and so
// chunked), fetched by curl through the built relay in both modes for a
// KOI-8 client and a CP 1251 client: the text arrives decoded, converted
// and re-framed.
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/peers/peer_relay.h"
#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"

namespace {

// Puts one generated page behind nginx, sends curl to it through a relay, and compares the
// received bytes with a conversion computed here from the same string. The parameters are the
// relay mode and an index into the client table; the chosen entry supplies both the relay's
// ToCharset value and the function that gives the expected bytes. SetUp starts nginx and stores
// the page, and each test then builds its relay, which needs nginx's port.
const char* const utf8_server_block =
    "    listen 127.0.0.1:@PORT@;\n"
    "    root @ROOT@;\n"
    "    keepalive_timeout 60s;\n"
    "    location /utf8/ { charset utf-8; gzip on; gzip_min_length 1; gzip_proxied any; }\n";

// Cyrillic prose with characters KOI-8 lacks and CP 1251 has.
std::string utf8_page() {
    std::string prose;
    // The size is counted in UTF-8 bytes and whole sentences are appended, so the text ends a
    // little past 40000 with no character cut in half.
    while (prose.size() < 40000) {
        prose += "Съешь же ещё этих мягких французских булок, да выпей чаю. «Ёжик» — 5 € за Її, Єє. ";
    }
    return "<html><head><title>тест</title></head><body><p>" + prose + "</p></body></html>\n";
}

// What a KOI-8 client gets: the characters its page lacks as references.
std::string koi8_of(std::string text) {
    // The swap happens on the UTF-8 text, before iconv meets characters it has no KOI8-R code for.
    // The references are plain ASCII and pass through the conversion unchanged: the euro sign,
    // U+20AC, is 8364 in decimal and becomes &#8364;.
    const char* const lacking[][2] = {{"«", "&#171;"}, {"»", "&#187;"}, {"—", "&#8212;"}, {"€", "&#8364;"},
                                      {"Ї", "&#1031;"}, {"ї", "&#1111;"}, {"Є", "&#1028;"}, {"є", "&#1108;"}};
    for (const auto& l : lacking) {
        const std::string from = l[0];
        // The search resumes where the reference was just put in; this ends because no reference
        // contains a character that is being replaced.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), l[1]);
        }
    }
    return iconv_convert(text, "UTF-8", "KOI8-R");
}

struct client_case {
    const char* to_charset;
    std::string (*expected)(const std::string& utf8);
};

// The order matters: the suite's values 0 and 1 index this table, and case_name calls index 0 the
// KOI-8 client.
const client_case clients[] = {
    {"0", [](const std::string& t) { return koi8_of(t); }},
    {"1251", [](const std::string& t) { return iconv_convert(t, "UTF-8", "CP1251"); }},
};

class Utf8Site : public testing::TestWithParam<std::tuple<relay_mode, int>> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PROGRAMS("nginx", "curl");
        dir_ = make_work_dir(false);
        nginx_ = std::make_unique<nginx_server>(dir_ + "/nginx", utf8_server_block);
        // The page can be written only now, because the root directory's path comes from the
        // server object.
        std::filesystem::create_directories(nginx_->root() + "/utf8");
        write_file(nginx_->root() + "/utf8/page.html", page_);
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
    }

    void TearDown() override {
        // The server object is destroyed before the directory it works in is removed. The path is
        // still empty if setup ended before the directory was made.
        nginx_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    const client_case& client() const { return clients[std::get<1>(GetParam())]; }

    std::unique_ptr<peer_relay> start_relay() {
        return std::make_unique<peer_relay>(std::get<0>(GetParam()), nginx_->port(),
                                            relay_options{{"ToCharset", client().to_charset}});
    }

    std::string dir_;
    std::string page_ = utf8_page();
    std::unique_ptr<nginx_server> nginx_;
};

TEST_P(Utf8Site, CompressedPageArrivesConvertedInChunksTwiceOnOneConnection) {
    const auto relay = start_relay();
    ASSERT_TRUE(relay->ready());
    const std::string url = relay->url("/utf8/page.html");
    // The same page is asked for twice in one curl run, so the second answer is found only if the
    // first one's chunks end properly.
    const curl_run r = run_curl(dir_, {{url, {"--compressed"}}, {url, {"--compressed"}}});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay->log();
    EXPECT_EQ(r.connections, 1);
    for (const transfer& t : r.transfers) {
        EXPECT_EQ(header_value(t.header, "Transfer-Encoding"), "chunked") << t.header;
        // With --compressed curl would unpack a gzip body itself, so the body comparison alone
        // could not show that the relay had decoded it; the missing header does.
        EXPECT_EQ(header_value(t.header, "Content-Encoding"), "");
        EXPECT_EQ(header_value(t.header, "Content-Type"), "text/html");
        EXPECT_TRUE(same_bytes(t.body, client().expected(page_)));
    }
}

TEST_P(Utf8Site, Http10ClientGetsTheBodyUpToTheClose) {
    const auto relay = start_relay();
    ASSERT_TRUE(relay->ready());
    const curl_run r = run_curl(dir_, {{relay->url("/utf8/page.html"), {"--compressed", "--http1.0"}}});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay->log();
    ASSERT_EQ(r.transfers.size(), 1u);
    const transfer& t = r.transfers[0];
    // HTTP/1.0 has no chunked coding, so with no length given either, only the close marks the end
    // of the body.
    EXPECT_EQ(header_value(t.header, "Content-Length"), "");
    EXPECT_EQ(header_value(t.header, "Transfer-Encoding"), "");
    EXPECT_EQ(header_value(t.header, "Connection"), "close");
    EXPECT_TRUE(same_bytes(t.body, client().expected(page_)));
}

std::string case_name(const testing::TestParamInfo<std::tuple<relay_mode, int>>& info) {
    // relay_mode_name takes the info of a mode-only parameter, so one is built from the tuple's
    // first element.
    const testing::TestParamInfo<relay_mode> mode(std::get<0>(info.param), info.index);
    return relay_mode_name(mode) + (std::get<1>(info.param) == 0 ? "Koi8Client" : "Cp1251Client");
}

INSTANTIATE_TEST_SUITE_P(BothModes, Utf8Site,
                         testing::Combine(every_relay_mode(),
                                          testing::Values(0, 1)),
                         case_name);

}  // namespace
