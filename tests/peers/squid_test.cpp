// curl uses the built relay as its HTTP proxy, and the relay's upstream is
// a real squid in front of nginx: plain pages of every kind, and a CONNECT
// tunnel to a TLS port of nginx whose bytes must pass untouched.
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/peers/peer_relay.h"
#include "tests/peers/peer_site.h"
#include "tests/support/iconv_text.h"
#include "tests/support/nginx_server.h"
#include "tests/support/squid_server.h"
#include "tests/support/tcp_tap.h"
#include "tests/support/tls_certificate.h"

namespace {

constexpr int finish_timeout_ms = 10000;

std::string koi8(const std::string& cp1251) { return iconv_convert(cp1251, "CP1251", "KOI8-R"); }

// The bytes after the first header block: what a tunnel carried.
std::string after_header(const std::string& bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : bytes.substr(end + 4);
}

// `part` is where `whole` starts: the bytes that came through are the ones
// that were sent, though a tunnel that ends may drop what was still on its
// way.
testing::AssertionResult begins_with(const std::string& whole, const std::string& part) {
    if (part.size() > whole.size()) {
        return testing::AssertionFailure() << part.size() << " bytes came out of " << whole.size() << " sent";
    }
    return same_bytes(whole.substr(0, part.size()), part);
}

class SquidUpstream : public testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PROGRAMS("nginx", "squid", "curl");
        dir_ = make_work_dir(false);
        nginx_ = std::make_unique<nginx_server>(dir_ + "/nginx", peer_site_server_block);
        site_ = write_peer_site(nginx_->root());
        ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
        ASSERT_TRUE(squid_.ready()) << squid_.log();
        // Server default CP 866: only a detected declaration gives the right text.
        relay_ = std::make_unique<peer_relay>(GetParam(), squid_.port(), relay_options{{"FromCharset", "866"}});
        ASSERT_TRUE(relay_->ready());
    }

    void TearDown() override {
        relay_.reset();
        nginx_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    std::string origin_url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + path;
    }

    std::string dir_;
    std::unique_ptr<nginx_server> nginx_;
    peer_site site_;
    squid_server squid_;
    std::unique_ptr<peer_relay> relay_;
};

TEST_P(SquidUpstream, PagesOfEveryKindThroughTheRelayAndSquid) {
    const curl_run r = run_curl(dir_, {{origin_url("/declared/text.html"), {}},
                                       {origin_url("/ssi/meta.html"), {}},
                                       {origin_url("/image.png"), {}},
                                       {origin_url("/declared/text.html"), {"-I"}},
                                       {origin_url("/gzip/text.html"), {"--compressed"}},
                                       {origin_url("/declared/text.html"), {}}},
                                {"-x", relay_->url("")});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay_->log();
    EXPECT_EQ(r.connections, 1);
    EXPECT_TRUE(same_bytes(r.transfers[0].body, koi8(site_.text)));
    // ReplaceMeta 0: the tag goes.
    std::string page = site_.ssi_page;
    page.erase(page.find(site_.meta_tag), site_.meta_tag.size());
    EXPECT_TRUE(same_bytes(r.transfers[1].body, koi8(page)));
    EXPECT_TRUE(same_bytes(r.transfers[2].body, site_.image));
    EXPECT_EQ(status_line(r.transfers[3].header), "HTTP/1.1 200 OK");
    // Compressed text arrives decoded and translated.
    EXPECT_EQ(header_value(r.transfers[4].header, "Content-Encoding"), "");
    EXPECT_TRUE(same_bytes(r.transfers[4].body, koi8(site_.text)));
    EXPECT_TRUE(same_bytes(r.transfers[5].body, koi8(site_.text)));
}

// curl -> tap -> relay -> squid -> tap -> nginx with TLS: the taps see the
// tunnel's bytes on both of its ends.
TEST_P(SquidUpstream, ConnectTunnelCarriesTlsBytesUnchanged) {
    SKIP_WITHOUT_PROGRAMS("openssl");
    std::filesystem::create_directories(dir_ + "/tls");
    const tls_certificate certificate = make_self_signed_certificate(dir_ + "/tls");
    ASSERT_FALSE(certificate.certificate.empty()) << "openssl made no certificate";
    nginx_server secure(dir_ + "/secure",
                        "    listen 127.0.0.1:@PORT@ ssl;\n    root @ROOT@;\n    keepalive_timeout 60s;\n"
                        "    ssl_certificate " + certificate.certificate + ";\n"
                        "    ssl_certificate_key " + certificate.key + ";\n");
    write_file(secure.root() + "/secure.html", site_.text);
    ASSERT_TRUE(secure.ready()) << secure.error_log();
    tcp_tap server_side(secure.port());
    tcp_tap client_side(relay_->port());

    const std::string url = "https://127.0.0.1:" + std::to_string(server_side.port()) + "/secure.html";
    const curl_run r = run_curl(dir_, {{url, {}}}, {"-k", "-x", "http://127.0.0.1:" + std::to_string(client_side.port())});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << "relay log:\n" << relay_->log();
    // A tunnel carries no analysis: the page arrives as the server wrote it.
    EXPECT_TRUE(same_bytes(r.transfers[0].body, site_.text));

    ASSERT_TRUE(client_side.wait_finished(0, finish_timeout_ms));
    ASSERT_TRUE(server_side.wait_finished(0, finish_timeout_ms));
    const std::string request = client_side.sent(0);
    EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:" + std::to_string(server_side.port()) + " HTTP/1.1\r\n", 0), 0u)
        << request.substr(0, 200);
    EXPECT_EQ(status_line(client_side.returned(0)), "HTTP/1.1 200 Connection established");
    const std::string from_client = after_header(request);
    const std::string to_client = after_header(client_side.returned(0));
    EXPECT_TRUE(begins_with(from_client, server_side.sent(0)));
    EXPECT_TRUE(begins_with(server_side.returned(0), to_client));
    // The encrypted page alone is longer than the page.
    EXPECT_GT(to_client.size(), site_.text.size());
}

INSTANTIATE_TEST_SUITE_P(BothModes, SquidUpstream, every_relay_mode(),
                         relay_mode_name);

}  // namespace
