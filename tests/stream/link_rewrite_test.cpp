// Links back to the site in response headers, with the relay speaking
// HTTPS to it: each case is a header and what the client must get.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "stream/link_rewrite.h"

namespace {

struct link_case {
    const char* name;
    std::string header;
    std::string expected;
};

std::string rewritten(const std::string& header, const std::string& body) {
    auto b = std::make_unique<stream_buffer>();
    const std::string bytes = header + body;
    std::memcpy(b->data, bytes.data(), bytes.size());
    b->data_length = static_cast<std::int32_t>(bytes.size());
    b->header_end = static_cast<std::int32_t>(header.size());
    const std::string upstream = https_origin("www.example.ru", 8443);
    const std::string relay = http_origin("relay", 8080);
    cycle_context c;
    c.upstream_origin = upstream;
    c.relay_origin = relay;
    rewrite_links_back(*b, c);
    const std::string out(b->data, static_cast<std::size_t>(b->data_length));
    // The header end follows the edits; the body is untouched.
    EXPECT_EQ(out.substr(static_cast<std::size_t>(b->header_end)), body);
    return out.substr(0, static_cast<std::size_t>(b->header_end));
}

TEST(LinkRewrite, OriginsAreWrittenWithTheirPortUnlessItIsTheSchemesOwn) {
    EXPECT_EQ(https_origin("site", 443), "https://site");
    EXPECT_EQ(https_origin("site", 8443), "https://site:8443");
    EXPECT_EQ(http_origin("relay", 80), "http://relay");
    EXPECT_EQ(http_origin("relay", 8080), "http://relay:8080");
}

TEST(LinkRewrite, LinksToTheSiteNameTheRelayAndPinningGoes) {
    const std::string status = "HTTP/1.1 302 Found\r\n";
    const std::string end = "Content-Length: 0\r\n\r\n";
    const link_case cases[] = {
        {"Location", status + "Location: https://www.example.ru:8443/x?y\r\n" + end,
         status + "Location: http://relay:8080/x?y\r\n" + end},
        {"name in any case", status + "location:HTTPS://WWW.Example.RU:8443\r\n" + end,
         status + "location:http://relay:8080\r\n" + end},
        {"Content-Location", status + "Content-Location: https://www.example.ru:8443/a#b\r\n" + end,
         status + "Content-Location: http://relay:8080/a#b\r\n" + end},
        {"Refresh", status + "Refresh: 5; url=https://www.example.ru:8443/next\r\n" + end,
         status + "Refresh: 5; url=http://relay:8080/next\r\n" + end},
        {"pinning", status + "Strict-Transport-Security: max-age=31536000\r\n" + end, status + end},
        {"pinning and link", status + "Strict-Transport-Security: max-age=1\r\nLocation: https://www.example.ru:8443/\r\n" + end,
         status + "Location: http://relay:8080/\r\n" + end},
        {"another port is another origin", status + "Location: https://www.example.ru/x\r\n" + end,
         status + "Location: https://www.example.ru/x\r\n" + end},
        {"a longer name is another host", status + "Location: https://www.example.ru:84430/\r\n" + end,
         status + "Location: https://www.example.ru:84430/\r\n" + end},
        {"another site", status + "Location: https://elsewhere.ru/\r\n" + end,
         status + "Location: https://elsewhere.ru/\r\n" + end},
        {"other fields", status + "Link: <https://www.example.ru:8443/s.css>\r\n" + end,
         status + "Link: <https://www.example.ru:8443/s.css>\r\n" + end},
        {"bare line ends", "HTTP/1.1 301 Moved\nLocation: https://www.example.ru:8443/\n\n",
         "HTTP/1.1 301 Moved\nLocation: http://relay:8080/\n\n"},
    };
    for (const link_case& c : cases) {
        EXPECT_EQ(rewritten(c.header, "body https://www.example.ru:8443/ stays"), c.expected) << c.name;
    }
}

TEST(LinkRewrite, NothingChangesWithoutAnUpstreamOrigin) {
    auto b = std::make_unique<stream_buffer>();
    const std::string header = "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=1\r\n\r\n";
    std::memcpy(b->data, header.data(), header.size());
    b->data_length = b->header_end = static_cast<std::int32_t>(header.size());
    rewrite_links_back(*b, cycle_context{});
    EXPECT_EQ(std::string(b->data, static_cast<std::size_t>(b->data_length)), header);
}

}  // namespace
