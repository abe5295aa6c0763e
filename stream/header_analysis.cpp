#include "stream/header_analysis.h"

#include <charconv>
#include <string>
#include <string_view>

#include "codepage/codepage.h"
#include "log/log.h"
#include "platform/thread.h"
#include "stream/byte_edit.h"
#include "stream/protocol_patterns.h"

namespace {

// The colon of a LENGTH_SUBSTRING match, after its line break and name.
constexpr int LENGTH_COLON_OFFSET = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_codepage(int index) { return index >= 0 && index < CODEPAGE_COUNT; }

bool mime_result_is_used(int order) {
    return order == ORDER_MIME_ONLY || order == ORDER_MIME_THEN_META || order == ORDER_META_THEN_MIME;
}

bool meta_result_is_used(int order, int mime_codepage) {
    return order == ORDER_META_ONLY || order == ORDER_META_THEN_MIME ||
           (order == ORDER_MIME_THEN_META && mime_codepage < 0);
}

// A Content-Encoding other than identity: the body is not text we can
// read, whatever its Content-Type says.
bool body_is_encoded(const char* header) {
    const char* text = header;
    text_stretch line;
    while (find_pattern(CODING_FLAG.get(), text, line)) {
        text_stretch identity;
        if (!find_pattern(IDENTITY_CODING.get(), text + line.start, identity)) return true;
        // The line break that ends this line may begin the next one.
        text += line.end - 1;
    }
    return false;
}

// Reads the digits of a Content-Length line and notes where they are.
std::int64_t read_content_length(stream_buffer& b, const text_stretch& line) {
    int position = line.start + LENGTH_COLON_OFFSET;
    while (position < line.end && !is_digit(b.data[position])) ++position;
    b.number_start = position;
    std::int64_t value = 0;
    for (; position < line.end && is_digit(b.data[position]); ++position) {
        const int digit = b.data[position] - '0';
        value = value > (CONTENT_LENGTH_LIMIT - digit) / 10 ? CONTENT_LENGTH_LIMIT : value * 10 + digit;
    }
    b.number_end = position;
    return value;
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

void note_persistence(stream_buffer& b) {
    std::int64_t length = 0;
    b.track_length = 1;
    text_stretch line;
    if (find_pattern(LENGTH_SUBSTRING.get(), b.data, line)) {
        length = read_content_length(b, line);
        log_message("Thread %d : 'Content-Length:' detected (%lld) .", current_thread_id(),
                    static_cast<long long>(length));
    } else if (find_pattern(CLOSE_FLAG.get(), b.data, line)) {
        b.track_length = 0;
    }
    if (length == 0) b.header_state = HEADER_NONE;
    b.content_length = length;
}

void process_mime_charset(stream_buffer& b, const settings_record& s, int content_start) {
    const int old_length = b.data_length - content_start;
    int length = old_length;
    charset_rewrite rewrite;
    b.mime_codepage = process_charset(b.data + content_start, length, STREAM_DATA_SIZE - content_start,
                                      MIME_FLAG.get(), s.mime_cut_mode.load(), s, &rewrite);
    if (rewrite.happened) {
        const int change = length - old_length;
        b.data_length += change;
        b.header_end += change;
        digits_follow_rewrite(b, content_start + rewrite.start, content_start + rewrite.end, change);
    }
    if (b.mime_codepage >= 0 && mime_result_is_used(s.search_order.load())) b.codepage = b.mime_codepage;
}

// End of the current response within the buffered bytes.
int current_response_end(const stream_buffer& b) {
    if (b.track_length && b.remaining < b.data_length) return b.remaining > 0 ? static_cast<int>(b.remaining) : 0;
    return b.data_length;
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

}  // namespace

int process_charset(char* region, int& length, int capacity, const regexp* pattern, int mode,
                    const settings_record& s, charset_rewrite* rewrite) {
    text_stretch match;
    if (!find_pattern(pattern, region, match)) return -1;
    const std::string copy(region + match.start, static_cast<std::size_t>(match.end - match.start));

    int found = -1;
    text_stretch name;
    for (int index = 0; index < CODEPAGE_COUNT && found < 0; ++index) {
        if (find_pattern(table_exp[index].get(), copy.c_str(), name)) found = index;
    }

    int new_length = -1;
    text_stretch edited;
    if (mode == CUT_ALL) {
        edited = match;
        new_length = cut_bytes(region, length, match.start, match.end - match.start);
    } else if (mode == CUT_REPLACE_CHARSET && found >= 0) {
        const int client = s.to_codepage.load();
        if (is_codepage(client)) {
            edited = {match.start + name.start, match.start + name.end};
            new_length = replace_bytes(region, length, edited.start, edited.end - edited.start,
                                       charset_names[client], capacity);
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

void analyse_header(stream_buffer& b, const settings_record& s) {
    // The searches below see the header only.
    const char saved = b.data[b.header_end];
    b.data[b.header_end] = '\0';
    b.mime_codepage = -1;
    b.number_start = -1;
    b.number_end = -1;

    text_stretch content;
    b.translate = find_pattern(CONTENT_FLAG.get(), b.data, content) && !body_is_encoded(b.data) ? 1 : 0;
    text_stretch persistent;
    if (find_pattern(PERSIST_FLAG.get(), b.data, persistent)) {
        note_persistence(b);
    } else {
        b.track_length = 0;
        b.content_length = 0;
    }
    if (b.translate) {
        process_mime_charset(b, s, content.start);
    } else {
        b.header_state = HEADER_NONE;
    }
    b.data[b.header_end] = saved;
    b.remaining = b.content_length + b.header_end;
}

void analyse_meta(stream_buffer& b, const settings_record& s) {
    // A following response may already be buffered: the search and its
    // rewrite stay in front of its first byte.
    const int response_end = current_response_end(b);
    const bool next_is_buffered = response_end < b.data_length;
    const char saved = b.data[response_end];
    b.data[response_end] = '\0';

    const int old_length = b.data_length;
    int length = old_length;
    charset_rewrite rewrite;
    const int found =
        process_charset(b.data, length, STREAM_DATA_SIZE, META_FLAG.get(), s.meta_cut_mode.load(), s, &rewrite);
    const int change = length - old_length;
    b.data_length = length;
    if (next_is_buffered) b.data[response_end + change] = saved;

    if (rewrite.happened) {
        if (b.track_length) b.remaining += change;
        digits_follow_rewrite(b, rewrite.start, rewrite.end, change);
        // Only a rewrite in the body changes the body's length.
        if (change != 0 && b.content_length != 0 && rewrite.start >= b.header_end) {
            b.content_length += change;
            if (b.number_start >= 0) rewrite_content_length(b);
        }
    }
    if (found >= 0 && meta_result_is_used(s.search_order.load(), b.mime_codepage)) b.codepage = found;
}
