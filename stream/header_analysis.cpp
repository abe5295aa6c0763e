#include "stream/header_analysis.h"
#include "stream/link_rewrite.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "codepage/charset_labels.h"
#include "codepage/codepage.h"
#include "log/log.h"
#include "platform/thread.h"
#include "stream/body_conversion_fields.h"
#include "stream/byte_edit.h"
#include "stream/protocol_patterns.h"
#include "stream/response_framing.h"

namespace {

// The colon of a LENGTH_SUBSTRING match: after its line break and the
// name "Content-Length".
constexpr int LENGTH_COLON_OFFSET = 1 + static_cast<int>(std::string_view("Content-Length").size());

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_codepage(int index) { return index >= 0 && index < CODEPAGE_COUNT; }

// A page text can be translated from or into: the single-byte pages and
// UTF-8, which the converting path handles.
bool is_known_page(int index) { return is_codepage(index) || index == CODEPAGE_UTF8; }

bool mime_result_is_used(int order) {
    return order == ORDER_MIME_ONLY || order == ORDER_MIME_THEN_META || order == ORDER_META_THEN_MIME;
}

bool meta_result_is_used(int order, int mime_codepage) {
    return order == ORDER_META_ONLY || order == ORDER_META_THEN_MIME ||
           (order == ORDER_MIME_THEN_META && mime_codepage == CHARSET_NONE);
}

// Whether the body is text the relay can read: uncoded, or in one coding
// the decoder undoes that the server allows to be undone.
bool body_is_readable(const stream_buffer& b) {
    const std::string_view head(b.data, static_cast<std::size_t>(b.header_end));
    return b.coding == CODING_IDENTITY || (b.coding != CODING_UNKNOWN && !forbids_transform(head));
}

// Notes where the digits of a Content-Length line are, for the correction
// after a META rewrite.
void note_length_digits(stream_buffer& b) {
    b.number_start = -1;
    b.number_end = -1;
    text_stretch line;
    if (!find_pattern(LENGTH_SUBSTRING.get(), b.data, line)) return;
    int position = line.start + LENGTH_COLON_OFFSET;
    while (position < line.end && !is_digit(b.data[position])) ++position;
    b.number_start = position;
    while (position < line.end && is_digit(b.data[position])) ++position;
    b.number_end = position;
    log_message("Thread %d : 'Content-Length:' detected (%lld) .", current_thread_id(),
                static_cast<long long>(b.content_length));
}

// The Content-Length digits move with a rewrite in front of them; a
// rewrite over them leaves no digits to correct.
void digits_follow_rewrite(stream_buffer& b, int rewrite_start, int rewrite_end, int change) {
    if (b.number_start < 0) return;
    if (b.number_start >= rewrite_end) {
        b.number_start += change;
        b.number_end += change;
    } else if (b.number_end > rewrite_start) {
        b.number_start = -1;
        b.number_end = -1;
    }
}

// A declaration that decides: a page to translate from, or none at all for
// a charset the tables cannot translate from (translating a page from a
// code page it is not in corrupts it).
void follow_declaration(stream_buffer& b, int found) {
    if (found >= 0) {
        b.codepage = found;
        b.translate = 1;
    } else if (found == CHARSET_UNTRANSLATED) {
        b.translate = 0;
        log_message("Thread %d : Text file . Charset not translated, passed unchanged .", current_thread_id());
    }
}

void process_mime_charset(stream_buffer& b, const cycle_context& c, int content_start) {
    const int old_length = b.data_length - content_start;
    int length = old_length;
    charset_rewrite rewrite;
    b.mime_codepage = process_charset(b.data + content_start, length, b.header_end - content_start,
                                      STREAM_DATA_SIZE - content_start, MIME_FLAG.get(), c.mime_cut_mode,
                                      c.to_codepage, c.user_charset_label, &rewrite);
    if (rewrite.happened) {
        const int change = length - old_length;
        b.data_length += change;
        b.header_end += change;
        digits_follow_rewrite(b, content_start + rewrite.start, content_start + rewrite.end, change);
    }
    if (mime_result_is_used(c.search_order)) follow_declaration(b, b.mime_codepage);
}

// Writes the corrected Content-Length in place of the old digits.
void rewrite_content_length(stream_buffer& b) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, b.content_length);
    const int length = replace_bytes(b.data, b.data_length, b.number_start, b.number_end - b.number_start,
                                     std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)),
                                     STREAM_DATA_SIZE);
    if (length < 0) return;
    const int change = length - b.data_length;
    b.data_length = length;
    if (b.track_length) b.remaining += change;
    b.number_end += change;
}

// The framing the header gives; the request it answers is taken from the
// exchange unless the response is an interim one. True when a transfer
// coding besides chunked makes the body unreadable as text.
bool frame_current_response(stream_buffer& b) {
    const std::uint8_t request = b.exchange != nullptr ? oldest_request(*b.exchange) : 0;
    b.answered_request = request;
    const response_frame frame = frame_response(std::string_view(b.data, static_cast<std::size_t>(b.header_end)), request);
    b.chunks = chunk_state{};
    b.framing = frame.invalid ? FRAME_PASS : frame.framing;
    b.track_length = b.framing == FRAME_COUNTED ? 1 : 0;
    b.content_length = b.framing == FRAME_COUNTED ? frame.body_length : 0;
    // The tunnel is announced before the answer, which wakes the request side.
    if (b.framing == FRAME_TUNNEL && b.exchange != nullptr) b.exchange->tunnel.store(1, std::memory_order_release);
    if (b.exchange != nullptr && !frame.interim) answer_request(*b.exchange);
    if (b.framing == FRAME_PASS) report_invalid_framing(b);
    return frame.coded;
}

// Whether a text response waits for the META step: what persistence
// decided before framing was known (a persistent response without a length
// never waited), and a chunked body always.
bool meta_step_waits(const stream_buffer& b) {
    text_stretch found;
    switch (b.framing) {
    case FRAME_COUNTED:
        return b.content_length > 0;
    case FRAME_CHUNKED:
        return true;
    case FRAME_TO_CLOSE:
        return !find_pattern(PERSIST_FLAG.get(), b.data, found);
    default:
        return false;
    }
}

std::string size_line_digits(std::int64_t size) {
    char digits[20];
    const auto written = std::to_chars(digits, digits + sizeof digits, size, 16);
    return std::string(digits, written.ptr);
}

// A META rewrite changed the data of the chunk whose size line the walker
// read last: that size line follows, so the client's framing stays valid.
void resize_chunk(stream_buffer& b, const chunk_state& w, int change) {
    const int start = b.header_end + static_cast<int>(w.digits_start);
    const int count = static_cast<int>(w.digits_end - w.digits_start);
    const int length = replace_bytes(b.data, b.data_length, start, count, size_line_digits(w.size + change),
                                     STREAM_DATA_SIZE);
    if (length >= 0) b.data_length = length;
}

// The META step of a chunked body: each buffered stretch of chunk data is
// searched on its own; size lines are never looked at.
int chunked_meta(stream_buffer& b, const cycle_context& c) {
    chunk_state w;
    int position = b.header_end;
    while (position < b.data_length && !chunk_walk_over(w)) {
        const chunk_stretch s = walk_chunk_stretch(w, b.data + position, b.data_length - position);
        if (s.length == 0) break;
        if (s.data) {
            const int old_length = b.data_length - position;
            int length = old_length;
            charset_rewrite rewrite;
            const int found = process_charset(b.data + position, length, s.length, STREAM_DATA_SIZE - position,
                                              META_FLAG.get(), c.meta_cut_mode, c.to_codepage,
                                              c.user_charset_label, &rewrite);
            const int change = length - old_length;
            b.data_length = length + position;
            // A chunk cut down to nothing would read as the last chunk.
            if (change != 0 && w.size + change == 0) {
                const int kept = replace_bytes(b.data, b.data_length, position + rewrite.start, 0, " ", STREAM_DATA_SIZE);
                if (kept >= 0) b.data_length = kept;
                resize_chunk(b, w, change + 1);
            } else if (change != 0) {
                resize_chunk(b, w, change);
            }
            if (found != CHARSET_NONE || rewrite.happened) return found;
        }
        position += s.length;
    }
    return CHARSET_NONE;
}

int counted_meta(stream_buffer& b, const cycle_context& c) {
    const int response_end = current_response_end(b);
    const int old_length = b.data_length;
    int length = old_length;
    charset_rewrite rewrite;
    const int found = process_charset(b.data, length, response_end, STREAM_DATA_SIZE, META_FLAG.get(),
                                      c.meta_cut_mode, c.to_codepage, c.user_charset_label, &rewrite);
    const int change = length - old_length;
    b.data_length = length;
    if (rewrite.happened) {
        if (b.track_length) b.remaining += change;
        digits_follow_rewrite(b, rewrite.start, rewrite.end, change);
        // Only a rewrite in the body changes the body's length.
        if (change != 0 && b.content_length != 0 && rewrite.start >= b.header_end) {
            b.content_length += change;
            if (b.number_start >= 0) rewrite_content_length(b);
        }
    }
    return found;
}

// Cut mode 0 takes the whole match; a Content-Type line cut with its line
// breaks on both sides keeps one of them, whether lines end in CR LF or LF.
text_stretch whole_cut(const char* region, text_stretch match) {
    if (match.end - match.start >= 2 && region[match.end - 1] == '\n' &&
        (region[match.start] == '\n' || region[match.start] == '\r')) {
        ++match.start;
    }
    return match;
}

// The name a charset parameter gives: after "charset=" and any quotes or
// blanks, up to a blank, quote, ';', ',' or '>'; its offset in match too.
std::string_view declared_name(const std::string& match, int& offset) {
    text_stretch parameter;
    if (!find_pattern(CHARSET_SUBSTRING.get(), match.c_str(), parameter)) return {};
    const std::string_view whole(match);
    std::size_t start = whole.find('=', static_cast<std::size_t>(parameter.start)) + 1;
    while (start < static_cast<std::size_t>(parameter.end) && (whole[start] == ' ' || whole[start] == '\'')) ++start;
    std::size_t end = whole.find_first_of(" \t\r\n\"';,>", start);
    if (end == std::string_view::npos || end > static_cast<std::size_t>(parameter.end)) {
        end = static_cast<std::size_t>(parameter.end);
    }
    offset = static_cast<int>(start);
    return whole.substr(start, end - start);
}

// The page a match names: the five name patterns first, in their order,
// then the labels; the stretch of the name within the match.
// A pattern's name inside a label of the same page ("cp1251" in
// "x-cp1251") stands for the whole label, so that a rename leaves no piece.
int named_codepage(const std::string& match, std::string_view user_label, text_stretch& name) {
    int offset = 0;
    const std::string_view label = declared_name(match, offset);
    const int labelled = label.empty() ? CHARSET_NONE : codepage_from_label(label, user_label);
    const text_stretch whole_label = {offset, offset + static_cast<int>(label.size())};
    for (int index = 0; index < CODEPAGE_COUNT; ++index) {
        if (find_pattern(table_exp[index].get(), match.c_str(), name)) {
            if (labelled == index && name.start >= whole_label.start && name.end <= whole_label.end) name = whole_label;
            return index;
        }
    }
    if (label.empty()) return CHARSET_NONE;
    name = whole_label;
    return is_known_page(labelled) ? labelled : CHARSET_UNTRANSLATED;
}

}  // namespace

int current_response_end(const stream_buffer& b) {
    if (b.track_length && b.remaining < b.data_length) return b.remaining > 0 ? static_cast<int>(b.remaining) : 0;
    return b.data_length;
}

int process_charset(char* region, int& length, int search_length, int capacity, const regexp* pattern, int mode,
                    int to_codepage, std::string_view user_label, charset_rewrite* rewrite) {
    text_stretch match;
    if (!find_pattern_in_bytes(pattern, region, search_length, match)) return CHARSET_NONE;
    const std::string copy(region + match.start, static_cast<std::size_t>(match.end - match.start));

    text_stretch name;
    const int found = named_codepage(copy, user_label, name);

    int new_length = -1;
    text_stretch edited;
    if (found == CHARSET_UNTRANSLATED) {
        // The declaration stays: it is still true of the text.
    } else if (mode == CUT_ALL) {
        edited = whole_cut(region, match);
        new_length = cut_bytes(region, length, edited.start, edited.end - edited.start);
    } else if (mode == CUT_REPLACE_CHARSET && found >= 0) {
        if (is_known_page(to_codepage) || to_codepage == CODEPAGE_TRANSLIT) {
            edited = {match.start + name.start, match.start + name.end};
            new_length = replace_bytes(region, length, edited.start, edited.end - edited.start,
                                       charset_names[to_codepage], capacity);
        }
    } else if (mode == CUT_CHARSET_PARAMETER && found >= 0) {
        text_stretch parameter;
        if (find_pattern(CHARSET_SUBSTRING.get(), copy.c_str(), parameter)) {
            edited = {match.start + parameter.start, match.start + parameter.end};
            new_length = cut_bytes(region, length, edited.start, edited.end - edited.start);
        } else {
            log_message("Substring '; charset=xxx' not found ! Gluk ...");
        }
    }
    if (new_length >= 0) {
        length = new_length;
        if (rewrite != nullptr) *rewrite = {true, edited.start, edited.end};
    }
    return found;
}

void analyse_header(stream_buffer& b, const cycle_context& c) {
    rewrite_links_back(b, c);
    const bool coded = frame_current_response(b);
    b.mime_codepage = -1;
    b.remaining = b.content_length + b.header_end;
    if (b.framing == FRAME_PASS || b.framing == FRAME_TUNNEL) {
        b.translate = 0;
        b.header_state = HEADER_NONE;
        b.number_start = -1;
        return;
    }
    // The searches below see the header only.
    const char saved = b.data[b.header_end];
    b.data[b.header_end] = '\0';
    text_stretch content;
    b.coding = head_content_coding(std::string_view(b.data, static_cast<std::size_t>(b.header_end)));
    b.translate = !coded && find_pattern(CONTENT_FLAG.get(), b.data, content) && body_is_readable(b) ? 1 : 0;
    if (b.framing == FRAME_COUNTED) {
        note_length_digits(b);
    } else {
        b.number_start = -1;
    }
    // A coded body's META tag is seen once decoded, by the converting path.
    if (!b.translate || b.coding != CODING_IDENTITY || !meta_step_waits(b)) b.header_state = HEADER_NONE;
    if (b.translate) process_mime_charset(b, c, content.start);
    b.data[b.header_end] = saved;
    b.remaining = b.content_length + b.header_end;
}

void analyse_meta(stream_buffer& b, const cycle_context& c) {
    const int found = b.framing == FRAME_CHUNKED ? chunked_meta(b, c) : counted_meta(b, c);
    if (meta_result_is_used(c.search_order, b.mime_codepage)) follow_declaration(b, found);
}

void analyse_decoded_meta(stream_buffer& b, const cycle_context& c, char* text, int& length, int capacity) {
    const int found = process_charset(text, length, std::min(length, META_SEARCH_LIMIT), capacity, META_FLAG.get(),
                                      c.meta_cut_mode, c.to_codepage, c.user_charset_label, nullptr);
    if (meta_result_is_used(c.search_order, b.mime_codepage)) follow_declaration(b, found);
}
