// However a response stream is split into receives, the client gets the
// same bytes as when it arrives in one piece.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "stream/framing/message_exchange.h"
#include "tests/stream/stream_harness.h"

namespace {

// A fixed seed makes a failing stream and split number repeatable. An added, removed or reordered
// pick() shifts the draws after it and so changes the streams that are tested.
constexpr unsigned SEED = 20240611;
constexpr int STREAMS = 100;
constexpr int SPLITS_PER_STREAM = 5;
// META tags start within this many bytes of a body, so that every split
// buffers them whole before the META step.
constexpr std::size_t META_WINDOW = 2000;

// The generators index these two tables with literal bounds, pick(rng, 0, 6) and pick(rng, 0, 3),
// so a new entry is not drawn until those bounds grow with it.
const char* const CHARSETS[] = {"windows-1251", "koi8-r", "cp866", "iso-8859-5", "us-ascii", "KOI8", "YOUR"};
const char* const TEXT_TYPES[] = {"text/html", "text/plain", "TEXT/HTML", "application/x-www-form-urlencoded"};

// Text-like bytes: Cyrillic and ASCII letters, line breaks, percent signs
// and hex digits that form escapes now and then.
std::string text_body(random_engine& rng, std::size_t length) {
    // The percent sign stands here three times among many hex digits to make escapes such as %4A
    // likely enough to be cut by a split.
    static const std::string ascii = "abcdefABCDEF0123456789 <>/=;\"'\r\n%%%";
    std::string body;
    while (body.size() < length) {
        if (pick(rng, 0, 2) == 0) {
            body.push_back(ascii[static_cast<std::size_t>(pick(rng, 0, static_cast<int>(ascii.size()) - 1))]);
        } else {
            // About two bytes in three come from 0xC0 to 0xFF, the upper quarter of the byte
            // range, and the rest from the ASCII set.
            body.push_back(static_cast<char>(pick(rng, 0xC0, 0xFF)));
        }
    }
    return body;
}

// Any byte value can occur, including zero and line breaks, so a body may by chance contain what
// looks like header text.
std::string binary_body(random_engine& rng, std::size_t length) {
    std::string body;
    while (body.size() < length) body.push_back(static_cast<char>(pick(rng, 0, 255)));
    return body;
}

std::string meta_tag(random_engine& rng) {
    // One quote character is drawn for the whole tag, so both attributes open and close alike.
    const char quote = pick(rng, 0, 1) ? '"' : '\'';
    return std::string("<meta http-equiv=") + quote + "Content-Type" + quote + " content=" + quote +
           "text/html; charset=" + CHARSETS[pick(rng, 0, 6)] + quote + ">";
}

std::string text_response(random_engine& rng) {
    std::string body = text_body(rng, static_cast<std::size_t>(pick(rng, 0, 5000)));
    if (pick(rng, 0, 1)) {
        // The insert position must not exceed the body's size, or std::string::insert throws. A
        // body of 700 bytes takes the tag at 0 to 700, one of 3000 bytes at 0 to 2000.
        const int window = static_cast<int>(std::min(body.size(), META_WINDOW));
        body.insert(static_cast<std::size_t>(pick(rng, 0, window)), meta_tag(rng));
    }
    std::string type = std::string("Content-Type: ") + TEXT_TYPES[pick(rng, 0, 3)];
    if (pick(rng, 0, 3) != 0) type += std::string("; charset=") + CHARSETS[pick(rng, 0, 6)];
    // The length is taken after the tag went in, since it must count the tag's bytes as well.
    const std::string length = "Content-Length: " + std::to_string(body.size());
    // One response in four ends its header lines with a bare LF, and the two fields come in either
    // order.
    const std::string eol = pick(rng, 0, 3) == 0 ? "\n" : "\r\n";
    const bool length_first = pick(rng, 0, 1);
    return "HTTP/1.1 200 OK" + eol + (length_first ? length + eol + type : type + eol + length) + eol + eol + body;
}

std::string binary_response(random_engine& rng) {
    const std::string body = binary_body(rng, static_cast<std::size_t>(pick(rng, 0, 4000)));
    return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string empty_response() {
    return "HTTP/1.1 304 Not Modified\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: 0\r\n\r\n";
}

// Relayed until the upstream host closes, so only ever the last one.
std::string closing_response(random_engine& rng) {
    // With neither a length nor chunks, the end of the connection ends this body. A response
    // placed after it would be read as part of it.
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n" +
           text_body(rng, static_cast<std::size_t>(pick(rng, 0, 4000)));
}

// The same kind of text body sent in chunks of random sizes, with an
// extension now and then and trailers at the end.
std::string chunked_response(random_engine& rng) {
    std::string body = text_body(rng, static_cast<std::size_t>(pick(rng, 0, 4000)));
    if (pick(rng, 0, 1)) {
        const int window = static_cast<int>(std::min(body.size(), META_WINDOW));
        body.insert(static_cast<std::size_t>(pick(rng, 0, window)), meta_tag(rng));
    }
    std::string type = std::string("Content-Type: ") + TEXT_TYPES[pick(rng, 0, 3)];
    if (pick(rng, 0, 3) != 0) type += std::string("; charset=") + CHARSETS[pick(rng, 0, 6)];
    std::string stream = "HTTP/1.1 200 OK\r\n" + type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size();) {
        // A chunk has at least one byte, because a size of zero would end the body early. A
        // 2000-byte body with draws of 1500 and 900 gives chunks of 1500 and 500, and an empty
        // body goes straight to the final zero chunk.
        const std::size_t size = std::min(body.size() - at, static_cast<std::size_t>(pick(rng, 1, 1500)));
        char line[32];
        // Sizes are written in either letter case: 1500 is 5dc or 5DC.
        std::snprintf(line, sizeof line, pick(rng, 0, 1) ? "%zx" : "%zX", size);
        stream += std::string(line) + (pick(rng, 0, 3) == 0 ? ";ext=1" : "") + "\r\n" + body.substr(at, size) + "\r\n";
        at += size;
    }
    return stream + (pick(rng, 0, 1) ? "0\r\nX-Trailer: t\r\n\r\n" : "0\r\n\r\n");
}

// A HEAD answer: its Content-Length announces a body that never comes.
std::string head_response() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: 1234\r\n\r\n";
}

// A 304 carries no body whatever its Content-Length says, so the next response starts right after
// the blank line.
std::string not_modified_with_length() {
    return "HTTP/1.1 304 Not Modified\r\nContent-Type: image/png\r\nContent-Length: 999\r\n\r\n";
}

// A kept-alive connection's responses, and the request flags they answer.
struct response_sequence {
    std::string stream;
    // One entry for each response in the stream, in the same order.
    std::vector<std::uint8_t> requests;
};

response_sequence mixed_sequence(random_engine& rng) {
    response_sequence s;
    const int count = pick(rng, 1, 8);
    for (int i = 0; i < count; ++i) {
        const int kind = pick(rng, 0, 5);
        // Only the request tells that a HEAD answer has no body. Without this flag the next 1234
        // bytes of the stream would be taken for it.
        s.requests.push_back(kind == 3 ? METHOD_HEAD : 0);
        s.stream += kind == 0   ? binary_response(rng)
                    : kind == 1 ? chunked_response(rng)
                    : kind == 2 ? not_modified_with_length()
                    : kind == 3 ? head_response()
                                : text_response(rng);
    }
    if (pick(rng, 0, 1)) {
        s.stream += closing_response(rng);
        // The closing response needs its own entry to keep requests and responses in step.
        s.requests.push_back(0);
    }
    return s;
}

// Used without recorded requests, so it mixes only responses whose end can be told from the
// response itself.
std::string response_stream(random_engine& rng) {
    std::string stream;
    const int count = pick(rng, 1, 6);
    for (int i = 0; i < count; ++i) {
        const int kind = pick(rng, 0, 4);
        stream += kind == 0 ? binary_response(rng) : kind == 1 ? empty_response() : text_response(rng);
    }
    if (pick(rng, 0, 1)) stream += closing_response(rng);
    return stream;
}

std::vector<std::size_t> receive_sizes(random_engine& rng, std::size_t total) {
    // Three receives in ten take 1 to 8 bytes, which cuts inside header lines and tags, four take
    // 9 to 300, and three take 301 to 4000. The sum may pass the total, and split_at clips the
    // excess.
    return random_sizes(rng, total, {{3, 1, 8}, {4, 9, 300}, {3, 301, 4000}});
}

class split_property_test : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(prepare_stream_environment());
        apply_default_settings(s_);
        apply_in_place_options();
    }

    // Each call builds a new cycle with its own buffer and exchange, so nothing carries over
    // between the runs compared. The requests are recorded before the first byte arrives, because
    // the responses are matched against them in order. Expecting RECV_EOF also catches a run that
    // stopped on an error or at the call limit.
    std::string relay(const std::vector<std::string>& chunks, const std::vector<std::uint8_t>& requests = {}) {
        scripted_cycle cycle(1, s_);
        for (const std::uint8_t flags : requests) record_request(cycle.exchange(), flags);
        const cycle_outcome outcome = cycle.run(chunks);
        EXPECT_EQ(outcome.last_result, RECV_EOF);
        return outcome.output;
    }

    settings_record s_;
};

TEST_F(split_property_test, any_split_gives_the_bytes_of_the_unsplit_stream) {
    random_engine rng(SEED);
    for (int n = 0; n < STREAMS; ++n) {
        s_.mime_cut_mode = pick(rng, -1, 2);
        s_.meta_cut_mode = pick(rng, -1, 2);
        s_.search_order = pick(rng, 0, 4);
        s_.translate_hex = pick(rng, 0, 1);
        s_.to_codepage = pick(rng, 0, CODEPAGE_COUNT - 1);
        // The tables depend on the settings just drawn, so they are rebuilt before the first relay
        // of this stream.
        build_tables(s_);
        options.FastDetectHeader = pick(rng, 0, 1);

        const std::string stream = response_stream(rng);
        // The reference is the relay's own output. The test therefore finds results that depend on
        // the split, not a mistake that both runs share.
        const std::string whole = relay({stream});
        for (int k = 0; k < SPLITS_PER_STREAM; ++k) {
            const std::vector<std::size_t> sizes = receive_sizes(rng, stream.size());
            ASSERT_EQ(relay(split_at(stream, sizes)), whole) << "stream " << n << ", split " << k;
        }
    }
}

TEST_F(split_property_test, mixed_responses_on_one_connection_come_out_independent_of_the_split) {
    // Another seed gives this test draws of its own instead of repeating those of the test above.
    random_engine rng(SEED + 2);
    for (int n = 0; n < STREAMS; ++n) {
        s_.mime_cut_mode = pick(rng, -1, 2);
        s_.meta_cut_mode = pick(rng, -1, 2);
        s_.search_order = pick(rng, 0, 4);
        s_.translate_hex = pick(rng, 0, 1);
        s_.to_codepage = pick(rng, 0, CODEPAGE_COUNT - 1);
        build_tables(s_);
        options.FastDetectHeader = pick(rng, 0, 1);

        const response_sequence sequence = mixed_sequence(rng);
        const std::string whole = relay({sequence.stream}, sequence.requests);
        for (int k = 0; k < SPLITS_PER_STREAM; ++k) {
            const std::vector<std::size_t> sizes = receive_sizes(rng, sequence.stream.size());
            // The same request list goes with each split, since a new exchange starts empty.
            ASSERT_EQ(relay(split_at(sequence.stream, sizes), sequence.requests), whole) << "stream " << n << ", split " << k;
        }
    }
}

}  // namespace
