// Random and mangled traffic in random splits: the cycle always reaches
// the end of the stream, and where nothing is to be rewritten or
// translated every byte comes out once, in order.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "tests/stream/stream_harness.h"

namespace {

// Builds random streams out of header fragments, raw bytes and overlong lines, cuts them into
// random receives and relays them in either direction. One test varies the settings and checks
// only that the cycle ends properly and the output stays within a size bound; the other switches
// rewriting off, makes the tables map each byte to itself and compares the output with the input.
// All draws of a test come from one engine with a fixed seed, so a failing round can be repeated,
// but adding or moving a draw changes everything after it. The expectations read a flag that relay
// sets, so relay has to run first.
constexpr unsigned SEED = 7345;
constexpr int ROUNDS = 150;

// Valid fields stand beside broken ones: lengths that overflow, are negative or end in letters, a
// meta tag that is never closed, and escapes cut short. The zero byte is built by count because a
// literal would give an empty string.
const std::string FRAGMENTS[] = {
    "HTTP/1.1 200 OK\r\n",
    "HTTP/1.0 200 OK\n",
    "Content-Type: text/html; charset=windows-1251\r\n",
    "Content-Type: text/plain; charset=koi8-r\n",
    "Content-Type: image/gif\r\n",
    "Content-Encoding: gzip\r\n",
    "Content-Length: 120\r\n",
    "Content-Length: 0\r\n",
    "Content-Length: 2147483647\r\n",
    "Content-Length: 99999999999999999999999\r\n",
    "Content-Length: -5\r\n",
    "Content-Length: 12abc\r\n",
    "Connection: close\r\n",
    "Keep-Alive: 300\r\n",
    "Host: localhost:8080\r\n",
    "Host: 127.0.0.1:8080\n",
    "\r\n",
    "\n\n",
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=cp866\">",
    "<META HTTP-EQUIV='content-type' CONTENT='text/html; charset=koi8",
    "%",
    "%4",
    "%e0",
    "%%C1",
    std::string(1, '\0'),
};

std::string random_bytes(random_engine& rng, int length) {
    std::string bytes;
    for (int i = 0; i < length; ++i) bytes.push_back(static_cast<char>(pick(rng, 0, 255)));
    return bytes;
}

// with_codings: a coded body may be announced (and is then decoded,
// which rewrites the response).
std::string fragment(random_engine& rng, bool with_codings) {
    // Draws again until the fragment is allowed; this ends because only one of the 25 entries is
    // ever rejected.
    for (;;) {
        const std::string& f = FRAGMENTS[pick(rng, 0, static_cast<int>(std::size(FRAGMENTS)) - 1)];
        if (with_codings || f.find("Content-Encoding") == std::string::npos) return f;
    }
}

// Header-like pieces, random bytes and some long lines, mangled further.
std::string mangled_stream(random_engine& rng, bool with_codings = true) {
    std::string stream;
    const int pieces = pick(rng, 1, 60);
    for (int i = 0; i < pieces; ++i) {
        const int kind = pick(rng, 0, 9);
        // Out of ten kinds, six give a fragment, two give random bytes, one a long unknown field
        // and one a long Host line.
        if (kind < 6) {
            stream += fragment(rng, with_codings);
        } else if (kind < 8) {
            stream += random_bytes(rng, pick(rng, 1, 400));
        } else if (kind == 8) {
            stream += "X-Long: " + std::string(static_cast<std::size_t>(pick(rng, 1000, 3100)), 'a') + "\r\n";
        } else {
            stream += "Host: " + std::string(static_cast<std::size_t>(pick(rng, 2900, 3100)), 'h') + "\r\n";
        }
    }
    const int cuts = pick(rng, 0, 3);
    // A stream can be as short as one byte, so a cut may empty it. The check must come before the
    // next draw, whose upper bound would otherwise be -1.
    for (int i = 0; i < cuts && !stream.empty(); ++i) {
        const std::size_t at = static_cast<std::size_t>(pick(rng, 0, static_cast<int>(stream.size()) - 1));
        // Up to 40 bytes go, fewer at the end of the stream, where erase stops by itself. This
        // joins halves of lines that were well-formed before.
        stream.erase(at, static_cast<std::size_t>(pick(rng, 1, 40)));
    }
    return stream;
}

std::vector<std::size_t> receive_sizes(random_engine& rng, std::size_t total) {
    return random_sizes(rng, total, {{2, 1, 4}, {2, 5, 500}, {2, 501, 5000}});
}

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, and bytes from 0x80 up may be
    // negative as char, hence the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class fuzz_test : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running. The defaults are applied before each
    // test because the tests change the global options.
    void SetUp() override {
        ASSERT_TRUE(prepare_stream_environment());
        apply_default_settings(s_);
        apply_default_options();
    }

    // refused_ tells whether the request side refused a head on the way:
    // then the cycle ends with an error instead of the end of the stream.
    cycle_outcome relay(int direction, const std::vector<std::string>& chunks) {
        scripted_cycle cycle(direction, s_);
        cycle_outcome out = cycle.run(chunks);
        // Read after the run and kept for expected_end and expected_output, which therefore speak
        // of the latest relay only.
        refused_ = request_refusal(cycle.buffer()) != 0;
        return out;
    }
    int expected_end() const { return refused_ ? RECV_ERROR : RECV_EOF; }
    // What a refused stream hands over is a piece of its start.
    static std::string expected_output(const std::string& stream, const std::string& output, bool refused) {
        // If the output is longer than the stream, substr returns just the stream, so the
        // comparison still fails.
        return refused ? stream.substr(0, output.size()) : stream;
    }

    bool refused_ = false;

    // Fills the tables of all code pages in both directions, so translation may run with any
    // detected page and still change nothing. That lets the exact test vary translate_all and
    // search_order.
    void use_identity_tables() {
        translation_tables tables;
        for (int page = 0; page < CODEPAGE_COUNT; ++page) {
            for (int b = 0; b < 256; ++b) {
                tables.request_tables[page][b] = static_cast<std::uint8_t>(b);
                tables.response_tables[page][b] = static_cast<std::uint8_t>(b);
            }
            // Has to follow the inner loop, which fills the tables assigned here.
            tables.request_escapes[page] = tables.request_tables[page];
            tables.response_escapes[page] = tables.response_tables[page];
            tables.response_syntax_tables[page] = tables.response_tables[page];
        }
        s_.tables.store(keep_tables(tables));
    }

    settings_record s_;
};

TEST_F(fuzz_test, any_traffic_in_any_split_reaches_the_end) {
    random_engine rng(SEED);
    for (int round = 0; round < ROUNDS; ++round) {
        s_.translate_all = pick(rng, 0, 3) == 0;
        s_.translate_hex = pick(rng, 0, 1);
        s_.mime_cut_mode = pick(rng, -2, 3);
        s_.meta_cut_mode = pick(rng, -2, 3);
        // Goes one step beyond each end of the range 0 to 4 that the exact test uses.
        s_.search_order = pick(rng, -1, 5);
        s_.from_codepage = pick(rng, 0, CODEPAGE_COUNT - 1);
        s_.to_codepage = pick(rng, 0, CODEPAGE_COUNT - 1);
        // Comes after both code pages are drawn, since the tables depend on them.
        build_tables(s_);
        options.FastDetectHeader = pick(rng, 0, 1);
        options.CutAlive = pick(rng, 0, 1);
        options.ReplaceHost = pick(rng, 0, 1);
        const int direction = pick(rng, 1, 2);

        const std::string stream = mangled_stream(rng);
        const cycle_outcome out = relay(direction, split_at(stream, receive_sizes(rng, stream.size())));
        ASSERT_EQ(out.last_result, expected_end()) << "round " << round;
        // Rewrites grow a response by a few bytes at most and requests by
        // one Host line per block.
        EXPECT_LE(out.output.size(), stream.size() + stream.size() / 2 + 64) << "round " << round;
    }
}

TEST_F(fuzz_test, with_nothing_to_rewrite_every_byte_passes_once) {
    // Another seed than in the first test, so the two do not work through the same sequence.
    random_engine rng(SEED + 1);
    use_identity_tables();
    s_.mime_cut_mode = -1;
    s_.meta_cut_mode = -1;
    options.CutAlive = 0;
    options.ReplaceHost = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        s_.translate_all = pick(rng, 0, 1);
        s_.translate_hex = pick(rng, 0, 1);
        s_.search_order = pick(rng, 0, 4);
        options.FastDetectHeader = pick(rng, 0, 1);
        const int direction = pick(rng, 1, 2);

        // Announced codings are left out because a decoded body could not match the input.
        const std::string stream = mangled_stream(rng, false);
        const cycle_outcome out = relay(direction, split_at(stream, receive_sizes(rng, stream.size())));
        ASSERT_EQ(out.last_result, expected_end()) << "round " << round;
        const std::string expected = expected_output(stream, out.output, refused_);
        // An input of %e0 comes out as %E0, so both sides are lowered before comparing. In these
        // rounds a changed letter case elsewhere goes unnoticed.
        if (s_.translate_hex.load()) {
            // Escapes come out with upper-case digits; nothing else changes.
            ASSERT_EQ(lower(out.output), lower(expected)) << "round " << round;
        } else {
            ASSERT_EQ(out.output, expected) << "round " << round;
        }
    }
}

}  // namespace
