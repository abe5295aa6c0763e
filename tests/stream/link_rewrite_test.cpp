// Links back to the site in response headers, with the relay speaking
// HTTPS to it: each case is a header and what the client must get.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "stream/response/link_rewrite.h"

namespace {

// Exercises link edits in both directions between a site reached over https and a relay the client
// reaches over http. Response heads have the site's origin replaced by the relay's and lose the
// pinning field; request heads have the relay's origin, by name or by address, replaced by the
// site's. Two helpers build a block with a body behind the head, set the origins in a context, run
// the edit and return only the edited head lines. Both also check that the recorded lengths and
// ends moved with the text.
struct link_case {
    const char* name;
    std::string header;
    std::string expected;
};

// Returns the edited head alone, after checking the body behind it. The port defaults to 8443 so
// that the site's origin carries one; passing 443 gives an origin without it.
std::string rewritten(const std::string& header, const std::string& body, int site_port = 8443) {
    auto b = std::make_unique<stream_buffer>();
    const std::string bytes = header + body;
    std::memcpy(b->data, bytes.data(), bytes.size());
    b->data_length = static_cast<std::int32_t>(bytes.size());
    b->header_end = static_cast<std::int32_t>(header.size());
    const std::string upstream = https_origin("www.example.ru", site_port);
    const std::string relay = http_origin("relay", 8080);
    cycle_context c;
    // This origin is also the switch: with it left empty, the head stays as it came.
    c.upstream_origin = upstream;
    c.relay_origin = relay;
    rewrite_links_back(*b, c);
    const std::string out(b->data, static_cast<std::size_t>(b->data_length));
    // The header end follows the edits; the body is untouched.
    EXPECT_EQ(out.substr(static_cast<std::size_t>(b->header_end)), body);
    // The end is read back from the block, not taken from the input, because a link to the site on
    // 8443 shrinks by 10 bytes, from 27 to 17.
    return out.substr(0, static_cast<std::size_t>(b->header_end));
}

// Browsers leave the scheme's own port out of an origin, so text that wrote :443 or :80 would not
// match what they send.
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
        // The body names the site too, so an edit that ran past the head would fail the helper's
        // own check.
        EXPECT_EQ(rewritten(c.header, "body https://www.example.ru:8443/ stays"), c.expected) << c.name;
    }
}

// A site on 443 has an origin without a port; its links may still write it.
TEST(LinkRewrite, ASiteOnTheSchemesPortIsFoundWithOrWithoutIt) {
    const std::string status = "HTTP/1.1 302 Found\r\n";
    const std::string end = "Content-Length: 0\r\n\r\n";
    const link_case cases[] = {
        {"no port", status + "Location: https://www.example.ru/x\r\n" + end, status + "Location: http://relay:8080/x\r\n" + end},
        {"the port written", status + "Location: https://www.example.ru:443/x\r\n" + end,
         status + "Location: http://relay:8080/x\r\n" + end},
        {"the port written, nothing after it", status + "Content-Location: https://WWW.example.ru:443\r\n" + end,
         status + "Content-Location: http://relay:8080\r\n" + end},
        {"in a refresh", status + "Refresh: 0; url=https://www.example.ru:443/n\r\n" + end,
         status + "Refresh: 0; url=http://relay:8080/n\r\n" + end},
        {"another port", status + "Location: https://www.example.ru:4430/x\r\n" + end,
         status + "Location: https://www.example.ru:4430/x\r\n" + end},
        {"a longer host", status + "Location: https://www.example.ru.evil:443/x\r\n" + end,
         status + "Location: https://www.example.ru.evil:443/x\r\n" + end},
    };
    for (const link_case& c : cases) {
        EXPECT_EQ(rewritten(c.header, "body", 443), c.expected) << c.name;
    }
}

// The pinning field hangs on the same switch as the links: with an empty context even that line
// stays.
TEST(LinkRewrite, NothingChangesWithoutAnUpstreamOrigin) {
    auto b = std::make_unique<stream_buffer>();
    const std::string header = "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=1\r\n\r\n";
    std::memcpy(b->data, header.data(), header.size());
    // Both marks at the same place mean a head with no body behind it.
    b->data_length = b->header_end = static_cast<std::int32_t>(header.size());
    rewrite_links_back(*b, cycle_context{});
    EXPECT_EQ(std::string(b->data, static_cast<std::size_t>(b->data_length)), header);
}

// The fields normally include the empty line that ends the head; the case of an unfinished line
// leaves out its line end as well.
struct request_case {
    const char* name;
    std::string fields;  // the field lines of one request head
    std::string expected;
};

// The field lines sit in a region that ends with a body the rewrite must
// carry along unchanged.
std::string rewritten_request(const std::string& fields, int capacity) {
    // A request line in front makes the field lines start past 0, so an edit that counted from the
    // region's start would show.
    const std::string request_line = "GET /x HTTP/1.1\r\n";
    // The body opens like a Referer line naming the relay, so only the end mark of the fields
    // keeps it from being rewritten.
    const std::string body = "Referer: http://relay:8080/ in a body";
    std::string region = request_line + fields + body;
    // The replacement is longer than what it replaces, so the string needs room behind the text
    // for the body to move into.
    region.resize(static_cast<std::size_t>(capacity) + 1);
    // The numbers are the length of the whole region, body included, then the offsets where the
    // field lines begin and end.
    head_lines h{region.data(), static_cast<int>(request_line.size() + fields.size() + body.size()),
                 static_cast<int>(request_line.size()), static_cast<int>(request_line.size() + fields.size()), true};
    const std::string upstream = https_origin("www.example.ru", 8443);
    const std::string relay = http_origin("relay", 8080);
    // A client may have opened the relay by its address, so that origin has to be recognised
    // beside the name.
    const std::string relay_ip = http_origin("10.1.2.3", 8080);
    cycle_context c;
    c.upstream_origin = upstream;
    c.relay_origin = relay;
    c.relay_ip_origin = relay_ip;
    const int before = h.region_length;
    const int change = rewrite_links_to_site(h, capacity, c);
    // The returned change is signed and must match the new length: one replaced origin adds 10,
    // and a head with both fields adds 20.
    EXPECT_EQ(h.region_length, before + change);
    const std::string out(region.data(), static_cast<std::size_t>(h.region_length));
    // The end of the fields must move by the same amount, since the body is looked for there.
    EXPECT_EQ(out.substr(static_cast<std::size_t>(h.to)), body);
    return out.substr(request_line.size(), static_cast<std::size_t>(h.to) - request_line.size());
}

TEST(LinkRewrite, RequestsNamingTheRelayNameTheSite) {
    const request_case cases[] = {
        {"Origin", "Origin: http://relay:8080\r\n\r\n", "Origin: https://www.example.ru:8443\r\n\r\n"},
        {"Referer", "Host: h\r\nReferer: http://relay:8080/a?b\r\n\r\n",
         "Host: h\r\nReferer: https://www.example.ru:8443/a?b\r\n\r\n"},
        {"both, any case", "origin:http://RELAY:8080\r\nREFERER: http://relay:8080/\r\n\r\n",
         "origin:https://www.example.ru:8443\r\nREFERER: https://www.example.ru:8443/\r\n\r\n"},
        {"Origin by address", "Origin: http://10.1.2.3:8080\r\n\r\n", "Origin: https://www.example.ru:8443\r\n\r\n"},
        {"Referer by address", "Referer: http://10.1.2.3:8080/a\r\n\r\n",
         "Referer: https://www.example.ru:8443/a\r\n\r\n"},
        {"by name and by address", "Origin: http://relay:8080\r\nReferer: http://10.1.2.3:8080/\r\n\r\n",
         "Origin: https://www.example.ru:8443\r\nReferer: https://www.example.ru:8443/\r\n\r\n"},
        {"another address", "Origin: http://10.1.2.30:8080\r\n\r\n", "Origin: http://10.1.2.30:8080\r\n\r\n"},
        {"the address on another port", "Referer: http://10.1.2.3:8081/\r\n\r\n",
         "Referer: http://10.1.2.3:8081/\r\n\r\n"},
        {"another site", "Referer: http://elsewhere.ru/\r\n\r\n", "Referer: http://elsewhere.ru/\r\n\r\n"},
        {"another port", "Origin: http://relay:80800\r\n\r\n", "Origin: http://relay:80800\r\n\r\n"},
        {"not at the value's start", "Referer: x http://relay:8080/\r\n\r\n", "Referer: x http://relay:8080/\r\n\r\n"},
        {"other fields", "X-Origin: http://relay:8080\r\n\r\n", "X-Origin: http://relay:8080\r\n\r\n"},
        {"a line this block does not end", "Origin: http://relay:8080", "Origin: http://relay:8080"},
    };
    // A capacity of 400 leaves room for the growth in each case, so a line left unchanged here is
    // never due to lack of space.
    for (const request_case& c : cases) EXPECT_EQ(rewritten_request(c.fields, 400), c.expected) << c.name;
}

TEST(LinkRewrite, ARequestRewriteThatWouldNotFitIsLeftOut) {
    const std::string fields = "Origin: http://relay:8080\r\n\r\n";
    // The request line and body repeat the helper's own and must change with them. Here the region
    // takes 17 + 29 + 37 = 83 bytes.
    const int exact = static_cast<int>(std::string("GET /x HTTP/1.1\r\n").size() + fields.size() +
                                       std::string("Referer: http://relay:8080/ in a body").size());
    // The growth is 27 - 17 = 10 bytes, which sets the limit at 93.
    const int growth = static_cast<int>(https_origin("www.example.ru", 8443).size() - http_origin("relay", 8080).size());
    // One byte short, at 92, the line must come back whole and not half replaced; at exactly 93
    // the edit is made.
    EXPECT_EQ(rewritten_request(fields, exact + growth - 1), fields);
    EXPECT_EQ(rewritten_request(fields, exact + growth), "Origin: https://www.example.ru:8443\r\n\r\n");
}

}  // namespace
