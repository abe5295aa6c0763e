#include "stream/body_stages.h"

#include <algorithm>

#include "codepage/codepage.h"
#include "stream/link_rewrite.h"
#include "stream/request_rewrite.h"
#include "stream/response_framing.h"
#include "stream/text_stage.h"

namespace {

void multipart_stretch(stream_buffer& b, const cycle_context& c, block_cursor& k, int length) {
    const auto* table = translation_table(b.direction, b.codepage, *c.tables);
    multipart_block(b.request.multipart, k.p, length, table != nullptr ? table->data() : nullptr);
    raw_stretch(b, k, length);
}

void content_stretch(stream_buffer& b, const cycle_context& c, block_cursor& k, int length, bool goes_on) {
    switch (b.request.content) {
    case CONTENT_TEXT:
        translate_stretch(b, c, k, length, goes_on);
        break;
    case CONTENT_MULTIPART:
        multipart_stretch(b, c, k, length);
        break;
    default:
        raw_stretch(b, k, length);
        break;
    }
}

void head_complete(stream_buffer& b) {
    request_state& r = b.request;
    frame_request_body(r);
    if (b.exchange != nullptr) record_request(*b.exchange, r.flags);
    if (r.step == REQUEST_PASS) {
        report_invalid_framing(b);
    } else if (r.step == REQUEST_HEAD) {
        end_request(r);
    }
}

// Host and Keep-Alive rewrites on the field lines of this stretch of a
// head, then the stretch's translation.
void head_stage(stream_buffer& b, const cycle_context& c, block_cursor& k) {
    const head_stretch hs = walk_head(b.request, k.p, static_cast<int>(k.end - k.p));
    int length = hs.length;
    if (hs.fields_start >= 0 && (c.cut_alive || c.replace_host || !c.upstream_origin.empty())) {
        head_lines h{k.p, static_cast<int>(k.end - k.p), hs.fields_start, hs.length,
                     hs.fields_start > 0 || hs.at_line_start};
        if (c.cut_alive) cut_keep_alive(h);
        if (c.replace_host) replace_host(h, static_cast<int>(b.data + STREAM_DATA_SIZE - k.p), c.host_line);
        rewrite_links_to_site(h, static_cast<int>(b.data + STREAM_DATA_SIZE - k.p), c);
        length = h.to;
        k.end = k.p + h.region_length;
    }
    translate_stretch(b, c, k, length, !hs.complete);
    if (hs.complete) head_complete(b);
}

void chunked_request_stage(stream_buffer& b, const cycle_context& c, block_cursor& k) {
    request_state& r = b.request;
    const chunk_stretch s = walk_chunk_stretch(r.chunks, k.p, static_cast<int>(k.end - k.p));
    if (s.data) {
        content_stretch(b, c, k, s.length, r.chunks.step == CHUNK_DATA);
    } else {
        raw_stretch(b, k, s.length);
    }
    if (r.chunks.step == CHUNK_DONE) {
        end_request(r);
    } else if (r.chunks.step == CHUNK_INVALID) {
        r.step = REQUEST_PASS;
        report_invalid_framing(b);
    }
}

void counted_request_stage(stream_buffer& b, const cycle_context& c, block_cursor& k) {
    request_state& r = b.request;
    const int length = static_cast<int>(std::min<std::int64_t>(r.left, k.end - k.p));
    r.left -= length;
    content_stretch(b, c, k, length, r.left > 0);
    if (r.left == 0) end_request(r);
}

}  // namespace

void translate_stretch(stream_buffer& b, const cycle_context& c, block_cursor& k, int length, bool text_goes_on) {
    escape_state& e = b.escape;
    const bool last = k.p + length == k.end;
    translate_text(e, c, k.p, length, last && text_goes_on, b.direction, b.codepage);
    if (e.block_start < k.out_start) k.out_start = e.block_start;
    char* const stretch_end = e.block_start + e.block_length;
    if (last) k.end = stretch_end;
    k.p = stretch_end;
}

void raw_stretch(stream_buffer& b, block_cursor& k, int length) {
    escape_state& e = b.escape;
    if (e.held_count > 0) {
        // Text that was held ended up not continuing; its bytes go as they are.
        release_held_bytes(e, k.p, length);
        if (e.block_start < k.out_start) k.out_start = e.block_start;
    }
    k.p += length;
}

bool response_chunks(stream_buffer& b, const cycle_context& c, block_cursor& k) {
    while (k.p < k.end && !chunk_walk_over(b.chunks)) {
        const chunk_stretch s = walk_chunk_stretch(b.chunks, k.p, static_cast<int>(k.end - k.p));
        if (s.data && b.translate) {
            translate_stretch(b, c, k, s.length, b.chunks.step == CHUNK_DATA);
        } else {
            raw_stretch(b, k, s.length);
        }
    }
    if (b.chunks.step == CHUNK_INVALID) {
        report_invalid_framing(b);
        b.framing = FRAME_PASS;
        b.translate = 0;
        raw_stretch(b, k, static_cast<int>(k.end - k.p));
        return false;
    }
    return b.chunks.step == CHUNK_DONE;
}

void request_block(stream_buffer& b, const cycle_context& c, block_cursor& k) {
    request_state& r = b.request;
    settle_request_answer(r, b.exchange);
    while (k.p < k.end) {
        switch (r.step) {
        case REQUEST_HEAD:
            head_stage(b, c, k);
            break;
        case REQUEST_BODY:
            if (r.chunked) {
                chunked_request_stage(b, c, k);
            } else {
                counted_request_stage(b, c, k);
            }
            break;
        default:
            raw_stretch(b, k, static_cast<int>(k.end - k.p));
            break;
        }
    }
}
