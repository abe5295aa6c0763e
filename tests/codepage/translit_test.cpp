// Latin transliteration: every Cyrillic letter of the five pages, read
// from each page and from UTF-8, against the passport table written out
// here letter by letter.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "codepage/codepage.h"
#include "codepage/translit.h"
#include "codepage/unicode_pages.h"
#include "tests/codepage/generated_pages.h"

namespace {

// Each letter in UTF-8 and its Latin form.
const std::map<std::string, std::string>& expected_letters() {
    // Built once and returned by reference. The lookup below compares an iterator from one call
    // with end() from another, which is valid only because both calls give the same map.
    static const std::map<std::string, std::string> letters = {
        {"А", "A"},  {"Б", "B"},  {"В", "V"},  {"Г", "G"},     {"Д", "D"},  {"Е", "E"},  {"Ё", "E"},
        {"Ж", "Zh"}, {"З", "Z"},  {"И", "I"},  {"Й", "I"},     {"К", "K"},  {"Л", "L"},  {"М", "M"},
        {"Н", "N"},  {"О", "O"},  {"П", "P"},  {"Р", "R"},     {"С", "S"},  {"Т", "T"},  {"У", "U"},
        {"Ф", "F"},  {"Х", "Kh"}, {"Ц", "Ts"}, {"Ч", "Ch"},    {"Ш", "Sh"}, {"Щ", "Shch"}, {"Ъ", "Ie"},
        {"Ы", "Y"},  {"Ь", ""},   {"Э", "E"},  {"Ю", "Iu"},    {"Я", "Ia"}, {"а", "a"},  {"б", "b"},
        {"в", "v"},  {"г", "g"},  {"д", "d"},  {"е", "e"},     {"ё", "e"},  {"ж", "zh"}, {"з", "z"},
        {"и", "i"},  {"й", "i"},  {"к", "k"},  {"л", "l"},     {"м", "m"},  {"н", "n"},  {"о", "o"},
        {"п", "p"},  {"р", "r"},  {"с", "s"},  {"т", "t"},     {"у", "u"},  {"ф", "f"},  {"х", "kh"},
        {"ц", "ts"}, {"ч", "ch"}, {"ш", "sh"}, {"щ", "shch"},  {"ъ", "ie"}, {"ы", "y"},  {"ь", ""},
        {"э", "e"},  {"ю", "iu"}, {"я", "ia"},
        // Ukrainian and Belarusian
        {"Є", "Ie"}, {"є", "ie"}, {"І", "I"},  {"і", "i"},     {"Ї", "I"},  {"ї", "i"},  {"Ґ", "G"},
        {"ґ", "g"},  {"Ў", "U"},  {"ў", "u"},
        // Serbian and Macedonian, which CP 1251, ISO-8859-5 and MacCyrillic have
        {"Ђ", "D"},  {"ђ", "d"},  {"Ѓ", "G"},  {"ѓ", "g"},     {"Ѕ", "Dz"}, {"ѕ", "dz"}, {"Ј", "J"},
        {"ј", "j"},  {"Љ", "Lj"}, {"љ", "lj"}, {"Њ", "Nj"},    {"њ", "nj"}, {"Ћ", "C"},  {"ћ", "c"},
        {"Ќ", "K"},  {"ќ", "k"},  {"Џ", "Dz"}, {"џ", "dz"},
    };
    return letters;
}

// Writes the two-byte form only, which is right for U+0080 to U+07FF and so for the Cyrillic
// letters here. U+0416 gives 0xC0 | 0x10 = 0xD0 and 0x80 | 0x16 = 0x96.
std::string utf8_of(char32_t c) {
    std::string s;
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
    return s;
}

// Takes in U+0400, U+040D, U+0450 and U+045D, which the expected table does not have; a page
// holding one of them would fail the lookup instead of being passed over.
bool is_cyrillic_letter(char32_t c) { return (c >= 0x0400 && c <= 0x045F) || c == 0x0490 || c == 0x0491; }

std::string from_page(const std::string& text, int codepage, lacking_mode mode) {
    // Room for the longest replacement of each byte, so that the whole text goes through in one
    // call. The extra byte keeps the buffer from being empty for an empty text.
    std::string out(text.size() * LACKING_TEXT_MAX + 1, '\0');
    const conversion_result r = page_to_translit(text.data(), static_cast<int>(text.size()), out.data(),
                                                 static_cast<int>(out.size()), unicode_pages[codepage], mode);
    EXPECT_EQ(r.consumed, static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(r.produced));
    return out;
}

// UTF-8 fed in pieces of piece bytes.
std::string from_utf8(const std::string& text, int piece, lacking_mode mode) {
    std::string result;
    // Carries an unfinished sequence from one piece to the next, so it must live as long as the
    // whole text.
    utf8_state u;
    char out[64];
    std::size_t at = 0;
    while (at < text.size()) {
        const int count = std::min(piece, static_cast<int>(text.size() - at));
        const conversion_result r = utf8_to_translit(u, text.data() + at, count, out, sizeof out, mode);
        EXPECT_GT(r.consumed, 0);
        result.append(out, static_cast<std::size_t>(r.produced));
        // Moves on by what was taken, not by what was offered: with too little room a call may
        // leave bytes for the next one.
        at += static_cast<std::size_t>(r.consumed);
    }
    // A sequence still open at the end of the text comes out only here, as '?'.
    result.append(out, static_cast<std::size_t>(utf8_finish(u, out, sizeof out)));
    return result;
}

class translit_test : public testing::Test {
protected:
    void SetUp() override {
        // The files must be loaded first, since build_unicode_pages makes the pages from
        // codepage_data.
        ASSERT_TRUE(load_generated_pages()) << "generated code page files in " << VALTRO_CODEPAGE_DIR;
        ASSERT_TRUE(build_unicode_pages(codepage_data));
    }
};

TEST_F(translit_test, every_cyrillic_letter_of_each_page_becomes_its_table_entry) {
    const char* names[CODEPAGE_COUNT] = {"KOI-8", "CP 1251", "ISO-8859-5", "MacCyrillic", "CP 866"};
    for (int page = 0; page < CODEPAGE_COUNT; ++page) {
        int letters = 0;
        for (int b = 0x80; b <= 0xFF; ++b) {
            const char32_t c = unicode_pages[page].characters[b];
            // Undefined bytes and signs that are not letters have no entry in the table, so they
            // are skipped before the lookup.
            if (c == NO_CHARACTER || !is_cyrillic_letter(c)) continue;
            const auto found = expected_letters().find(utf8_of(c));
            ASSERT_NE(found, expected_letters().end()) << names[page] << " byte " << b << " U+" << std::hex << static_cast<unsigned>(c);
            // With entity mode a letter the transliteration does not know would come out as a
            // number reference, which is easy to tell from a wrong Latin form.
            EXPECT_EQ(from_page(std::string(1, static_cast<char>(b)), page, LACKING_ENTITY), found->second)
                << names[page] << " byte " << b;
            ++letters;
        }
        // 66 Russian letters; KOI-8 has no others, the rest add Ukrainian
        // and Belarusian (and some Serbian and Macedonian) ones.
        EXPECT_GE(letters, 66) << names[page];
    }
}

TEST_F(translit_test, ukrainian_and_belarusian_letters_are_in_the_pages_that_have_them) {
    const std::string ukrainian = "\xAA\xBA\xAF\xBF\xB2\xB3\xA5\xB4\xA1\xA2";  // Є є Ї ї І і Ґ ґ Ў ў in CP 1251
    // Written as page bytes and not taken from unicode_pages, so this also notices a page that is
    // itself wrong; the loop above reads its letters from the same pages it tests.
    EXPECT_EQ(from_page(ukrainian, CODEPAGE_1251, LACKING_ENTITY), "IeieIiIiGgUu");
    const std::string cp866 = "\xF2\xF3\xF4\xF5\xF6\xF7";  // Є є Ї ї Ў ў in CP 866
    EXPECT_EQ(from_page(cp866, CODEPAGE_866, LACKING_ENTITY), "IeieIiUu");
}

TEST_F(translit_test, every_letter_from_utf8_in_every_piece_size_matches_the_table) {
    std::string text;
    std::string expected;
    for (const auto& [letter, latin] : expected_letters()) {
        // A two-byte letter and a space make units of three bytes, so most piece sizes drift
        // through them and cut letters at changing places. The space also shows that the soft sign
        // gives nothing at all, not a replacement.
        text += letter + " ";
        expected += latin + " ";
    }
    for (int piece = 1; piece <= 7; ++piece) {
        EXPECT_EQ(from_utf8(text, piece, LACKING_ENTITY), expected) << "pieces of " << piece;
    }
}

TEST_F(translit_test, output_is_ascii_and_other_characters_go_by_the_lacking_mode) {
    struct case_row {
        std::string utf8;
        lacking_mode mode;
        std::string expected;
    };
    // The mode applies to valid characters that have no Latin form. Broken bytes become '?' even
    // in entity mode, and the D0 at the end does so only through utf8_finish. A byte order mark at
    // the start is dropped. The literal after FF is split because b would otherwise be read as
    // another hex digit.
    const case_row cases[] = {
        {"Щука — «рыба»", LACKING_ENTITY, "Shchuka &#8212; &#171;ryba&#187;"},
        {"Щука — «рыба»", LACKING_STANDIN, "Shchuka - \"ryba\""},
        {"Щука — «рыба»", LACKING_QUESTION, "Shchuka ? ?ryba?"},
        {"\xEF\xBB\xBFКиев", LACKING_ENTITY, "Kiev"},
        {"Подъезд Объём", LACKING_ENTITY, "Podieezd Obieem"},
        {"a\xD0", LACKING_ENTITY, "a?"},
        {"\xFF" "b", LACKING_ENTITY, "?b"},
    };
    for (const case_row& row : cases) {
        const std::string out = from_utf8(row.utf8, 3, row.mode);
        EXPECT_EQ(out, row.expected) << row.utf8;
        // The cast matters where char is signed: a high byte would be negative and seem to be
        // below 0x80.
        for (char ch : out) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << row.utf8;
    }
}

TEST_F(translit_test, a_letter_that_does_not_fit_is_left_for_the_next_call) {
    const std::string text = "\xD9\xE0";  // Щ а in CP 1251
    char out[8];
    // Four bytes are needed for Shch and only three are free, so the letter is not begun and its
    // byte stays with the caller.
    const conversion_result short_room =
        page_to_translit(text.data(), 2, out, 3, unicode_pages[CODEPAGE_1251], LACKING_ENTITY);
    EXPECT_EQ(short_room.consumed, 0);
    EXPECT_EQ(short_room.produced, 0);
    // Exactly enough for Shch and a, which also shows that the last free byte gets used.
    const conversion_result room =
        page_to_translit(text.data(), 2, out, 5, unicode_pages[CODEPAGE_1251], LACKING_ENTITY);
    EXPECT_EQ(room.consumed, 2);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(room.produced)), "Shcha");
    utf8_state u;
    const std::string utf8 = "Щ";
    const conversion_result r = utf8_to_translit(u, utf8.data(), 2, out, 3, LACKING_ENTITY);
    EXPECT_EQ(r.consumed, 1);  // the lead byte is taken, the letter waits
    EXPECT_EQ(r.produced, 0);
    // Only the second byte is passed, because u already holds the lead byte; sending both again
    // would break the sequence.
    const conversion_result rest = utf8_to_translit(u, utf8.data() + 1, 1, out, 8, LACKING_ENTITY);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(rest.produced)), "Shch");
}

// 20127 is the number of the us-ascii code page. As a server page it has no meaning of its own
// here and ends up as CP 866, so the two lookups must not be swapped.
TEST(translit_number, twenty_one_twenty_seven_names_the_transliteration_for_clients_only) {
    EXPECT_EQ(client_codepage_from_number(20127), CODEPAGE_TRANSLIT);
    EXPECT_EQ(codepage_from_number(20127), CODEPAGE_866);
    EXPECT_EQ(client_codepage_from_number(0), CODEPAGE_KOI8);
    EXPECT_EQ(client_codepage_from_number(65001), CODEPAGE_UTF8);
    EXPECT_STREQ(charset_names[CODEPAGE_TRANSLIT], "us-ascii");
}

}  // namespace
