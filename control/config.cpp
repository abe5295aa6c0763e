#include "control/config.h"

#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "control/number_text.h"
#include "regexp/regexp.h"

namespace {

constexpr const char* COMMENT_OR_BLANK = "^[ \\\t]*((;)|(#)|([\\\r\\\n]*$))";
constexpr const char* BOOL_TRUE = "([Yy][Ee][Ss])|([Oo][Nn])|([Rr][Uu][Ll][Ee][Zz]+)|(1)";
constexpr const char* BOOL_FALSE = "([Nn][Oo])|([Oo][Ff][Ff])|([Ss][Uu][Xx]+)|(0)";
constexpr const char* INT_VALUE = "[-+0-9]*";
constexpr const char* STRING_VALUE = "[!-~]*";

// fgets with this buffer reads pieces of at most 127 bytes.
constexpr int PIECE_BUFFER_SIZE = 128;

struct value_patterns {
    regexp_ptr comment_or_blank{regexp_compile(COMMENT_OR_BLANK)};
    regexp_ptr bool_true{regexp_compile(BOOL_TRUE)};
    regexp_ptr bool_false{regexp_compile(BOOL_FALSE)};
    regexp_ptr int_value{regexp_compile(INT_VALUE)};
    regexp_ptr string_value{regexp_compile(STRING_VALUE)};
};

struct row_state {
    regexp_ptr pattern;
    bool seen = false;
};

// The whole match of a pattern in a text; a pattern that did not compile
// matches nothing.
struct match_span {
    bool found = false;
    const char* start = nullptr;
    const char* end = nullptr;
};

match_span find_match(const regexp* pattern, const char* text) {
    if (pattern == nullptr) return {};
    match_record record;
    match_record_init(&record, pattern);
    if (regexp_match(&record, text) != 1) return {};
    const char* start = record.group_start[0];
    const char* end = record.group_end[0];
    if (start == nullptr || end == nullptr || end < start) return {};
    return {true, start, end};
}

void store_default(const config_keyword& row) {
    if (row.value_type == CFG_STRING) {
        if (row.text_target != nullptr) *row.text_target = row.default_text != nullptr ? row.default_text : "";
    } else if (row.number_target != nullptr) {
        *row.number_target = row.default_number;
    }
}

void store_number(const config_keyword& row, std::int32_t value) {
    if (row.number_target != nullptr) *row.number_target = value;
}

void store_text(const config_keyword& row, std::string_view value) {
    if (row.text_target == nullptr) return;
    if (row.maximum_length > 0 && value.size() > static_cast<std::size_t>(row.maximum_length - 1)) {
        value = value.substr(0, static_cast<std::size_t>(row.maximum_length - 1));
    }
    row.text_target->assign(value);
}

std::string_view span_text(const match_span& span) {
    return {span.start, static_cast<std::size_t>(span.end - span.start)};
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The position of the word among the row's words, or -1 when it is none.
int choice_position(const config_keyword& row, std::string_view word) {
    for (int i = 0; i < row.choice_count && row.choice_words != nullptr; ++i) {
        if (row.choice_words[i] != nullptr && same_ignoring_case(word, row.choice_words[i])) return i;
    }
    return -1;
}

// False when the value cannot be converted for the row's type.
bool convert_value(const config_keyword& row, const value_patterns& values, const char* value) {
    switch (row.value_type) {
        case CFG_FLAG:
            store_number(row, 1);
            return true;
        case CFG_BOOL:
            // The words are searched anywhere up to the end of the piece.
            if (find_match(values.bool_true.get(), value).found) {
                store_number(row, 1);
                return true;
            }
            if (find_match(values.bool_false.get(), value).found) {
                store_number(row, 0);
                return true;
            }
            return false;
        case CFG_STRING: {
            const match_span run = find_match(values.string_value.get(), value);
            if (!run.found) return false;
            store_text(row, span_text(run));
            return true;
        }
        case CFG_INT: {
            const match_span run = find_match(values.int_value.get(), value);
            if (!run.found) return false;
            const std::int32_t number = number_from_text(span_text(run));
            if (number < row.least_number) return false;
            store_number(row, number);
            return true;
        }
        case CFG_COUNT: {
            const match_span word = find_match(values.string_value.get(), value);
            if (word.found && same_ignoring_case(span_text(word), "auto")) {
                store_number(row, COUNT_AUTO);
                return true;
            }
            const match_span run = find_match(values.int_value.get(), value);
            if (!run.found) return false;
            store_number(row, number_from_text(span_text(run)));
            return true;
        }
        case CFG_CHOICE: {
            // The word is read as a text is, so a comment after it needs a space.
            const match_span run = find_match(values.string_value.get(), value);
            const int position = run.found ? choice_position(row, span_text(run)) : -1;
            if (position < 0) return false;
            store_number(row, position);
            return true;
        }
        default:
            return false;
    }
}

// Tries the piece against every row not yet seen. False on a failed
// conversion or when no row took the piece.
bool apply_keyword_line(const config_keyword* table, std::vector<row_state>& rows, const value_patterns& values,
                        const char* piece) {
    bool matched = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].seen) continue;
        const match_span keyword = find_match(rows[i].pattern.get(), piece);
        if (!keyword.found) continue;
        rows[i].seen = true;
        matched = true;
        if (!convert_value(table[i], values, keyword.end)) return false;
    }
    return matched;
}

}  // namespace

int parse_config(std::FILE* file, const config_keyword* table, int row_count) {
    const value_patterns values;
    std::vector<row_state> rows(table != nullptr && row_count > 0 ? static_cast<std::size_t>(row_count) : 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].pattern.reset(table[i].pattern != nullptr ? regexp_compile(table[i].pattern) : nullptr);
        store_default(table[i]);
    }
    if (file == nullptr) return 1;

    int line = 0;
    char piece[PIECE_BUFFER_SIZE];
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        // A file of more pieces than the counter holds stops at its limit.
        if (line == INT_MAX) return line;
        ++line;
        if (find_match(values.comment_or_blank.get(), piece).found) continue;
        if (!apply_keyword_line(table, rows, values, piece)) return line;
    }
    // A read error is no end of file: report the piece that failed.
    if (std::ferror(file) != 0) return line == INT_MAX ? line : line + 1;
    return 0;
}
