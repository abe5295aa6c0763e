// When a text response's head leaves: it is held while its first text may
// still bring a charset declaration, but only while the upstream host keeps
// sending. Once the host pauses (the relay tells the cycle so in
// upstream_quiet), the head and the text so far leave at once, and the
// declaration search goes on in the body that follows, as far as the
// search window reaches.
#pragma once

#include <cstdint>

// The longest pause in the upstream host's sending that a held text head
// waits out; the relay measures it, the cycle only learns its outcome.
constexpr int TEXT_PAUSE_MS = 100;
// Most bytes of an unfinished tag held back from the client while they may
// still become a declaration that has to be rewritten.
constexpr int LATE_CARRY_SIZE = 256;
// Room a receive leaves while the search goes on: the held tag goes back
// in front of the new bytes, and a rewrite may make the text longer.
constexpr int LATE_SEARCH_RESERVE = LATE_CARRY_SIZE + 64;

// The declaration search that goes on after the head has left.
struct late_search {
    std::int32_t window_left = 0;   // body bytes the search still looks at; 0: no search
    std::int32_t body_passed = 0;   // body bytes already gone on; a rule only allowed at the start is then past
    std::int32_t carry_length = 0;  // bytes in carry
    // The client's framing was sent with the head and cannot take a
    // change of length: a rewrite keeps the length of what it replaces.
    bool same_length = false;
    // LATE_CARRY_SIZE bytes: the start of a tag held back, as received. They
    // lie in the stream buffer's small block, which places them.
    char* carry = nullptr;
};

struct stream_buffer;
struct cycle_context;

// What the declaration search makes of a text head still held.
enum text_hold : std::int32_t {
    TEXT_HOLD = 0,        // wait for more of the body
    TEXT_SEARCH,          // search what is buffered: the window is full or the response whole
    TEXT_SEARCH_EARLY,    // the upstream host paused: search what came and go on in the body
    TEXT_SKIP,            // the upstream host closed first: the text goes as it is
};

// The response side holds a text head for the declaration search; the
// relay then sets upstream_quiet once the upstream host pauses.
bool holds_text_head(const stream_buffer& b);
text_hold choose_text_hold(const stream_buffer& b, bool window_full, bool whole);
// After the search on what came early found nothing: the search goes on
// in the body from data_length on, if the body is translated in place.
void arm_late_search(stream_buffer& b);
// Room a receive leaves for the search; 0 when none goes on.
int late_search_reserve(const stream_buffer& b);
// The first text that leaves with the head, count bytes from data[0]: an
// unfinished tag at its end is held back; returns the bytes that go.
int hold_back_first_text(stream_buffer& b, int count);
// The same for a chunked body's first bytes, data_length of them from
// data[0]: the tag is looked for in the chunk data, and the bytes held
// back keep their size lines; returns the bytes that go.
int hold_back_first_chunks(stream_buffer& b);
// Received body bytes, count of them at start, with room behind them:
// the held tag is put back in front, the search rewrites what it finds
// (and the page follows it), and an unfinished tag at the end is held back
// again while the response goes on. Returns the bytes to pass on from start.
// reframed: the relay frames the body itself, so its length may change.
// A chunked body is searched in its chunk data, across size lines, and
// rewritten keeping its length, so that every chunk keeps its size.
int search_late_text(stream_buffer& b, const cycle_context& c, char* start, int count, int capacity, bool reframed);
// The held bytes, put at out (LATE_CARRY_SIZE bytes of room); how many.
int take_late_carry(stream_buffer& b, char* out);
