// Redirects naming the site by the Host line it received: each case is a
// header line and what the client must get, with and without a prefix.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "stream/framing/message_exchange.h"
#include "stream/response/site_redirects.h"

namespace {

// Plants the given header line in a 302 response, lets rewrite_site_redirects edit the buffer in
// place, and returns what became of that line. The line has to bring its own CRLF, because the
// Content-Length field is appended straight after it.
std::string rewritten(const std::string& site, const std::string& line, const std::string& prefix = "",
                      const std::string& client = "http://relay:8080") {
    auto b = std::make_unique<stream_buffer>();
    const std::string header = "HTTP/1.1 302 Found\r\n" + line + "Content-Length: 0\r\n\r\n";
    // The body holds a link to the site too, so an edit that ran past the header would show in the
    // check below.
    const std::string body = "<a href=\"" + site + "/body\">";
    const std::string bytes = header + body;
    std::memcpy(b->data, bytes.data(), bytes.size());
    b->data_length = static_cast<std::int32_t>(bytes.size());
    // The header's size includes the blank line, so header_end is the index of the first body
    // byte.
    b->header_end = static_cast<std::int32_t>(header.size());
    cycle_context c;
    c.site_origin = site;
    c.client_origin = client;
    c.path_prefix = prefix;
    rewrite_site_redirects(*b, c);
    const std::string out(b->data, static_cast<std::size_t>(b->data_length));
    EXPECT_EQ(out.substr(static_cast<std::size_t>(b->header_end)), body) << "the body is not the header's";
    const std::string head = out.substr(0, static_cast<std::size_t>(b->header_end));
    const std::size_t first = head.find("\r\n") + 2;
    // The status line is skipped by finding its CRLF, and the fixed tail of 21 characters is cut
    // off by length, which leaves the tested line with its CRLF.
    return head.substr(first, head.size() - first - std::strlen("Content-Length: 0\r\n\r\n"));
}

// The given and expected lines end in CRLF, as rewritten() takes and returns them.
struct redirect_case {
    const char* name;
    const char* site;
    const char* given;
    const char* expected;
    const char* expected_under_koi;
};

TEST(SiteRedirects, LinksToTheSiteNameTheRelayAndOthersStay) {
    const redirect_case cases[] = {
        {"a path", "http://127.0.0.1:9000", "Location: http://127.0.0.1:9000/next\r\n",
         "Location: http://relay:8080/next\r\n", "Location: http://relay:8080/koi/next\r\n"},
        {"host letters in any case", "http://site.example", "location: HTTP://Site.Example/a?b\r\n",
         "location: http://relay:8080/a?b\r\n", "location: http://relay:8080/koi/a?b\r\n"},
        {"port 80 spelled out", "http://site.example", "Location: http://site.example:80/x\r\n",
         "Location: http://relay:8080/x\r\n", "Location: http://relay:8080/koi/x\r\n"},
        {"port 80 of an IPv6 site", "http://[::1]", "Location: http://[::1]:80/x\r\n",
         "Location: http://relay:8080/x\r\n", "Location: http://relay:8080/koi/x\r\n"},
        {"no path", "http://site.example", "Content-Location: http://site.example?q\r\n",
         "Content-Location: http://relay:8080?q\r\n", "Content-Location: http://relay:8080/koi/?q\r\n"},
        {"a refresh", "http://127.0.0.1:9000", "Refresh: 5; URL='http://127.0.0.1:9000/n'\r\n",
         "Refresh: 5; URL='http://relay:8080/n'\r\n", "Refresh: 5; URL='http://relay:8080/koi/n'\r\n"},
        {"another port", "http://127.0.0.1:9000", "Location: http://127.0.0.1:90001/x\r\n",
         "Location: http://127.0.0.1:90001/x\r\n", "Location: http://127.0.0.1:90001/x\r\n"},
        {"port 81 beside a site on 80", "http://site.example", "Location: http://site.example:81/x\r\n",
         "Location: http://site.example:81/x\r\n", "Location: http://site.example:81/x\r\n"},
        {"a longer host", "http://127.0.0.1:9000", "Location: http://127.0.0.10:9000/x\r\n",
         "Location: http://127.0.0.10:9000/x\r\n", "Location: http://127.0.0.10:9000/x\r\n"},
        {"https", "http://site.example", "Location: https://site.example/x\r\n",
         "Location: https://site.example/x\r\n", "Location: https://site.example/x\r\n"},
        {"inside another link", "http://site.example", "Location: http://other/?to=http://site.example/x\r\n",
         "Location: http://other/?to=http://site.example/x\r\n", "Location: http://other/?to=http://site.example/x\r\n"},
        {"not a link field", "http://site.example", "Link: <http://site.example/s>\r\n",
         "Link: <http://site.example/s>\r\n", "Link: <http://site.example/s>\r\n"},
    };
    for (const redirect_case& c : cases) {
        EXPECT_EQ(rewritten(c.site, c.given), c.expected) << c.name;
        // The prefix has a slash at both ends, yet /next becomes /koi/next with a single slash
        // between them. A link without a path gets its slash from the prefix, so ?q becomes
        // /koi/?q, while without a prefix it stays ?q.
        EXPECT_EQ(rewritten(c.site, c.given, "/koi/"), c.expected_under_koi) << c.name;
    }
}

// A Host that went upstream as it came (ReplaceHost off, or a name of its
// own for the relay): the site names itself by that name and its own port.
TEST(SiteRedirects, WithTheHostAsItCameTheSiteNamesItselfByTheClientsName) {
    struct host_case {
        const char* client;
        const char* site;
        const char* given;
        const char* expected;
    };
    const host_case cases[] = {
        {"http://relay:8080", "http://127.0.0.1:9000", "Location: http://relay:9000/n\r\n",
         "Location: http://relay:8080/n\r\n"},
        {"http://relay:8080", "http://127.0.0.1", "Location: http://relay/n\r\n", "Location: http://relay:8080/n\r\n"},
        {"http://relay", "http://127.0.0.1:9000", "Location: http://relay:9000/n\r\n", "Location: http://relay/n\r\n"},
        {"http://[::1]:8080", "http://127.0.0.1:9000", "Location: http://[::1]:9000/n\r\n",
         "Location: http://[::1]:8080/n\r\n"},
        {"http://relay:8080", "http://127.0.0.1:9000", "Location: http://relay:9001/n\r\n",
         "Location: http://relay:9001/n\r\n"},
    };
    for (const host_case& c : cases) {
        EXPECT_EQ(rewritten(c.site, c.given, "", c.client), c.expected) << c.client << " " << c.given;
    }
}

TEST(SiteRedirects, WithoutASiteOriginNothingChanges) {
    // The client origin keeps its default here, so a rewrite would show as relay:8080 in the
    // result.
    EXPECT_EQ(rewritten("", "Location: http://127.0.0.1:9000/next\r\n"), "Location: http://127.0.0.1:9000/next\r\n");
}

// The request side notes each request's Host before recording it; the
// response side reads the origin of the request it answers.
TEST(ClientOrigins, EachRequestKeepsTheOriginItsHostNamed) {
    auto x = std::make_unique<message_exchange>();
    const std::string overlong(200, 'a');
    const char* hosts[] = {"127.0.0.1:8080", "", "bad host", "a\r\nb", "[::1]:8080", "relay", "127.0.0.1:8080",
                           "fourth.example", "fifth.example", overlong.c_str()};
    const char* expected[] = {"http://127.0.0.1:8080", "", "", "", "http://[::1]:8080", "http://relay",
                              "http://127.0.0.1:8080", "http://fourth.example", "", ""};
    for (const char* host : hosts) {
        // The origin has to be noted first, since record_request ties the request to what was
        // noted last.
        note_request_origin(*x, host);
        ASSERT_TRUE(record_request(*x, 0));
        // recorded already counts this request, so the first one reads expected[0].
        EXPECT_EQ(latest_request_origin(*x), expected[x->recorded.load() - 1]) << host;
    }
    // Answers are taken in the order of the requests, so the same list must come out again, the
    // empty origins included.
    for (const char* origin : expected) {
        EXPECT_EQ(oldest_request_origin(*x), origin);
        answer_request(*x);
    }
    EXPECT_EQ(oldest_request_origin(*x), "");
    // The reset frees the places for origins, so the name refused above is now kept.
    reset_exchange(*x);
    note_request_origin(*x, "fifth.example");
    ASSERT_TRUE(record_request(*x, 0));
    EXPECT_EQ(oldest_request_origin(*x), "http://fifth.example");
}

}  // namespace
