#include "stream/response/header_analysis.h"
#include "stream/response/https_links.h"
#include "stream/response/link_rewrite.h"
#include "stream/response/prefix_links.h"
#include "stream/response/site_redirects.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "codepage/charset_labels.h"
#include "codepage/codepage.h"
#include "log/log.h"
#include "platform/thread.h"
#include "stream/response/body_conversion_fields.h"
#include "stream/response/body_plan.h"
#include "stream/response/byteranges.h"
#include "stream/framing/byte_edit.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"
#include "stream/framing/protocol_patterns.h"
#include "stream/response/response_framing.h"
#include "stream/response/client_close.h"
#include "stream/response/head_edit.h"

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
// a charset the tables cannot translate from.
void follow_declaration(stream_buffer& b, int found) {
    if (found >= 0) {
        follow_late_signal(b, LATE_DECLARED_PAGE, found);
    } else if (found == CHARSET_UNTRANSLATED) {
        follow_late_signal(b, LATE_UNKNOWN_PAGE, CHARSET_UNTRANSLATED);
    }
}

const declaration_form& classic_mime_form() {
    static const declaration_form form{MIME_FLAG.get(), CHARSET_SUBSTRING.get(), true};
    return form;
}

const declaration_form& classic_meta_form() {
    static const declaration_form form{META_FLAG.get(), CHARSET_SUBSTRING.get(), true};
    return form;
}

// The Content-Type line's cut mode as process_charset applies it: mode 3
// rewrites a declaration as mode 1 does.
int mime_rewrite_mode(int mode) { return mode == CUT_DECLARE_CHARSET ? CUT_REPLACE_CHARSET : mode; }

// Searches the header for the classic form, then for any type with its
// charset anywhere among its parameters, quoted or not.
int header_declaration(char* region, int& length, int search_length, int capacity, const cycle_context& c,
                       charset_rewrite& rewrite) {
    const int mode = mime_rewrite_mode(c.mime_cut_mode);
    const int found = process_charset(region, length, search_length, capacity, classic_mime_form(), mode,
                                      c.to_codepage, c.user_charset_label, &rewrite);
    if (rewrite.matched) return found;
    const declaration_form any{MIME_ANY_FLAG.get(), MIME_PARAMETER.get(), false};
    return process_charset(region, length, search_length, capacity, any, mode, c.to_codepage, c.user_charset_label,
                           &rewrite);
}

void process_mime_charset(stream_buffer& b, const cycle_context& c, int content_start) {
    const int old_length = b.data_length - content_start;
    int length = old_length;
    charset_rewrite rewrite;
    b.mime_codepage = header_declaration(b.data + content_start, length, b.header_end - content_start,
                                         data_capacity(b) - content_start, c, rewrite);
    if (rewrite.happened) {
        const int change = length - old_length;
        b.data_length += change;
        b.header_end += change;
        digits_follow_rewrite(b, content_start + rewrite.start, content_start + rewrite.end, change);
    }
    if (mime_result_is_used(c.search_order)) follow_declaration(b, b.mime_codepage);
}

// One body form tried on the region from offset on (0: all of it), with
// the cut mode given.
int body_form(char* region, int& length, int search_length, int offset, int capacity, const declaration_form& form,
              int mode, const cycle_context& c, charset_rewrite& rewrite) {
    int part_length = length - offset;
    const int found = process_charset(region + offset, part_length, search_length - offset, capacity - offset, form,
                                      mode, c.to_codepage, c.user_charset_label, &rewrite);
    length = part_length + offset;
    if (rewrite.happened) {
        rewrite.start += offset;
        rewrite.end += offset;
    }
    return found;
}

// An XML reader takes a document that declares no encoding (and has no
// byte order mark) as UTF-8, not as the page a browser was set to: a cut
// declaration over bytes in another page would have every letter misread,
// so the cut modes rename it instead unless the client's page is UTF-8.
int xml_declaration_mode(const cycle_context& c) {
    const bool cut = c.meta_cut_mode == CUT_ALL || c.meta_cut_mode == CUT_CHARSET_PARAMETER;
    return cut && c.to_codepage != CODEPAGE_UTF8 ? CUT_REPLACE_CHARSET : c.meta_cut_mode;
}

// The body's declarations in their order: the classic META tag in any text
// first, as always, then the forms the body's family may carry. The first
// one found decides. body_offset is where the body starts in the region,
// -1 when the region does not hold the body's start.
int body_declaration(char* region, int& length, int search_length, int body_offset, int capacity,
                     const body_plan& plan, const cycle_context& c, charset_rewrite& rewrite) {
    int found = body_form(region, length, search_length, 0, capacity, classic_meta_form(), c.meta_cut_mode, c,
                          rewrite);
    if (rewrite.matched) return found;
    if (plan.declarations.meta) {
        const declaration_form form{META_CHARSET_FLAG.get(), META_PARAMETER.get(), false};
        found = body_form(region, length, search_length, 0, capacity, form, c.meta_cut_mode, c, rewrite);
        if (rewrite.matched) return found;
    }
    if (plan.declarations.xml_declaration) {
        const declaration_form form{XML_DECLARATION_FLAG.get(), XML_ENCODING_PARAMETER.get(), false};
        found = body_form(region, length, search_length, 0, capacity, form, xml_declaration_mode(c), c, rewrite);
        if (rewrite.matched) return found;
    }
    if (plan.declarations.css_charset && body_offset >= 0 && body_offset < search_length) {
        // Mode 2 takes the whole rule: it has nothing but its charset.
        const declaration_form form{CSS_CHARSET_FLAG.get(), CSS_CHARSET_FLAG.get(), false};
        found = body_form(region, length, search_length, body_offset, capacity, form, c.meta_cut_mode, c,
                          rewrite);
    }
    return found;
}

// The end of the value of the head's first Content-Type line, before its
// line end; -1 when the head has none.
int content_type_value_end(std::string_view head) {
    const std::string_view value = first_field_value(head, "Content-Type");
    if (value.data() == nullptr) return -1;
    return static_cast<int>(value.data() + value.size() - head.data());
}

// Mode 3: the client is told the page its text now is in, where the
// server declared none in its header.
void declare_client_charset(stream_buffer& b, const cycle_context& c) {
    if (!is_known_page(c.to_codepage) && c.to_codepage != CODEPAGE_TRANSLIT) return;
    const int at = content_type_value_end(head_text(b));
    if (at < 0) return;
    const std::string parameter = std::string("; charset=") + charset_names[c.to_codepage];
    const std::optional<int> change = replace_in_head(b, at, 0, parameter);
    if (!change) return;
    digits_follow_rewrite(b, at, at, *change);
    b.added_charset_start = at;
    b.added_charset_end = at + *change;
}

// The body turned out to be in a page the relay does not translate: the
// charset mode 3 added would now be false, and the head is still here.
void withdraw_added_charset(stream_buffer& b) {
    const int start = b.added_charset_start;
    const int count = b.added_charset_end - start;
    b.data_length = cut_bytes(b.data, b.data_length, start, count);
    b.header_end -= count;
    if (b.track_length) b.remaining -= count;
    digits_follow_rewrite(b, start, start, -count);
    b.added_charset_start = -1;
    b.added_charset_end = -1;
}

// Writes the corrected Content-Length in place of the old digits.
void rewrite_content_length(stream_buffer& b) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, b.content_length);
    // The digits lie in the head: a number with fewer or more digits moves
    // the body's start, where the converting path begins to read.
    const std::optional<int> change =
        replace_in_head(b, b.number_start, b.number_end - b.number_start,
                        std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    if (!change) return;
    if (b.track_length) b.remaining += *change;
    b.number_end += *change;
}

// The framing the header gives; the request it answers is taken from the
// exchange unless the response is an interim one. True when a transfer
// coding besides chunked makes the body unreadable as text.
bool frame_current_response(stream_buffer& b) {
    const std::uint8_t request = b.exchange != nullptr ? oldest_request(*b.exchange) : 0;
    b.answered_request = request;
    const response_frame frame = frame_response(head_text(b), request);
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

// Whether a text response waits for the META step: a counted body with a
// length, a chunked one and one up to the close, whichever version of the
// protocol framed it, but never an event stream; the wait ends at the
// search limit or at the end.
bool meta_step_waits(const stream_buffer& b) {
    // Events are read as they come: none of them may wait for the next.
    const std::string_view head = head_text(b);
    if (same_name(head_media_type(head), "text/event-stream")) return false;
    return body_follows(b);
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
                                     data_capacity(b));
    if (length >= 0) b.data_length = length;
}

// The META step of a chunked body: each buffered stretch of chunk data is
// searched on its own; size lines are never looked at.
int chunked_meta(stream_buffer& b, const cycle_context& c) {
    chunk_state w;
    int position = b.header_end;
    bool first_data = true;
    while (position < b.data_length && !chunk_walk_over(w)) {
        const chunk_stretch s = walk_chunk_stretch(w, b.data + position, b.data_length - position);
        if (s.length == 0) break;
        if (s.data) {
            const int old_length = b.data_length - position;
            int length = old_length;
            charset_rewrite rewrite;
            const int found = body_declaration(b.data + position, length, s.length, first_data ? 0 : -1,
                                               data_capacity(b) - position, b.plan, c, rewrite);
            first_data = false;
            const int change = length - old_length;
            b.data_length = length + position;
            // A chunk cut down to nothing would read as the last chunk.
            if (change != 0 && w.size + change == 0) {
                const int kept = replace_bytes(b.data, b.data_length, position + rewrite.start, 0, " ", data_capacity(b));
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
    const int found = body_declaration(b.data, length, response_end, b.header_end, data_capacity(b), b.plan, c,
                                       rewrite);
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

// The name a declaration of today's forms gives: after the '=' of its
// parameter (or the quote of an @charset rule), blanks and quotes skipped,
// up to a blank, quote, ';', ',', '>', '/' or '?'.
std::string_view form_name(const std::string& match, const declaration_form& form, int& offset) {
    text_stretch parameter;
    if (!find_pattern(form.parameter, match.c_str(), parameter)) return {};
    const std::string_view stretch = std::string_view(match).substr(0, static_cast<std::size_t>(parameter.end));
    std::size_t start = stretch.find('=', static_cast<std::size_t>(parameter.start));
    if (start == std::string_view::npos) start = stretch.find_first_of("\"'", static_cast<std::size_t>(parameter.start));
    if (start == std::string_view::npos) return {};
    start = stretch.find_first_not_of(" \t\r\n\"'", start + 1);
    if (start == std::string_view::npos) return {};
    std::size_t end = stretch.find_first_of(" \t\r\n\"';,>/?", start);
    if (end == std::string_view::npos) end = stretch.size();
    offset = static_cast<int>(start);
    return stretch.substr(start, end - start);
}

// The page a match names: the five name patterns first, in their order,
// then the labels; the stretch of the name within the match.
// A pattern's name inside a label of the same page ("cp1251" in
// "x-cp1251") stands for the whole label, so that a rename leaves no piece.
// Today's forms are read by their name alone, so that a name pattern never
// finds a piece of another attribute.
int named_codepage(const std::string& match, const declaration_form& form, std::string_view user_label,
                   text_stretch& name) {
    int offset = 0;
    const std::string_view label = form.classic ? declared_name(match, offset) : form_name(match, form, offset);
    const int labelled = label.empty() ? CHARSET_NONE : codepage_from_label(label, user_label);
    const text_stretch whole_label = {offset, offset + static_cast<int>(label.size())};
    const std::string searched = form.classic ? match : std::string(label);
    const int shift = form.classic ? 0 : offset;
    for (int index = 0; index < CODEPAGE_COUNT; ++index) {
        if (find_pattern(table_exp[index].get(), searched.c_str(), name)) {
            name.start += shift;
            name.end += shift;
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

int process_charset(char* region, int& length, int search_length, int capacity, const declaration_form& form,
                    int mode, int to_codepage, std::string_view user_label, charset_rewrite* rewrite) {
    text_stretch match;
    if (!find_pattern_in_bytes(form.pattern, region, search_length, match)) return CHARSET_NONE;
    if (rewrite != nullptr) rewrite->matched = true;
    const std::string copy(region + match.start, static_cast<std::size_t>(match.end - match.start));

    text_stretch name;
    const int found = named_codepage(copy, form, user_label, name);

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
        if (find_pattern(form.parameter, copy.c_str(), parameter)) {
            edited = {match.start + parameter.start, match.start + parameter.end};
            new_length = cut_bytes(region, length, edited.start, edited.end - edited.start);
        } else {
            log_message("Substring '; charset=xxx' not found ! Gluk ...");
        }
    }
    if (new_length >= 0) {
        length = new_length;
        if (rewrite != nullptr) {
            rewrite->happened = true;
            rewrite->start = edited.start;
            rewrite->end = edited.end;
        }
    }
    return found;
}

void analyse_header(stream_buffer& b, const cycle_context& c) {
    rewrite_links_back(b, c);
    restore_path_prefix(b, c);
    rewrite_site_redirects(b, c);
    rewrite_https_head(b, c);
    const bool coded = frame_current_response(b);
    announce_client_close(b);
    // Each response starts from the server's default page: what the one
    // before it declared says nothing about this one.
    b.codepage = c.from_codepage;
    b.mime_codepage = -1;
    b.added_charset_start = -1;
    b.added_charset_end = -1;
    b.remaining = b.content_length + b.header_end;
    if (b.framing == FRAME_PASS || b.framing == FRAME_TUNNEL) {
        plan_unanalysed_bytes(b, c);
        fall_back_to_pass(b.plan);
        b.header_state = HEADER_NONE;
        b.number_start = -1;
        return;
    }
    // The searches below see the header only.
    const char saved = b.data[b.header_end];
    b.data[b.header_end] = '\0';
    text_stretch content;
    const std::string_view head = head_text(b);
    b.coding = head_content_coding(head);
    const bool classic_text = find_pattern(CONTENT_FLAG.get(), b.data, content);
    if (!classic_text) content.start = 0;
    decide_head_plan(b, c, head, coded, classic_text);
    // Several ranges: the page and type are the first part's, read from
    // the body, and the head declares none.
    const bool ranges = is_byteranges(head);
    b.range_labels.reset();
    if (ranges) {
        b.data[b.header_end] = saved;
        plan_byteranges(b, c, coded);
        b.data[b.header_end] = '\0';
    }
    if (b.framing == FRAME_COUNTED) {
        note_length_digits(b);
    } else {
        b.number_start = -1;
    }
    // A coded body's META tag is seen once decoded, by the converting path.
    const bool text = plan_translates(b.plan);
    if (!text || ranges || b.coding != CODING_IDENTITY || !meta_step_waits(b)) b.header_state = HEADER_NONE;
    if (text && !ranges) process_mime_charset(b, c, content.start);
    b.data[b.header_end] = saved;
    if (plan_translates(b.plan) && !ranges && c.mime_cut_mode == CUT_DECLARE_CHARSET && b.mime_codepage == CHARSET_NONE) {
        declare_client_charset(b, c);
    }
    b.remaining = b.content_length + b.header_end;
}

bool analyse_meta(stream_buffer& b, const cycle_context& c) {
    const int found = b.framing == FRAME_CHUNKED ? chunked_meta(b, c) : counted_meta(b, c);
    if (meta_result_is_used(c.search_order, b.mime_codepage)) follow_declaration(b, found);
    if (!plan_translates(b.plan) && b.added_charset_start >= 0) withdraw_added_charset(b);
    return found != CHARSET_NONE;
}

void analyse_decoded_meta(stream_buffer& b, const cycle_context& c, char* text, int& length, int capacity) {
    charset_rewrite rewrite;
    const int found = body_declaration(text, length, std::min(length, META_SEARCH_LIMIT), 0, capacity, b.plan, c,
                                       rewrite);
    if (meta_result_is_used(c.search_order, b.mime_codepage)) follow_declaration(b, found);
}

int analyse_late_meta(stream_buffer& b, const cycle_context& c, char* region, int& length, int search_length,
                      int body_offset, int capacity, charset_rewrite& rewrite) {
    const int found = body_declaration(region, length, search_length, body_offset, capacity, b.plan, c, rewrite);
    if (meta_result_is_used(c.search_order, b.mime_codepage)) follow_declaration(b, found);
    return found;
}
