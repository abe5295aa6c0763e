// Charset labels as browsers know them.
#include <gtest/gtest.h>

#include "codepage/charset_labels.h"
#include "codepage/codepage.h"

namespace {

TEST(charset_labels, name_their_pages_in_any_case_and_unknown_ones_none) {
    struct label_case {
        const char* label;
        int codepage;
    };
    // A label has to match as a whole: "utf-88", "koi8-" and "windows-1251x" are one character off
    // a known label and give CODEPAGE_UNKNOWN. Blanks around a label are dropped, as in "
    // utf-8\t", but one inside it, as in "utf 8", is not.
    const label_case cases[] = {
        {"utf-8", CODEPAGE_UTF8},          {"UTF-8", CODEPAGE_UTF8},
        {"Utf8", CODEPAGE_UTF8},           {"unicode-1-1-utf-8", CODEPAGE_UTF8},
        {"x-unicode20utf8", CODEPAGE_UTF8}, {" utf-8\t", CODEPAGE_UTF8},
        {"ibm866", CODEPAGE_866},          {"866", CODEPAGE_866},
        {"CP866", CODEPAGE_866},           {"csIBM866", CODEPAGE_866},
        {"ISO-8859-5", CODEPAGE_ISO88595}, {"iso_8859-5:1988", CODEPAGE_ISO88595},
        {"cyrillic", CODEPAGE_ISO88595},   {"csisolatincyrillic", CODEPAGE_ISO88595},
        {"iso88595", CODEPAGE_ISO88595},   {"iso-ir-144", CODEPAGE_ISO88595},
        {"KOI8-R", CODEPAGE_KOI8},         {"koi", CODEPAGE_KOI8},
        {"koi8_r", CODEPAGE_KOI8},         {"cskoi8r", CODEPAGE_KOI8},
        {"koi8-u", CODEPAGE_KOI8},         {"KOI8-RU", CODEPAGE_KOI8},
        {"windows-1251", CODEPAGE_1251},   {"x-cp1251", CODEPAGE_1251},
        {"CP1251", CODEPAGE_1251},         {"x-mac-cyrillic", CODEPAGE_USER},
        {"X-Mac-Cyrillic", CODEPAGE_USER}, {"iso-8859-1", CODEPAGE_UNKNOWN},
        {"shift_jis", CODEPAGE_UNKNOWN},   {"", CODEPAGE_UNKNOWN},
        {"utf-88", CODEPAGE_UNKNOWN},      {"koi8-", CODEPAGE_UNKNOWN},
        {"windows-1251x", CODEPAGE_UNKNOWN}, {"utf 8", CODEPAGE_UNKNOWN},
        {"x-mac-ukrainian", CODEPAGE_UNKNOWN},
    };
    // The user label is x-mac-cyrillic for each row, so that name gives CODEPAGE_USER in either
    // case, while x-mac-ukrainian stays unknown.
    for (const label_case& c : cases) {
        EXPECT_EQ(codepage_from_label(c.label, "x-mac-cyrillic"), c.codepage) << '"' << c.label << '"';
    }
}

TEST(charset_labels, the_user_label_names_the_user_page_without_hiding_standard_ones) {
    EXPECT_EQ(codepage_from_label("x-my-page", "X-My-Page"), CODEPAGE_USER);
    EXPECT_EQ(codepage_from_label("x-mac-cyrillic", "x-my-page"), CODEPAGE_UNKNOWN);
    // When a label fits both a standard page and the user's, the standard page wins.
    EXPECT_EQ(codepage_from_label("utf-8", "utf-8"), CODEPAGE_UTF8);
    // An empty user label must not match an empty charset label, or a missing label would select
    // the user's page.
    EXPECT_EQ(codepage_from_label("", ""), CODEPAGE_UNKNOWN);
    // Blanks alone count as empty on both sides.
    EXPECT_EQ(codepage_from_label(" ", " "), CODEPAGE_UNKNOWN);
}

}  // namespace
