// The streaming UTF-8 decoder and encoder: invalid input, sequences split
// at every byte, and output room of every size.
#include <gtest/gtest.h>

#include <string>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "codepage/utf8_conversion.h"

namespace {

// Built once from the iconv map, so the tests in this file need no page files and no fixture. The
// reference stays valid for the whole run.
const unicode_page& cp1251() {
    static const unicode_page page = [] {
        unicode_page p;
        make_unicode_page(iconv_unicode_maps[CODEPAGE_1251], p);
        return p;
    }();
    return page;
}

// The text fed in pieces of the given sizes (the last repeated), with
// output room out_room per call, as a relay would over several receives.
std::string decoded(const std::string& text, std::size_t piece, int out_room, lacking_mode mode = LACKING_ENTITY) {
    std::string result;
    // One state for all pieces: it holds the start of a sequence whose rest comes with the next
    // piece.
    utf8_state u;
    std::string out(static_cast<std::size_t>(out_room), '\0');
    std::size_t at = 0;
    int calls = 0;
    while (at < text.size()) {
        const int count = static_cast<int>(std::min(piece, text.size() - at));
        const conversion_result r = utf8_to_page(u, text.data() + at, count, out.data(), out_room, cp1251(), mode);
        result.append(out.data(), static_cast<std::size_t>(r.produced));
        at += static_cast<std::size_t>(r.consumed);
        // With room for the longest replacement, a call that neither takes nor writes anything
        // would repeat forever. Smaller rooms may stall legitimately, so for them only the limit
        // on calls ends the loop.
        if (++calls > 100000 || (r.consumed == 0 && r.produced == 0 && out_room >= LACKING_TEXT_MAX)) {
            ADD_FAILURE() << "no progress at " << at;
            break;
        }
    }
    const int end = utf8_finish(u, out.data(), out_room);
    result.append(out.data(), static_cast<std::size_t>(end));
    return result;
}

// The piece is longer than the text, so the decoder gets everything in one call, with room for the
// longest replacement of each byte. The added ones keep piece and room above zero for an empty
// text.
std::string whole(const std::string& text, lacking_mode mode = LACKING_ENTITY) {
    return decoded(text, text.size() + 1, static_cast<int>(text.size()) * LACKING_TEXT_MAX + 1, mode);
}

TEST(utf8_decoding, invalid_input_becomes_one_replacement_per_broken_part) {
    struct invalid_case {
        const char* what;
        std::string in;
        std::string expected;  // CP 1251
    };
    // One '?' stands for the longest start of a valid sequence. E2 82 could still have become the
    // euro sign, so it gives one. In E0 80 80 the second byte is already impossible, as E0 needs
    // A0 to BF there; E0 gives one and each stray 80 another, three in all. ED A0 and F4 90 fail
    // at the second byte in the same way. C0, C1, F5 and FF can start nothing. The split literals
    // keep a following A from being read as a hex digit.
    const invalid_case cases[] = {
        {"valid two-byte letter", "\xD0\x90", "\xC0"},
        {"valid three-byte euro", "\xE2\x82\xAC", "\x88"},
        {"truncated at the end", "\xD0", "?"},
        {"truncated three-byte at the end", "\xE2\x82", "?"},
        {"truncated before ASCII", "\xD0" "A", "?A"},
        {"truncated before a lead byte", "\xE2\x82\xD0\x90", "?\xC0"},
        {"overlong two-byte", "\xC0\x80", "??"},
        {"overlong C1", "\xC1\xBF", "??"},
        {"overlong three-byte", "\xE0\x80\x80", "???"},
        {"overlong four-byte", "\xF0\x80\x80\x80", "????"},
        {"surrogate", "\xED\xA0\x80", "???"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"lead byte F5", "\xF5\x80", "??"},
        {"lead byte FF", "\xFF" "A", "?A"},
        {"stray continuation", "\x80\xBF", "??"},
        {"four-byte valid, lacking", "\xF0\x9F\x98\x80", "&#128512;"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "&#1114111;"},
        {"lowest three-byte", "\xE0\xA0\x80", "&#2048;"},
        {"NUL passes", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const invalid_case& c : cases) {
        EXPECT_EQ(whole(c.in), c.expected) << c.what;
    }
}

TEST(utf8_decoding, lacking_characters_follow_the_mode) {
    struct mode_case {
        const char* in;
        lacking_mode mode;
        const char* expected;
    };
    // Box drawing and the Chinese letter are not in CP 1251; No sign and
    // the dash are.
    const mode_case cases[] = {
        {"\xE2\x94\x80", LACKING_ENTITY, "&#9472;"}, {"\xE2\x94\x80", LACKING_STANDIN, "-"},
        {"\xE2\x94\x80", LACKING_QUESTION, "?"},     {"\xE4\xB8\xAD", LACKING_STANDIN, "?"},
        {"\xE2\x84\x96", LACKING_QUESTION, "\xB9"},  {"\xE2\x80\x94", LACKING_STANDIN, "\x97"},
    };
    for (const mode_case& c : cases) {
        EXPECT_EQ(whole(c.in, c.mode), c.expected) << c.in << " mode " << c.mode;
    }
}

// Valid and invalid sequences of every length, lacking characters, ASCII
// runs longer than eight bytes.
std::string mixed_text() {
    // Ends in a lone lead byte, so the expected output is complete only when utf8_finish is called
    // after the last piece.
    return "Съешь же ещё этих мягких французских булок € — №5 \xF0\x9F\x98\x80 \xE2\x94\x80 "
           "plain ascii run of text \xD0 \xE2\x82 \xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF end\xD0";
}

TEST(utf8_decoding, split_at_every_byte_gives_the_same_output) {
    const std::string text = mixed_text();
    const std::string expected = whole(text);
    for (std::size_t piece = 1; piece <= 9; ++piece) {
        EXPECT_EQ(decoded(text, piece, 64), expected) << "pieces of " << piece;
    }
    // Splits 0 and text.size() are included, so a call with a count of zero is covered too and
    // must not disturb the state.
    for (std::size_t split = 0; split <= text.size(); ++split) {
        utf8_state u;
        std::string out(text.size() * LACKING_TEXT_MAX, '\0');
        const conversion_result first = utf8_to_page(u, text.data(), static_cast<int>(split), out.data(),
                                                     static_cast<int>(out.size()), cp1251(), LACKING_ENTITY);
        // A sequence cut by the split still counts as taken, because its first bytes move into u;
        // the second call starts at the split and must not repeat them.
        ASSERT_EQ(first.consumed, static_cast<int>(split));
        const conversion_result second =
            utf8_to_page(u, text.data() + split, static_cast<int>(text.size() - split), out.data() + first.produced,
                         static_cast<int>(out.size()) - first.produced, cp1251(), LACKING_ENTITY);
        // Room for one byte is enough, as an unfinished sequence becomes a single '?'.
        const int end = utf8_finish(u, out.data() + first.produced + second.produced, 1);
        out.resize(static_cast<std::size_t>(first.produced + second.produced + end));
        ASSERT_EQ(out, expected) << "split at " << split;
    }
}

// One byte per call never reaches the sixteen-byte blocks, so it is the
// reference for texts that do. Each fragment sits at every place of a
// block and across the border of two, inside Cyrillic text: invalid
// bytes, lacking characters, characters of each lead the blocks take.
TEST(utf8_decoding, blocks_give_what_byte_at_a_time_gives) {
    const std::string letters = "Съешь же ещё этих мягких французских булок да выпей чаю";
    // Next to broken sequences there are valid characters that CP 1251 has, such as C2 AB and D2
    // 90, and valid ones it lacks, such as D0 8D and DF BF, so one lead byte occurs with both
    // outcomes.
    const std::string fragments[] = {
        "\xD0",         "\xD0" "A",      "\xD1",         "\x80",          "\xBF\xBF",   "\xC0\x80",
        "\xC2\x80",    "\xC2\xBF",     "\xC2\xAB",    "\xD1\xA0",     "\xD1\x9F",   "\xD0\x80",
        "\xD0\x8D",    "\xD2\x90",     "\xDF\xBF",    "\xE2\x80\x94", "\xE2\x80",   "\xED\xA0\x80",
        "\xF0\x9F\x98\x80", "\xFF", "A", "\xC2\xA0\xC2\xBB", std::string(1, '\0'), "\xD0\xD0\x90"};
    for (const std::string& fragment : fragments) {
        for (std::size_t at = 0; at < 40; ++at) {
            // The cut is made by bytes, so it may fall inside a two-byte letter. Place 1, for
            // example, leaves a lone D0 in front of the fragment, which adds a second broken
            // sequence or joins with the fragment.
            const std::string text = letters.substr(0, at) + fragment + letters + letters;
            ASSERT_EQ(whole(text), decoded(text, 1, 64)) << "fragment at " << at;
            // Pieces of 17 are one longer than a block, so the blocks start at other places each
            // time and a sequence may be open between calls. The room of 40 also forces stops
            // before a piece is used up.
            ASSERT_EQ(decoded(text, 17, 40, LACKING_STANDIN), decoded(text, 1, 64, LACKING_STANDIN)) << at;
        }
    }
}

TEST(utf8_decoding, small_output_room_takes_only_what_fits) {
    const std::string text = mixed_text();
    const std::string expected = whole(text);
    for (int room = LACKING_TEXT_MAX; room <= 20; ++room) {
        EXPECT_EQ(decoded(text, text.size(), room), expected) << "room " << room;
    }
    // A reference that does not fit is not begun: nothing is taken.
    utf8_state u;
    char out[4];
    // The reference &#128512; needs nine bytes and four are free. The first three input bytes only
    // go into the state; the fourth would complete the character and so is refused. The caller
    // must offer that byte again with more room.
    const conversion_result r = utf8_to_page(u, "\xF0\x9F\x98\x80", 4, out, 4, cp1251(), LACKING_ENTITY);
    EXPECT_EQ(r.consumed, 3);
    EXPECT_EQ(r.produced, 0);
    EXPECT_EQ(u.needed, 1);
}

TEST(utf8_decoding, finish_without_room_keeps_the_carry) {
    utf8_state u;
    char out[1];
    utf8_to_page(u, "\xD0", 1, out, 1, cp1251(), LACKING_ENTITY);
    // Returning 0 here means that nothing was written, not that nothing is pending. The next call
    // with room writes the '?' and clears the state, so the third one has nothing left to give.
    EXPECT_EQ(utf8_finish(u, out, 0), 0);
    EXPECT_EQ(utf8_finish(u, out, 1), 1);
    EXPECT_EQ(out[0], '?');
    EXPECT_EQ(utf8_finish(u, out, 1), 0);
}

TEST(utf8_encoding, small_output_room_never_splits_a_character) {
    std::string text;
    for (int b = 0; b < 256; ++b) {
        text += static_cast<char>(b);
    }
    text += text;
    // A byte of the page takes at most three bytes in UTF-8, so this holds the whole result in one
    // call.
    std::string expected(text.size() * 3, '\0');
    const conversion_result all = page_to_utf8(text.data(), static_cast<int>(text.size()), expected.data(),
                                               static_cast<int>(expected.size()), cp1251());
    ASSERT_EQ(all.consumed, static_cast<int>(text.size()));
    expected.resize(static_cast<std::size_t>(all.produced));
    for (int room = 1; room <= 12; ++room) {
        std::string result;
        std::string out(static_cast<std::size_t>(room), '\0');
        std::size_t at = 0;
        while (at < text.size()) {
            const conversion_result r = page_to_utf8(text.data() + at, static_cast<int>(text.size() - at), out.data(),
                                                     room, cp1251());
            // Taking nothing is how the encoder reports that the next character does not fit. Room
            // 1 stops at 0x80, the first byte with a two-byte form, and room 2 at 0x82, the first
            // with a three-byte form.
            if (r.consumed == 0) {
                // Only a three-byte form may not fit in fewer than three bytes.
                ASSERT_LT(room, 3) << "at " << at;
                break;
            }
            result.append(out.data(), static_cast<std::size_t>(r.produced));
            at += static_cast<std::size_t>(r.consumed);
        }
        // For rooms 1 and 2 the loop ended early, so there is only a partial result to compare.
        if (room >= 3) {
            EXPECT_EQ(result, expected) << "room " << room;
        }
    }
}

// Long texts in every output room around what the groups of sixteen need:
// the same bytes as one byte per call, never a character split, nothing
// written past the room. Three-byte forms (dashes, quotes) fill a group's
// room most.
TEST(utf8_encoding, groups_give_what_byte_at_a_time_gives_in_any_room) {
    const std::string three_byte_forms = "\x84\x85\x86\x87\x89\x8B\x91\x92\x93\x94\x95\x96\x97\x99\x9B\xB9";
    std::string text;
    // A fixed seed and unsigned arithmetic that wraps give the same text on each run, so a failure
    // can be repeated.
    std::uint32_t seed = 3;
    for (int k = 0; k < 600; ++k) {
        seed = seed * 1664525u + 1013904223u;
        // Mostly letters, now and then anything, and a stretch of dashes.
        text += static_cast<char>(seed >> 29 == 0 ? seed >> 8 : 0xC0 + (seed >> 26));
    }
    // The stretch is 48 bytes long, so wherever the groups of sixteen begin, at least two fall
    // wholly inside it. Each of those needs 48 bytes of output, the most a group can take.
    text.insert(200, three_byte_forms + three_byte_forms + three_byte_forms);
    std::string expected;
    for (char b : text) {
        char out[4];
        const conversion_result r = page_to_utf8(&b, 1, out, 4, cp1251());
        expected.append(out, static_cast<std::size_t>(r.produced));
    }
    // Larger than the 48 bytes one group can produce, so a whole group written too far still lands
    // in memory the test owns and can check.
    constexpr std::size_t GUARD = 64;
    // Starts at 3 because every character then fits an empty buffer and each call must make
    // progress. The upper end leaves room for two full groups of three-byte forms, 96 bytes, and a
    // rest.
    for (int room = 3; room <= 120; ++room) {
        std::string result;
        std::string out(static_cast<std::size_t>(room) + GUARD, '#');
        for (std::size_t at = 0; at < text.size();) {
            const conversion_result r =
                page_to_utf8(text.data() + at, static_cast<int>(text.size() - at), out.data(), room, cp1251());
            ASSERT_GT(r.consumed, 0) << "room " << room;
            ASSERT_LE(r.produced, room);
            // The guard is filled once per room and not renewed, so a stray write stays visible in
            // the checks after it.
            ASSERT_EQ(out.substr(static_cast<std::size_t>(room)), std::string(GUARD, '#')) << "room " << room;
            result.append(out.data(), static_cast<std::size_t>(r.produced));
            at += static_cast<std::size_t>(r.consumed);
        }
        ASSERT_EQ(result, expected) << "room " << room;
    }
}

TEST(utf8_decoding, blocks_write_nothing_past_the_room) {
    std::string text;
    for (int k = 0; k < 40; ++k) text += "Съешь «ещё» этих мягких булок ";
    const std::string expected = whole(text);
    constexpr std::size_t GUARD = 64;
    // Below LACKING_TEXT_MAX a call might rightly take nothing, and the check for progress would
    // not hold.
    for (int room = LACKING_TEXT_MAX; room <= 80; ++room) {
        std::string result;
        utf8_state u;
        std::string out(static_cast<std::size_t>(room) + GUARD, '#');
        for (std::size_t at = 0; at < text.size();) {
            const conversion_result r = utf8_to_page(u, text.data() + at, static_cast<int>(text.size() - at),
                                                     out.data(), room, cp1251(), LACKING_ENTITY);
            ASSERT_GT(r.consumed, 0) << "room " << room;
            ASSERT_EQ(out.substr(static_cast<std::size_t>(room)), std::string(GUARD, '#')) << "room " << room;
            result.append(out.data(), static_cast<std::size_t>(r.produced));
            at += static_cast<std::size_t>(r.consumed);
        }
        // Compared without utf8_finish: the text ends in a space, so no sequence is left open in
        // u.
        ASSERT_EQ(result, expected) << "room " << room;
    }
}

TEST(utf8_encoding, undefined_bytes_become_the_replacement) {
    // 0x98 is the one byte CP 1251 leaves undefined.
    char out[8];
    // The replacement is a plain one-byte '?', as in the decoder, and not the three-byte U+FFFD;
    // the letter after it must be converted as usual.
    const conversion_result r = page_to_utf8("\x98\xC0", 2, out, 8, cp1251());
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(r.produced)), "?\xD0\x90");
}

}  // namespace
