// Request heads whose page a rule chooses by a field: wherever the client's
// sends cut the head, the rule sees all of it, and no byte is lost, doubled
// or moved by the wait for the head's end.
#include <gtest/gtest.h>

#include <string>

#include "codepage/codepage.h"
#include "control/client_page_lines.h"
#include "stream/request/head_wait.h"
#include "tests/stream/stream_harness.h"

namespace {

class head_wait_test : public cycle_test<REQUEST_DIRECTION> {
protected:
    void SetUp() override {
        cycle_test<REQUEST_DIRECTION>::SetUp();
        use_rules("agent Modern 866\naccept koi8-r 1251");
    }
    void use_rules(const char* lines) {
        std::string why;
        rules_ = client_rules{};
        ASSERT_TRUE(parse_client_page_lines(lines, rules_, why)) << why;
        process.page_rules = &rules_;
    }
    void TearDown() override { process.page_rules = nullptr; }

    client_rules rules_;
};

// The pages the connection's requests chose, in order.
std::vector<int> recorded_pages(scripted_cycle& cycle) {
    std::vector<int> pages;
    const message_exchange& x = cycle.exchange();
    for (std::uint32_t i = 0; i < x.recorded.load(); ++i) pages.push_back(recorded_request_page(x, i));
    return pages;
}

// Two heads, the first of a request with a body: the second may begin in
// the block that ends the first request, and end in the next one. With a
// UTF-8 client the first request is held whole for its conversion as well.
TEST_F(head_wait_test, every_cut_of_two_kept_alive_requests_chooses_by_their_fields) {
    const std::string first = "POST /a HTTP/1.1\r\nHost: relay\r\nContent-Length: 5\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nUser-Agent: Modern/5.0\r\nAccept: */*\r\n\r\nq=abc";
    const std::string second = "GET /b HTTP/1.1\r\nHost: relay\r\nAccept-Charset: koi8-r\r\n\r\n";
    const std::string both = first + second;
    struct rules_case {
        const char* lines;
        std::vector<int> pages;
    };
    for (const rules_case& r : {rules_case{"agent Modern 866\naccept koi8-r 1251", {CODEPAGE_866, CODEPAGE_1251}},
                                rules_case{"agent Modern 65001\naccept koi8-r 1251", {CODEPAGE_UTF8, CODEPAGE_1251}}}) {
        use_rules(r.lines);
        for (std::size_t cut = 1; cut < both.size(); ++cut) {
            scripted_cycle cycle(REQUEST_DIRECTION, s_);
            const cycle_outcome outcome = cycle.run({both.substr(0, cut), both.substr(cut)});
            EXPECT_EQ(outcome.last_result, RECV_EOF) << cut;
            EXPECT_EQ(outcome.output, both) << r.lines << " " << cut;
            EXPECT_EQ(recorded_pages(cycle), r.pages) << r.lines << " " << cut;
        }
    }
}

TEST_F(head_wait_test, a_head_the_client_never_ends_goes_on_at_its_close) {
    const std::string part = "GET /a HTTP/1.1\r\nHost: relay\r\nUser-Agent: Mod";
    const cycle_outcome outcome = relay({part.substr(0, 20), part.substr(20)});
    EXPECT_EQ(outcome.output, part);
}

using origin_note_test = cycle_test<REQUEST_DIRECTION>;

// The Host each request named is kept for its response wherever the
// receives cut the head, rules or none, though a Host naming the relay
// goes upstream as the site's.
TEST_F(origin_note_test, each_request_keeps_the_host_it_named_at_every_cut) {
    process.site_origin = "http://127.0.0.1:9";
    const std::string both = "GET /a HTTP/1.1\r\nUser-Agent: x\r\nHost: 127.0.0.1:8080\r\n\r\n"
                             "GET /b HTTP/1.1\r\nHost: Relay.Example\r\n\r\nGET /c HTTP/1.0\r\n\r\n";
    for (std::size_t cut = 1; cut < both.size(); ++cut) {
        scripted_cycle cycle(REQUEST_DIRECTION, s_);
        EXPECT_EQ(cycle.run({both.substr(0, cut), both.substr(cut)}).last_result, RECV_EOF) << cut;
        message_exchange& x = cycle.exchange();
        ASSERT_EQ(x.recorded.load(), 3u) << cut;
        for (const char* origin : {"http://127.0.0.1:8080", "http://Relay.Example", ""}) {
            EXPECT_EQ(oldest_request_origin(x), origin) << cut;
            answer_request(x);
        }
    }
    process.site_origin.clear();
}

TEST(head_end, an_empty_line_of_either_kind_ends_a_head) {
    EXPECT_TRUE(holds_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\n"));
    EXPECT_TRUE(holds_head_end("GET / HTTP/1.0\n\n"));
    EXPECT_FALSE(holds_head_end("GET / HTTP/1.1\r\nA: b\r\n"));
    EXPECT_FALSE(holds_head_end("GET / HTTP/1.1\r\n\r"));
}

}  // namespace
