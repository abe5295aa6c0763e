#include "stream/response/body_conversion_stage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "codepage/codepage.h"
#include "log/log.h"
#include "platform/thread.h"
#include "stream/response/body_conversion.h"
#include "stream/response/body_conversion_links.h"
#include "stream/response/body_conversion_fields.h"
#include "stream/response/header_analysis.h"
#include "stream/response/reframing.h"
#include "stream/response/response_framing.h"
#include "stream/response/validators.h"

namespace {

// Converted body bytes start here in out: the head and a size line go in
// front of them.
int data_start(const body_conversion& v) { return v.head_room + SIZE_LINE_ROOM; }
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool starts_with_bom(const char* text, int length) {
    return length >= 3 && std::memcmp(text, UTF8_BOM.data(), UTF8_BOM.size()) == 0;
}

std::string_view head_of(const stream_buffer& b) {
    return std::string_view(b.data, static_cast<std::size_t>(b.header_end));
}

// Whether the first body data buffered begins with a UTF-8 byte order
// mark; in a chunked body, the first chunk's data.
bool body_starts_with_bom(const stream_buffer& b) {
    int start = b.header_end;
    int end = current_response_end(b);
    if (b.framing == FRAME_CHUNKED) {
        chunk_state w;
        while (start < end && !chunk_walk_over(w)) {
            const chunk_stretch s = walk_chunk_stretch(w, b.data + start, end - start);
            if (s.length == 0) return false;
            if (s.data) return starts_with_bom(b.data + start, s.length);
            start += s.length;
        }
        return false;
    }
    return starts_with_bom(b.data + start, end - start);
}

// The block buffer, with room for the current head; made anew when a head
// is longer than the one it was made for.
bool prepare_output(stream_buffer& b, body_conversion& v) {
    const int room = std::max(CONVERTED_HEAD_ROOM, b.header_end + CONVERTED_HEAD_MARGIN);
    if (v.out && v.head_room >= room) return true;
    v.head_room = room;
    v.out.reset(new (std::nothrow) char[static_cast<std::size_t>(conversion_output_size(v))]);
    return v.out != nullptr;
}

// The record and its buffers, made on the direction's first converted
// response; false when memory is short.
bool prepare_record(stream_buffer& b, bool coded) {
    if (!b.conversion) b.conversion.reset(new (std::nothrow) body_conversion);
    if (!b.conversion) return false;
    body_conversion& v = *b.conversion;
    restart_conversion(v);
    if (!prepare_output(b, v)) return false;
    if (coded && !v.decoded_text) v.decoded_text.reset(new (std::nothrow) char[DECODED_PIECE_SIZE + DECODED_GROWTH_ROOM]);
    return v.out && (!coded || v.decoded_text);
}

lacking_mode lacking_for(const stream_buffer& b, const cycle_context& c) {
    if (is_markup(head_of(b)) || c.lacking != LACKING_ENTITY) return c.lacking;
    return LACKING_STANDIN;
}

// Text whose characters can break markup or code where they stand.
bool has_syntax(text_family family) {
    return family == FAMILY_HTML || family == FAMILY_XML || family == FAMILY_CSS || family == FAMILY_SCRIPT;
}

int client_framing_for(const stream_buffer& b) {
    const bool http10 = (b.answered_request & VERSION_HTTP10) != 0;
    return http10 || !status_allows_chunks(head_of(b)) ? CLIENT_CLOSE : CLIENT_CHUNKED;
}

bool set_up_conversion(stream_buffer& b, const cycle_context& c, bool bom) {
    const bool coded = b.coding != CODING_IDENTITY;
    if (!prepare_record(b, coded)) return false;
    body_conversion& v = *b.conversion;
    v.source = b.codepage;
    v.client = c.to_codepage;
    v.kind = conversion_between(v.source, v.client);
    v.by_place = has_syntax(b.plan.family);
    v.lacking = v.by_place ? c.lacking : lacking_for(b, c);
    v.syntax = start_syntax(b.plan.family);
    v.framing = client_framing_for(b);
    v.bom_left = bom && v.client != CODEPAGE_UTF8 ? 3 : 0;
    if (coded) {
        v.decoder = open_decoder(static_cast<content_coding>(b.coding), default_decode_limits);
        if (v.decoder == nullptr) return false;
    }
    if (rewrites_body_links(c) && !start_body_links(v, c)) return false;
    v.head_length = reframe_head(head_of(b), coded, v.framing, v.out.get(), v.head_room);
    return v.head_length >= 0;
}

// Converts server text into the block, as much as fits; returns the bytes
// taken.
int convert_into_block(body_conversion& v, const cycle_context& c, const char* in, int count) {
    const byte_table* table = translation_table(RESPONSE_DIRECTION, v.source, *c.tables);
    char* const start = v.out.get() + data_start(v) + v.out_length;
    const int room = CONVERTED_BLOCK_SIZE - v.out_length;
    if (v.kind != CONVERT_BYTES || !c.translate_hex) {
        const conversion_result r = convert_text(v, table, in, count, start, room);
        v.out_length += r.produced;
        return r.consumed;
    }
    // Escapes as on the in-place path: room is left in front for the bytes
    // held from the last piece, which are put back there and looked at
    // again with this one.
    const int held = v.escapes.held_count;
    if (held > room) return 0;
    const conversion_result r = convert_text(v, table, in, count, start + held, room - held);
    v.escapes.block_start = start + held;
    v.escapes.block_length = r.produced;
    translate_escapes(v.escapes, true, RESPONSE_DIRECTION, v.source, *c.tables);
    if (v.escapes.block_length > 0) v.out_length += v.escapes.block_length;
    return r.consumed;
}

// Converts server text into the block; returns the bytes taken, fewer
// than count when the block is full (or all of them, with the rest staged,
// when links are rewritten). Every stretch of source text (decoded when
// the body was coded) passes here, in the server's page, before it is
// converted: the one place for a rewrite of the text itself, such as links
// back to the site.
int convert_source_text(body_conversion& v, const cycle_context& c, const char* in, int count) {
    int taken = 0;
    if (v.bom_left > 0) {
        taken = std::min(v.bom_left, count);
        v.bom_left -= taken;
    }
    if (body_links_on(v)) return taken + convert_through_links(v, c, in + taken, count - taken, convert_into_block);
    return taken + convert_into_block(v, c, in + taken, count - taken);
}

// Bytes passed on as they are, as many as fit.
int pass_raw(body_conversion& v, const char* in, int count) {
    const int taken = std::min(count, CONVERTED_BLOCK_SIZE - v.out_length);
    std::memcpy(v.out.get() + data_start(v) + v.out_length, in, static_cast<std::size_t>(taken));
    v.out_length += taken;
    return taken;
}

// The first decoded text: its META tag and a byte order mark may name
// another page than the header did.
void look_at_first_text(stream_buffer& b, body_conversion& v, const cycle_context& c) {
    v.text_seen = true;
    char* const text = v.decoded_text.get();
    int length = v.decoded.end;
    analyse_decoded_meta(b, c, text, length, DECODED_PIECE_SIZE + DECODED_GROWTH_ROOM - 1);
    v.decoded.end = length;
    const bool bom = starts_with_bom(text, length);
    if (bom) follow_late_signal(b, LATE_BYTE_ORDER_MARK, CODEPAGE_UTF8);
    follow_conversion_page(b);
    v.bom_left = bom && v.kind == CONVERT_FROM_UTF8 ? 3 : 0;
}

void report_coding_failure(body_conversion& v, decode_status status) {
    if (v.coding_reported) return;
    v.coding_reported = true;
    if (status == DECODE_LIMIT) {
        log_message("Thread %d : Compressed body over the decoding limits . Rest passed unchanged .",
                    current_thread_id());
    } else {
        log_message("Thread %d : Compressed body corrupt . Rest passed unchanged .", current_thread_id());
    }
}

// One decoder call on the rest of the piece.
void decode_more(stream_buffer& b, body_conversion& v, const cycle_context& c) {
    const decode_result r = decode_piece(*v.decoder, b.data + v.piece.start, v.piece.end - v.piece.start,
                                         v.decoded_text.get(), DECODED_PIECE_SIZE);
    v.piece.start += r.consumed;
    v.decoded = {0, r.produced};
    v.decoder_more = r.status == DECODE_OUTPUT_FULL && (r.produced > 0 || r.consumed > 0);
    if (r.produced > 0 && !v.text_seen) look_at_first_text(b, v, c);
    if (r.status == DECODE_CORRUPT || r.status == DECODE_LIMIT) {
        report_coding_failure(v, r.status);
        v.raw_rest = true;
        v.decoder_more = false;
    } else if (r.status == DECODE_FINISHED || (r.consumed == 0 && r.produced == 0 && !v.decoder_more)) {
        // Bytes after the end of the stream are not text of this body.
        v.piece.start = v.piece.end;
    }
}

// Feeds the current piece; false when the block filled first.
bool feed_piece(stream_buffer& b, body_conversion& v, const cycle_context& c) {
    for (;;) {
        if (!flush_staged_links(v, c, convert_into_block)) return false;
        if (!v.decoded.empty()) {
            v.decoded.start += convert_source_text(v, c, v.decoded_text.get() + v.decoded.start,
                                                   v.decoded.end - v.decoded.start);
            if (!v.decoded.empty()) return false;
            continue;
        }
        const int left = v.piece.end - v.piece.start;
        if (v.raw_rest || v.decoder == nullptr) {
            const char* in = b.data + v.piece.start;
            v.piece.start += v.raw_rest ? pass_raw(v, in, left) : convert_source_text(v, c, in, left);
            return v.piece.empty();
        }
        if (left == 0 && !v.decoder_more) return true;
        decode_more(b, v, c);
    }
}

// The next stretch of the block's input: body data becomes the piece.
void walk_input(stream_buffer& b, body_conversion& v) {
    if (b.framing != FRAME_CHUNKED) {
        v.piece = v.input;
        v.input.start = v.input.end;
        return;
    }
    const chunk_stretch s = walk_chunk_stretch(b.chunks, b.data + v.input.start, v.input.end - v.input.start);
    if (s.data) v.piece = {v.input.start, v.input.start + s.length};
    v.input.start += s.length;
    if (b.chunks.step == CHUNK_DONE) {
        // What follows is the next response's; it stays in data.
        v.input.end = v.input.start;
    } else if (b.chunks.step == CHUNK_INVALID) {
        report_invalid_framing(b);
        b.framing = FRAME_PASS;
        v.raw_rest = true;
        v.piece = {v.input.start, v.input.end};
        v.input.start = v.input.end;
    } else if (s.length == 0) {
        v.input.start = v.input.end;
    }
}

// Fills the block; true when all its input was taken.
bool fill_block(stream_buffer& b, body_conversion& v, const cycle_context& c) {
    for (;;) {
        if (!feed_piece(b, v, c)) return false;
        if (v.input.empty()) return true;
        walk_input(b, v);
    }
}

bool body_has_ended(const stream_buffer& b) {
    if (b.framing == FRAME_CHUNKED) return b.chunks.step == CHUNK_DONE;
    return b.framing == FRAME_COUNTED && b.remaining <= 0;
}

// The body is over: a sequence left unfinished, the decoder's verdict, the
// client's end of the body. complete: it ended as its framing said. Text
// the link stage still holds that the block has no room for puts the end
// off to the next block.
void finish_body(stream_buffer& b, body_conversion& v, bool complete) {
    if (!finish_links_in_block(v, convert_into_block)) return;
    if (v.kind == CONVERT_FROM_UTF8 || v.kind == CONVERT_TO_TRANSLIT) {
        v.out_length += utf8_finish(v.utf8, v.out.get() + data_start(v) + v.out_length, BLOCK_TAIL_ROOM);
    }
    // Held escape bytes fit: they were taken from the block's room.
    v.out_length += take_held_bytes(v.escapes, v.out.get() + data_start(v) + v.out_length);
    const bool cut_short = v.decoder != nullptr && !v.raw_rest && decode_end(*v.decoder) != DECODE_FINISHED;
    if (cut_short) log_message("Thread %d : Compressed body cut short .", current_thread_id());
    close_decoder(v.decoder);
    v.decoder = nullptr;
    // A body that ends at the close has only its coding to tell it whole:
    // cut short, the client must see it end without a last chunk.
    v.body_ended = complete && !(cut_short && b.framing == FRAME_TO_CLOSE);
    v.active = false;
    v.closing = v.framing == CLIENT_CLOSE;
    if (b.framing == FRAME_CHUNKED || b.framing == FRAME_PASS) {
        b.track_length = 1;
        b.remaining = 0;
    }
}

// The block as the client's framing wants it: the head (first block
// only), the data as one chunk, the last chunk at the body's end.
int hand_over_block(stream_buffer& b, body_conversion& v) {
    char* const data = v.out.get() + data_start(v);
    char* front = data;
    int tail = 0;
    if (v.framing == CLIENT_CHUNKED) {
        if (v.out_length > 0) {
            front -= write_size_line(data, v.out_length);
            data[v.out_length] = '\r';
            data[v.out_length + 1] = '\n';
            tail = 2;
        }
        if (v.body_ended) {
            std::memcpy(data + v.out_length + tail, LAST_CHUNK.data(), LAST_CHUNK.size());
            tail += static_cast<int>(LAST_CHUNK.size());
            v.body_ended = false;
        }
    }
    if (v.head_length > 0) {
        std::memmove(front - v.head_length, v.out.get(), static_cast<std::size_t>(v.head_length));
        front -= v.head_length;
        v.head_length = 0;
    }
    b.send_ptr = front;
    b.send_count = static_cast<int>(data + v.out_length + tail - front);
    v.out_length = 0;
    return b.send_count > 0 ? RECV_SEND : RECV_EMPTY;
}

// Converts what the block's input gives, as far as one block holds.
int convert_block(stream_buffer& b, const cycle_context& c) {
    body_conversion& v = *b.conversion;
    if (fill_block(b, v, c)) {
        b.handed_length = v.input.end;
        if (body_has_ended(b)) {
            finish_body(b, v, true);
        } else if (!b.peer_open) {
            finish_body(b, v, b.framing == FRAME_TO_CLOSE);
        }
    } else {
        b.handed_length = 0;
    }
    return hand_over_block(b, v);
}

// A head without a body that stands for one the relay would convert (a
// HEAD answer, a 304): its length and validators are told as the converted
// body's would be.
void revise_bodiless_head(stream_buffer& b, const cycle_context& c) {
    const bool head_answer = (b.answered_request & METHOD_HEAD) != 0;
    if (!head_answer && status_code(head_of(b)) != 304) return;
    if (decide_body_treatment(b, c, false) != BODY_CONVERTED) return;
    const int change = revise_validators(b.data, b.data_length, b.header_end, data_capacity(b), true);
    if (change == 0) return;
    b.data_length += change;
    b.header_end += change;
    if (b.track_length) b.remaining += change;
    b.number_start = -1;
    b.number_end = -1;
}

// Ranges of a body whose length changes cannot be converted: the client
// would put converted pieces at the server's offsets.
bool passes_partial(stream_buffer& b) {
    if (!is_partial_content(head_of(b))) return false;
    log_message("Thread %d : Partial content . Passed unconverted .", current_thread_id());
    fall_back_to_pass(b.plan);
    return true;
}

void log_conversion(const body_conversion& v) {
    log_message("Thread %d : Text file . Conversion from %s to %s .", current_thread_id(), charset_names[v.source],
                charset_names[v.client]);
}

}  // namespace

int start_converted_response(stream_buffer& b, const cycle_context& c) {
    if (!plan_translates(b.plan)) return NOT_CONVERTED;
    if (!body_follows(b)) {
        revise_bodiless_head(b, c);
        return NOT_CONVERTED;
    }
    const bool coded = b.coding != CODING_IDENTITY;
    const bool bom = !coded && body_starts_with_bom(b);
    if (decide_body_treatment(b, c, bom) != BODY_CONVERTED || passes_partial(b)) return NOT_CONVERTED;
    if (!set_up_conversion(b, c, bom)) {
        log_message("Thread %d : Conversion not possible . Response passed unchanged .", current_thread_id());
        if (b.conversion) restart_conversion(*b.conversion);
        fall_back_from_conversion(b, c);
        return NOT_CONVERTED;
    }
    body_conversion& v = *b.conversion;
    log_conversion(v);
    const int response_end = current_response_end(b);
    if (b.track_length) b.remaining -= response_end;
    v.input = {b.header_end, response_end};
    v.active = true;
    return convert_block(b, c);
}

void follow_conversion_page(stream_buffer& b) {
    body_conversion& v = *b.conversion;
    v.source = b.codepage;
    const bool translated = plan_translates(b.plan);
    v.kind = translated ? conversion_between(v.source, v.client) : CONVERT_NONE;
    if (!translated) stop_body_links(v);
}

bool conversion_active(const stream_buffer& b) { return b.conversion && b.conversion->active; }

int convert_received(stream_buffer& b, const cycle_context& c, int count) {
    if (b.track_length) b.remaining -= count;
    b.conversion->input = {b.data_length, b.data_length + count};
    b.data_length += count;
    return convert_block(b, c);
}

bool conversion_pending(const stream_buffer& b) {
    if (!conversion_active(b)) return false;
    const body_conversion& v = *b.conversion;
    return !v.input.empty() || !v.piece.empty() || !v.decoded.empty() || v.decoder_more || links_staged(v);
}

int continue_conversion(stream_buffer& b, const cycle_context& c) { return convert_block(b, c); }

int finish_conversion_at_close(stream_buffer& b) {
    body_conversion& v = *b.conversion;
    b.handed_length = 0;
    finish_body(b, v, b.framing == FRAME_TO_CLOSE);
    return hand_over_block(b, v);
}

bool conversion_closes_connection(const stream_buffer& b) { return b.conversion && b.conversion->closing; }
