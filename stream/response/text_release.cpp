#include "stream/response/text_release.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "stream/framing/chunk_framing.h"
#include "stream/framing/http_fields.h"
#include "stream/response/header_analysis.h"
#include "stream/response/response_head_room.h"
#include "stream/stream_buffer.h"

namespace {

// How a tag or rule that may declare a charset begins, after its first byte.
constexpr std::string_view TAG_STARTS[] = {"meta", "?xml"};
constexpr std::string_view CSS_RULE = "@charset";

// text, which may still be cut short, agrees with the start of word.
bool agrees_with_start(std::string_view text, std::string_view word) {
    const std::size_t length = std::min(text.size(), word.size());
    for (std::size_t i = 0; i < length; ++i) {
        if (ascii_lower(text[i]) != word[i]) return false;
    }
    return true;
}

bool may_become_tag(std::string_view tag) {
    for (const std::string_view start : TAG_STARTS) {
        if (agrees_with_start(tag.substr(1), start)) return true;
    }
    return false;
}

// Where an unfinished tag (or, at the body's start, an unfinished
// @charset rule) that may still declare a charset begins in text, within
// the first limit bytes; -1 when none.
int unfinished_declaration(std::string_view text, int limit, bool at_body_start) {
    if (at_body_start && !text.empty() && text[0] == '@' && agrees_with_start(text, CSS_RULE) &&
        text.find(';') == std::string_view::npos && text.size() <= static_cast<std::size_t>(LATE_CARRY_SIZE)) {
        return 0;
    }
    const std::size_t open = text.rfind('<');
    if (open == std::string_view::npos || open >= static_cast<std::size_t>(limit)) return -1;
    const std::string_view tag = text.substr(open);
    if (tag.find('>') != std::string_view::npos || tag.size() > static_cast<std::size_t>(LATE_CARRY_SIZE)) return -1;
    return may_become_tag(tag) ? static_cast<int>(open) : -1;
}

bool response_goes_on(const stream_buffer& b) { return b.track_length ? b.remaining > 0 : b.peer_open != 0; }

// Keeps the text from offset from on in carry.
void keep_in_carry(stream_buffer& b, const char* text, int from, int length) {
    late_search& l = b.late;
    l.carry_length = length - from;
    std::memcpy(l.carry, text + from, static_cast<std::size_t>(l.carry_length));
}

// A rewrite on a body whose length the client already knows: a shorter
// result is filled up with blanks behind the rewritten stretch, where
// markup and charset labels allow them; a longer one does not fit, and
// the declaration's name is blanked instead, so that it never names a page
// the text is no longer in. True when a declaration was found.
bool rewrite_keeping_length(stream_buffer& b, const cycle_context& c, char* text, int count, int search_length,
                            int body_offset) {
    std::string copy(text, static_cast<std::size_t>(count));
    copy.resize(static_cast<std::size_t>(count + LATE_SEARCH_RESERVE));
    int length = count;
    charset_rewrite rewrite;
    const int found = analyse_late_meta(b, c, copy.data(), length, search_length, body_offset,
                                        count + LATE_SEARCH_RESERVE, rewrite);
    const int change = length - count;
    if (rewrite.happened && change <= 0) {
        const int stretch_end = rewrite.end + change;
        std::memcpy(text, copy.data(), static_cast<std::size_t>(stretch_end));
        std::memset(text + stretch_end, ' ', static_cast<std::size_t>(-change));
        std::memcpy(text + rewrite.end, copy.data() + stretch_end, static_cast<std::size_t>(count - rewrite.end));
    } else if (rewrite.happened) {
        std::memset(text + rewrite.start, ' ', static_cast<std::size_t>(rewrite.end - rewrite.start));
    }
    return rewrite.matched || found != CHARSET_NONE;
}

// True when a declaration was found; count follows a rewrite.
bool search_declaration(stream_buffer& b, const cycle_context& c, char* text, int& count, int capacity,
                        bool reframed) {
    late_search& l = b.late;
    const int search_length = std::min(count, l.window_left);
    const int body_offset = l.body_passed == 0 ? 0 : -1;
    if (l.same_length && !reframed) return rewrite_keeping_length(b, c, text, count, search_length, body_offset);
    charset_rewrite rewrite;
    const int found = analyse_late_meta(b, c, text, count, search_length, body_offset, capacity, rewrite);
    return rewrite.matched || found != CHARSET_NONE;
}

// The chunk data among received chunked bytes, as one text, with where
// each of its bytes lies among them; the size lines are left out, so a
// declaration split across chunks reads whole.
struct chunk_text {
    std::string text;
    std::vector<int> at;
    bool body_ended = false;
};

chunk_text gather_chunk_data(chunk_state walker, const char* raw, int count) {
    chunk_text t;
    int position = 0;
    while (position < count && !chunk_walk_over(walker)) {
        const chunk_stretch s = walk_chunk_stretch(walker, raw + position, count - position);
        if (s.data) {
            t.text.append(raw + position, static_cast<std::size_t>(s.length));
            for (int i = 0; i < s.length; ++i) t.at.push_back(position + i);
        }
        position += s.length;
    }
    t.body_ended = chunk_walk_over(walker);
    return t;
}

// Where the received bytes are held back from so that an unfinished tag
// in their chunk data waits for the rest; count when nothing is held. The
// held bytes keep their size lines and go on as they came.
int hold_back_chunk_tag(stream_buffer& b, const chunk_text& t, const char* raw, int count, int window) {
    if (t.body_ended || !b.peer_open) return count;
    const int from = unfinished_declaration(t.text, std::min(static_cast<int>(t.text.size()), window),
                                            b.late.body_passed == 0);
    if (from < 0 || count - t.at[static_cast<std::size_t>(from)] > LATE_CARRY_SIZE) return count;
    keep_in_carry(b, raw, t.at[static_cast<std::size_t>(from)], count);
    return t.at[static_cast<std::size_t>(from)];
}

// Chunk data bytes that lie before raw offset end.
int data_before(const chunk_text& t, int end) {
    return static_cast<int>(std::lower_bound(t.at.begin(), t.at.end(), end) - t.at.begin());
}

// Puts the held bytes back in front of the count bytes at start.
int put_back_carry(late_search& l, char* start, int count) {
    const int held = l.carry_length;
    if (held <= 0) return count;
    std::memmove(start + held, start, static_cast<std::size_t>(count));
    std::memcpy(start, l.carry, static_cast<std::size_t>(held));
    l.carry_length = 0;
    return count + held;
}

// The search on received chunked bytes: it reads the chunk data and
// rewrites it keeping its length, so every size line already sent or
// still to come stays true (and a conversion that reads the same chunks
// after it finds them whole).
int search_late_chunks(stream_buffer& b, const cycle_context& c, char* start, int count) {
    late_search& l = b.late;
    chunk_text t = gather_chunk_data(b.chunks, start, count);
    const int length = static_cast<int>(t.text.size());
    const int search_length = std::min(length, l.window_left);
    const int body_offset = l.body_passed == 0 ? 0 : -1;
    if (rewrite_keeping_length(b, c, t.text.data(), length, search_length, body_offset)) {
        for (int i = 0; i < length; ++i) start[t.at[static_cast<std::size_t>(i)]] = t.text[static_cast<std::size_t>(i)];
        l.window_left = 0;
        return count;
    }
    const int passed = hold_back_chunk_tag(b, t, start, count, l.window_left);
    const int data_passed = data_before(t, passed);
    l.window_left = std::max(0, l.window_left - data_passed);
    l.body_passed += data_passed;
    return passed;
}

}  // namespace

bool holds_text_head(const stream_buffer& b) {
    return b.direction == RESPONSE_DIRECTION && b.header_state == HEADER_AWAIT_META && b.send_count == 0 &&
           b.peer_open != 0;
}

text_hold choose_text_hold(const stream_buffer& b, bool window_full, bool whole) {
    if (window_full || whole) return TEXT_SEARCH;
    if (!b.peer_open) return TEXT_SKIP;
    return b.upstream_quiet ? TEXT_SEARCH_EARLY : TEXT_HOLD;
}

void arm_late_search(stream_buffer& b) {
    late_search& l = b.late;
    l.carry_length = 0;
    l.window_left = 0;
    const bool framing_known = b.framing == FRAME_COUNTED || b.framing == FRAME_TO_CLOSE || b.framing == FRAME_CHUNKED;
    const int window_end = meta_window_end(b);
    if (!plan_translates(b.plan) || !framing_known || b.data_length >= window_end) return;
    l.window_left = window_end - b.data_length;
    l.body_passed = b.data_length - b.header_end;
    l.same_length = b.framing == FRAME_COUNTED || b.framing == FRAME_CHUNKED;
}

int late_search_reserve(const stream_buffer& b) { return b.late.window_left > 0 ? LATE_SEARCH_RESERVE : 0; }

int hold_back_first_text(stream_buffer& b, int count) {
    late_search& l = b.late;
    if (l.window_left <= 0 || !response_goes_on(b) || count <= b.header_end) return count;
    const char* body = b.data + b.header_end;
    const int length = count - b.header_end;
    const int from = unfinished_declaration(std::string_view(body, static_cast<std::size_t>(length)), length,
                                            l.body_passed == length);
    if (from < 0) return count;
    keep_in_carry(b, body, from, length);
    l.window_left += l.carry_length;
    l.body_passed -= l.carry_length;
    return b.header_end + from;
}

int hold_back_first_chunks(stream_buffer& b) {
    late_search& l = b.late;
    if (l.window_left <= 0 || b.data_length <= b.header_end) return b.data_length;
    char* const body = b.data + b.header_end;
    const int length = b.data_length - b.header_end;
    const chunk_text t = gather_chunk_data(b.chunks, body, length);
    l.body_passed = 0;
    const int passed = hold_back_chunk_tag(b, t, body, length, l.window_left);
    l.body_passed = data_before(t, passed);
    l.window_left += length - passed;
    return b.header_end + passed;
}

int search_late_text(stream_buffer& b, const cycle_context& c, char* start, int count, int capacity, bool reframed) {
    late_search& l = b.late;
    count = put_back_carry(l, start, count);
    if (l.window_left <= 0) return count;
    if (b.framing == FRAME_CHUNKED) return search_late_chunks(b, c, start, count);
    if (search_declaration(b, c, start, count, capacity, reframed)) {
        l.window_left = 0;
        return count;
    }
    const int from = response_goes_on(b) ? unfinished_declaration(std::string_view(start, static_cast<std::size_t>(count)),
                                                                  std::min(count, l.window_left), l.body_passed == 0)
                                         : -1;
    const int passed = from < 0 ? count : from;
    if (from >= 0) keep_in_carry(b, start, from, count);
    l.window_left = std::max(0, l.window_left - passed);
    l.body_passed += passed;
    return passed;
}

int take_late_carry(stream_buffer& b, char* out) {
    late_search& l = b.late;
    const int count = l.carry_length;
    std::memcpy(out, l.carry, static_cast<std::size_t>(count));
    l.carry_length = 0;
    l.window_left = 0;
    return count;
}
