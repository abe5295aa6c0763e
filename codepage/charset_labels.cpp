// The label table: every label the Encoding Standard gives for utf-8,
// ibm866, iso-8859-5, koi8-r, koi8-u and windows-1251.
#include "codepage/charset_labels.h"

#include "codepage/codepage.h"

namespace {

// Several rows may share one page. The views point at string literals, so a row never dangles.
struct charset_label {
    std::string_view label;
    int codepage;
};

// Searched from the top, but the labels are distinct, so the order of rows does not affect the
// result. A row must hold no blanks at its ends: just the caller's label is trimmed, so such a row
// could never match.
constexpr charset_label charset_labels[] = {
    {"unicode-1-1-utf-8", CODEPAGE_UTF8}, {"unicode11utf8", CODEPAGE_UTF8},
    {"unicode20utf8", CODEPAGE_UTF8},     {"utf-8", CODEPAGE_UTF8},
    {"utf8", CODEPAGE_UTF8},              {"x-unicode20utf8", CODEPAGE_UTF8},
    {"866", CODEPAGE_866},                {"cp866", CODEPAGE_866},
    {"csibm866", CODEPAGE_866},           {"ibm866", CODEPAGE_866},
    {"csisolatincyrillic", CODEPAGE_ISO88595}, {"cyrillic", CODEPAGE_ISO88595},
    {"iso-8859-5", CODEPAGE_ISO88595},    {"iso-ir-144", CODEPAGE_ISO88595},
    {"iso8859-5", CODEPAGE_ISO88595},     {"iso88595", CODEPAGE_ISO88595},
    {"iso_8859-5", CODEPAGE_ISO88595},    {"iso_8859-5:1988", CODEPAGE_ISO88595},
    {"cskoi8r", CODEPAGE_KOI8},           {"koi", CODEPAGE_KOI8},
    {"koi8", CODEPAGE_KOI8},              {"koi8-r", CODEPAGE_KOI8},
    {"koi8_r", CODEPAGE_KOI8},            {"koi8-ru", CODEPAGE_KOI8},
    {"koi8-u", CODEPAGE_KOI8},            {"cp1251", CODEPAGE_1251},
    {"windows-1251", CODEPAGE_1251},      {"x-cp1251", CODEPAGE_1251},
};

// A fixed ASCII set, so unlike std::isspace the answer depends on no locale and bytes above 127
// are fine to pass. A vertical tab is not a blank here.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The result is a view into the caller's characters and lives no longer than they do. Text of
// blanks alone comes out empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Folds A to Z and nothing else; bytes of 128 and up pass through unchanged in any locale.
char lower_case(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_label(std::string_view a, std::string_view b) {
    // Equal sizes are what make it valid to index b with a's positions below.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (lower_case(a[k]) != lower_case(b[k])) {
            return false;
        }
    }
    return true;
}

}  // namespace

int codepage_from_label(std::string_view label, std::string_view user_label) {
    const std::string_view name = trimmed(label);
    // A blank user label becomes empty here, and the last line refuses it; without that check an
    // empty label would equal it and come out as the user's page.
    const std::string_view user = trimmed(user_label);
    for (const charset_label& l : charset_labels) {
        if (same_label(name, l.label)) {
            return l.codepage;
        }
    }
    // After the table, so that no user label hides a standard one.
    return !user.empty() && same_label(name, user) ? CODEPAGE_USER : CODEPAGE_UNKNOWN;
}
