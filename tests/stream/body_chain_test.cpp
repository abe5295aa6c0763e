// A response body's chain fed bytes straight, with no socket: the head is
// analysed as the cycle analyses it, then the body arrives in runs split
// at every byte, and what the chain emits is the same whatever the split
// and carries the expected body.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "stream/cycle_context.h"
#include "stream/framing/protocol_patterns.h"
#include "stream/response/body_chain.h"
#include "stream/response/header_analysis.h"
#include "stream/response/text_release.h"
#include "stream/stream_buffer.h"
#include "tests/compress/test_encoding.h"
#include "tests/stream/stream_harness.h"

namespace {

const std::string TEXT = "Съешь же ещё этих мягких французских булок, да выпей чаю. Широкая электрификация. ";

std::string chunks_of(const std::string& body, std::size_t size) {
    std::string framed;
    for (std::size_t at = 0; at < body.size(); at += size) framed += chunk(body.substr(at, size));
    return framed + "0\r\n\r\n";
}

// The data of a chunked body, its framing taken off; "!" for framing
// that does not hold together, so that it never equals a body.
std::string dechunked(const std::string& framed) {
    std::string data;
    std::size_t at = 0;
    for (;;) {
        const std::size_t line_end = framed.find("\r\n", at);
        if (line_end == std::string::npos) return "!";
        const std::size_t size = std::stoul(framed.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) return framed.substr(at) == "\r\n" ? data : "!";
        if (at + size + 2 > framed.size() || framed.compare(at + size, 2, "\r\n") != 0) return "!";
        data += framed.substr(at, size);
        at += size + 2;
    }
}

// One response's direction, driven by hand: bytes are put where a receive
// puts them, and every block the chain hands over is taken as the relay
// takes it once sent.
class chain_driver {
public:
    explicit chain_driver(const settings_record& s) : c_(take_cycle_context(s)), b_(new stream_buffer) {
        b_->direction = RESPONSE_DIRECTION;
        init_stream_buffer(*b_, s);
    }

    // The head and the body bytes that came with it. quiet: the upstream
    // host paused after them, so the head leaves before its text is whole
    // and the declaration search goes on in the chain.
    void first_block(std::string_view block, bool quiet = false) {
        stream_buffer& b = *b_;
        place(block);
        b.data_length = static_cast<int>(block.size());
        b.header_end = find_header_end(b.data, b.data_length);
        ASSERT_GT(b.header_end, 0);
        b.header_state = HEADER_AWAIT_META;
        analyse_header(b, c_);
        b.upstream_quiet = quiet ? 1 : 0;
        const text_hold hold = choose_text_hold(b, !quiet, !quiet);
        const bool found = hold != TEXT_SKIP && analyse_meta(b, c_);
        if (hold == TEXT_SEARCH_EARLY && !found) arm_late_search(b);
        b.header_state = HEADER_NONE;
        bool converted = false;
        take(start_body_chain(b, c_, &converted));
    }

    void run(std::string_view piece) {
        place(piece);
        take(run_body_chain(*b_, c_, static_cast<int>(piece.size())));
    }

    void close() {
        b_->peer_open = 0;
        for (int i = 0; i < 8; ++i) {
            const int result = flush_body_chain(*b_, c_);
            if (result == RECV_EOF) return;
            take(result);
        }
        ADD_FAILURE() << "the chain's flush never ended";
    }

    const std::string& output() const { return output_; }

private:
    void place(std::string_view bytes) {
        stream_buffer& b = *b_;
        char* const at = b.data + b.data_length + b.escape.held_count;
        ASSERT_LE(at - b.data + static_cast<std::ptrdiff_t>(bytes.size()), STREAM_DATA_SIZE);
        std::memcpy(at, bytes.data(), bytes.size());
    }

    void take(int result) {
        stream_buffer& b = *b_;
        for (int i = 0; i < 64; ++i) {
            ASSERT_NE(result, RECV_ERROR);
            if (result == RECV_SEND) output_.append(b.send_ptr, static_cast<std::size_t>(b.send_count));
            b.data_length -= b.handed_length;
            b.handed_length = 0;
            b.send_count = 0;
            if (!body_chain_pending(b)) return;
            result = continue_body_chain(b, c_);
        }
        ADD_FAILURE() << "the conversion never took all its input";
    }

    cycle_context c_;
    std::unique_ptr<stream_buffer> b_;
    std::string output_;
};

struct chain_case {
    const char* name;
    std::string response;
    std::string body;  // what the client's body must be
    bool reframed;     // the client gets the body in chunks of the relay's own
};

std::ostream& operator<<(std::ostream& o, const chain_case& k) { return o << k.name; }

const std::string TYPE_1251 = "Content-Type: text/html; charset=windows-1251\r\n";
const std::string TYPE_UTF8 = "Content-Type: text/html; charset=utf-8\r\n";

std::string head(const std::string& lines) { return "HTTP/1.1 200 OK\r\n" + lines + "\r\n"; }

std::string counted(const std::string& lines, const std::string& body) {
    return head(lines + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::string chunked(const std::string& lines, const std::string& framed_body) {
    return head(lines + "Transfer-Encoding: chunked\r\n") + framed_body;
}

std::vector<chain_case> chain_cases() {
    const std::string cp1251 = in_codepage(TEXT, CODEPAGE_1251);
    const std::string koi8 = in_codepage(TEXT, CODEPAGE_KOI8);
    const std::string binary = std::string("\x89PNG\r\n\x1a\n\xC0\xE1\xFF", 11) + cp1251;
    const std::string packed = encode(ENCODE_GZIP, TEXT);
    return {
        {"counted_text_translated_in_place", counted(TYPE_1251, cp1251), koi8, false},
        {"chunked_text_keeps_its_chunks", chunked(TYPE_1251, chunks_of(cp1251, 37)), chunks_of(koi8, 37), false},
        {"close_delimited_text_translated_in_place", head(TYPE_1251 + "Connection: close\r\n") + cp1251, koi8, false},
        {"escapes_split_across_chunks_are_not_joined", chunked(TYPE_1251, chunk("?q=%C") + chunk("F%F0&") + "0\r\n\r\n"),
         chunk("?q=%C") + chunk("F%D2&") + "0\r\n\r\n", false},
        {"escapes_translated_in_place", counted(TYPE_1251, "<a href=\"/?q=%CF%F0\">" + cp1251 + "</a>"),
         "<a href=\"/?q=%F0%D2\">" + koi8 + "</a>", false},
        {"chunk_framing_that_breaks_lets_the_rest_pass",
         chunked(TYPE_1251, chunk(cp1251.substr(0, 40)) + "zz\r\n" + cp1251.substr(40)),
         chunk(koi8.substr(0, 40)) + "zz\r\n" + cp1251.substr(40), false},
        {"binary_body_passes_as_it_came", counted("Content-Type: image/png\r\n", binary), binary, false},
        {"chunked_binary_body_passes_as_it_came", chunked("Content-Type: image/png\r\n", chunks_of(binary, 50)),
         chunks_of(binary, 50), false},
        {"utf8_text_converted_and_reframed", counted(TYPE_UTF8, TEXT), koi8, true},
        {"chunked_utf8_text_converted_and_reframed", chunked(TYPE_UTF8, chunks_of(TEXT, 29)), koi8, true},
        {"gzip_utf8_text_decoded_and_converted",
         chunked(TYPE_UTF8 + "Content-Encoding: gzip\r\n", chunks_of(packed, 40)), koi8, true},
        {"gzip_cp1251_text_decoded_and_translated",
         counted(TYPE_1251 + "Content-Encoding: gzip\r\n", encode(ENCODE_GZIP, cp1251)), koi8, true},
    };
}

class body_chain_test : public testing::TestWithParam<chain_case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(prepare_stream_environment());
        apply_default_settings(s_);
        apply_in_place_options();
    }

    // The response with its body in runs: the first with the head, then
    // runs of the given sizes (the last one takes the rest).
    std::string feed(std::size_t with_head, const std::vector<std::size_t>& sizes) {
        const std::string& response = GetParam().response;
        chain_driver d(s_);
        d.first_block(std::string_view(response).substr(0, with_head));
        std::size_t at = with_head;
        for (std::size_t i = 0; at < response.size(); ++i) {
            const std::size_t size = i < sizes.size() ? sizes[i] : response.size() - at;
            d.run(std::string_view(response).substr(at, size));
            at += size;
        }
        d.close();
        return d.output();
    }

    std::size_t head_end() const { return GetParam().response.find("\r\n\r\n") + 4; }

    settings_record s_;
};

TEST_P(body_chain_test, whole_response_gives_the_expected_body) {
    const chain_case& k = GetParam();
    const std::string output = feed(k.response.size(), {});
    const std::size_t body_start = output.find("\r\n\r\n");
    ASSERT_NE(body_start, std::string::npos);
    const std::string body = output.substr(body_start + 4);
    EXPECT_EQ(k.reframed ? dechunked(body) : body, k.body);
}

TEST_P(body_chain_test, every_split_gives_what_the_whole_response_gives) {
    const chain_case& k = GetParam();
    const std::string whole = feed(k.response.size(), {});
    for (std::size_t split = head_end(); split < k.response.size(); ++split) {
        const std::string output = feed(split, {});
        if (k.reframed) {
            // The relay's chunks follow the runs; their data do not.
            const std::size_t body_start = output.find("\r\n\r\n") + 4;
            ASSERT_EQ(output.substr(0, body_start), whole.substr(0, body_start)) << "split at " << split;
            EXPECT_EQ(dechunked(output.substr(body_start)), k.body) << "split at " << split;
        } else {
            ASSERT_EQ(output, whole) << "split at " << split;
        }
    }
}

TEST_P(body_chain_test, a_byte_at_a_time_gives_what_the_whole_response_gives) {
    const chain_case& k = GetParam();
    const std::string whole = feed(k.response.size(), {});
    const std::string output = feed(head_end(), std::vector<std::size_t>(k.response.size(), 1));
    const std::size_t body_start = whole.find("\r\n\r\n") + 4;
    ASSERT_EQ(output.substr(0, body_start), whole.substr(0, body_start));
    const std::string body = output.substr(body_start);
    EXPECT_EQ(k.reframed ? dechunked(body) : body, k.body);
}

INSTANTIATE_TEST_SUITE_P(responses, body_chain_test, testing::ValuesIn(chain_cases()),
                         [](const testing::TestParamInfo<chain_case>& info) { return std::string(info.param.name); });

// Text whose META tag comes after the head has left: the chain's
// declaration search finds it in whatever runs it arrives, and a tag still
// unfinished when the host closes goes out at the flush.
class late_declaration_test : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(prepare_stream_environment());
        apply_default_settings(s_);
        apply_in_place_options();
    }

    // The head with the first early bytes of the body, then the rest in
    // two runs split at split.
    std::string feed(const std::string& response, std::size_t early, std::size_t split) {
        chain_driver d(s_);
        const std::size_t first = response.find("\r\n\r\n") + 4 + early;
        d.first_block(std::string_view(response).substr(0, first), true);
        if (split > first) d.run(std::string_view(response).substr(first, split - first));
        if (response.size() > split) d.run(std::string_view(response).substr(split));
        d.close();
        return d.output();
    }

    settings_record s_;
};

const std::string META_1251 = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">";

TEST_F(late_declaration_test, a_tag_after_the_head_is_rewritten_whatever_the_runs) {
    const std::string page = "<html><head>" + META_1251 + "</head><body>" + in_codepage(TEXT, CODEPAGE_1251);
    const std::string response = head("Content-Type: text/html\r\nConnection: close\r\n") + page;
    const std::size_t body_start = response.find("\r\n\r\n") + 4;
    const std::string first = feed(response, 6, body_start + 6);
    // ReplaceMeta at its default cuts the tag.
    EXPECT_EQ(first.substr(body_start), "<html><head></head><body>" + in_codepage(TEXT, CODEPAGE_KOI8));
    for (std::size_t split = body_start + 6; split <= response.size(); ++split) {
        ASSERT_EQ(feed(response, 6, split), first) << "split at " << split;
    }
}

TEST_F(late_declaration_test, a_tag_the_close_cuts_short_goes_out_at_the_flush) {
    const std::string response = head("Content-Type: text/html\r\nConnection: close\r\n") + "<html><head><meta charset=";
    const std::size_t body_start = response.find("\r\n\r\n") + 4;
    for (std::size_t split = body_start + 6; split <= response.size(); ++split) {
        ASSERT_EQ(feed(response, 6, split), response) << "split at " << split;
    }
}

}  // namespace
