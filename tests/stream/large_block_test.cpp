// Bodies move in large blocks, yet what follows a message meets the header
// search and the request rewrites exactly as in small blocks: a large
// receive never reaches past the end of the message it belongs to.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "tests/stream/stream_harness.h"

namespace {

const char* const TEXT = "Съешь же ещё этих мягких французских булок. ";

// Text of at least `size` bytes in a code page.
std::string text(int codepage, std::size_t size) {
    const std::string line = in_codepage(TEXT, codepage);
    std::string body;
    while (body.size() < size) body += line;
    return body;
}

std::string counted(const std::string& type_line, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + type_line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string TYPE_1251 = "Content-Type: text/html; charset=windows-1251\r\n";
const std::string TYPE_CUT = "Content-Type: text/html\r\n";

// The response after the large one, longer than a small block, with a
// META tag past it. Received in small blocks, the META step sees the first
// small block only and translates from the Content-Type's code page; had a
// large receive taken this response along with the end of the one before,
// the step would see the tag and translate from KOI-8.
std::string next_body(int codepage) {
    return text(codepage, 4000) + "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">" +
           text(codepage, 1000);
}
std::string next_response() { return counted(TYPE_1251, next_body(CODEPAGE_1251)); }
std::string next_expected() { return counted(TYPE_CUT, next_body(CODEPAGE_KOI8)); }

struct large_case {
    const char* name;
    int direction;
    std::string input;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const large_case& c) { return out << c.name; }

std::vector<large_case> large_cases() {
    const std::string big_1251 = text(CODEPAGE_1251, 90000);
    const std::string big_koi8 = text(CODEPAGE_KOI8, 90000);
    const std::string binary(90000, '\xE0');
    const std::string form = "q=" + text(CODEPAGE_KOI8, 60000);
    const std::string form_1251 = "q=" + text(CODEPAGE_1251, 60000);
    const std::string post = "POST /form HTTP/1.1\r\nHost: localhost:8080\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string post_upstream = "POST /form HTTP/1.1\r\nHost: origin.test\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string next_request = "GET /" + text(CODEPAGE_KOI8, 4000) + " HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";
    const std::string next_upstream = "GET /" + text(CODEPAGE_1251, 4000) + " HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    return {
        {"counted_text_response", RESPONSE_DIRECTION, counted(TYPE_1251, big_1251) + next_response(),
         counted(TYPE_CUT, big_koi8) + next_expected()},
        {"counted_binary_response", RESPONSE_DIRECTION,
         counted("Content-Type: image/png\r\n", binary) + next_response(),
         counted("Content-Type: image/png\r\n", binary) + next_expected()},
        {"chunked_text_response", RESPONSE_DIRECTION,
         "HTTP/1.1 200 OK\r\n" + TYPE_1251 + "Transfer-Encoding: chunked\r\n\r\n" + hex(big_1251.size()) + "\r\n" +
             big_1251 + "\r\n0\r\n\r\n" + next_response(),
         "HTTP/1.1 200 OK\r\n" + TYPE_CUT + "Transfer-Encoding: chunked\r\n\r\n" + hex(big_koi8.size()) + "\r\n" +
             big_koi8 + "\r\n0\r\n\r\n" + next_expected()},
        {"counted_request_body", REQUEST_DIRECTION,
         post + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form + next_request,
         post_upstream + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form_1251 + next_upstream},
        {"chunked_request_body", REQUEST_DIRECTION,
         post + "Transfer-Encoding: chunked\r\n\r\n" + hex(form.size()) + "\r\n" + form + "\r\n0\r\n\r\n" + next_request,
         post_upstream + "Transfer-Encoding: chunked\r\n\r\n" + hex(form.size()) + "\r\n" + form_1251 + "\r\n0\r\n\r\n" +
             next_upstream},
    };
}

class large_block_test : public testing::TestWithParam<large_case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(prepare_stream_environment());
        apply_default_settings(s_);
        apply_in_place_options();
    }
    cycle_outcome relay(int direction, const std::vector<std::string>& chunks) {
        scripted_cycle cycle(direction, s_);
        return cycle.run(chunks);
    }
    static int blocks_sent(const cycle_outcome& o) {
        int count = 0;
        for (const int r : o.results) count += r == RECV_SEND ? 1 : 0;
        return count;
    }
    settings_record s_;
};

TEST_P(large_block_test, the_message_after_a_large_body_is_treated_as_in_small_pieces) {
    const large_case& c = GetParam();
    const cycle_outcome whole = relay(c.direction, {c.input});
    EXPECT_EQ(whole.last_result, RECV_EOF);
    EXPECT_TRUE(whole.output == c.expected) << "whole: " << whole.output.size() << " of " << c.expected.size();
    const cycle_outcome pieces = relay(c.direction, split_every(c.input, 1000));
    EXPECT_TRUE(pieces.output == c.expected) << "in pieces of 1000";
}

TEST_P(large_block_test, a_body_that_is_all_there_moves_in_large_blocks) {
    const large_case& c = GetParam();
    const cycle_outcome whole = relay(c.direction, {c.input});
    // In small blocks this would be one block per 3 KiB, some fifty at least.
    EXPECT_LT(blocks_sent(whole), static_cast<int>(c.input.size() / 16384) + 8);
}

INSTANTIATE_TEST_SUITE_P(bodies, large_block_test, testing::ValuesIn(large_cases()),
                         [](const testing::TestParamInfo<large_case>& info) { return std::string(info.param.name); });

}  // namespace
