/*
 * Checks a log queue as a ring of fixed text blocks. Each test gets its own queue from the
 * fixture, already initialised, so nothing here touches the queue the process logs through. The
 * helpers turn strings into blocks and taken blocks back into strings, so order can be checked by
 * comparing text. The cases fill the ring, run it round, pass a block between threads, and check
 * that a get also reports how many puts failed after the message it returns.
 */
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"

namespace {

log_block block_of(const std::string& text) {
    log_block block{};
    // At most LOG_BLOCK_SIZE - 1 bytes are copied into a zeroed block, so the last byte stays zero
    // and a longer text is cut.
    std::strncpy(block.text, text.c_str(), LOG_BLOCK_SIZE - 1);
    return block;
}

std::string take(log_queue& q) {
    char text[LOG_BLOCK_SIZE + 1] = {};
    // The marker keeps a refused get apart from an empty message in a failed comparison.
    if (!log_queue_get(q, text)) return "<stopped>";
    return text;
}

class log_queue_test : public ::testing::Test {
protected:
    void SetUp() override { log_queue_init(*queue); }
    std::unique_ptr<log_queue> queue = std::make_unique<log_queue>();
};

TEST_F(log_queue_test, ninety_nine_wait_the_hundredth_is_dropped_and_a_get_makes_room) {
    // A ring of LOG_QUEUE_SLOTS holds one message fewer, because equal indices already mean empty.
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) ASSERT_TRUE(log_queue_put(*queue, block_of("m" + std::to_string(i)))) << i;
    EXPECT_FALSE(log_queue_put(*queue, block_of("dropped")));

    EXPECT_EQ(take(*queue), "m0");
    EXPECT_TRUE(log_queue_put(*queue, block_of("refill")));
    EXPECT_FALSE(log_queue_put(*queue, block_of("dropped again")));

    for (int i = 1; i < LOG_QUEUE_SLOTS - 1; ++i) ASSERT_EQ(take(*queue), "m" + std::to_string(i));
    EXPECT_EQ(take(*queue), "refill");
}

TEST_F(log_queue_test, indices_wrap_around_the_slots_in_order) {
    // Two puts and two gets a round move 6 * LOG_QUEUE_SLOTS messages through, so the indices go
    // round several times while at most two messages wait.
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
    // The extra zero byte ends the string even when the block fills all LOG_BLOCK_SIZE bytes.
    char text[LOG_BLOCK_SIZE + 1] = {};
    ASSERT_TRUE(log_queue_get(*queue, text));
    EXPECT_EQ(std::string(text), std::string(LOG_BLOCK_SIZE, 'x'));
}

TEST_F(log_queue_test, a_waiting_get_wakes_for_a_put_from_another_thread) {
    std::string got;
    std::thread consumer([&] { got = take(*queue); });
    ASSERT_TRUE(log_queue_put(*queue, block_of("late")));
    // The join comes before got is read, since the consumer thread writes it.
    consumer.join();
    EXPECT_EQ(got, "late");
}

struct taken {
    std::string text;
    int dropped_after;
};

taken take_with_count(log_queue& q) {
    char text[LOG_BLOCK_SIZE + 1] = {};
    // No real count is -1, so a get that left the count unwritten would show.
    int dropped = -1;
    if (!log_queue_get(q, text, &dropped)) return {"<stopped>", -1};
    return {text, dropped};
}

TEST_F(log_queue_test, each_gap_of_drops_is_counted_after_the_message_before_it) {
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) ASSERT_TRUE(log_queue_put(*queue, block_of("m" + std::to_string(i))));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(log_queue_put(*queue, block_of("lost")));
    // Two taken make room for two more; the queue is full again after them.
    std::vector<taken> got = {take_with_count(*queue), take_with_count(*queue)};
    ASSERT_TRUE(log_queue_put(*queue, block_of("r0")));
    ASSERT_TRUE(log_queue_put(*queue, block_of("r1")));
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(log_queue_put(*queue, block_of("lost again")));
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) got.push_back(take_with_count(*queue));

    ASSERT_EQ(got.size(), static_cast<std::size_t>(LOG_QUEUE_SLOTS + 1));
    for (std::size_t i = 0; i < got.size(); ++i) {
        // With 100 slots, m98 is the last message stored before the three losses and carries 3; r1
        // carries 2, and r0 carries 0.
        const bool last_before_first_gap = got[i].text == "m" + std::to_string(LOG_QUEUE_SLOTS - 2);
        const int expected = last_before_first_gap ? 3 : (got[i].text == "r1" ? 2 : 0);
        EXPECT_EQ(got[i].dropped_after, expected) << got[i].text;
    }
    EXPECT_EQ(got.back().text, "r1");
}

TEST_F(log_queue_test, a_refilled_slot_carries_no_old_drop_count) {
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) ASSERT_TRUE(log_queue_put(*queue, block_of("a")));
    EXPECT_FALSE(log_queue_put(*queue, block_of("lost")));
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) take_with_count(*queue);
    // Every slot is written once more, the one that held the count included.
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) ASSERT_TRUE(log_queue_put(*queue, block_of("b")));
    for (int i = 0; i < LOG_QUEUE_SLOTS - 1; ++i) EXPECT_EQ(take_with_count(*queue).dropped_after, 0) << i;
}

TEST_F(log_queue_test, puts_after_close_are_dropped) {
    log_queue_close(*queue);
    // The queue is empty here, so the refusal comes from the close and not from lack of room.
    EXPECT_FALSE(log_queue_put(*queue, block_of("after close")));
}

}  // namespace
