// Content-Encoding and Accept-Encoding values, read element by element.
#include <cstring>

#include "compress/content_coding.h"

namespace {

bool is_field_space(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_field_space(text.front())) {
        text.remove_prefix(1);
    }
    // Text of nothing but spaces is already empty here, and the check keeps back() off an empty
    // view.
    while (!text.empty() && is_field_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

char lower(char c) {
    // Only ASCII letters change, whatever the locale.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Takes the next comma-separated element off text, trimmed.
std::string_view next_element(std::string_view& text) {
    const auto comma = text.find(',');
    const std::string_view element = text.substr(0, comma);
    // Without a comma the whole rest goes; npos + 1 would wrap to 0, remove nothing and leave the
    // callers' loops running forever.
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    return trimmed(element);
}

// The coding an Accept-Encoding element names, before its parameters.
std::string_view element_name(std::string_view element) {
    // "gzip ;q=0.5" gives "gzip"; without a semicolon, find returns npos and substr keeps the
    // whole element.
    return trimmed(element.substr(0, element.find(';')));
}

bool offered_upstream(std::string_view element) {
    const std::string_view name = element_name(element);
    // identity is not in coding_names, so coding_from_name reports it as unknown and it needs its
    // own test.
    return coding_from_name(name) != CODING_UNKNOWN || same_name(name, "identity");
}

bool append(char* out, int capacity, int& length, std::string_view text) {
    // Needs length <= capacity: a negative difference would turn into a huge size_t and let the
    // copy overrun out.
    if (text.size() > static_cast<std::size_t>(capacity - length)) {
        return false;
    }
    std::memcpy(out + length, text.data(), text.size());
    length += static_cast<int>(text.size());
    return true;
}

}  // namespace

content_coding coding_from_name(std::string_view name) {
    for (int c = 0; c < DECODABLE_CODING_COUNT; ++c) {
        if (same_name(name, coding_names[c])) {
            return static_cast<content_coding>(c);
        }
    }
    return same_name(name, "x-gzip") ? CODING_GZIP : CODING_UNKNOWN;
}

coding_list parse_content_encoding(std::string_view value) {
    coding_list list;
    while (!value.empty()) {
        const std::string_view name = next_element(value);
        if (name.empty() || same_name(name, "identity")) {
            continue;
        }
        // Tested before the store, so a fifth coding sets overflow instead of writing past the
        // array.
        if (list.count == CODING_LIST_MAX) {
            list.overflow = true;
            break;
        }
        // An unknown name takes an entry too, so "gzip, foo" counts as two codings and is not
        // mistaken for plain gzip.
        list.codings[list.count++] = coding_from_name(name);
    }
    return list;
}

content_coding decodable_coding(const coding_list& list) {
    if (list.count == 0 && !list.overflow) {
        return CODING_IDENTITY;
    }
    if (list.count == 1 && !list.overflow) {
        // This may itself be CODING_UNKNOWN, when the single name was not recognised.
        return list.codings[0];
    }
    return CODING_UNKNOWN;
}

int rewrite_accept_encoding(std::string_view value, char* out, int capacity) {
    int length = 0;
    // Keeps the precondition of append, whose room is capacity - length.
    if (capacity < 0) {
        return -1;
    }
    while (!value.empty()) {
        const std::string_view element = next_element(value);
        if (element.empty() || !offered_upstream(element)) {
            continue;
        }
        // The separator goes before each kept element but the first, so dropped ones leave no
        // stray comma: "gzip;q=0.8, foo, br" becomes "gzip;q=0.8, br", 14 bytes. On failure out
        // may already hold earlier elements.
        if ((length > 0 && !append(out, capacity, length, ", ")) || !append(out, capacity, length, element)) {
            return -1;
        }
    }
    if (length == 0 && !append(out, capacity, length, "identity")) {
        return -1;
    }
    return length;
}
