#include "stream/response/body_chain.h"

#include "codepage/codepage.h"
#include "counters/traffic_counters.h"
#include "log/log.h"
#include "platform/thread.h"
#include "stream/body_stages.h"
#include "stream/response/body_conversion_stage.h"
#include "stream/response/part_labels.h"
#include "stream/response/response_framing.h"
#include "stream/response/text_release.h"
#include "stream/stream_buffer.h"
#include "stream/text_stage.h"

namespace {

void give_next(body_run& r, const body_stage* self, int length, bool goes_on) {
    self[1].take(r, self + 1, length, goes_on);
}

// Bytes the buffer holds from at to its end.
int buffer_room(const stream_buffer& b, const char* at) {
    return static_cast<int>(data_capacity(b) - (at - b.data));
}

bool late_search_on(const stream_buffer& b) { return b.late.window_left > 0 || b.late.carry_length > 0; }

// A counted body (or bytes with no framing of their own): the run counts
// down what the response has still to hand over.
void take_counted(body_run& r, const body_stage* self, int length, bool goes_on) {
    if (r.b.track_length) r.b.remaining -= length;
    give_next(r, self, length, goes_on);
}

// The declaration search that goes on after a head left early, on the
// bytes as received: it may rewrite a declaration, follow its page and
// hold back an unfinished tag.
void take_declarations(body_run& r, const body_stage* self, int length, bool goes_on) {
    stream_buffer& b = r.b;
    if (late_search_on(b)) {
        length = search_late_text(b, r.c, r.k.p, length, buffer_room(b, r.k.p), false);
        r.k.end = r.k.p + length;
    }
    give_next(r, self, length, goes_on);
}

// The held tag ends the body: it goes through the chain once more.
int flush_declarations(body_run& r) {
    stream_buffer& b = r.b;
    if (b.late.carry_length <= 0) return RECV_EOF;
    return run_body_chain(b, r.c, take_late_carry(b, b.data + b.data_length + b.escape.held_count));
}

// Chunk framing: data stretches go on to the next stage, size lines and
// trailers pass as they are. Framing that cannot be followed makes the
// rest pass, by a chain built anew.
void take_chunks(body_run& r, const body_stage* self, int, bool) {
    stream_buffer& b = r.b;
    block_cursor& k = r.k;
    while (k.p < k.end && !chunk_walk_over(b.chunks)) {
        const chunk_stretch s = walk_chunk_stretch(b.chunks, k.p, static_cast<int>(k.end - k.p));
        if (s.data) {
            give_next(r, self, s.length, b.chunks.step == CHUNK_DATA);
        } else {
            raw_stretch(b, k, s.length);
        }
    }
    if (b.chunks.step == CHUNK_INVALID) {
        report_invalid_framing(b);
        b.framing = FRAME_PASS;
        fall_back_to_pass(b.plan);
        raw_stretch(b, k, static_cast<int>(k.end - k.p));
        build_body_chain(b);
        return;
    }
    r.ended = b.chunks.step == CHUNK_DONE;
}

// Text by the plan: translated in place, or passed as it is.
void take_text(body_run& r, const body_stage*, int length, bool goes_on) {
    if (plan_translates(r.b.plan)) {
        translate_stretch(r.b, r.c, r.k, length, goes_on);
    } else {
        raw_stretch(r.b, r.k, length);
    }
}

// The declaration search of a converted body, on the bytes before they
// are converted. The conversion counts in remaining what it has not taken
// yet; the search is told only what is still to be received.
void take_converted_declarations(body_run& r, const body_stage* self, int length, bool goes_on) {
    stream_buffer& b = r.b;
    if (late_search_on(b)) {
        const std::int64_t taken_back = b.late.carry_length + length;
        if (b.track_length) b.remaining -= taken_back;
        char* const start = b.data + b.data_length;
        length = search_late_text(b, r.c, start, length, buffer_room(b, start), true);
        if (b.track_length) b.remaining += taken_back;
        follow_conversion_page(b);
    }
    give_next(r, self, length, goes_on);
}

// A byteranges body's part labels, before the parts are translated.
void take_part_labels(body_run& r, const body_stage* self, int length, bool goes_on) {
    relabel_parts(*r.b.range_labels, r.k.p, length);
    give_next(r, self, length, goes_on);
}

// De-chunking, decoding, conversion and re-framing, into the conversion's
// own block.
void take_conversion(body_run& r, const body_stage*, int length, bool) {
    r.result = convert_received(r.b, r.c, length);
}

int flush_conversion(body_run& r) {
    return conversion_active(r.b) ? finish_conversion_at_close(r.b) : RECV_EOF;
}

int emit_converted(body_run& r) { return r.result; }

// The processed bytes in data: a chunked response that ended inside the
// run hands over up to its end, and what follows it waits for the next
// call, which analyses it as the next response.
int emit_in_place(body_run& r) {
    stream_buffer& b = r.b;
    const block_cursor& k = r.k;
    const int length = static_cast<int>(k.end - k.out_start);
    if (length <= 0) return RECV_EMPTY;
    b.data_length += length;
    b.send_count += r.ended ? static_cast<int>(k.p - k.out_start) : length;
    if (r.ended) {
        b.track_length = 1;
        b.remaining = 0;
    }
    b.handed_length = b.send_count;
    b.send_ptr = b.data;
    return RECV_SEND;
}

constexpr body_chain CONVERTED_CHAIN{
    {{take_converted_declarations, flush_declarations}, {take_conversion, flush_conversion}}, 2, 1, true,
    emit_converted};
constexpr body_chain CHUNKED_CHAIN{
    {{take_declarations, flush_declarations}, {take_chunks, nullptr}, {take_text, nullptr}}, 3, 1, false,
    emit_in_place};
constexpr body_chain COUNTED_CHAIN{
    {{take_counted, nullptr}, {take_declarations, flush_declarations}, {take_text, nullptr}}, 3, 2, false,
    emit_in_place};

// A byteranges body: its first block enters at the labels too.
constexpr body_chain BYTERANGES_CHAIN{
    {{take_counted, nullptr}, {take_part_labels, nullptr}, {take_text, nullptr}}, 3, 1, false, emit_in_place};

// Each response head counts once, by what its body gets.
void count_response(const stream_buffer& b, bool converted) {
    traffic_counters& n = process_counters();
    const bool translated = plan_translates(b.plan);
    count_one(converted ? n.responses_converted : translated ? n.responses_translated : n.responses_passed);
}

void hand_over(stream_buffer& b, int count) {
    b.send_ptr = b.data;
    b.send_count = count;
    b.handed_length = count;
}

void log_translation(const stream_buffer& b) {
    if (b.track_length) {
        log_message("Thread %d : Text file . Translation from %s . Length %lld .", current_thread_id(),
                    charset_names[b.codepage], static_cast<long long>(b.content_length));
    } else {
        log_message("Thread %d : Text file . Translation from %s .", current_thread_id(), charset_names[b.codepage]);
    }
}

void translate_head(stream_buffer& b, const cycle_context& c, int length) {
    translate_text(b.escape, c, b.data, length, false, b.direction, b.codepage, keeps_syntax(b));
}

// The body bytes of the first block, from head_length to end, through the
// chain from the stage after the declaration search (which has looked at
// them with the head, if it looks at all).
body_run first_run(stream_buffer& b, const cycle_context& c, int head_length, int end, char* out_start,
                   bool goes_on) {
    char* const body = b.data + head_length;
    body_run r{b, c, {out_start, body, b.data + end}};
    const body_stage* first = &b.chain.stages[b.chain.after_search];
    first->take(r, first, end - head_length, goes_on);
    return r;
}

// A chunked response's head, then its body's framing walked from its start.
void start_chunked(stream_buffer& b, const cycle_context& c) {
    if (plan_translates(b.plan)) {
        log_translation(b);
        translate_head(b, c, b.header_end);
    }
    const int count = hold_back_first_chunks(b);
    const body_run r = first_run(b, c, b.header_end, count, b.data + b.header_end, true);
    b.data_length = static_cast<int>(r.k.end - b.data);
    if (r.ended) {
        b.track_length = 1;
        b.remaining = 0;
    }
    hand_over(b, static_cast<int>((r.ended ? r.k.p : r.k.end) - b.data));
}

// A counted or close-delimited response: the head and its body up to the
// response's end; a tag at the end of all that is buffered is held back.
void start_counted(stream_buffer& b, const cycle_context& c) {
    const bool ends_inside = b.track_length && b.data_length > b.remaining;
    int count = ends_inside ? static_cast<int>(b.remaining) : b.data_length;
    if (b.track_length) b.remaining -= count;
    if (count == b.data_length) {
        count = hold_back_first_text(b, count);
        b.data_length = count;
    }
    const bool whole = count == b.data_length;
    const int head_length = b.header_end < count ? b.header_end : count;
    if (plan_translates(b.plan)) {
        log_translation(b);
        translate_head(b, c, head_length);
    }
    const body_run r = first_run(b, c, head_length, count, b.data, whole);
    count = static_cast<int>(r.k.end - b.data);
    if (whole) b.data_length = count;
    hand_over(b, count);
}

}  // namespace

void build_body_chain(stream_buffer& b) {
    if (conversion_active(b)) {
        b.chain = CONVERTED_CHAIN;
    } else if (b.framing == FRAME_CHUNKED) {
        b.chain = CHUNKED_CHAIN;
    } else if (b.range_labels && plan_translates(b.plan)) {
        b.chain = BYTERANGES_CHAIN;
    } else {
        b.chain = COUNTED_CHAIN;
    }
}

int run_body_chain(stream_buffer& b, const cycle_context& c, int count) {
    // A conversion that ended or could not go on since the chain was built.
    if (b.chain.converts != conversion_active(b)) build_body_chain(b);
    char* const start = b.data + b.data_length + b.escape.held_count;
    body_run r{b, c, {start, start, start + count}};
    b.chain.stages[0].take(r, &b.chain.stages[0], count, true);
    return b.chain.emit(r);
}

int start_body_chain(stream_buffer& b, const cycle_context& c, bool* converted) {
    const int first = start_converted_response(b, c);
    *converted = first != NOT_CONVERTED;
    count_response(b, *converted);
    build_body_chain(b);
    if (*converted) return first;
    if (b.framing == FRAME_CHUNKED) {
        start_chunked(b, c);
    } else {
        start_counted(b, c);
    }
    return RECV_SEND;
}

int hand_over_unanalysed(stream_buffer& b, const cycle_context& c) {
    if (b.direction == RESPONSE_DIRECTION) count_response(b, false);
    build_body_chain(b);
    const body_run r = first_run(b, c, 0, b.data_length, b.data, true);
    b.data_length = static_cast<int>(r.k.end - b.data);
    if (b.data_length <= 0) return RECV_EMPTY;
    hand_over(b, b.data_length);
    return RECV_SEND;
}

bool body_chain_pending(const stream_buffer& b) { return conversion_pending(b); }

int continue_body_chain(stream_buffer& b, const cycle_context& c) { return continue_conversion(b, c); }

bool body_chain_closes_connection(const stream_buffer& b) { return conversion_closes_connection(b); }

int flush_body_chain(stream_buffer& b, const cycle_context& c) {
    if (b.chain.converts != conversion_active(b)) build_body_chain(b);
    body_run r{b, c, {b.data, b.data, b.data}};
    for (int i = 0; i < b.chain.count; ++i) {
        if (b.chain.stages[i].flush == nullptr) continue;
        const int result = b.chain.stages[i].flush(r);
        if (result != RECV_EOF) return result;
    }
    return RECV_EOF;
}
