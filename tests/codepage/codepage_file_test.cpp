/*
 * Checks how page numbers become indices, how load_codepage_file fills the global codepage_data,
 * and how from_cp866 searches a page backwards. Position n of a page stands for character n + 32,
 * so 224 bytes cover 32 to 255. The file tests write their input with write_file, load it, and
 * then look at codepage_data, which the fixture zeroes before each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codepage/codepage.h"

namespace {

class codepage_file_test : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's directories.
        directory_ = std::filesystem::temp_directory_path() /
                     ("valtro_codepage_" + std::to_string(getpid()) + "_" +
                      testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory_);
        // The pages are global and outlast a test, so the comparisons with an empty codepage_file
        // hold only after this reset.
        codepage_data = {};
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The stream closes on return, so the bytes are in the file before the caller loads it.
    std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = (directory_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Neighbouring bytes differ, so a page loaded at a wrong offset shows: from 7, position 0
    // holds 7 and position 223 holds 230.
    static std::vector<std::uint8_t> counting_bytes(std::size_t count, std::uint8_t first) {
        std::vector<std::uint8_t> bytes(count);
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = static_cast<std::uint8_t>(first + i);
        }
        return bytes;
    }

    std::filesystem::path directory_;
};

TEST(codepage_numbers, map_to_indices) {
    struct number_case {
        long number;
        int index;
    };
    // 0 and 1 are special numbers for KOI8 and the user's page. A number that names no page falls
    // back to CP 866, also one next to a known number, such as 1252 or 65000.
    const number_case cases[] = {
        {0, CODEPAGE_KOI8}, {1, CODEPAGE_USER},  {1251, CODEPAGE_1251}, {8859, CODEPAGE_ISO88595},
        {866, CODEPAGE_866}, {2, CODEPAGE_866}, {-1, CODEPAGE_866},    {1252, CODEPAGE_866},
        {65001, CODEPAGE_UTF8}, {65000, CODEPAGE_866},
    };
    for (const number_case& c : cases) {
        EXPECT_EQ(codepage_from_number(c.number), c.index) << "number " << c.number;
    }
    EXPECT_STREQ(charset_names[CODEPAGE_UTF8], "utf-8");
}

TEST_F(codepage_file_test, whole_file_fills_its_index_only) {
    const auto bytes = counting_bytes(CODEPAGE_FILE_SIZE, 7);
    ASSERT_TRUE(load_codepage_file(CODEPAGE_ISO88595, write_file("iso.cdp", bytes).c_str()));
    for (int n = 0; n < CODEPAGE_FILE_SIZE; ++n) {
        ASSERT_EQ(codepage_data[CODEPAGE_ISO88595][n], bytes[n]) << "position " << n;
    }
    for (int index : {CODEPAGE_KOI8, CODEPAGE_1251, CODEPAGE_USER}) {
        EXPECT_EQ(codepage_data[index], codepage_file{}) << "index " << index;
    }
}

TEST_F(codepage_file_test, bytes_past_224_are_ignored) {
    auto bytes = counting_bytes(CODEPAGE_FILE_SIZE, 0);
    // 0xEE is above 223, the highest byte counted up to here, so it cannot pass for a regular one.
    bytes.insert(bytes.end(), 50, 0xEE);
    ASSERT_TRUE(load_codepage_file(CODEPAGE_KOI8, write_file("long.cdp", bytes).c_str()));
    EXPECT_TRUE(std::equal(codepage_data[CODEPAGE_KOI8].begin(), codepage_data[CODEPAGE_KOI8].end(), bytes.begin()));
}

TEST_F(codepage_file_test, short_file_leaves_the_rest_zero) {
    // The full page goes in first, so that positions 100 to 223 hold 101 to 224 and would show if
    // the short load left them alone.
    ASSERT_TRUE(load_codepage_file(CODEPAGE_USER, write_file("full.cdp", counting_bytes(CODEPAGE_FILE_SIZE, 1)).c_str()));
    const auto bytes = counting_bytes(100, 0x80);
    ASSERT_TRUE(load_codepage_file(CODEPAGE_USER, write_file("short.cdp", bytes).c_str()));

    const codepage_file& page = codepage_data[CODEPAGE_USER];
    for (int n = 0; n < 100; ++n) {
        ASSERT_EQ(page[n], bytes[n]) << "position " << n;
    }
    for (int n = 100; n < CODEPAGE_FILE_SIZE; ++n) {
        ASSERT_EQ(page[n], 0) << "position " << n;
    }
    // Characters 132..255 of that page stand for CP 866 code 0.
    const translation_tables tables = make_tables(CODEPAGE_866, codepage_data);
    // Byte 132 is position 100, the first one past the short file.
    for (int b = 132; b < 256; ++b) {
        ASSERT_EQ(tables.response_tables[CODEPAGE_USER][b], 0) << "byte " << b;
    }
}

TEST_F(codepage_file_test, missing_file_is_reported_and_loads_nothing) {
    struct missing_case {
        int index;
        std::string name;
    };
    // A name full of conversion characters must come out literally.
    const missing_case cases[] = {
        {CODEPAGE_1251, (directory_ / "win_866.cdp").string()},
        {CODEPAGE_KOI8, (directory_ / "%s%n%x.cdp").string()},
        {CODEPAGE_FILE_COUNT, write_file("present.cdp", counting_bytes(CODEPAGE_FILE_SIZE, 1))},
        {-1, write_file("present2.cdp", counting_bytes(CODEPAGE_FILE_SIZE, 1))},
    };
    // The first two rows fail for want of a file. The last two name files that exist but an index
    // outside the four file pages, and get the same message.
    for (const missing_case& c : cases) {
        testing::internal::CaptureStderr();
        const bool loaded = load_codepage_file(c.index, c.name.c_str());
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded) << c.name;
        // These names carry a directory, so the message has no list of places looked in, unlike
        // that for a bare name.
        EXPECT_EQ(message, "Codepage file " + c.name + " not loaded\n");
    }
    for (const codepage_file& page : codepage_data) {
        EXPECT_EQ(page, codepage_file{});
    }
}

TEST(from_cp866_search, lowest_position_wins_and_absent_values_pass) {
    codepage_file page{};
    // Two positions hold 0x80, and the search returns the lower one as a character: 32 + 65 = 97.
    page[0x41] = 0x80;
    page[0xA1] = 0x80;
    page[CODEPAGE_FILE_SIZE - 1] = 0x9F;
    EXPECT_EQ(from_cp866(0x80, page), 32 + 0x41);
    EXPECT_EQ(from_cp866(0x9F, page), 255);
    // No position holds 0x85, so it comes back unchanged.
    EXPECT_EQ(from_cp866(0x85, page), 0x85);
    // Zero is held by the lowest untouched position, 0.
    EXPECT_EQ(from_cp866(0, page), 32);
}

}  // namespace
