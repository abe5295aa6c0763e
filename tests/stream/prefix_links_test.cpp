// Answers to requests that came under a path prefix: each case is a
// header and what the client must get.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "stream/request/client_rules.h"
#include "stream/response/prefix_links.h"

namespace {

// Runs restore_path_prefix over one response held in a stream_buffer and hands back the header it
// leaves. The helper places a header and a small page body in the buffer, beside a rule set whose
// entry 1 is the path rule for /koi/, and the tests compare the returned header with the one the
// client should get. Each call builds its own buffer, rules and context, so nothing passes from
// one case to the next.
std::string restored(const std::string& header, int path_rule, const std::string& relay = "") {
    auto b = std::make_unique<stream_buffer>();
    const std::string body = "<a href=\"/body\">";
    const std::string bytes = header + body;
    std::memcpy(b->data, bytes.data(), bytes.size());
    b->data_length = static_cast<std::int32_t>(bytes.size());
    b->header_end = static_cast<std::int32_t>(header.size());
    b->path_rule = path_rule;
    client_rules rules;
    rules.rules.resize(2);
    // An agent rule takes index 0, so a path_rule of 0 points at a rule of the wrong kind and only
    // 1 names the path rule.
    rules.rules[0].kind = RULE_AGENT;
    rules.rules[1].kind = RULE_PATH;
    rules.rules[1].prefix = "/koi/";
    cycle_context c;
    c.page_rules = &rules;
    c.relay_origin = relay;
    restore_path_prefix(*b, c);
    const std::string out(b->data, static_cast<std::size_t>(b->data_length));
    // header_end has to move with the inserted bytes: the body must start exactly there, and its
    // own root-relative link must stay as it was.
    EXPECT_EQ(out.substr(static_cast<std::size_t>(b->header_end)), body);
    return out.substr(0, static_cast<std::size_t>(b->header_end));
}

TEST(PrefixLinks, LinksToPathsOfTheSiteGetThePrefixBack) {
    const std::string status = "HTTP/1.1 302 Found\r\n";
    const std::string end = "Content-Length: 0\r\n\r\n";
    struct prefix_case {
        const char* name;
        std::string given;
        std::string expected;
    };
    const prefix_case cases[] = {
        {"root-relative", "Location: /next\r\n", "Location: /koi/next\r\n"},
        {"the root", "location:/\r\n", "location:/koi/\r\n"},
        {"Content-Location", "Content-Location: /a?b#c\r\n", "Content-Location: /koi/a?b#c\r\n"},
        {"both", "Location: /x\r\nContent-Location: /y\r\n", "Location: /koi/x\r\nContent-Location: /koi/y\r\n"},
        {"another host", "Location: //cdn.example/x\r\n", "Location: //cdn.example/x\r\n"},
        {"another site", "Location: http://other.example/x\r\n", "Location: http://other.example/x\r\n"},
        {"relative to the page", "Location: next\r\n", "Location: next\r\n"},
        {"not a link field", "Link: </style.css>\r\nX-Location: /x\r\n", "Link: </style.css>\r\nX-Location: /x\r\n"},
    };
    for (const prefix_case& c : cases) {
        EXPECT_EQ(restored(status + c.given + end, 1), status + c.expected + end) << c.name;
    }
}

TEST(PrefixLinks, AnAbsoluteLinkToTheRelayGetsThePrefixAfterItsOrigin) {
    const std::string head = "HTTP/1.1 301 Moved\r\nLocation: http://relay:8080/x\r\n\r\n";
    EXPECT_EQ(restored(head, 1, "http://relay:8080"), "HTTP/1.1 301 Moved\r\nLocation: http://relay:8080/koi/x\r\n\r\n");
    // The origin has to match up to its end: relay:80801 begins with the text relay:8080 but is
    // another port, so this link gets no prefix.
    const std::string longer = "HTTP/1.1 301 Moved\r\nLocation: http://relay:80801/x\r\n\r\n";
    EXPECT_EQ(restored(longer, 1, "http://relay:8080"), longer);
}

TEST(PrefixLinks, WithoutAPathRuleNothingChanges) {
    const std::string head = "HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n";
    // -1 names no rule, 0 names the agent rule and 7 lies past the end of the two rules; none of
    // them may add a prefix.
    EXPECT_EQ(restored(head, -1), head);
    EXPECT_EQ(restored(head, 0), head);
    EXPECT_EQ(restored(head, 7), head);
}

}  // namespace
