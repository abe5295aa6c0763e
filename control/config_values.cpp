// Values of keyword lines and --KEYWORD options: each kind's check, what it
// stores, and the message that says what is allowed when the check fails.
#include <cstdint>
#include <string>
#include <string_view>

#include "codepage/charset_labels.h"
#include "codepage/codepage.h"
#include "control/client_page_lines.h"
#include "control/config.h"
#include "platform/socket_address.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\\'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_printable(char c) { return c >= '!' && c <= '~'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value without a trailing comment ("; ..." or "# ...") and the blanks
// around it.
std::string_view checked_text(std::string_view value) {
    const std::size_t comment = value.find_first_of(";#");
    if (comment != std::string_view::npos) value = value.substr(0, comment);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    return value;
}

// The run of printable characters other than the space at the value's start;
// what follows it is not read.
std::string_view first_word(std::string_view value) {
    std::size_t length = 0;
    while (length < value.size() && is_printable(value[length])) ++length;
    return value.substr(0, length);
}

// A whole decimal number with an optional sign, held in 64 bits so that a
// value far out of range is still reported as out of range.
bool whole_number(std::string_view text, std::int64_t& number) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    constexpr std::int64_t ceiling = std::int64_t{1} << 40;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return false;
        if (value < ceiling) value = value * 10 + (text[i] - '0');
    }
    number = negative ? -value : value;
    return true;
}

bool boolean_value(std::string_view text, std::int32_t& flag) {
    const auto repeated_tail = [&](std::string_view stem) {
        if (text.size() < stem.size() || !same_ignoring_case(text.substr(0, stem.size()), stem)) return false;
        const char last = stem.back();
        for (char c : text.substr(stem.size())) {
            if (lower(c) != last) return false;
        }
        return true;
    };
    for (std::string_view word : {"yes", "on", "true", "1"}) {
        if (same_ignoring_case(text, word)) return flag = 1, true;
    }
    for (std::string_view word : {"no", "off", "false", "0"}) {
        if (same_ignoring_case(text, word)) return flag = 0, true;
    }
    if (repeated_tail("rulez")) return flag = 1, true;
    if (repeated_tail("sux")) return flag = 0, true;
    return false;
}

// The number each page goes by in the configuration, by codepage_index.
// By codepage_index; the last, Latin letters, only ever a browser's page.
constexpr std::int32_t page_numbers[] = {0, 1251, 8859, 1, 866, 65001, 20127};

bool page_value(std::string_view text, std::int32_t& number) {
    std::int64_t given = 0;
    if (whole_number(text, given)) {
        for (std::int32_t known : page_numbers) {
            if (given == known) return number = known, true;
        }
        return false;
    }
    if (same_ignoring_case(text, "translit")) return number = 20127, true;
    const int page = codepage_from_label(text, options.UserCharset);
    if (page < 0 || page >= static_cast<int>(std::size(page_numbers))) return false;
    number = page_numbers[page];
    return true;
}

bool dotted_ipv4(std::string_view text) {
    int parts = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < text.size() && digits < 4 && is_digit(text[digits])) {
            value = value * 10 + (text[digits++] - '0');
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        text.remove_prefix(digits);
        ++parts;
        if (parts < 4) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

// Letters, digits, '-', '_' and '.', not starting with a digit: a text that
// starts with one is taken as an address and never looked up.
bool host_name(std::string_view text) {
    if (text.empty() || is_digit(text.front()) || text.front() == '.' || text.front() == '-') return false;
    for (char c : text) {
        const char l = lower(c);
        if (!((l >= 'a' && l <= 'z') || is_digit(c) || c == '-' || c == '_' || c == '.')) return false;
    }
    return true;
}

// An IPv6 address is written in brackets, so that its colons are not read
// as a port's.
bool bracketed_ipv6(std::string_view text) {
    return text.size() > 2 && text.front() == '[' && text.back() == ']' && is_ipv6_text(std::string(text));
}

// The words of a list, joined by single commas; false when a word holds a
// character outside printable ASCII or the list is empty.
bool list_value(std::string_view text, std::string& joined) {
    joined.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || is_blank(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ',' && !is_blank(text[i])) {
            if (!is_printable(text[i])) return false;
            ++i;
        }
        if (i == start) break;
        if (!joined.empty()) joined += ',';
        joined.append(text.substr(start, i - start));
    }
    return !joined.empty();
}

std::string row_name(const config_keyword& row) { return row.name != nullptr ? row.name : "The value"; }

std::string not_allowed(const config_keyword& row, std::string_view value, const std::string& allowed) {
    return row_name(row) + " '" + std::string(value) + "' is not " + allowed + " .";
}

std::string choice_list(const config_keyword& row) {
    std::string list;
    for (int i = 0; i < row.choice_count; ++i) {
        if (i > 0) list += i + 1 == row.choice_count ? " or " : ", ";
        list += row.choice_words[i];
    }
    return list;
}

std::string range_text(const config_keyword& row) {
    if (row.minimum == NO_LOWER_LIMIT && row.maximum == NO_UPPER_LIMIT) return "a whole number";
    if (row.maximum == NO_UPPER_LIMIT) return "a whole number of at least " + std::to_string(row.minimum);
    return "a whole number from " + std::to_string(row.minimum) + " to " + std::to_string(row.maximum);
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

int choice_position(const config_keyword& row, std::string_view word) {
    for (int i = 0; i < row.choice_count && row.choice_words != nullptr; ++i) {
        if (row.choice_words[i] != nullptr && same_ignoring_case(word, row.choice_words[i])) return i;
    }
    return -1;
}

bool set_number(const config_keyword& row, std::string_view text, std::string& message) {
    std::int64_t number = 0;
    if (!whole_number(text, number) || number < row.minimum || number > row.maximum) {
        message = not_allowed(row, text, range_text(row));
        return false;
    }
    store_number(row, static_cast<std::int32_t>(number));
    return true;
}

bool set_port(const config_keyword& row, std::string_view text, std::string& message);

// The listening port may name its address too, as [ADDR:]PORT: a dotted
// IPv4 address or an IPv6 one in brackets binds to that address alone (as
// HostIp with MultiHomed), while 0.0.0.0 or [::] keeps every address of
// both families.
bool set_listening_port(const config_keyword& row, std::string_view text, std::string& message) {
    const std::size_t colon = text.rfind(':');
    const std::string_view address = text.substr(0, colon);
    if (!dotted_ipv4(address) && !bracketed_ipv6(address)) {
        message = not_allowed(row, text, "a port (1 to 65535), after an address and a colon or alone");
        return false;
    }
    if (!set_port(row, text.substr(colon + 1), message)) return false;
    if (address == "0.0.0.0" || address == "[::]") return true;
    options.HostIp.assign(address);
    options.MultiHomed = 1;
    return true;
}

bool set_port(const config_keyword& row, std::string_view text, std::string& message) {
    if (row.number_target == &options.Port && text.find(':') != std::string_view::npos) {
        return set_listening_port(row, text, message);
    }
    std::int64_t number = 0;
    if (!whole_number(text, number) || number < 1 || number > 65535) {
        message = not_allowed(row, text, "a port (1 to 65535)");
        return false;
    }
    store_number(row, static_cast<std::int32_t>(number));
    return true;
}

// A count of threads or the like: a whole number, or auto for start-up to choose.
bool set_count(const config_keyword& row, std::string_view text, std::string& message) {
    std::int64_t number = 0;
    if (same_ignoring_case(text, "auto")) return store_number(row, COUNT_AUTO), true;
    if (!whole_number(text, number) || number < 0 || number > NO_UPPER_LIMIT) {
        message = not_allowed(row, text, "a whole number of at least 0 or auto");
        return false;
    }
    store_number(row, static_cast<std::int32_t>(number));
    return true;
}

// A keyword that may come back keeps each accepted value as a line of its own.
bool add_line(const config_keyword& row, std::string_view text, std::string& message) {
    std::string why;
    bool good = false;
    if (row.value_type == CFG_LISTEN) {
        listen_line l;
        good = parse_listen_line(text, l, why);
    } else {
        client_rule r;
        good = parse_client_page_line(text, r, why);
    }
    if (!good) {
        message = row_name(row) + " " + why + " .";
        return false;
    }
    if (row.text_target == nullptr) return true;
    if (!row.text_target->empty()) row.text_target->push_back('\n');
    row.text_target->append(text);
    return true;
}

bool set_checked(const config_keyword& row, std::string_view value, std::string& message) {
    const std::string_view text = checked_text(value);
    std::int32_t number = 0;
    switch (row.value_type) {
        case CFG_BOOL:
            if (boolean_value(text, number)) return store_number(row, number), true;
            message = not_allowed(row, text, "a boolean (yes, no, on, off, true, false, 1 or 0)");
            return false;
        case CFG_INT:
            return set_number(row, text, message);
        case CFG_PORT:
            return set_port(row, text, message);
        case CFG_COUNT:
            return set_count(row, text, message);
        case CFG_LIST: {
            std::string joined;
            if (list_value(text, joined)) return store_text(row, joined), true;
            message = not_allowed(row, text, "a list (words parted by commas or spaces)");
            return false;
        }
        case CFG_PAGE:
            if (page_value(text, number)) return store_number(row, number), true;
            message = not_allowed(row, text, "a code page (0, 1251, 8859, 866, 1, 65001 or a charset name)");
            return false;
        case CFG_LISTEN:
        case CFG_CLIENT_PAGE:
            return add_line(row, text, message);
        default:
            message = row_name(row) + " has a value of no known kind .";
            return false;
    }
}

// Texts keep their first word, as they always have; an address must be one.
bool set_word(const config_keyword& row, std::string_view value, std::string& message) {
    const std::string_view word = first_word(value);
    if (row.value_type == CFG_ADDRESS && !dotted_ipv4(word) && !host_name(word) && !bracketed_ipv6(word)) {
        message = not_allowed(row, word, "an address (a host name, a dotted IPv4 address or an IPv6 one in brackets)");
        return false;
    }
    if (row.value_type != CFG_CHOICE) return store_text(row, word), true;
    const int position = choice_position(row, word);
    if (position < 0) {
        message = not_allowed(row, word, "one of " + choice_list(row));
        return false;
    }
    store_number(row, position);
    return true;
}

}  // namespace

bool set_config_value(const config_keyword& row, std::string_view value, std::string& message) {
    if (row.given_target != nullptr) *row.given_target = true;
    switch (row.value_type) {
        case CFG_FLAG:
            store_number(row, 1);
            return true;
        case CFG_STRING:
        case CFG_ADDRESS:
        case CFG_CHOICE:
            return set_word(row, value, message);
        default:
            return set_checked(row, value, message);
    }
}

bool config_page_number(std::string_view text, std::int32_t& number) { return page_value(text, number); }

const config_keyword* find_config_keyword(const config_keyword* table, int rows, std::string_view keyword) {
    for (int i = 0; i < rows && table != nullptr; ++i) {
        if (table[i].name != nullptr && same_ignoring_case(keyword, table[i].name)) return &table[i];
    }
    return nullptr;
}
