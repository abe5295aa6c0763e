/*
 * Checks how log messages are formatted, cut, filtered by level and counted when the queue is
 * full, and how time stamps are laid out. The fixture empties the process-wide queue before each
 * test and turns logging on; the tests then call the logging functions and take the entries out
 * themselves. Queue and level are shared state, so a test that changes the level or fills the
 * queue has to put it right before going on.
 */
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

    // Measures emptiness by filling: an empty queue takes LOG_QUEUE_SLOTS - 1 entries, and each
    // one already waiting lowers that count. The queue is full afterwards, so it needs
    // log_queue_init before anything else can be logged.
    static bool queued_nothing() {
        log_block probe{};
        log_queue& q = process_log_queue();
        // Fill the queue: the count of successful puts tells how much was waiting.
        int stored = 0;
        while (log_queue_put(q, probe)) ++stored;
        return stored == LOG_QUEUE_SLOTS - 1;
    }
    static std::string next() {
        // One byte more than a block, all zero, so the text is terminated even if a whole block is
        // copied.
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
    // The cases stand on both sides of the limit: 127 characters survive whole, and 128 lose
    // exactly one.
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

// Month and weekday use the counting of std::tm, from 0 for January and for Sunday, while the year
// is given in full: calendar(2024, 2, 5, 2, ...) is Tuesday, 5 March 2024.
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
        // 24 characters and the newline. The day is padded with a space to keep this width.
        EXPECT_EQ(std::string(out).size(), 25u);
    }
}

TEST(time_stamp, fields_out_of_range_never_index_past_the_name_tables) {
    // Month 12 and weekday 7 are each one past the last valid index, 11 and 6. The second half of
    // the test tries -1 for both.
    std::tm odd = calendar(2024, 12, 5, 7, 7, 8, 9);
    char out[TIME_STAMP_SIZE];
    format_time_stamp(odd, out);
    EXPECT_STREQ(out, "??? ???  5 07:08:09 2024\n");
    odd = calendar(2024, -1, 500, -1, -3, 8, 9);
    odd.tm_year = 20000;
    format_time_stamp(odd, out);
    // Only the length is fixed here: a day of 500, an hour of -3 and a year of 21900 must not
    // widen the stamp.
    EXPECT_EQ(std::string(out).size(), 25u);
}

// Each level keeps its own lines and those of every level above it.
TEST_F(log_message_test, each_level_keeps_its_lines_and_leaves_the_rest_out) {
    struct level_case {
        const char* format;
        int level;  // the least-detailed level that still keeps the line
    };
    const level_case cases[] = {
        {"Thread %d : Text file . Translation from %s .", LOG_LEVEL_ALL},
        {"Thread %d : New connection .", LOG_LEVEL_ALL},
        {"Thread %d : Proxy close connection .", LOG_LEVEL_ALL},
        {"Startup : Listening on %s:%d, upstream %s:%d .", LOG_LEVEL_CONNECTIONS},
        {"Main thread : Exit (signal %d) .", LOG_LEVEL_CONNECTIONS},
        {"Server thread : New request from address %s .", LOG_LEVEL_CONNECTIONS},
        {"Thread %d : Connection closed (client: %d->%d proxy: %d->%d) .", LOG_LEVEL_CONNECTIONS},
        {"Thread %d : Error (%d) at connect to proxy .", LOG_LEVEL_ERRORS},
        {"Thread %d : Problem (%d) at send to client .", LOG_LEVEL_ERRORS},
        {"Thread %d : Time-out (%s) .", LOG_LEVEL_ERRORS},
        {"Thread %d : TLS problem with proxy (%s) .", LOG_LEVEL_ERRORS},
        {"Server thread : Too many thread . New request rejected .", LOG_LEVEL_ERRORS},
        {"Thread %d : Compressed body cut short .", LOG_LEVEL_ERRORS},
        {"Main thread : Error at startup .", LOG_LEVEL_ERRORS},
    };
    for (const int level : {LOG_LEVEL_ALL, LOG_LEVEL_CONNECTIONS, LOG_LEVEL_ERRORS}) {
        log_set_level(level);
        for (const level_case& c : cases) {
            SCOPED_TRACE(std::string(c.format) + " at level " + std::to_string(level));
            EXPECT_EQ(message_level(c.format), c.level);
            // A higher level keeps fewer lines: a line is kept when its own level is at least the
            // one set.
            EXPECT_EQ(level_keeps(c.format), c.level >= level);
        }
    }
    // log_message itself leaves out what the level does not keep.
    log_set_level(LOG_LEVEL_ERRORS);
    log_message("Thread %d : New connection .", 1);
    EXPECT_TRUE(queued_nothing());
    // The check above left the queue full, so without this the next message would be dropped.
    log_queue_init();
    log_message("Thread %d : Time-out (%s) .", 1, "idle");
    EXPECT_EQ(next(), "Thread 1 : Time-out (idle) .");
    // The fixture does not reset the level, so it is restored here for the tests that follow in
    // the same process.
    log_set_level(LOG_LEVEL_ALL);
}

TEST_F(log_message_test, a_level_out_of_range_keeps_everything) {
    log_set_level(7);
    EXPECT_EQ(log_level(), LOG_LEVEL_ALL);
    log_message("Thread %d : New connection .", 3);
    EXPECT_EQ(next(), "Thread 3 : New connection .");
}

// A rejection lost to a full queue is counted apart from other drops, with
// the time of the first one.
TEST_F(log_message_test, rejections_a_full_queue_drops_are_counted_apart) {
    // Fills every usable slot, so the three rejections and the plain message after them all find
    // no room.
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) log_message("Thread 7 : filler %d .", i);
    const std::time_t before = std::time(nullptr);
    for (int i = 0; i < 3; ++i) log_rejection("Server thread : Too many thread . New request rejected .");
    log_message("Thread 7 : lost .");
    std::time_t since = 0;
    // Taking the count also clears it, which is why the second call gives 0.
    EXPECT_EQ(log_queue_take_rejections(process_log_queue(), &since), 3);
    EXPECT_GE(since, before);
    EXPECT_LE(since, std::time(nullptr));
    EXPECT_EQ(log_queue_take_rejections(process_log_queue(), &since), 0) << "a count is taken once";
    // Only the plain message counts as a dropped one.
    int dropped = -1;
    char text[LOG_BLOCK_SIZE + 1] = {};
    // The loop drains the queue completely. Of the four messages lost, the drop count reports one,
    // since the three rejections were counted separately.
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) ASSERT_TRUE(log_queue_get(process_log_queue(), text, &dropped));
    EXPECT_EQ(dropped, 1);
    // With room again a rejection is an entry like any other.
    log_rejection("Server thread : Too many thread . New request rejected .");
    EXPECT_EQ(next(), "Server thread : Too many thread . New request rejected .");
}

}  // namespace
