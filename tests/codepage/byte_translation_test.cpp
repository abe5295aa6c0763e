// Every byte translation method gives exactly the plain table look-up, on
// every byte value, alignment and length, and touches nothing else.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codepage/byte_translation.h"
#include "codepage/codepage.h"
#include "tests/codepage/generated_pages.h"

namespace {

constexpr int MAX_LENGTH = 300;
constexpr int ALIGNMENTS = 64;  // covers every offset within the widest vector, twice
constexpr int GUARD = 40;       // bytes watched on each side of a block
constexpr unsigned SEED = 20240613;

struct named_table {
    std::string name;
    byte_table table;
};

byte_table identity_table() {
    byte_table t{};
    for (int b = 0; b < 256; ++b) t[b] = static_cast<std::uint8_t>(b);
    return t;
}

byte_table random_table(std::mt19937& rng, bool keep_lower_half) {
    byte_table t = identity_table();
    std::uniform_int_distribution<int> any_byte(0, 255);
    for (int b = keep_lower_half ? 128 : 0; b < 256; ++b) t[b] = static_cast<std::uint8_t>(any_byte(rng));
    return t;
}

// Random tables, tables that keep bytes 0..127 (the vector versions take a
// shorter way for those), tables that miss keeping them by one byte, and
// the real tables of the generated code page files.
std::vector<named_table> test_tables() {
    std::mt19937 rng(SEED);
    std::vector<named_table> tables;
    for (int i = 0; i < 4; ++i) tables.push_back({"random " + std::to_string(i), random_table(rng, false)});
    for (int i = 0; i < 4; ++i) tables.push_back({"random upper " + std::to_string(i), random_table(rng, true)});
    for (int b : {0, 127, 128, 255}) {
        byte_table t = identity_table();
        t[b] = static_cast<std::uint8_t>(b ^ 0x55);
        tables.push_back({"identity but byte " + std::to_string(b), t});
    }
    if (load_generated_pages()) {
        const translation_tables real = make_tables(CODEPAGE_KOI8, codepage_data);
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            tables.push_back({"response " + std::to_string(f), real.response_tables[f]});
            tables.push_back({"request " + std::to_string(f), real.request_tables[f]});
        }
    }
    return tables;
}

// Text of every byte value, laid out differently for each case.
std::vector<unsigned char> case_bytes(int length, int alignment) {
    std::vector<unsigned char> bytes(ALIGNMENTS + MAX_LENGTH + 2 * GUARD);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 97 + length * 13 + alignment);
    }
    return bytes;
}

// The first difference from the plain look-up, or "" when there is none.
std::string check_one(byte_translator translate, const byte_table& table, int length, int alignment) {
    std::vector<unsigned char> bytes = case_bytes(length, alignment);
    std::vector<unsigned char> expected = bytes;
    const int start = GUARD + alignment;
    for (int i = start; i < start + length; ++i) expected[i] = table[expected[i]];
    translate(bytes.data() + start, static_cast<std::size_t>(length), table);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != expected[i]) {
            return "length " + std::to_string(length) + " alignment " + std::to_string(alignment) + ": byte " +
                   std::to_string(static_cast<int>(i) - start) + " is " + std::to_string(bytes[i]) + ", not " +
                   std::to_string(expected[i]);
        }
    }
    return "";
}

std::string first_fault(byte_translator translate, const byte_table& table) {
    for (int length = 0; length <= MAX_LENGTH; ++length) {
        for (int alignment = 0; alignment < ALIGNMENTS; ++alignment) {
            std::string fault = check_one(translate, table, length, alignment);
            if (!fault.empty()) return fault;
        }
    }
    return "";
}

void expect_plain_look_up(const char* method, byte_translator translate) {
    for (const named_table& t : test_tables()) {
        EXPECT_EQ(first_fault(translate, t.table), "") << method << " with table " << t.name;
    }
}

TEST(byte_translation, the_real_tables_are_among_the_cases) {
    EXPECT_EQ(test_tables().size(), 12u + 2 * CODEPAGE_COUNT) << "generated code page files not found";
}

TEST(byte_translation, every_method_equals_the_plain_look_up) {
    int usable = 0;
    for (const translation_method& m : translation_methods()) {
        if (!m.usable()) continue;
        ++usable;
        expect_plain_look_up(m.name, m.translate);
    }
    EXPECT_GE(usable, 1);
}

TEST(byte_translation, the_chosen_method_equals_the_plain_look_up) {
    expect_plain_look_up("translate_bytes", translate_bytes);
}

// A whole block of one value, for each value: a lane that looks up the
// wrong row shows even where mixed text would hide it.
TEST(byte_translation, blocks_of_one_value) {
    std::mt19937 rng(SEED + 1);
    const byte_table table = random_table(rng, false);
    for (const translation_method& m : translation_methods()) {
        if (!m.usable()) continue;
        for (int v = 0; v < 256; ++v) {
            std::vector<unsigned char> block(MAX_LENGTH, static_cast<unsigned char>(v));
            m.translate(block.data(), block.size(), table);
            ASSERT_EQ(block, std::vector<unsigned char>(MAX_LENGTH, table[v])) << m.name << " value " << v;
        }
    }
}

TEST(byte_translation, the_portable_method_comes_first_and_runs_everywhere) {
    ASSERT_FALSE(translation_methods().empty());
    EXPECT_EQ(translation_methods()[0].translate, translate_bytes_portable);
    EXPECT_TRUE(translation_methods()[0].usable());
}

}  // namespace
