// A real nginx as the upstream server and curl as the browser, through the
// built relay in both modes: HEAD, 304, gzip and SSI (chunked) responses,
// several on one kept-alive connection.
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/peers/peer_relay.h"
#include "tests/peers/peer_site.h"
#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"
#include "tests/support/tcp_tap.h"

namespace {

std::string koi8(const std::string& cp1251) { return iconv_convert(cp1251, "CP1251", "KOI8-R"); }

std::string replaced(std::string text, const std::string& piece, const std::string& by) {
    const std::size_t at = text.find(piece);
    if (at != std::string::npos) text.replace(at, piece.size(), by);
    return text;
}

const std::string far_future = "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT";

// nginx serving the peer site; the relay is started by each test.
class NginxSite : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PROGRAMS("nginx", "curl");
        dir_ = make_work_dir(false);
        nginx_ = std::make_unique<nginx_server>(dir_ + "/nginx", peer_site_server_block);
        site_ = write_peer_site(nginx_->root());
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
    }

    void TearDown() override {
        nginx_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // The server's default page is CP 866, so a page comes out right only
    // when the relay found its declaration.
    std::unique_ptr<peer_relay> start_relay(relay_mode mode, const relay_options& extra = {}) {
        relay_options options = {{"FromCharset", "866"}};
        options.insert(extra.begin(), extra.end());
        return std::make_unique<peer_relay>(mode, nginx_->port(), options);
    }

    std::string dir_;
    std::unique_ptr<nginx_server> nginx_;
    peer_site site_;
};

class NginxFraming : public NginxSite, public testing::WithParamInterface<relay_mode> {};

TEST_P(NginxFraming, HeadOfATextPageEndsWithItsHeader) {
    // In place, the server's length holds for the page a GET would bring.
    const auto relay = start_relay(GetParam(), {{"LosslessSingleByte", "no"}});
    ASSERT_TRUE(relay->ready());
    const curl_run r = run_curl(dir_, {{relay->url("/declared/text.html"), {"-I"}}});
    // Status 28 is curl's time-out: the relay waited for a body that never comes.
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay->log();
    const std::string& header = r.transfers[0].header;
    EXPECT_EQ(status_line(header), "HTTP/1.1 200 OK");
    EXPECT_EQ(header_value(header, "Content-Length"), std::to_string(site_.text.size()));
    EXPECT_EQ(header_value(header, "Content-Type"), "text/html");
}

TEST_P(NginxFraming, HeadAndNotModifiedLeaveTheConnectionInStep) {
    const auto relay = start_relay(GetParam());
    ASSERT_TRUE(relay->ready());
    const curl_run r = run_curl(dir_, {{relay->url("/declared/text.html"), {"-I"}},
                                       {relay->url("/declared/text.html"), {"-H", far_future}},
                                       {relay->url("/image.png"), {}},
                                       {relay->url("/image.png"), {"-I"}},
                                       {relay->url("/declared/text.html"), {}}});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay->log();
    EXPECT_EQ(r.connections, 1);
    EXPECT_EQ(status_line(r.transfers[0].header), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(r.transfers[1].header), "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(r.transfers[1].body, "");
    // Bytes taken for the body of a HEAD or 304 would be missing here, or
    // translated as text.
    EXPECT_TRUE(same_bytes(r.transfers[2].body, site_.image));
    EXPECT_EQ(header_value(r.transfers[3].header, "Content-Length"), std::to_string(site_.image.size()));
    EXPECT_TRUE(same_bytes(r.transfers[4].body, koi8(site_.text)));
}

TEST_P(NginxFraming, GzipPageArrivesWholeAndTheNextPageIsTranslated) {
    const auto relay = start_relay(GetParam());
    ASSERT_TRUE(relay->ready());
    const curl_run r = run_curl(dir_, {{relay->url("/gzip/text.html"), {"--compressed"}},
                                       {relay->url("/declared/text.html"), {}}});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay->log();
    EXPECT_EQ(r.connections, 1);
    const std::string& packed = r.transfers[0].header;
    ASSERT_EQ(header_value(packed, "Transfer-Encoding"), "chunked");
    // Compressed text is decoded and translated, and goes out in chunks.
    EXPECT_EQ(header_value(packed, "Content-Encoding"), "");
    EXPECT_EQ(header_value(packed, "Content-Type"), "text/html");
    EXPECT_TRUE(same_bytes(r.transfers[0].body, koi8(site_.text)));
    EXPECT_TRUE(same_bytes(r.transfers[1].body, koi8(site_.text)));
}

// What each META mode leaves of the tag "... charset=windows-1251">.
struct meta_case {
    const char* mode;
    const char* label;  // for the test's name
    std::string (*edit)(const std::string& tag);
};

const meta_case meta_cases[] = {
    {"-1", "Pass", [](const std::string& tag) { return tag; }},
    {"0", "CutTag", [](const std::string&) { return std::string(); }},
    {"1", "ReplaceName", [](const std::string& tag) { return replaced(tag, "windows-1251", "koi8-r"); }},
    {"2", "CutParameter", [](const std::string& tag) { return replaced(tag, "; charset=windows-1251", ""); }},
};

void PrintTo(const meta_case& c, std::ostream* os) { *os << "ReplaceMeta " << c.mode; }

class NginxChunkedMeta : public NginxSite, public testing::WithParamInterface<std::tuple<relay_mode, meta_case>> {};

TEST_P(NginxChunkedMeta, ChunkedPageDeclaredInMetaIsTranslated) {
    const auto& [mode, c] = GetParam();
    const auto relay = start_relay(mode, {{"ReplaceMeta", c.mode}});
    ASSERT_TRUE(relay->ready());
    const curl_run r = run_curl(dir_, {{relay->url("/ssi/meta.html"), {}}, {relay->url("/declared/text.html"), {}}});
    // Status 56 is curl's verdict on chunk framing the relay broke.
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay->log();
    EXPECT_EQ(r.connections, 1);
    const std::string& header = r.transfers[0].header;
    ASSERT_EQ(header_value(header, "Transfer-Encoding"), "chunked") << "nginx no longer chunks SSI output";
    EXPECT_EQ(header_value(header, "Content-Type"), "text/html");
    const std::string page = replaced(site_.ssi_page, site_.meta_tag, c.edit(site_.meta_tag));
    EXPECT_TRUE(same_bytes(r.transfers[0].body, koi8(page)));
    // After the last chunk the next response is analysed afresh.
    EXPECT_TRUE(same_bytes(r.transfers[1].body, koi8(site_.text)));
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// curl asking to close opens a connection per request, as the response
// tells it to; behind the relay nginx serves them all over the kept
// upstream connections (one per worker at most), which never hear of it.
TEST_F(NginxSite, ClientsThatAskToCloseShareTheKeptUpstreamConnections) {
    tcp_tap upstream(nginx_->port());
    peer_relay relay(relay_mode::event_loop, upstream.port(), {{"FromCharset", "866"}, {"UpstreamKeepAlive", "8"}});
    ASSERT_TRUE(relay.ready());
    const std::vector<std::string> closing = {"-H", "Connection: close"};
    std::vector<curl_request> requests;
    for (int round = 0; round < 3; ++round) {
        requests.push_back({relay.url("/declared/text.html"), closing});
        requests.push_back({relay.url("/gzip/text.html"), {"-H", "Connection: close", "--compressed"}});
    }
    const curl_run r = run_curl(dir_, requests);
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay.log();
    EXPECT_EQ(r.connections, 6);
    for (const transfer& t : r.transfers) {
        EXPECT_EQ(header_value(t.header, "Connection"), "close") << t.header;
        EXPECT_TRUE(same_bytes(t.body, koi8(site_.text)));
    }
    for (int visit = 0; visit < 3; ++visit) {
        const curl_run old = run_curl(dir_, {{relay.url("/declared/text.html"), {"--http1.0"}}});
        ASSERT_EQ(old.run.status, 0) << old.run.errors << "relay log:\n" << relay.log();
        EXPECT_EQ(header_value(old.transfers[0].header, "Connection"), "close") << old.transfers[0].header;
        EXPECT_TRUE(same_bytes(old.transfers[0].body, koi8(site_.text)));
    }
    EXPECT_LE(upstream.connections(), 2u) << relay.log();
    std::string sent;
    for (std::size_t i = 0; i < upstream.connections(); ++i) sent += upstream.sent(i);
    EXPECT_EQ(count_of(sent, " HTTP/1.1\r\n"), 6u);
    EXPECT_EQ(count_of(sent, "Connection: keep-alive\r\n"), 3u) << "the HTTP/1.0 requests ask to keep it";
    EXPECT_EQ(sent.find("close"), std::string::npos) << sent;
}

INSTANTIATE_TEST_SUITE_P(BothModes, NginxFraming, every_relay_mode(),
                         relay_mode_name);
INSTANTIATE_TEST_SUITE_P(BothModes, NginxChunkedMeta,
                         testing::Combine(every_relay_mode(),
                                          testing::ValuesIn(meta_cases)),
                         [](const testing::TestParamInfo<std::tuple<relay_mode, meta_case>>& info) {
                             return relay_mode_name({std::get<0>(info.param), info.index}) + "_ReplaceMeta" +
                                    std::get<1>(info.param).label;
                         });

}  // namespace
