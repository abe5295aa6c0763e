// The lists that keep a forwarding relay from being an open proxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/forward_rules.h"

namespace {

// A text that does not parse fails the test here and names itself, so a mistyped table entry is
// not mistaken for a wrong answer from the rules.
ip_bytes ip(const char* text) {
    ip_bytes a;
    EXPECT_TRUE(ip_from_text(text, a)) << text;
    return a;
}

TEST(forward_rules, ranges_hold_the_addresses_of_their_prefix) {
    std::vector<address_range> ranges;
    ASSERT_TRUE(parse_address_ranges("127.0.0.0/8, 192.168.1.7,fe80::/10\t10.1.2.3/31", ranges));
    const struct {
        const char* address;
        bool inside;
    } cases[] = {
        {"127.0.0.1", true},  {"127.255.255.254", true}, {"128.0.0.1", false},   {"192.168.1.7", true},
        {"192.168.1.8", false}, {"fe80::1", true},        {"fec0::1", false},     {"10.1.2.2", true},
        {"10.1.2.3", true},   {"10.1.2.4", false},       {"::ffff:127.0.0.1", true}, {"::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(in_ranges(ip(c.address), ranges), c.inside) << c.address;
}

TEST(forward_rules, a_list_with_a_bad_entry_is_refused_whole) {
    const char* bad[] = {"127.0.0.0/33", "::/129", "localhost", "10.0.0.0/", "1.2.3.4/8x", "300.1.1.1"};
    for (const char* text : bad) {
        std::vector<address_range> ranges(1);
        EXPECT_FALSE(parse_address_ranges(std::string("127.0.0.1,") + text, ranges)) << text;
        EXPECT_EQ(ranges.size(), 1u) << text;
    }
    std::vector<address_range> none;
    EXPECT_TRUE(parse_address_ranges("", none));
    EXPECT_TRUE(none.empty());
}

TEST(forward_rules, inner_addresses_are_refused_unless_listed) {
    forward_rules rules;
    const char* inner[] = {"127.0.0.1", "10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.1.1",
                           "0.0.0.0",   "::1",      "fe80::1",    "fd00::1",        "::"};
    for (const char* a : inner) EXPECT_FALSE(target_allowed(rules, ip(a))) << a;
    const char* outer[] = {"8.8.8.8", "172.32.0.1", "193.0.0.1", "2001:db8::1", "11.0.0.1"};
    for (const char* a : outer) EXPECT_TRUE(target_allowed(rules, ip(a))) << a;
    ASSERT_TRUE(parse_address_ranges("127.0.0.0/8", rules.inner_targets));
    EXPECT_TRUE(target_allowed(rules, ip("127.0.0.5")));
    EXPECT_FALSE(target_allowed(rules, ip("10.0.0.1")));
}

TEST(forward_rules, connect_takes_only_the_listed_ports) {
    forward_rules rules;
    // With no port listed, even 443 is refused.
    EXPECT_FALSE(connect_port_allowed(rules, 443));
    ASSERT_TRUE(parse_port_list("443,563", rules.connect_ports));
    EXPECT_TRUE(connect_port_allowed(rules, 443));
    EXPECT_TRUE(connect_port_allowed(rules, 563));
    EXPECT_FALSE(connect_port_allowed(rules, 80));
    const char* bad[] = {"0", "65536", "44x", "123456"};
    for (const char* text : bad) EXPECT_FALSE(parse_port_list(text, rules.connect_ports)) << text;
}

}  // namespace
