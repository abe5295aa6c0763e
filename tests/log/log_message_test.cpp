#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "log/log.h"

namespace {

// log_message feeds the process queue; these tests own it while no writer
// runs and drain it themselves.
class log_message_test : public ::testing::Test {
protected:
    void SetUp() override {
        log_queue_init();
        log_configure(stderr, true);
    }
    void TearDown() override { log_configure(stderr, false); }

    static bool queued_nothing() {
        log_block probe{};
        log_queue& q = process_log_queue();
        // Fill the queue: the count of successful puts tells how much was waiting.
        int stored = 0;
        while (log_queue_put(q, probe)) ++stored;
        return stored == LOG_QUEUE_SLOTS - 1;
    }
    static std::string next() {
        char text[LOG_BLOCK_SIZE + 1] = {};
        log_queue_get(process_log_queue(), text);
        return text;
    }
};

TEST_F(log_message_test, formats_arguments_into_one_entry) {
    log_message("Thread %d : Connection closed (client: %d->%d proxy: %d->%d) .", 42, 1, 2, 3, 4);
    EXPECT_EQ(next(), "Thread 42 : Connection closed (client: 1->2 proxy: 3->4) .");
}

TEST_F(log_message_test, text_longer_than_127_characters_is_cut) {
    struct length_case {
        int length;
        int kept;
    };
    for (const length_case c : {length_case{126, 126}, {127, 127}, {128, 127}, {500, 127}}) {
        const std::string text(static_cast<std::size_t>(c.length), 'q');
        log_message("%s", text.c_str());
        EXPECT_EQ(next(), std::string(static_cast<std::size_t>(c.kept), 'q')) << c.length;
    }
}

TEST_F(log_message_test, a_message_text_is_never_taken_as_a_format) {
    log_message("%s", "Host: %n%s%d");
    EXPECT_EQ(next(), "Host: %n%s%d");
}

TEST_F(log_message_test, logging_off_queues_nothing) {
    log_configure(stderr, false);
    log_message("must not appear");
    EXPECT_TRUE(queued_nothing());
}

std::tm calendar(int year, int month, int day, int weekday, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_wday = weekday;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(time_stamp, has_fixed_english_names_and_a_padded_day) {
    struct stamp_case {
        std::tm when;
        const char* text;
    };
    const stamp_case cases[] = {
        {calendar(2024, 2, 5, 2, 7, 8, 9), "Tue Mar  5 07:08:09 2024\n"},
        {calendar(1999, 11, 31, 5, 23, 59, 59), "Fri Dec 31 23:59:59 1999\n"},
        {calendar(2030, 0, 1, 0, 0, 0, 0), "Sun Jan  1 00:00:00 2030\n"},
    };
    for (const stamp_case& c : cases) {
        char out[TIME_STAMP_SIZE];
        format_time_stamp(c.when, out);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(std::string(out).size(), 25u);
    }
}

TEST(time_stamp, fields_out_of_range_never_index_past_the_name_tables) {
    std::tm odd = calendar(2024, 12, 5, 7, 7, 8, 9);
    char out[TIME_STAMP_SIZE];
    format_time_stamp(odd, out);
    EXPECT_STREQ(out, "??? ???  5 07:08:09 2024\n");
    odd = calendar(2024, -1, 500, -1, -3, 8, 9);
    odd.tm_year = 20000;
    format_time_stamp(odd, out);
    EXPECT_EQ(std::string(out).size(), 25u);
}

}  // namespace
