// The rules that choose a client's page, as start-up reads them from
// ClientPage lines and the relay applies them to request heads.
#include <gtest/gtest.h>

#include <string>

#include "codepage/codepage.h"
#include "control/client_page_lines.h"
#include "stream/request/client_rules.h"

namespace {

// Rules are parsed from configuration lines by rules_of, then tried against request heads and
// client addresses through choose_client_page, which gives the page of the first matching rule or
// else the fallback passed as its last argument. The accept test needs no rules and calls
// accepts_charset on bare header values. A line that fails to parse is reported with the parser's
// reason, and the test carries on.
client_rules rules_of(const std::string& lines) {
    client_rules r;
    std::string why;
    EXPECT_TRUE(parse_client_page_lines(lines, r, why)) << why;
    return r;
}

// EXPECT is used because GoogleTest's ASSERT macros cannot stand in a function that returns a
// value.
ip_bytes address(const char* text) {
    ip_bytes ip;
    EXPECT_TRUE(ip_from_text(text, ip)) << text;
    return ip;
}

TEST(client_rules, accept_charset_counts_a_listed_charset_with_a_weight_above_zero) {
    struct accept_case {
        const char* value;
        const char* label;
        bool accepted;
    };
    // A bare "*" does not count as listing the charset, and any weight above zero is enough, so
    // q=0.001 passes where q=0.000 fails. Labels are compared by more than spelling: cp866
    // satisfies ibm866.
    const accept_case cases[] = {
        {"koi8-r;q=1, *;q=0.1", "koi8-r", true},
        {"*", "koi8-r", false},
        {"utf-8, koi8-r;q=0", "koi8-r", false},
        {"koi8-r;q=0.000", "koi8-r", false},
        {"koi8-r ; q=0.001", "koi8-r", true},
        {"KOI8-R", "koi8-r", true},
        {"cp866", "ibm866", true},
        {"windows-1251", "koi8-r", false},
        {"", "koi8-r", false},
        {"x-koi8, koi8", "koi8", true},
    };
    for (const accept_case& c : cases) EXPECT_EQ(accepts_charset(c.value, c.label), c.accepted) << c.value;
}

TEST(client_rules, an_address_range_takes_its_prefix_in_either_family) {
    const client_rules r = rules_of("from 192.168.1.0/24 866\nfrom [fd00::]/8 65001\nfrom 0.0.0.0/0 8859\n");
    struct from_case {
        const char* address;
        int page;
    };
    const from_case cases[] = {{"192.168.1.77", CODEPAGE_866},
                               {"192.168.2.1", CODEPAGE_ISO88595},
                               {"fd12::1", CODEPAGE_UTF8},
                               {"fe80::1", CODEPAGE_KOI8},
                               {"10.1.2.3", CODEPAGE_ISO88595}};
    for (const from_case& c : cases) {
        const ip_bytes ip = address(c.address);
        EXPECT_EQ(choose_client_page(r, "", &ip, CODEPAGE_KOI8), c.page) << c.address;
    }
    // Without an address no range matches, not even the /0 one.
    EXPECT_EQ(choose_client_page(r, "", nullptr, CODEPAGE_KOI8), CODEPAGE_KOI8);
}

TEST(client_rules, the_first_matching_rule_wins_over_the_fallback) {
    const client_rules r = rules_of("agent ^Lynx 866\naccept utf-8 65001\nagent Mozilla translit\n");
    struct head_case {
        const char* head;
        int page;
    };
    // The first head fits two rules and takes the earlier. "Old Lynx" fails because ^ ties the
    // pattern to the start of the value, and Lynx in the request path is not an agent.
    const head_case cases[] = {
        {"GET / HTTP/1.1\r\nUser-Agent: Lynx/2.9\r\nAccept-Charset: utf-8\r\n", CODEPAGE_866},
        {"GET / HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\nAccept-Charset: utf-8\r\n", CODEPAGE_UTF8},
        {"GET / HTTP/1.1\r\nuser-agent: Mozilla/5.0\r\n", CODEPAGE_TRANSLIT},
        {"GET / HTTP/1.1\r\nUser-Agent: Old Lynx\r\n", CODEPAGE_1251},
        {"GET /Lynx HTTP/1.1\r\nHost: x\r\n", CODEPAGE_1251},
    };
    for (const head_case& c : cases) EXPECT_EQ(choose_client_page(r, c.head, nullptr, CODEPAGE_1251), c.page) << c.head;
}

}  // namespace

namespace {

TEST(client_rules, a_path_rule_looks_at_the_path_of_the_request_line_only) {
    const client_rules r = rules_of("path /koi/ koi8-r\npath /win/cp/ 1251\n");
    struct head_case {
        const char* head;
        int page;
    };
    // The rule's text must begin the path, in the same letter case and with its closing slash, so
    // /koi and /page/koi/ both fall back. In an absolute target the scheme, host and port are
    // skipped first, and a query never matches.
    const head_case cases[] = {
        {"GET /koi/page HTTP/1.1\r\nHost: x\r\n", CODEPAGE_KOI8},
        {"GET /koi/ HTTP/1.1\r\n", CODEPAGE_KOI8},
        {"GET http://site:8080/koi/page?a=1 HTTP/1.1\r\n", CODEPAGE_KOI8},
        {"POST /win/cp/form HTTP/1.0\r\n", CODEPAGE_1251},
        {"GET /koi HTTP/1.1\r\n", CODEPAGE_866},
        {"GET /KOI/page HTTP/1.1\r\n", CODEPAGE_866},
        {"GET /win/page HTTP/1.1\r\n", CODEPAGE_866},
        {"GET /page/koi/ HTTP/1.1\r\n", CODEPAGE_866},
        {"GET http://site/page?back=/koi/ HTTP/1.1\r\n", CODEPAGE_866},
        {"GET /page HTTP/1.1\r\nReferer: /koi/page\r\n", CODEPAGE_866},
        {"GET", CODEPAGE_866},
    };
    for (const head_case& c : cases) EXPECT_EQ(choose_client_page(r, c.head, nullptr, CODEPAGE_866), c.page) << c.head;
    // The result is the rule's zero-based position, so the second line gives 1, and -1 means that
    // none matched.
    EXPECT_EQ(matching_client_rule(r, "GET /win/cp/x HTTP/1.1\r\n", nullptr), 1);
    EXPECT_EQ(matching_client_rule(r, "GET /x HTTP/1.1\r\n", nullptr), -1);
}

}  // namespace
