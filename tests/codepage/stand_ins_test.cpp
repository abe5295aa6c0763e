// The stand-in table and what a character a page lacks becomes by mode.
#include <gtest/gtest.h>

#include <string>

#include "codepage/stand_ins.h"

namespace {

std::string lacking(char32_t character, lacking_mode mode) {
    char out[LACKING_TEXT_MAX];
    return std::string(out, static_cast<std::size_t>(lacking_text(character, mode, out)));
}

TEST(stand_ins, lacking_characters_by_mode) {
    struct lacking_case {
        char32_t character;
        const char* entity;
        const char* standin;
    };
    // The entity is the decimal code point: U+2116 is 8470. U+24FF and U+25A1 lie just outside the
    // box drawing and block element ranges, so they catch a range check that reaches too far.
    const lacking_case cases[] = {
        {U'\u2116', "&#8470;", "N"},      {U'\u0407', "&#1031;", "I"},     {U'\u0457', "&#1111;", "i"},
        {U'\u0404', "&#1028;", "E"},      {U'\u040E', "&#1038;", "U"},     {U'\u045E', "&#1118;", "u"},
        {U'\u0490', "&#1168;", "G"},      {U'\u20AC', "&#8364;", "EUR"},   {U'\u2026', "&#8230;", "..."},
        {U'\u00A0', "&#160;", " "},       {U'\u2014', "&#8212;", "-"},     {U'\u2013', "&#8211;", "-"},
        {U'\u00AB', "&#171;", "\""},      {U'\u201E', "&#8222;", "\""},    {U'\u2019', "&#8217;", "'"},
        {U'\u2500', "&#9472;", "-"},      {U'\u2502', "&#9474;", "|"},     {U'\u253C', "&#9532;", "+"},
        {U'\u2550', "&#9552;", "-"},      {U'\u2551', "&#9553;", "|"},     {U'\u256C', "&#9580;", "+"},
        {U'\u2557', "&#9559;", "+"},      {U'\u2593', "&#9619;", "#"},     {U'\u2122', "&#8482;", "TM"},
        {U'\u4E2D', "&#20013;", "?"},     {U'\u00FF', "&#255;", "?"},      {U'\U0010FFFF', "&#1114111;", "?"},
        {U'\u24FF', "&#9471;", "?"},      {U'\u25A1', "&#9633;", "?"},
    };
    for (const lacking_case& c : cases) {
        const unsigned number = static_cast<unsigned>(c.character);
        EXPECT_EQ(lacking(c.character, LACKING_ENTITY), c.entity) << number;
        EXPECT_EQ(lacking(c.character, LACKING_STANDIN), c.standin) << number;
        EXPECT_EQ(lacking(c.character, LACKING_QUESTION), "?") << number;
    }
}

TEST(stand_ins, escapes_and_safe_stand_ins_by_place) {
    struct place_case {
        char32_t character;
        const char* script;
        const char* css;
        const char* safe;
    };
    const place_case cases[] = {
        {U'\u00AB', "\\u00AB", "\\00AB ", "?"},       {U'\u2019', "\\u2019", "\\2019 ", "?"},
        {U'\u2116', "\\u2116", "\\2116 ", "N"},       {U'\u20AC', "\\u20AC", "\\20AC ", "EUR"},
        {U'\u2572', "\\u2572", "\\2572 ", "?"},       {U'\U0001F600', "\\uD83D\\uDE00", "\\1F600 ", "?"},
        {U'\U0010FFFF', "\\uDBFF\\uDFFF", "\\10FFFF ", "?"},
    };
    for (const place_case& c : cases) {
        const unsigned number = static_cast<unsigned>(c.character);
        EXPECT_EQ(lacking(c.character, LACKING_SCRIPT_ESCAPE), c.script) << number;
        EXPECT_EQ(lacking(c.character, LACKING_CSS_ESCAPE), c.css) << number;
        EXPECT_EQ(lacking(c.character, LACKING_SAFE_STANDIN), c.safe) << number;
    }
}

TEST(stand_ins, a_safe_stand_in_never_holds_syntax) {
    for (char32_t character = 0x80; character < 0x30000; ++character) {
        const std::string s = lacking(character, LACKING_SAFE_STANDIN);
        ASSERT_EQ(s.find_first_of("\"'`<>&\\"), std::string::npos) << static_cast<unsigned>(character);
    }
}

TEST(stand_ins, no_stand_in_makes_markup_and_all_fit) {
    for (char32_t character = 0; character < 0x30000; ++character) {
        const char* text = stand_in_text(character);
        if (text == nullptr) {
            continue;
        }
        const std::string s = text;
        ASSERT_FALSE(s.empty()) << static_cast<unsigned>(character);
        ASSERT_LE(s.size(), static_cast<std::size_t>(LACKING_TEXT_MAX));
        ASSERT_EQ(s.find_first_of("<>&"), std::string::npos) << static_cast<unsigned>(character);
        // Read as unsigned char, because a signed char of 0x80 or more would be negative and pass
        // the comparison.
        for (unsigned char c : s) {
            ASSERT_LT(c, 0x80) << static_cast<unsigned>(character);
        }
    }
}

TEST(stand_ins, byte_form_only_for_one_byte_stand_ins) {
    EXPECT_EQ(stand_in_byte(U'\u2116'), 'N');
    EXPECT_EQ(stand_in_byte(U'\u20AC'), '?');  // "EUR" does not fit a byte table
    EXPECT_EQ(stand_in_byte(U'\u0411'), '?');
}

}  // namespace
