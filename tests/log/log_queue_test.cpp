#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"

namespace {

log_block block_of(const std::string& text) {
    log_block block{};
    std::strncpy(block.text, text.c_str(), LOG_BLOCK_SIZE - 1);
    return block;
}

std::string take(log_queue& q) {
    char text[LOG_BLOCK_SIZE + 1] = {};
    if (!log_queue_get(q, text)) return "<stopped>";
    return text;
}

class log_queue_test : public ::testing::Test {
protected:
    void SetUp() override { log_queue_init(*queue); }
    std::unique_ptr<log_queue> queue = std::make_unique<log_queue>();
};

TEST_F(log_queue_test, ninety_nine_wait_the_hundredth_is_dropped_and_a_get_makes_room) {
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) ASSERT_TRUE(log_queue_put(*queue, block_of("m" + std::to_string(i)))) << i;
    EXPECT_FALSE(log_queue_put(*queue, block_of("dropped")));

    EXPECT_EQ(take(*queue), "m0");
    EXPECT_TRUE(log_queue_put(*queue, block_of("refill")));
    EXPECT_FALSE(log_queue_put(*queue, block_of("dropped again")));

    for (int i = 1; i < LOG_QUEUE_SLOTS - 1; ++i) ASSERT_EQ(take(*queue), "m" + std::to_string(i));
    EXPECT_EQ(take(*queue), "refill");
}

TEST_F(log_queue_test, indices_wrap_around_the_slots_in_order) {
    for (int round = 0; round < 3 * LOG_QUEUE_SLOTS; ++round) {
        ASSERT_TRUE(log_queue_put(*queue, block_of("a" + std::to_string(round))));
        ASSERT_TRUE(log_queue_put(*queue, block_of("b" + std::to_string(round))));
        ASSERT_EQ(take(*queue), "a" + std::to_string(round));
        ASSERT_EQ(take(*queue), "b" + std::to_string(round));
    }
}

TEST_F(log_queue_test, a_block_is_copied_whole) {
    log_block block;
    std::memset(block.text, 'x', LOG_BLOCK_SIZE);  // no terminator at all
    ASSERT_TRUE(log_queue_put(*queue, block));
    char text[LOG_BLOCK_SIZE + 1] = {};
    ASSERT_TRUE(log_queue_get(*queue, text));
    EXPECT_EQ(std::string(text), std::string(LOG_BLOCK_SIZE, 'x'));
}

TEST_F(log_queue_test, a_waiting_get_wakes_for_a_put_from_another_thread) {
    std::string got;
    std::thread consumer([&] { got = take(*queue); });
    ASSERT_TRUE(log_queue_put(*queue, block_of("late")));
    consumer.join();
    EXPECT_EQ(got, "late");
}

TEST_F(log_queue_test, puts_after_close_are_dropped) {
    log_queue_close(*queue);
    EXPECT_FALSE(log_queue_put(*queue, block_of("after close")));
}

}  // namespace
