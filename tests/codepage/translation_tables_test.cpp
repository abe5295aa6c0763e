/*
 * Checks how make_tables derives byte tables from a client page and a set of page files, and how
 * translate_block applies them to a block in place. One call of make_tables serves one client page
 * t and gives a response and a request table for each server page f. translate_block then takes
 * the table by direction, 1 for responses and 2 for requests, and the row by server page. The rule
 * tests use made-up files, so that an expected value follows from a rule and not from real page
 * contents. The block tests fill the tables by hand with simple shifts and do not depend on
 * make_tables.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codepage/codepage.h"
#include "control/settings.h"

namespace {

using file_set = std::array<codepage_file, CODEPAGE_FILE_COUNT>;
using byte_table = std::array<std::uint8_t, 256>;

// Files that are no real code pages at all, with repeated values, so that
// only the rules, not the contents, can make a table an identity.
file_set scrambled_files() {
    file_set files{};
    for (int index = 0; index < CODEPAGE_FILE_COUNT; ++index) {
        for (int n = 0; n < CODEPAGE_FILE_SIZE; ++n) {
            // Values run from 40 to 239 and repeat after 200 positions, since 7 and 200 have no
            // common factor. Position 0 of file 0 holds 43, for example. A lookup through such
            // files would not lead back to the same byte, so identity has to come from a rule.
            files[index][n] = static_cast<std::uint8_t>((n * 7 + index * 61 + 3) % 200 + 40);
        }
    }
    return files;
}

std::string table_name(const char* set, int f, int t) {
    return std::string(set) + "[" + std::to_string(f) + "] for client " + std::to_string(t);
}

// ASSERT leaves only this function, so one bad table gives one message and the caller goes on to
// its next table.
void expect_identity(const byte_table& table, const std::string& name) {
    for (int b = 0; b < 256; ++b) {
        ASSERT_EQ(table[b], b) << name << " byte " << b;
    }
}

TEST(translation_tables, same_page_on_both_sides_is_identity) {
    const file_set files = scrambled_files();
    for (int t = 0; t < CODEPAGE_COUNT; ++t) {
        const translation_tables tables = make_tables(t, files);
        // Here t is both the client page and the server row, the one pairing where nothing may
        // change in either direction.
        expect_identity(tables.response_tables[t], table_name("R", t, t));
        expect_identity(tables.request_tables[t], table_name("Q", t, t));
    }
}

TEST(translation_tables, control_bytes_never_change) {
    const file_set files = scrambled_files();
    for (int t = 0; t < CODEPAGE_COUNT; ++t) {
        const translation_tables tables = make_tables(t, files);
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            // The files do not cover these 32 bytes: position n in a file stands for byte n + 32.
            for (int b = 0; b < 32; ++b) {
                EXPECT_EQ(tables.response_tables[f][b], b) << table_name("R", f, t);
                EXPECT_EQ(tables.request_tables[f][b], b) << table_name("Q", f, t);
            }
        }
    }
}

TEST(translation_tables, rules_for_each_pair_of_pages) {
    // All other entries stay 0, so in the user's file only the two positions set below hold a CP
    // 866 letter.
    file_set files{};
    // The user's page (3) against CP 866 (4): the CP 866 value 0x80 sits,
    // lowest first, at 0xC1 and 0xC5 of the user's file.
    files[CODEPAGE_USER][0xC1] = 0x80;
    // A second position for the same value makes the choice visible. Position 0xC5 is byte 0xE5
    // and also leads to 0x80, but the way back from 0x80 must give 0xE1, which is position 0xC1
    // plus 32.
    files[CODEPAGE_USER][0xC5] = 0x80;

    // One lookup: for client page t and server page f, the given byte of the chosen table must
    // hold expected.
    struct rule_case {
        const char* what;
        int t;
        int f;
        bool response;
        int byte;
        int expected;
    };
    const rule_case cases[] = {
        {"server uses CP 866: to the client's lowest position", CODEPAGE_USER, 4, true, 0x80, 0xE1},
        {"server uses CP 866, request", CODEPAGE_USER, 4, false, 0xE5, 0x80},
        {"client uses CP 866", 4, CODEPAGE_USER, true, 0xE5, 0x80},
        {"client uses CP 866, request to the server's lowest position", 4, CODEPAGE_USER, false, 0x80, 0xE1},
        {"CP 866 letter with no client position becomes '?'", CODEPAGE_USER, 4, true, 0x81, '?'},
        {"a letter the server lacks keeps its byte in a request", 4, CODEPAGE_USER, false, 0x95, 0x95},
        {"CP 866 No sign with no client position becomes N", CODEPAGE_USER, 4, true, 0xFC, 'N'},
        {"ASCII value with no position passes", CODEPAGE_USER, 4, true, 0x41, 0x41},
        {"the user's letter into KOI-8 through CP 866", 0, CODEPAGE_USER, true, 0xE1, 0xE1},
        {"a KOI-8 letter the user's page lacks keeps its byte in a request", 0, CODEPAGE_USER, false, 0xE2, 0xE2},
        {"copyright sign from CP 1251 to KOI-8, which CP 866 lacks", 0, 1, true, 0xA9, 0xBF},
        {"degree sign from CP 1251 to KOI-8", 0, 1, true, 0xB0, 0x9C},
        {"middle dot from KOI-8 to CP 1251", 1, 0, true, 0x9E, 0xB7},
        {"guillemet from CP 1251 to KOI-8, which KOI-8 lacks, is a stand-in", 0, 1, true, 0xAB, '"'},
        {"KOI-8 box line the server lacks keeps its byte in a request", 0, 1, false, 0x81, 0x81},
        {"section sign from ISO-8859-5 to CP 1251", 1, 2, true, 0xFD, 0xA7},
    };
    for (const rule_case& c : cases) {
        const translation_tables tables = make_tables(c.t, files);
        const auto& table = c.response ? tables.response_tables[c.f] : tables.request_tables[c.f];
        EXPECT_EQ(table[c.byte], c.expected) << c.what;
    }
}

TEST(translation_tables, unknown_client_page_counts_as_cp866) {
    const file_set files = scrambled_files();
    const translation_tables cp866 = make_tables(CODEPAGE_866, files);
    // One below the valid range, one above it, and a code page number passed where an index
    // belongs.
    for (int t : {-1, CODEPAGE_TRANSLIT + 1, 1251}) {
        const translation_tables tables = make_tables(t, files);
        EXPECT_EQ(tables.response_tables, cp866.response_tables) << "client " << t;
        EXPECT_EQ(tables.request_tables, cp866.request_tables) << "client " << t;
    }
}

// A UTF-8 side is converted through the Unicode pages; the byte tables
// must not touch its bytes, whatever the files hold.
TEST(translation_tables, utf8_and_latin_letter_clients_get_identity_tables_for_every_server_page) {
    const file_set files = scrambled_files();
    // Neither client has a single-byte page to map to, so even the scrambled files must leave all
    // 256 bytes as they are.
    for (int t : {CODEPAGE_UTF8, CODEPAGE_TRANSLIT}) {
        const translation_tables tables = make_tables(t, files);
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            expect_identity(tables.response_tables[f], table_name("R", f, t));
            expect_identity(tables.request_tables[f], table_name("Q", f, t));
        }
    }
}

TEST(translation_tables, a_utf8_server_page_has_no_byte_table_and_its_block_stays) {
    const translation_tables tables = make_tables(CODEPAGE_KOI8, scrambled_files());
    EXPECT_EQ(translation_table(1, CODEPAGE_UTF8, tables), nullptr);
    EXPECT_EQ(translation_table(2, CODEPAGE_UTF8, tables), nullptr);
    // Two Cyrillic letters in UTF-8. The tables are for a KOI-8 client, so taking some row by
    // mistake would be likely to alter these high bytes.
    std::string block = "\xD0\x81\xD0\xB6 text";
    const std::string before = block;
    translate_block(block.data(), static_cast<int>(block.size()), 1, CODEPAGE_UTF8, tables);
    translate_block(block.data(), static_cast<int>(block.size()), 2, CODEPAGE_UTF8, tables);
    EXPECT_EQ(block, before);
}

class translate_block_test : public testing::Test {
protected:
    // Response tables add f + 1 and request tables subtract it, modulo 256. No byte maps to
    // itself, so an untouched byte shows, and the size and sign of the shift tell which table was
    // used.
    void SetUp() override {
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            for (int b = 0; b < 256; ++b) {
                tables_.response_tables[f][b] = static_cast<std::uint8_t>(b + 1 + f);
                tables_.request_tables[f][b] = static_cast<std::uint8_t>(b - 1 - f);
            }
        }
        for (int b = 0; b < 256; ++b) {
            block_[b] = static_cast<char>(b);
        }
    }

    // Always passes the full copy of 256 bytes, whatever the count, so the caller can also check
    // the bytes after count.
    std::string translated(int count, int direction, int codepage) {
        std::string copy = block_;
        translate_block(copy.data(), count, direction, codepage, tables_);
        return copy;
    }

    translation_tables tables_;
    // Needs its full length from the start, because SetUp writes by index.
    std::string block_ = std::string(256, '\0');
};

TEST_F(translate_block_test, direction_picks_the_table_and_codepage_the_row) {
    const std::string response = translated(256, 1, CODEPAGE_ISO88595);
    const std::string request = translated(256, 2, CODEPAGE_ISO88595);
    for (int b = 0; b < 256; ++b) {
        // ISO-8859-5 is row 2, so the shift is 2 + 1 = 3; byte 254 becomes 1.
        ASSERT_EQ(static_cast<std::uint8_t>(response[b]), static_cast<std::uint8_t>(b + 3)) << b;
        ASSERT_EQ(static_cast<std::uint8_t>(request[b]), static_cast<std::uint8_t>(b - 3)) << b;
    }
}

TEST_F(translate_block_test, exactly_count_bytes_change) {
    // Around the groups of eight the loop works in.
    for (int count : {1, 7, 8, 9, 15, 16, 17, 255}) {
        // KOI-8 is row 0, so a translated byte is one higher. Counts 1 and 7 stay below one group,
        // 8 and 16 fill groups exactly, and the others leave a rest to be handled singly.
        const std::string result = translated(count, 1, CODEPAGE_KOI8);
        for (int b = 0; b < count; ++b) {
            ASSERT_EQ(static_cast<std::uint8_t>(result[b]), static_cast<std::uint8_t>(b + 1)) << count << " at " << b;
        }
        EXPECT_EQ(result.substr(count), block_.substr(count)) << "count " << count;
    }
}

TEST_F(translate_block_test, leaves_block_alone) {
    struct unchanged_case {
        const char* what;
        int count;
        int direction;
        int codepage;
    };
    // Each row has one bad argument and keeps the others valid, so a missing check on that
    // argument shows by itself. CODEPAGE_COUNT is the first index past the last row.
    const unchanged_case cases[] = {
        {"direction 0", 256, 0, CODEPAGE_1251}, {"direction 3", 256, 3, CODEPAGE_1251},
        {"count 0", 0, 1, CODEPAGE_1251},       {"negative count", -5, 2, CODEPAGE_1251},
        {"codepage 5", 256, 1, CODEPAGE_COUNT}, {"codepage -1", 256, 2, -1},
    };
    for (const unchanged_case& c : cases) {
        EXPECT_EQ(translated(c.count, c.direction, c.codepage), block_) << c.what;
    }
}

TEST(translate_block_settings, unbuilt_tables_leave_block_alone) {
    // build_tables has not run on this record, so current_tables() is null and translate_block
    // must take that as nothing to do.
    settings_record s;
    std::string block = "\xC1\xC2\xC3 text";
    const std::string before = block;
    translate_block(block.data(), static_cast<int>(block.size()), 1, CODEPAGE_1251, s.current_tables());
    EXPECT_EQ(block, before);
}

}  // namespace
