// Kept table sets: one per distinct content, never changed or freed, and
// the same one for every builder of equal tables, also at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "platform/thread.h"

namespace {

// Content depends only on the seed. Sums are cut to a byte, so seeds equal modulo 256 would give
// equal tables. The seeds used here stay apart: 1, 2, 10 to 59, and 1000 to 1019, which count as
// 232 to 251, so each threaded round starts with content that no other test here has kept.
translation_tables numbered_tables(int seed) {
    translation_tables t;
    for (int f = 0; f < CODEPAGE_COUNT; ++f) {
        for (int b = 0; b < 256; ++b) {
            t.response_tables[f][b] = static_cast<std::uint8_t>(b * 3 + f + seed);
            t.request_tables[f][b] = static_cast<std::uint8_t>(b * 5 + f + seed * 7);
        }
    }
    return t;
}

// Compares raw memory, which means equal content only while the type is plain data without
// pointers or padding.
bool same(const translation_tables& a, const translation_tables& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(kept_tables, equal_sets_share_one_copy_and_different_ones_do_not) {
    const translation_tables first = numbered_tables(1);
    const translation_tables second = numbered_tables(2);
    const translation_tables* kept_first = keep_tables(first);
    const translation_tables* kept_second = keep_tables(second);
    ASSERT_NE(kept_first, nullptr);
    EXPECT_NE(kept_first, &first) << "a copy is kept, not the caller's record";
    EXPECT_NE(kept_first, kept_second);
    // The argument is a temporary at another address, so only a match by content can lead back to
    // the first kept set.
    EXPECT_EQ(keep_tables(numbered_tables(1)), kept_first);
    EXPECT_EQ(keep_tables(second), kept_second);
    EXPECT_TRUE(same(*kept_first, first));
    EXPECT_TRUE(same(*kept_second, second));
}

TEST(kept_tables, a_kept_set_stays_as_it_was_while_others_are_kept) {
    const translation_tables* held = keep_tables(numbered_tables(10));
    for (int seed = 11; seed < 60; ++seed) keep_tables(numbered_tables(seed));
    EXPECT_TRUE(same(*held, numbered_tables(10)));
}

TEST(kept_tables, rebuilding_for_the_same_client_page_publishes_the_same_set) {
    settings_record s;
    EXPECT_EQ(s.current_tables(), nullptr);
    s.to_codepage = CODEPAGE_KOI8;
    build_tables(s);
    const translation_tables* koi8 = s.current_tables();
    s.to_codepage = CODEPAGE_1251;
    build_tables(s);
    EXPECT_NE(s.current_tables(), koi8);
    s.to_codepage = CODEPAGE_KOI8;
    build_tables(s);
    EXPECT_EQ(s.current_tables(), koi8);
    EXPECT_TRUE(same(*koi8, make_tables(CODEPAGE_KOI8, codepage_data)));
}

constexpr int KEEPERS = 8;

// Shared by the threads of one round. The test fills tables before starting them, each thread
// writes only its own slot of results, and the test reads the slots only after all_done, so the
// plain members need no lock.
struct keeper_run {
    translation_tables tables;
    std::atomic<int> ready{0};
    std::atomic<int> finished{0};
    const translation_tables* results[KEEPERS] = {};
    latched_event all_done;
};

struct keeper {
    keeper_run* run;
    int slot;
};

void keep_when_all_ready(void* argument) {
    auto* k = static_cast<keeper*>(argument);
    k->run->ready.fetch_add(1);
    // Spins until all eight threads have arrived, so that their keep_tables calls overlap and
    // compete to keep this content first.
    while (k->run->ready.load() < KEEPERS) {
    }
    k->run->results[k->slot] = keep_tables(k->run->tables);
    // The slot is written before the count goes up. fetch_add returns the old value, so only the
    // thread that gets 7 signals, and by then all eight slots are filled.
    if (k->run->finished.fetch_add(1) + 1 == KEEPERS) k->run->all_done.set();
}

constexpr int ROUNDS = 20;
// Static: a keeper thread may still be leaving set() when the test goes on.
keeper_run runs[ROUNDS];
keeper keepers[ROUNDS][KEEPERS];

TEST(kept_tables, builders_at_the_same_time_get_the_same_set) {
    for (int round = 0; round < ROUNDS; ++round) {
        keeper_run& run = runs[round];
        run.tables = numbered_tables(1000 + round);
        for (int slot = 0; slot < KEEPERS; ++slot) {
            keepers[round][slot] = {&run, slot};
            ASSERT_TRUE(start_thread(keep_when_all_ready, &keepers[round][slot]));
        }
        ASSERT_TRUE(run.all_done.wait_for_milliseconds(60000));
        for (int slot = 1; slot < KEEPERS; ++slot) {
            EXPECT_EQ(run.results[slot], run.results[0]) << "round " << round << " slot " << slot;
        }
        EXPECT_EQ(keep_tables(run.tables), run.results[0]);
    }
}

}  // namespace
