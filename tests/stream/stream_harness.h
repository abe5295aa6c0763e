// Drives one direction's receive cycle over a socket pair with scripted
// receive sizes, against the real tables and patterns.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "control/settings.h"
#include "stream/stream_buffer.h"

// Compiles the patterns, loads the generated code page files and sets the
// Host line texts; once per process. False when something is missing.
bool prepare_stream_environment();

// The relay's defaults, on a record of the test's own.
void apply_default_settings(settings_record& s);
void apply_default_options();
// The defaults, but text between two single-byte pages is translated in
// place whatever characters the client's page lacks: for tests of the
// in-place path, which keeps every length.
void apply_in_place_options();

// Text given in UTF-8, in one of the code pages by codepage_index.
std::string in_codepage(std::string_view utf8, int codepage);

// Splits text into pieces of the given sizes, the last piece taking the
// rest.
std::vector<std::string> split_at(std::string_view text, const std::vector<std::size_t>& sizes);
// A number in the hexadecimal of chunk-size lines.
std::string hex(std::size_t n);
// One chunk of a chunked body: its size line (with an extension) and data.
std::string chunk(const std::string& data, const std::string& extension = "");
// Random choices of the randomised tests, repeatable from their seeds.
using random_engine = std::mt19937;
int pick(random_engine& rng, int low, int high);

// Receive sizes drawn from bands, each band chosen by its weight, until they
// cover total bytes.
struct size_band {
    int weight;
    int low;
    int high;
};
std::vector<std::size_t> random_sizes(random_engine& rng, std::size_t total, std::initializer_list<size_band> bands);

// Pieces of size bytes each, the last one shorter.
std::vector<std::string> split_every(std::string_view text, std::size_t size);

struct cycle_outcome {
    std::string output;  // every handed-over block, in order
    int last_result = RECV_ERROR;
    std::vector<int> results;
};

class scripted_cycle {
public:
    scripted_cycle(int direction, settings_record& s);
    ~scripted_cycle();
    scripted_cycle(const scripted_cycle&) = delete;
    scripted_cycle& operator=(const scripted_cycle&) = delete;

    // Each chunk is written only once everything before it was received,
    // so no receive takes bytes of two chunks; after the last chunk the
    // peer closes. Runs until RECV_EOF or RECV_ERROR (or a bounded number
    // of calls).
    cycle_outcome run(const std::vector<std::string>& chunks);

    // Single steps for tests that change settings between calls.
    void write(std::string_view chunk);
    void close_peer();
    std::size_t pending() const;
    // One call; a handed-over block is appended to output and taken.
    int step(std::string& output);

    stream_buffer& buffer() { return *buffer_; }
    // The requests the responses answer; empty unless a test records some.
    message_exchange& exchange() { return exchange_; }
    std::atomic<std::int32_t>& abort_flag() { return abort_; }
    std::int32_t bytes_received() const { return counter_.load(); }

private:
    settings_record& settings_;
    int own_ = -1;
    int peer_ = -1;
    bool peer_closed_ = false;
    std::unique_ptr<stream_buffer> buffer_;
    message_exchange exchange_;
    std::atomic<std::int32_t> counter_{0};
    std::atomic<std::int32_t> abort_{0};
};

// A test of one direction's cycle with the default settings and options.
template <int Direction>
class cycle_test : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(prepare_stream_environment());
        apply_default_settings(s_);
        apply_default_options();
    }

    // Runs the chunks through the cycle up to the peer's close.
    cycle_outcome relay(const std::vector<std::string>& chunks) {
        scripted_cycle cycle(Direction, s_);
        cycle_outcome outcome = cycle.run(chunks);
        EXPECT_EQ(outcome.last_result, RECV_EOF);
        return outcome;
    }
    cycle_outcome relay_whole(const std::string& stream) { return relay(std::vector<std::string>{stream}); }

    settings_record s_;
};

// A cycle_test of the in-place path (apply_in_place_options).
template <int Direction>
class in_place_cycle_test : public cycle_test<Direction> {
protected:
    void SetUp() override {
        cycle_test<Direction>::SetUp();
        apply_in_place_options();
    }
};

// Messages queued by log_message since the last call (logging is on for
// the process once this was first called).
std::vector<std::string> take_log_messages();
