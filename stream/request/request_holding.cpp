#include "stream/request/request_holding.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "codepage/codepage.h"
#include "log/log.h"
#include "platform/thread.h"
#include "stream/framing/byte_edit.h"
#include "stream/framing/field_lines.h"
#include "stream/request/request_rewrite.h"
#include "stream/request/request_text.h"

namespace {

bool is_single_byte(int page) { return page >= 0 && page < CODEPAGE_COUNT; }

request_pages pages_for(const stream_buffer& b, const cycle_context& c) {
    request_pages v;
    v.client = c.to_codepage;
    v.escapes = c.to_codepage;
    v.server = b.codepage;
    v.translate_hex = c.translate_hex;
    v.tables = c.tables;
    return v;
}

// Between single-byte pages a head keeps its length unless its request
// line holds escapes or entities, or a form may follow (POST, PUT, PATCH);
// a request line this block does not end is held when it looks like one.
bool single_byte_head_may_change(const char* p, int length, bool translate_hex) {
    int i = 0;
    while (i < length && (p[i] == '\r' || p[i] == '\n')) ++i;
    if (i == length) return false;
    if (p[i] == 'P') return true;
    int j = i;
    for (; j < length && p[j] != '\n'; ++j) {
        if (p[j] == '&' || (translate_hex && p[j] == '%')) return true;
    }
    return j == length && p[i] >= 'A' && p[i] <= 'Z';
}

// Removes the bytes from at to at + count from the block.
void remove_from_block(block_cursor& k, char* at, int count) {
    std::memmove(at, at + count, static_cast<std::size_t>(k.end - (at + count)));
    k.end -= count;
}

bool append(char* area, std::int32_t& length, int capacity, const char* from, int count) {
    if (count == 0) return true;
    if (count < 0 || count > capacity - length) return false;
    std::memcpy(area + length, from, static_cast<std::size_t>(count));
    length += count;
    return true;
}

// From now on the block sends from out: first what it has processed in
// place before at.
void move_block_front(request_conversion& v, const block_cursor& k, char* at) {
    char* const from = v.moved_to != nullptr ? v.moved_to : k.out_start;
    append(v.out, v.out_length, CONVERTED_OUTPUT_ROOM, from, static_cast<int>(at - from));
    v.moved_to = at;
}

void stop_holding(request_conversion& v) {
    v.step = HOLD_NONE;
    v.line_length = 0;
    v.head_length = 0;
    v.body_length = 0;
}

// The held head (and body bytes) go out at position at of the block.
void send_held(request_conversion& v, const block_cursor& k, char* at, const char* body, int body_length) {
    move_block_front(v, k, at);
    append(v.out, v.out_length, CONVERTED_OUTPUT_ROOM, v.head, v.head_length);
    append(v.out, v.out_length, CONVERTED_OUTPUT_ROOM, body, body_length);
    stop_holding(v);
}

void report_head_too_long() {
    log_message("Thread %d : Request head too long to convert, passed as it came .", current_thread_id());
}

// The gathered request line (or a piece of a longer one) into the head.
bool convert_line(request_conversion& v, const stream_buffer& b, const cycle_context& c) {
    request_pages pages = pages_for(b, c);
    // A single-byte client's UTF-8 escapes are the browser's own (a link's,
    // a typed address's) and go on as they came; a UTF-8 client's are its
    // text and are converted.
    if (c.translate_hex && is_single_byte(pages.client)) {
        pages.keep_utf8_escapes = true;
    } else if (c.translate_hex && escapes_are_utf8(v.line, v.line_length)) {
        pages.escapes = CODEPAGE_UTF8;
    }
    const int room = REQUEST_HEAD_HOLD - v.head_length;
    const int written = convert_request_text(pages, v.line, v.line_length, v.head + v.head_length, room);
    if (written < 0) return false;
    v.head_length += written;
    v.line_length = 0;
    return true;
}

// The line could not be converted into the head: all held goes out as
// it came from here on.
void give_up_line(request_conversion& v, const block_cursor& k) {
    report_head_too_long();
    v.line_as_it_came = true;
    move_block_front(v, k, k.p);
    append(v.out, v.out_length, CONVERTED_OUTPUT_ROOM, v.head, v.head_length);
    append(v.out, v.out_length, CONVERTED_OUTPUT_ROOM, v.line, v.line_length);
    stop_holding(v);
}

bool starts_field(const char* p, const char* end, const char* name) {
    const std::size_t n = std::strlen(name);
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char ch = p[i];
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (ch != name[i]) return false;
    }
    return true;
}

// Every Content-Length line of the held head gets the new length.
void correct_content_length(request_conversion& v, int length) {
    const std::string digits = std::to_string(length);
    for (int at = 0; at < v.head_length; ++at) {
        if (at > 0 && v.head[at - 1] != '\n') continue;
        if (!starts_field(v.head + at, v.head + v.head_length, "CONTENT-LENGTH:")) continue;
        int start = at + 15;
        while (start < v.head_length && (v.head[start] == ' ' || v.head[start] == '\t')) ++start;
        int end = start;
        while (end < v.head_length && v.head[end] >= '0' && v.head[end] <= '9') ++end;
        const int changed = replace_bytes(v.head, v.head_length, start, end - start, digits,
                                          REQUEST_HEAD_HOLD + HEAD_HOLD_SLACK - 1);
        if (changed >= 0) v.head_length = changed;
    }
}

// A multipart body's field texts and part headers converted, the rest
// (files, delimiters) copied; escapes are no part of it.
int convert_multipart(multipart_state m, request_pages pages, const char* body, int length, char* out, int capacity) {
    pages.translate_hex = false;
    int written = 0;
    int run = 0;
    for (int i = 0; i <= length; ++i) {
        const bool text = i < length && multipart_byte(m, body[i]);
        if (text && i < length) continue;
        const char* const start = body + run;
        const int count = i - run;
        const int n = count == 0 ? 0 : convert_request_text(pages, start, count, out + written, capacity - written);
        if (n < 0) return -1;
        written += n;
        if (i < length && !append(out, written, capacity, body + i, 1)) return -1;
        run = i + 1;
    }
    return written;
}

int convert_form(const request_state& r, const request_pages& pages, const char* body, int length, char* out,
                 int capacity) {
    if (r.content == CONTENT_MULTIPART) return convert_multipart(r.multipart, pages, body, length, out, capacity);
    return convert_request_text(pages, body, length, out, capacity);
}

// The whole form body, converted; the head gets its new length and both
// go out at k.p.
void send_converted_form(request_conversion& v, const stream_buffer& b, const cycle_context& c, block_cursor& k) {
    move_block_front(v, k, k.p);
    const int body_at = v.out_length + v.head_length + HEAD_HOLD_SLACK;
    const int written =
        convert_form(b.request, pages_for(b, c), v.body, v.body_length, v.out + body_at, CONVERTED_OUTPUT_ROOM - body_at);
    if (written < 0) {
        log_message("Thread %d : Request body too long to convert, passed as it came .", current_thread_id());
        send_held(v, k, k.p, v.body, v.body_length);
        return;
    }
    if (written != v.body_length) correct_content_length(v, written);
    append(v.out, v.out_length, CONVERTED_OUTPUT_ROOM, v.head, v.head_length);
    std::memmove(v.out + v.out_length, v.out + body_at, static_cast<std::size_t>(written));
    v.out_length += written;
    stop_holding(v);
}

bool is_form_text(const request_state& r) { return r.content == CONTENT_TEXT || r.content == CONTENT_MULTIPART; }

// Its memory from the buffer's pool when it has one.
std::unique_ptr<request_conversion> new_request_conversion(stream_buffer& b) {
    if (b.pools == nullptr) return make_request_conversion();
    char* const block = take_block(b.pools->request_memory);
    if (block == nullptr) return nullptr;
    std::unique_ptr<request_conversion> v = make_request_conversion(block);
    if (!v) give_block(b.pools->request_memory, block);
    return v;
}

}  // namespace

void place_request_areas(request_conversion& v, char* block) {
    v.memory.reset(block);
    if (block == nullptr) {
        v.line = v.head = v.body = v.out = nullptr;
        return;
    }
    v.line = block;
    v.head = v.line + REQUEST_LINE_HOLD;
    v.body = v.head + REQUEST_HEAD_HOLD + HEAD_HOLD_SLACK;
    v.out = v.body + FORM_BODY_HOLD;
}

std::unique_ptr<request_conversion> make_request_conversion(char* block) {
    std::unique_ptr<request_conversion> v(new (std::nothrow) request_conversion);
    if (!v) return v;
    place_request_areas(*v, block != nullptr ? block : new (std::nothrow) char[REQUEST_CONVERSION_MEMORY]);
    if (!v->memory) return nullptr;
    return v;
}

bool converts_by_character(const stream_buffer& b, const cycle_context& c) {
    return !is_single_byte(c.to_codepage) || !is_single_byte(b.codepage);
}

void start_holding(stream_buffer& b, const cycle_context& c, const block_cursor& k) {
    if (holding_head(b) || holding_body(b)) return;
    // A transliterating client writes what it read: Latin letters, which
    // every page has, so its requests go on as they came (its byte tables
    // are identities).
    if (c.to_codepage == CODEPAGE_TRANSLIT) return;
    if (b.request_hold) b.request_hold->line_as_it_came = false;
    if (!converts_by_character(b, c) &&
        !single_byte_head_may_change(k.p, static_cast<int>(k.end - k.p), c.translate_hex)) {
        return;
    }
    if (!b.request_hold) b.request_hold = new_request_conversion(b);
    if (!b.request_hold) return;
    stop_holding(*b.request_hold);
    b.request_hold->step = HOLD_HEAD;
}

bool line_passes_as_it_came(const stream_buffer& b) { return b.request_hold && b.request_hold->line_as_it_came; }

bool holding_head(const stream_buffer& b) { return b.request_hold && b.request_hold->step == HOLD_HEAD; }

bool holding_body(const stream_buffer& b) { return b.request_hold && b.request_hold->step == HOLD_BODY; }

int hold_request_line(stream_buffer& b, const cycle_context& c, block_cursor& k, int count, bool complete) {
    request_conversion& v = *b.request_hold;
    const int given = count;
    while (count > 0 && v.step == HOLD_HEAD) {
        const int piece = std::min(count, REQUEST_LINE_HOLD - v.line_length);
        append(v.line, v.line_length, REQUEST_LINE_HOLD, k.p, piece);
        remove_from_block(k, k.p, piece);
        count -= piece;
        const bool full = v.line_length == REQUEST_LINE_HOLD;
        // A line that fills the hold and goes on is not converted at all.
        if (full && (count > 0 || !complete)) {
            give_up_line(v, k);
        } else if (complete && count == 0 && !convert_line(v, b, c)) {
            give_up_line(v, k);
        }
    }
    return given - count;
}

void hold_processed(stream_buffer& b, block_cursor& k, char* front) {
    request_conversion& v = *b.request_hold;
    if (v.step != HOLD_HEAD) return;
    const int count = static_cast<int>(k.p - front);
    if (!append(v.head, v.head_length, REQUEST_HEAD_HOLD, front, count)) {
        report_head_too_long();
        send_held(v, k, front, nullptr, 0);
        return;
    }
    remove_from_block(k, front, count);
    k.p = front;
    if (front < k.out_start) k.out_start = front;
}

// A held head is whole: an Accept-Encoding line that receives split, and
// so escaped the rewrite of its blocks, is rewritten here.
void offer_codings_in_held_head(request_conversion& v) {
    const std::string_view head(v.head, static_cast<std::size_t>(v.head_length));
    const std::size_t fields = head_fields(head).offset;
    if (fields == head.size()) return;
    head_lines h{v.head, v.head_length, static_cast<int>(fields), v.head_length, true};
    offer_decodable_codings(h, REQUEST_HEAD_HOLD + HEAD_HOLD_SLACK - 1);
    v.head_length = h.region_length;
}

void held_head_complete(stream_buffer& b, const cycle_context& c, block_cursor& k) {
    request_conversion& v = *b.request_hold;
    if (v.step != HOLD_HEAD) return;
    offer_codings_in_held_head(v);
    request_state& r = b.request;
    const bool body = r.step == REQUEST_BODY;
    // A client that waits for 100 Continue sends no body until the head
    // has gone.
    if (body && !r.chunked && is_form_text(r) && r.left <= FORM_BODY_HOLD && !r.expects_continue) {
        v.step = HOLD_BODY;
        return;
    }
    send_held(v, k, k.p, nullptr, 0);
    if (body && r.content != CONTENT_RAW && converts_by_character(b, c) && !v.reported_unconverted) {
        log_message("Thread %d : Request body not converted (chunked, after 100-continue or over %d bytes) .",
                    current_thread_id(), FORM_BODY_HOLD);
        v.reported_unconverted = true;
    }
}

void hold_body_bytes(stream_buffer& b, const cycle_context& c, block_cursor& k, int count, bool last) {
    request_conversion& v = *b.request_hold;
    append(v.body, v.body_length, FORM_BODY_HOLD, k.p, count);
    remove_from_block(k, k.p, count);
    if (last) send_converted_form(v, b, c, k);
}

bool finish_held_block(stream_buffer& b, const block_cursor& k) {
    if (!b.request_hold || b.request_hold->moved_to == nullptr) return false;
    request_conversion& v = *b.request_hold;
    move_block_front(v, k, k.end);
    v.moved_to = nullptr;
    return true;
}

bool release_held_request(stream_buffer& b, const cycle_context& c) {
    if (!b.request_hold) return false;
    request_conversion& v = *b.request_hold;
    v.out_length = 0;
    if (v.step == HOLD_NONE) return false;
    if (v.line_length > 0) convert_line(v, b, c);
    append(v.out, v.out_length, CONVERTED_OUTPUT_ROOM, v.head, v.head_length);
    // A line that did not fit the head goes as it came.
    append(v.out, v.out_length, CONVERTED_OUTPUT_ROOM, v.line, v.line_length);
    append(v.out, v.out_length, CONVERTED_OUTPUT_ROOM, v.body, v.body_length);
    stop_holding(v);
    return v.out_length > 0;
}
