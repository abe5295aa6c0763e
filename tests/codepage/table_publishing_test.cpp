// Rebuilt tables reach the translating threads whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "platform/thread.h"
#include "tests/codepage/generated_pages.h"

namespace {

// The alphabet below has 64 letters, U+0410 to U+044F, so a block holds exactly 48 copies and the
// final resize cuts nothing off.
constexpr int BLOCK_SIZE = 3072;

// The Cyrillic alphabet in the given page, repeated to one block.
std::string alphabet_block(const iconv_page& page) {
    std::string letters;
    for (char32_t c = 0x0410; c <= 0x044F; ++c) {
        // The result of byte() is dereferenced directly, so the page must have all 64 letters.
        letters.push_back(static_cast<char>(*page.byte(c)));
    }
    std::string block;
    while (block.size() < BLOCK_SIZE) {
        block += letters;
    }
    block.resize(BLOCK_SIZE);
    return block;
}

class table_publishing_test : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(load_generated_pages());
        server_text_ = alphabet_block(iconv_page(iconv_charsets[CODEPAGE_1251]));
        koi8_text_ = alphabet_block(iconv_page(iconv_charsets[CODEPAGE_KOI8]));
        iso_text_ = alphabet_block(iconv_page(iconv_charsets[CODEPAGE_ISO88595]));
    }

    std::string translate_response() {
        // Works on a copy because translation is done in place. The table pointer is fetched once
        // for the whole block, so a rebuild that publishes another set meanwhile cannot switch
        // tables in the middle of it.
        std::string block = server_text_;
        translate_block(block.data(), BLOCK_SIZE, 1, CODEPAGE_1251, settings_.current_tables());
        return block;
    }

    void set_client_page(int codepage) {
        // The page must be set first, since build_tables takes it from the record.
        settings_.to_codepage = codepage;
        build_tables(settings_);
    }

    settings_record settings_;
    std::string server_text_;
    std::string koi8_text_;
    std::string iso_text_;
};

TEST_F(table_publishing_test, a_utf8_client_page_publishes_tables_that_leave_bytes_alone) {
    // KOI-8 is published first, so the UTF-8 build has to replace working tables with identity
    // ones; keeping the old set would change the letters.
    set_client_page(CODEPAGE_KOI8);
    set_client_page(CODEPAGE_UTF8);
    ASSERT_NE(settings_.current_tables(), nullptr);
    EXPECT_EQ(translate_response(), server_text_);
    set_client_page(CODEPAGE_KOI8);
    EXPECT_EQ(translate_response(), koi8_text_);
}

TEST_F(table_publishing_test, next_block_uses_the_new_client_page) {
    set_client_page(CODEPAGE_KOI8);
    EXPECT_EQ(translate_response(), koi8_text_);
    set_client_page(CODEPAGE_ISO88595);
    EXPECT_EQ(translate_response(), iso_text_);
    set_client_page(CODEPAGE_1251);
    EXPECT_EQ(translate_response(), server_text_);
}

struct rebuilder {
    settings_record* settings = nullptr;
    int rebuilds = 0;
    std::atomic<int> done_count{0};
    latched_event finished;
};

void rebuild_alternating(void* argument) {
    auto* r = static_cast<rebuilder*>(argument);
    for (int i = 0; i < r->rebuilds; ++i) {
        // Even rounds choose ISO-8859-5 and odd ones KOI-8, so the 2000 rebuilds end with i = 1999
        // on KOI-8. After the thread starts, only it writes to_codepage; the test thread just
        // fetches the published tables.
        r->settings->to_codepage = i % 2 == 0 ? CODEPAGE_ISO88595 : CODEPAGE_KOI8;
        build_tables(*r->settings);
        r->done_count.fetch_add(1);
    }
    r->finished.set();
}

TEST_F(table_publishing_test, block_is_wholly_old_or_wholly_new_during_rebuilds) {
    set_client_page(CODEPAGE_KOI8);
    rebuilder r;
    r.settings = &settings_;
    r.rebuilds = 2000;
    ASSERT_TRUE(start_thread(rebuild_alternating, &r));

    constexpr int MAX_BLOCKS = 200000;
    int blocks = 0;
    int mixed = 0;
    // The cap ends the loop even if the rebuilding thread is never seen to finish.
    while (blocks < MAX_BLOCKS && !r.finished.is_set()) {
        const std::string block = translate_response();
        // KOI-8 was published before the thread started, so the first blocks must match one of the
        // two texts as well.
        if (block != koi8_text_ && block != iso_text_) {
            ++mixed;
        }
        ++blocks;
    }
    // The loop may have ended at the cap, so this wait keeps r and settings_ alive while the
    // thread still uses them.
    ASSERT_TRUE(r.finished.wait_for_milliseconds(60000));
    EXPECT_EQ(r.done_count.load(), 2000);
    EXPECT_EQ(mixed, 0) << "of " << blocks << " blocks";
    // The last rebuild chose KOI-8.
    EXPECT_EQ(translate_response(), koi8_text_);
}

}  // namespace
