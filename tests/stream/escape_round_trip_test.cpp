// Escapes through both sides of the cycle: a response carries an escape of
// every high byte in the server's page to the client, and the client's
// request for each translated escape reaches the server as the escape it
// was, for every pair of single-byte pages and receives of a few bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "tests/stream/stream_harness.h"

namespace {

std::string every_high_escape() {
    const char* digits = "0123456789ABCDEF";
    std::string text;
    for (int b = 0x80; b < 0x100; ++b) text += std::string("%") + digits[b >> 4] + digits[b & 15] + "&";
    return text;
}

std::string body_of(const std::string& response) {
    const std::size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

std::string first_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

class escape_round_trip_test : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(prepare_stream_environment());
        apply_default_settings(s_);
        apply_default_options();
    }

    std::string relay(int direction, const std::string& text) {
        scripted_cycle cycle(direction, s_);
        const cycle_outcome out = cycle.run(split_every(text, 7));
        EXPECT_EQ(out.last_result, RECV_EOF);
        return out.output;
    }

    settings_record s_;
};

TEST_F(escape_round_trip_test, every_high_byte_comes_back_for_every_pair_of_pages) {
    const std::string escapes = every_high_escape();
    for (int client = 0; client < CODEPAGE_COUNT; ++client) {
        s_.to_codepage = client;
        build_tables(s_);
        for (int server = 0; server < CODEPAGE_COUNT; ++server) {
            s_.from_codepage = server;
            const std::string pair = std::to_string(server) + " -> " + std::to_string(client);
            const std::string sent = body_of(relay(1, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                                          std::to_string(escapes.size()) + "\r\n\r\n" + escapes));
            ASSERT_EQ(sent.size(), escapes.size()) << pair;
            if (client != server) {
                EXPECT_NE(sent, escapes) << pair;
            }
            const std::string back = relay(2, "GET /?" + sent + " HTTP/1.1\r\nHost: origin.test\r\n\r\n");
            EXPECT_EQ(first_line(back), "GET /?" + escapes + " HTTP/1.1") << pair;
        }
    }
}

}  // namespace
