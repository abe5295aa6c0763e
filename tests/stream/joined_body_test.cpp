// A response head that arrives with its body leaves with it: the body the
// socket already holds joins the head's block, never reaching past the
// response's end or its chunk's, and the output is what separate blocks
// would have made.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "tests/stream/stream_harness.h"

namespace {

std::string text(int codepage, std::size_t size) {
    const std::string line = in_codepage("Широкая электрификация южных губерний. ", codepage);
    std::string body;
    while (body.size() < size) body += line;
    return body.substr(0, size);
}

const std::string TYPE_1251 = "Content-Type: text/html; charset=windows-1251\r\n";
const std::string TYPE_CUT = "Content-Type: text/html\r\n";

std::string counted(const std::string& type_line, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + type_line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked_head(const std::string& type_line) {
    return "HTTP/1.1 200 OK\r\n" + type_line + "Transfer-Encoding: chunked\r\n\r\n";
}

const std::string NEXT_IN = counted(TYPE_1251, text(CODEPAGE_1251, 900));
const std::string NEXT_OUT = counted(TYPE_CUT, text(CODEPAGE_KOI8, 900));

struct joined_case {
    const char* name;
    std::string first_write;   // in the socket before the first call
    std::string second_write;  // written once the first block is out
    std::string first_block;   // what the first handed-over block must be
    std::string expected;      // everything, up to the peer's close
};

std::ostream& operator<<(std::ostream& out, const joined_case& c) { return out << c.name; }

std::vector<joined_case> joined_cases() {
    const std::string body_in = text(CODEPAGE_1251, 4096);
    const std::string body_out = text(CODEPAGE_KOI8, 4096);
    const std::string whole_out = counted(TYPE_CUT, body_out);
    const std::string chunk_out = chunked_head(TYPE_CUT) + hex(4096) + "\r\n" + body_out;
    // Past the header stage's first receive, short of the response's end.
    const std::string in_time = counted(TYPE_1251, body_in);
    const std::string early_out = whole_out.substr(0, whole_out.size() - 1000);
    return {
        {"counted_response_whole", counted(TYPE_1251, body_in) + NEXT_IN, "", whole_out, whole_out + NEXT_OUT},
        {"chunked_response_stops_at_its_chunk",
         chunked_head(TYPE_1251) + hex(4096) + "\r\n" + body_in + "\r\n0\r\n\r\n" + NEXT_IN, "", chunk_out,
         chunk_out + "\r\n0\r\n\r\n" + NEXT_OUT},
        {"empty_body_takes_nothing_of_the_next", counted(TYPE_1251, "") + NEXT_IN, "", counted(TYPE_CUT, ""),
         counted(TYPE_CUT, "") + NEXT_OUT},
        {"body_still_on_its_way", in_time.substr(0, in_time.size() - 1000), body_in.substr(body_in.size() - 1000) + NEXT_IN,
         early_out, whole_out + NEXT_OUT},
    };
}

class joined_body : public in_place_cycle_test<RESPONSE_DIRECTION>, public testing::WithParamInterface<joined_case> {};

TEST_P(joined_body, HeadAndArrivedBodyLeaveAsOneBlock) {
    const joined_case& c = GetParam();
    scripted_cycle cycle(RESPONSE_DIRECTION, s_);
    cycle.write(c.first_write);
    std::string first;
    int result = RECV_EMPTY;
    for (int call = 0; call < 8 && result != RECV_SEND; ++call) result = cycle.step(first);
    ASSERT_EQ(result, RECV_SEND);
    EXPECT_EQ(first, c.first_block);
    if (!c.second_write.empty()) cycle.write(c.second_write);
    cycle_outcome rest = cycle.run({});
    EXPECT_EQ(rest.last_result, RECV_EOF);
    EXPECT_EQ(first + rest.output, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Responses, joined_body, testing::ValuesIn(joined_cases()),
                         [](const testing::TestParamInfo<joined_case>& i) { return std::string(i.param.name); });

// A body longer than the large block: the head's block fills the large
// block and no more, and the rest follows unchanged.
TEST_F(joined_body, LongBodyJoinsUpToTheLargeBlock) {
    const std::string body_in = text(CODEPAGE_1251, 100000);
    const std::string expected = counted(TYPE_CUT, text(CODEPAGE_KOI8, 100000)) + NEXT_OUT;
    scripted_cycle cycle(RESPONSE_DIRECTION, s_);
    cycle.write(counted(TYPE_1251, body_in) + NEXT_IN);
    std::string first;
    int result = RECV_EMPTY;
    for (int call = 0; call < 8 && result != RECV_SEND; ++call) result = cycle.step(first);
    ASSERT_EQ(result, RECV_SEND);
    EXPECT_GT(first.size(), static_cast<std::size_t>(STREAM_DATA_SIZE));
    EXPECT_LE(first.size(), static_cast<std::size_t>(LARGE_BLOCK_SIZE));
    cycle_outcome rest = cycle.run({});
    EXPECT_EQ(rest.last_result, RECV_EOF);
    EXPECT_EQ(first + rest.output, expected);
}

}  // namespace
