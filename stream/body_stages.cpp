#include "stream/body_stages.h"

#include <algorithm>

#include "codepage/codepage.h"
#include "log/log.h"
#include "platform/thread.h"
#include "stream/framing/byte_edit.h"
#include "stream/response/https_links.h"
#include "stream/request/client_rules.h"
#include "stream/request/head_wait.h"
#include "stream/response/link_rewrite.h"
#include "stream/request/request_holding.h"
#include "stream/request/request_rewrite.h"
#include "stream/response/response_framing.h"
#include "stream/text_stage.h"

namespace {

void multipart_stretch(stream_buffer& b, const cycle_context& c, block_cursor& k, int length) {
    const auto* table = translation_table(b.direction, b.codepage, *c.tables);
    multipart_block(b.request.multipart, k.p, length, table != nullptr ? table->data() : nullptr);
    raw_stretch(b, k, length);
}

void content_stretch(stream_buffer& b, const cycle_context& c, block_cursor& k, int length, bool goes_on) {
    // With UTF-8 on a side only held forms are converted; the byte tables
    // know no UTF-8.
    const int content = converts_by_character(b, c) ? CONTENT_RAW : b.request.content;
    switch (content) {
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

// Logged once: the connection ends with the refusal.
void report_rejected_request(const request_state& r, int head_limit) {
    if (r.fault == FIELD_HEAD_TOO_LARGE) {
        log_message("Thread %d : Request head over %d bytes . Answered 431 Request Header Fields Too Large and closed .",
                    current_thread_id(), head_limit);
        return;
    }
    log_message("Thread %d : Bad request (%s) . Answered 400 Bad Request and closed .", current_thread_id(),
                field_fault_text(r.fault));
}

// False when the head is refused: then none of it goes on. The Host the
// client sent goes with the record, for the site's redirects.
bool head_complete(stream_buffer& b, const cycle_context& c) {
    request_state& r = b.request;
    frame_request_body(r);
    if (r.step == REQUEST_REJECTED) return false;
    if (b.exchange != nullptr && !c.site_origin.empty()) {
        note_request_origin(*b.exchange, std::string_view(r.host, static_cast<std::size_t>(r.host_length)));
    }
    if (b.exchange != nullptr) record_request(*b.exchange, r.flags, b.client_page, b.path_rule);
    if (r.step == REQUEST_PASS) {
        report_invalid_framing(b);
    } else if (r.step == REQUEST_HEAD) {
        end_request(r);
    }
    return true;
}

// Host, Keep-Alive, Connection, link and Accept-Encoding rewrites on the field lines
// of this stretch of a head, then the stretch's translation (none with
// UTF-8 on a side: field lines are ASCII in practice).
void fields_stage(stream_buffer& b, const cycle_context& c, block_cursor& k, const head_stretch& hs) {
    int length = hs.length;
    if (hs.fields_start >= 0) {
        head_lines h{k.p, static_cast<int>(k.end - k.p), hs.fields_start, hs.length,
                     hs.fields_start > 0 || hs.at_line_start};
        const int capacity = static_cast<int>(b.data + STREAM_DATA_SIZE - k.p);
        const bool http10 = (b.request.flags & VERSION_HTTP10) != 0;
        if (c.cut_alive) cut_keep_alive(h);
        if (b.keeps_upstream) {
            keep_upstream_open(h, capacity, http10, http10 && hs.complete && !b.request.connection_seen);
        }
        if (c.replace_host) replace_host(h, capacity, c.host_line);
        rewrite_links_to_site(h, capacity, c);
        cut_insecure_upgrade(h, c);
        offer_decodable_codings(h, capacity);
        length = h.to;
        k.end = k.p + h.region_length;
    }
    if (converts_by_character(b, c)) {
        raw_stretch(b, k, length);
    } else {
        translate_stretch(b, c, k, length, !hs.complete);
    }
}

// A request line too long to convert goes on as it came, to its end,
// not translated byte by byte from where the hold gave up.
void pass_rest_of_line(stream_buffer& b, block_cursor& k, head_stretch& hs) {
    if (!line_passes_as_it_came(b) || hs.fields_start == 0) return;
    const int line_bytes = hs.fields_start < 0 ? hs.length : hs.fields_start;
    raw_stretch(b, k, line_bytes);
    hs.length -= line_bytes;
    if (hs.fields_start > 0) {
        hs.fields_start = 0;
        hs.at_line_start = true;
    }
}

// A held head: its request line leaves the block as it came, the field
// lines once processed.
void held_head_stage(stream_buffer& b, const cycle_context& c, block_cursor& k, head_stretch& hs) {
    const int line_bytes = hs.fields_start < 0 ? hs.length : hs.fields_start;
    if (line_bytes > 0) {
        const int taken = hold_request_line(b, c, k, line_bytes, hs.fields_start >= 0);
        hs.length -= taken;
        hs.fields_start = hs.fields_start < 0 ? -1 : hs.fields_start - taken;
        hs.at_line_start = hs.fields_start == 0 || hs.at_line_start;
    }
    pass_rest_of_line(b, k, hs);
    if (hs.length <= 0) return;
    char* front = k.p;
    // Escape bytes held from the last block are put back in front.
    const bool puts_back = b.escape.held_count > 0 || !converts_by_character(b, c);
    fields_stage(b, c, k, hs);
    if (puts_back && b.escape.block_start < front) front = b.escape.block_start;
    hold_processed(b, k, front);
}

void head_stage(stream_buffer& b, const cycle_context& c, block_cursor& k) {
    if (request_is_complete(b.request)) start_holding(b, c, k);
    head_stretch hs = walk_head(b.request, k.p, static_cast<int>(k.end - k.p), c.head_limit);
    if (b.request.step == REQUEST_REJECTED) {
        report_rejected_request(b.request, c.head_limit);
        return;
    }
    const bool held = holding_head(b);
    if (held) {
        held_head_stage(b, c, k, hs);
    } else {
        pass_rest_of_line(b, k, hs);
        if (hs.length > 0 || hs.complete) fields_stage(b, c, k, hs);
    }
    if (!hs.complete) return;
    if (!head_complete(b, c)) {
        report_rejected_request(b.request, c.head_limit);
        return;
    }
    if (held) held_head_complete(b, c, k);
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
    if (holding_body(b)) {
        hold_body_bytes(b, c, k, length, r.left == 0);
    } else {
        content_stretch(b, c, k, length, r.left > 0);
    }
    if (r.left == 0) end_request(r);
}

}  // namespace

void translate_stretch(stream_buffer& b, const cycle_context& c, block_cursor& k, int length, bool text_goes_on) {
    escape_state& e = b.escape;
    const bool last = k.p + length == k.end;
    translate_text(e, c, k.p, length, last && text_goes_on, b.direction, b.codepage, keeps_syntax(b));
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

namespace {

// A path rule's prefix leaves the request line, all but its last slash,
// so that the site sees its own paths.
void cut_path_prefix(block_cursor& k, std::string_view head, std::string_view prefix) {
    const std::size_t path = request_path_offset(head);
    if (path == std::string_view::npos || !path_has_prefix(head.substr(path), prefix)) return;
    const int length = cut_bytes(k.p, static_cast<int>(k.end - k.p), static_cast<int>(path),
                                 static_cast<int>(prefix.size() - 1));
    if (length >= 0) k.end = k.p + length;
}

// The request head as far as this block holds it.
std::string_view head_at_hand(const block_cursor& k) {
    const std::string_view at_hand(k.p, static_cast<std::size_t>(k.end - k.p));
    const std::size_t head_end = at_hand.find("\r\n\r\n");
    return head_end == std::string_view::npos ? at_hand : at_hand.substr(0, head_end + 2);
}

// At the start of each request head: the page its client reads, from the
// head as far as this block holds it, for the whole request and the
// response that answers it.
void choose_request_page(stream_buffer& b, cycle_context& c, block_cursor& k) {
    std::int32_t page = b.listener_page;
    b.path_rule = -1;
    const std::string_view head = head_at_hand(k);
    if (c.page_rules != nullptr) {
        const int found = matching_client_rule(*c.page_rules, head, b.client_address_known ? &b.client_address : nullptr);
        if (found >= 0) {
            const client_rule& rule = c.page_rules->rules[static_cast<std::size_t>(found)];
            page = rule.page;
            if (rule.kind == RULE_PATH) {
                b.path_rule = found;
                cut_path_prefix(k, head, rule.prefix);
            }
        }
    }
    b.client_page = page;
    use_client_page(c, page);
}

}  // namespace

void request_block(stream_buffer& b, const cycle_context& given, block_cursor& k) {
    request_state& r = b.request;
    cycle_context c = given;
    settle_request_answer(r, b.exchange);
    if (b.request_hold) {
        b.request_hold->out_length = 0;
        b.request_hold->moved_to = nullptr;
    }
    // A head the block begins with was seen whole or waited for already.
    bool head_checked = r.step == REQUEST_HEAD && r.head_bytes == 0 && r.lines == 0;
    while (k.p < k.end) {
        switch (r.step) {
        case REQUEST_HEAD:
            if (r.head_bytes == 0 && r.lines == 0) {
                if (!head_checked && keep_rest_for_head_end(b, c, k)) return;
                choose_request_page(b, c, k);
            }
            head_checked = false;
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
