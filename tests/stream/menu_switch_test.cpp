// Menu changes while a connection runs: a block is processed wholly with
// one value of each setting, held escape bytes go on whatever the new value
// is, and a receive that blocked translates with the tables in force when
// its bytes came.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "codepage/codepage.h"
#include "tests/stream/stream_harness.h"

namespace {

using request_switch_test = cycle_test<REQUEST_DIRECTION>;
using response_switch_test = cycle_test<RESPONSE_DIRECTION>;

struct hex_switch_case {
    const char* name;
    const char* first;    // ends inside an escape
    int hex_after;        // HexTranslate once the first piece is in
    const char* expected;
};

void PrintTo(const hex_switch_case& c, std::ostream* os) { *os << c.name; }

class hex_switch_test : public request_switch_test, public testing::WithParamInterface<hex_switch_case> {};

// The client writes KOI-8, the server reads CP 1251: KOI-8 C1 is CP 1251 E0.
TEST_P(hex_switch_test, escape_held_across_the_switch_comes_out_whole) {
    const hex_switch_case& c = GetParam();
    scripted_cycle cycle(REQUEST_DIRECTION, s_);
    std::string output;
    cycle.write(c.first);
    cycle.step(output);
    s_.translate_hex = c.hex_after;
    cycle.write("1 HTTP/1.1\r\n\r\n");
    cycle.step(output);
    cycle.close_peer();
    while (cycle.step(output) != RECV_EOF) {
    }
    EXPECT_EQ(output, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    switches, hex_switch_test,
    testing::Values(hex_switch_case{"off_after_digit", "GET /echo?q=%C", 0, "GET /echo?q=%C1 HTTP/1.1\r\n\r\n"},
                    hex_switch_case{"off_after_percent", "GET /echo?q=%", 0, "GET /echo?q=%1 HTTP/1.1\r\n\r\n"},
                    hex_switch_case{"kept_on", "GET /echo?q=%C", 1, "GET /echo?q=%E0 HTTP/1.1\r\n\r\n"}),
    [](const testing::TestParamInfo<hex_switch_case>& info) { return std::string(info.param.name); });

TEST_F(response_switch_test, all_translate_switched_between_receives_loses_no_byte) {
    s_.translate_all = 1;
    const std::string first = "ab%E";
    const std::string rest = "0cd" + in_codepage("жук", CODEPAGE_1251);
    scripted_cycle cycle(RESPONSE_DIRECTION, s_);
    std::string output;
    cycle.write(first);
    EXPECT_EQ(cycle.step(output), RECV_SEND);
    s_.translate_all = 0;
    cycle.write(rest);
    cycle.close_peer();
    for (int calls = 0; calls < 20 && cycle.step(output) != RECV_EOF; ++calls) {
    }
    // Translated while AllTranslate was on, held until it went off, then
    // taken for a header that never ends: passed as it came.
    EXPECT_EQ(output, "ab%E" + rest);
}

TEST_F(response_switch_test, a_blocked_receive_translates_with_the_tables_of_its_bytes) {
    // The client code page changes while the response side waits in its
    // receive: the response that then arrives carries the new name and is
    // translated into the new code page.
    scripted_cycle cycle(RESPONSE_DIRECTION, s_);
    std::string output;
    int result = RECV_ERROR;
    std::thread receiver([&] { result = cycle.step(output); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s_.to_codepage = CODEPAGE_866;
    build_tables(s_);
    s_.mime_cut_mode = 1;
    const std::string body = in_codepage("Съешь же ещё", CODEPAGE_1251);
    cycle.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    receiver.join();
    EXPECT_EQ(result, RECV_SEND);
    EXPECT_EQ(output, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=cp866\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + in_codepage("Съешь же ещё", CODEPAGE_866));
}

}  // namespace
