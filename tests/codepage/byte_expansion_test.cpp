// The vector byte expansion against the one that writes a byte at a time:
// the same bytes out, the same counts, over text mixing plain letters,
// ASCII, lacking characters and stop bytes, at every input length and
// output room of a small fixture (where the vector loop hands over to the
// byte loop).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codepage/byte_expansion.h"
#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "control/settings.h"

namespace {

// A stop above every byte value: nothing stops the expansion.
constexpr int NO_STOP = 256;

class byte_expansion_methods : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (int i = 0; i < CODEPAGE_FILE_COUNT; ++i) {
            const std::string file = std::string(VALTRO_CODEPAGE_DIR) + "/" + codepage_file_names[i];
            ASSERT_TRUE(load_codepage_file(i, file.c_str())) << file;
        }
        ASSERT_TRUE(build_unicode_pages(codepage_data));
    }

    void SetUp() override {
        vector_ = vector_expansion_writer();
        if (vector_ == nullptr) GTEST_SKIP() << "no vector expansion on this processor";
        s_.to_codepage = CODEPAGE_KOI8;
        build_tables(s_);
    }

    const byte_table& table_from(int page) { return s_.current_tables()->response_tables[page]; }

    settings_record s_;
    expansion_writer vector_ = nullptr;
};

// Bytes from a fixed pseudo-random sequence: mostly letters and ASCII,
// with bytes the client's page lacks and the stop byte among them.
std::vector<unsigned char> mixed_text(std::size_t length, std::uint32_t seed) {
    const unsigned char picks[] = {'a', ' ', '<', '"', 0xAB, 0xBB, 0x97, 0xB9, 0xE0, 0xF1, 0xC0, 0xFF, 0x80, 0xA0};
    std::vector<unsigned char> text(length);
    for (unsigned char& c : text) {
        seed = seed * 1664525u + 1013904223u;
        c = (seed >> 24) < 96 ? picks[(seed >> 16) % sizeof picks] : static_cast<unsigned char>(seed >> 8);
    }
    return text;
}

void expect_same(expansion_writer vector, const byte_expansion& e, const std::vector<unsigned char>& text, int count,
                 int room, int stop) {
    std::vector<char> expected(static_cast<std::size_t>(room) + EXPANSION_ENTRY, '\0');
    std::vector<char> got(expected.size(), '\0');
    const conversion_result want = expand_bytes_portable(e, text.data(), count, expected.data(), room, stop);
    const conversion_result r = vector(e, text.data(), count, got.data(), room, stop);
    // The vector version may take more where the byte loop stopped for
    // room; what both took must be the same bytes.
    ASSERT_GE(r.consumed, want.consumed) << "count " << count << " room " << room << " stop " << stop;
    if (r.consumed == want.consumed) {
        ASSERT_EQ(r.produced, want.produced) << "count " << count << " room " << room << " stop " << stop;
    }
    ASSERT_LE(r.produced, room);
    const int common = std::min(r.produced, want.produced);
    ASSERT_EQ(std::string(got.data(), static_cast<std::size_t>(common)),
              std::string(expected.data(), static_cast<std::size_t>(common)))
        << "count " << count << " room " << room << " stop " << stop;
    // Whole: the byte loop over the same bytes gives what the vector wrote.
    std::vector<char> whole(static_cast<std::size_t>(r.consumed) * EXPANSION_ENTRY + EXPANSION_ENTRY);
    const conversion_result all =
        expand_bytes_portable(e, text.data(), r.consumed, whole.data(), static_cast<int>(whole.size()), stop);
    ASSERT_EQ(all.consumed, r.consumed);
    ASSERT_EQ(std::string(whole.data(), static_cast<std::size_t>(all.produced)),
              std::string(got.data(), static_cast<std::size_t>(r.produced)))
        << "count " << count << " room " << room << " stop " << stop;
}

TEST_F(byte_expansion_methods, the_vector_version_writes_what_the_byte_loop_writes_at_every_length_and_room) {
    const std::vector<unsigned char> text = mixed_text(700, 7);
    for (const lacking_mode mode : {LACKING_ENTITY, LACKING_SCRIPT_ESCAPE, LACKING_CSS_ESCAPE, LACKING_SAFE_STANDIN}) {
        byte_expansion e;
        ASSERT_TRUE(make_byte_expansion(e, CODEPAGE_1251, table_from(CODEPAGE_1251), mode));
        for (const int stop : {int{'<'}, NO_STOP, 0}) {
            for (int count = 0; count <= 300; ++count) expect_same(vector_, e, text, count, 2400, stop);
            for (int room = 0; room <= 700; room += 3) expect_same(vector_, e, text, 300, room, stop);
        }
    }
}

TEST_F(byte_expansion_methods, every_pair_of_single_byte_pages_expands_alike) {
    const std::vector<unsigned char> text = mixed_text(4096, 99);
    for (const int page : {CODEPAGE_1251, CODEPAGE_ISO88595, CODEPAGE_866, CODEPAGE_USER}) {
        byte_expansion e;
        ASSERT_TRUE(make_byte_expansion(e, page, table_from(page), LACKING_ENTITY)) << page;
        expect_same(vector_, e, text, 4096, 4096 * EXPANSION_ENTRY, NO_STOP);
        expect_same(vector_, e, text, 4096, 4096 * EXPANSION_ENTRY, '<');
    }
}

}  // namespace
