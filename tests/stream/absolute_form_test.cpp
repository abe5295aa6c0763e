// Request heads as browsers send them to a proxy, taken apart and written
// again in origin form for the site.
#include <gtest/gtest.h>

#include <string>

#include "stream/request/absolute_form.h"

namespace {

// A request head and what reading it must give. When reads is false the host, port and path are
// fillers that are not compared.
struct head_case {
    const char* name;
    const char* head;
    bool reads;
    const char* host;
    int port;
    const char* path;
};

TEST(absolute_form, each_head_names_its_site_or_none) {
    // A missing port becomes 80 and a missing path "/", so a target ending in ?q gives "/?q". An
    // origin-form request without Host still reads, with an empty host, but a Host with port 99999
    // refuses the whole head. CONNECT has no default port and leaves the path empty. The host
    // keeps its letter case, and an IPv6 site keeps its brackets.
    const head_case cases[] = {
        {"absolute with port", "GET http://127.0.0.5:8081/a/b?c=d HTTP/1.0\r\n\r\n", true, "127.0.0.5", 8081, "/a/b?c=d"},
        {"absolute without path", "GET http://Example.org HTTP/1.0\r\n\r\n", true, "Example.org", 80, "/"},
        {"query right after the host", "GET http://example.org?q HTTP/1.0\r\n\r\n", true, "example.org", 80, "/?q"},
        {"fragment dropped", "GET http://example.org/p#top HTTP/1.1\r\n\r\n", true, "example.org", 80, "/p"},
        {"scheme in capitals", "GET HTTP://example.org/ HTTP/1.1\r\n\r\n", true, "example.org", 80, "/"},
        {"IPv6 site", "GET http://[::1]:81/x HTTP/1.1\r\n\r\n", true, "[::1]", 81, "/x"},
        {"origin form by Host", "GET /x HTTP/1.1\r\nHost: site.ru:8000\r\n\r\n", true, "site.ru", 8000, "/x"},
        {"bare LF lines", "GET /x HTTP/1.0\nHost: site.ru\n\n", true, "site.ru", 80, "/x"},
        {"origin form without Host", "GET /x HTTP/1.0\r\n\r\n", true, "", 80, "/x"},
        {"Host with a bad port", "GET /x HTTP/1.0\r\nHost: s:99999\r\n\r\n", false, "", 0, ""},
        {"https target", "GET https://example.org/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
        {"ftp target", "GET ftp://example.org/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
        {"user in the authority", "GET http://u@example.org/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
        {"port out of range", "GET http://example.org:65536/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
        {"port zero", "GET http://example.org:0/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
        {"port with letters", "GET http://example.org:8o/ HTTP/1.1\r\n\r\n", false, "", 0, ""},
        {"no version", "GET http://example.org/\r\n\r\n", false, "", 0, ""},
        {"CONNECT", "CONNECT example.org:443 HTTP/1.1\r\n\r\n", true, "example.org", 443, ""},
        {"CONNECT without port", "CONNECT example.org HTTP/1.1\r\n\r\n", false, "", 0, ""},
    };
    for (const head_case& c : cases) {
        // A new request for each case, so that nothing read from one head can make the next one
        // pass.
        forward_request r;
        EXPECT_EQ(read_forward_request(c.head, r), c.reads) << c.name;
        // After a refusal the fields of r have no agreed content.
        if (!c.reads) continue;
        EXPECT_EQ(r.host, c.host) << c.name;
        EXPECT_EQ(r.port, c.port) << c.name;
        EXPECT_EQ(r.path, c.path) << c.name;
    }
}

TEST(absolute_form, the_body_framing_is_read_from_the_fields) {
    forward_request r;
    ASSERT_TRUE(read_forward_request("POST http://s/f HTTP/1.0\r\nContent-Length: 12\r\n\r\n", r));
    EXPECT_EQ(r.body_length, 12);
    EXPECT_FALSE(r.chunked_body);
    // The same r is read into again, and chunked has to be found behind another coding in the
    // list.
    ASSERT_TRUE(read_forward_request("POST http://s/f HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", r));
    EXPECT_TRUE(r.chunked_body);
    // A negative length refuses the head as a whole; it is not treated as a missing body.
    EXPECT_FALSE(read_forward_request("POST http://s/f HTTP/1.1\r\nContent-Length: -1\r\n\r\n", r));
}

// The result is the offset just past the blank line: 14 bytes of request line plus CR LF CR LF
// give 18, with bare LFs 16. Zero means that the head has not ended yet. When both kinds of blank
// line occur the earlier one counts, so the last case gives 16 and leaves "A: b" to the body.
TEST(absolute_form, a_head_ends_at_its_first_blank_line) {
    EXPECT_EQ(head_end("GET / HTTP/1.0\r\n\r\nrest"), 18u);
    EXPECT_EQ(head_end("GET / HTTP/1.0\n\nrest"), 16u);
    EXPECT_EQ(head_end("GET / HTTP/1.0\r\nHost: x\r\n"), 0u);
    EXPECT_EQ(head_end("GET / HTTP/1.0\n\nA: b\r\n\r\n"), 16u);
}

TEST(absolute_form, the_origin_form_names_the_site_in_one_host_line) {
    // The Host field contradicts the target on purpose: the site named in the target must replace
    // "wrong".
    const std::string head =
        "GET http://127.0.0.5:8081/p?q HTTP/1.0\r\nHost: wrong\r\nUser-Agent: Mozilla/3.0\r\n"
        "Proxy-Connection: Keep-Alive\r\nAccept: */*\r\n\r\n";
    forward_request r;
    ASSERT_TRUE(read_forward_request(head, r));
    // The new Host line comes straight after the request line, and the old one is gone. Port 8081
    // stays in it, the version stays 1.0, Proxy-Connection is passed on as Connection with its
    // value, and the other fields keep their order.
    EXPECT_EQ(origin_form_head(head, r, site_authority(r.host, r.port, 80)),
              "GET /p?q HTTP/1.0\r\nHost: 127.0.0.5:8081\r\nUser-Agent: Mozilla/3.0\r\nConnection: Keep-Alive\r\n"
              "Accept: */*\r\n\r\n");
    // The client's own Connection field wins over what it told its proxy.
    const std::string both = "GET http://s/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(read_forward_request(both, r));
    // Proxy-Connection is dropped here, as turning it into a second Connection field would
    // contradict the client's close.
    EXPECT_EQ(origin_form_head(both, r, "s"), "GET / HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n");
}

TEST(absolute_form, only_a_redirect_to_the_same_page_over_https_is_an_upgrade) {
    forward_request r;
    // The capital in Site.ru is deliberate: the redirects below name the host in other letter
    // cases and must still count as the same site.
    ASSERT_TRUE(read_forward_request("GET http://Site.ru/a?b HTTP/1.1\r\n\r\n", r));
    const struct {
        const char* head;
        bool upgrade;
        int port;
    } cases[] = {
        {"HTTP/1.1 301 Moved\r\nLocation: https://site.ru/a?b\r\n\r\n", true, 443},
        {"HTTP/1.1 302 Found\r\nLocation: https://site.ru:8443/a?b\r\n\r\n", true, 8443},
        {"HTTP/1.1 308 Permanent\r\nlocation: HTTPS://SITE.RU/a?b\r\n\r\n", true, 443},
        {"HTTP/1.1 301 Moved\r\nLocation: https://site.ru/other\r\n\r\n", false, 0},
        {"HTTP/1.1 301 Moved\r\nLocation: https://www.site.ru/a?b\r\n\r\n", false, 0},
        {"HTTP/1.1 301 Moved\r\nLocation: http://site.ru/a?b\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nLocation: https://site.ru/a?b\r\n\r\n", false, 0},
        {"HTTP/1.1 301 Moved\r\n\r\n", false, 0},
    };
    for (const auto& c : cases) {
        std::uint16_t port = 0;
        EXPECT_EQ(upgrade_redirect_port(c.head, r, port), c.upgrade) << c.head;
        // The port is compared only for an upgrade; the 0 in the other rows is a filler.
        if (c.upgrade) {
            EXPECT_EQ(port, c.port) << c.head;
        }
    }
}

}  // namespace
