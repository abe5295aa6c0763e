#include "control/config.h"

#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "regexp/pattern_search.h"
#include "regexp/regexp.h"

namespace {

constexpr const char* COMMENT_OR_BLANK = "^[ \\\t]*((;)|(#)|([\\\r\\\n]*$))";
// fgets with this buffer reads pieces of at most 127 bytes.
constexpr int PIECE_BUFFER_SIZE = 128;

struct row_state {
    regexp_ptr pattern;
    bool seen = false;
};

void store_default(const config_keyword& row) {
    if (row.given_target != nullptr) *row.given_target = false;
    if (is_text_kind(row.value_type)) {
        if (row.text_target != nullptr) *row.text_target = row.default_text != nullptr ? row.default_text : "";
    } else if (row.number_target != nullptr) {
        *row.number_target = row.default_number;
    }
}

// The piece without its line end, as a message quotes it.
std::string quoted_line(const char* piece) {
    std::string_view text(piece);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return "'" + std::string(text) + "'";
}

// The row of an already seen keyword that the piece names again, or -1.
int repeated_row(const std::vector<row_state>& rows, const char* piece) {
    text_stretch match;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].seen && find_pattern(rows[i].pattern.get(), piece, match)) return static_cast<int>(i);
    }
    return -1;
}

std::string keyword_name(const config_keyword& row) { return row.name != nullptr ? row.name : "A keyword"; }

// Tries the piece against every row not yet seen. False with the message
// on a value that is not allowed or when no row took the piece.
bool apply_keyword_line(const config_keyword* table, std::vector<row_state>& rows, const char* piece,
                        std::string& message) {
    bool matched = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].seen) continue;
        text_stretch keyword;
        if (!find_pattern(rows[i].pattern.get(), piece, keyword)) continue;
        rows[i].seen = !is_repeated_kind(table[i].value_type);
        matched = true;
        if (!set_config_value(table[i], piece + keyword.end, message)) return false;
    }
    if (matched) return true;
    const int repeated = repeated_row(rows, piece);
    message = repeated >= 0 ? keyword_name(table[repeated]) + " is set a second time ."
                            : quoted_line(piece) + " is no keyword line .";
    return false;
}

void add_error(std::vector<config_error>* errors, int line, std::string message) {
    if (errors != nullptr) errors->push_back({line, std::move(message)});
}

}  // namespace

void store_config_defaults(const config_keyword* table, int rows) {
    for (int i = 0; i < rows && table != nullptr; ++i) store_default(table[i]);
}

int parse_config(std::FILE* file, const config_keyword* table, int row_count, std::vector<config_error>* errors) {
    const regexp_ptr comment_or_blank(regexp_compile(COMMENT_OR_BLANK));
    std::vector<row_state> rows(table != nullptr && row_count > 0 ? static_cast<std::size_t>(row_count) : 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].pattern.reset(table[i].pattern != nullptr ? regexp_compile(table[i].pattern) : nullptr);
        store_default(table[i]);
    }
    if (file == nullptr) return 1;

    int line = 0;
    int first_error = 0;
    char piece[PIECE_BUFFER_SIZE];
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        // A file of more pieces than the counter holds stops at its limit.
        if (line == INT_MAX) return first_error != 0 ? first_error : line;
        ++line;
        text_stretch blank;
        if (find_pattern(comment_or_blank.get(), piece, blank)) continue;
        std::string message;
        if (apply_keyword_line(table, rows, piece, message)) continue;
        if (errors == nullptr) return line;
        add_error(errors, line, std::move(message));
        if (first_error == 0) first_error = line;
    }
    if (first_error != 0) return first_error;
    // A read error is no end of file: report the piece that failed.
    if (std::ferror(file) != 0) {
        add_error(errors, line + 1, "The file cannot be read .");
        return line == INT_MAX ? line : line + 1;
    }
    return 0;
}
