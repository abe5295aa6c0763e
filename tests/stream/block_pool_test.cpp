// The per-loop block pools and the stream buffer's pooled blocks: blocks
// come back to be used again, the counts balance, and what a buffer or a
// request exchange keeps between messages survives a change of block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "stream/block_pool.h"
#include "stream/framing/message_exchange.h"
#include "stream/response/body_conversion_links.h"
#include "stream/stream_blocks.h"
#include "stream/stream_buffer.h"

namespace {

// Checks the per-loop block pools and the two users of their blocks, the stream buffer and the
// message exchange. The pool tests take and give blocks by hand and compare the addresses with the
// counters: out for blocks in use, made for blocks newly allocated, kept for blocks waiting in the
// list. The buffer tests attach and detach around a shared set of pools and check which pointers
// are set, cleared or left alone while something is still held. The exchange tests swap the slots
// under a queue of requests and ask for the recorded choices afterwards.
TEST(block_pool, a_given_block_is_the_next_one_taken_and_the_counts_balance) {
    block_pool p(64, 4);
    char* first = take_block(p);
    char* second = take_block(p);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(p.out, 2);
    EXPECT_EQ(p.made, 2);
    give_block(p, first);
    EXPECT_EQ(p.out, 1);
    EXPECT_EQ(p.kept, 1u);
    EXPECT_EQ(take_block(p), first);
    EXPECT_EQ(p.made, 2) << "a kept block was taken again, none made";
    give_block(p, first);
    give_block(p, second);
    give_block(p, nullptr);
    EXPECT_EQ(p.out, 0);
    EXPECT_EQ(p.kept, 2u);
}

// With a limit of 2, giving back five blocks keeps two and frees three, yet out drops for all
// five. The limit bounds idle memory only, not how many blocks may be out at once.
TEST(block_pool, blocks_beyond_the_keep_limit_go_back_to_the_heap) {
    block_pool p(32, 2);
    std::vector<char*> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(take_block(p));
    for (char* block : taken) give_block(p, block);
    EXPECT_EQ(p.out, 0);
    EXPECT_EQ(p.kept, 2u);
    taken.clear();
    for (int i = 0; i < 3; ++i) taken.push_back(take_block(p));
    // Five blocks were made in the first round because the pool started empty. The second round
    // takes three: two come from the list and one is made, so 5 + 1 = 6.
    EXPECT_EQ(p.made, 6) << "two kept blocks served, the third was made";
    EXPECT_EQ(p.kept, 0u);
    for (char* block : taken) give_block(p, block);
}

// Every kept block holds its neighbour's address; writes into a taken
// block must not disturb the rest of the list.
TEST(block_pool, a_written_block_given_back_keeps_the_list_whole) {
    // The limit of 8 lies above the six blocks used, so none is freed on return and every address
    // can be looked for again.
    block_pool p(STREAM_BLOCK_SIZE, 8);
    std::vector<char*> taken;
    for (int i = 0; i < 6; ++i) {
        taken.push_back(take_block(p));
        // Fills the block to its last byte, so a link stored anywhere inside it is overwritten.
        // The list therefore has to write its link afresh when the block is given back.
        std::memset(taken.back(), 0x5a, STREAM_BLOCK_SIZE);
    }
    for (char* block : taken) give_block(p, block);
    std::vector<char*> again;
    for (int i = 0; i < 6; ++i) again.push_back(take_block(p));
    EXPECT_EQ(p.made, 6);
    // Order is left open here; only the set of addresses must match. A broken link would lose a
    // block or hand out a wrong address.
    for (char* block : taken) EXPECT_NE(std::find(again.begin(), again.end(), block), again.end());
    for (char* block : again) give_block(p, block);
}

TEST(stream_blocks, a_pooled_buffer_holds_no_block_until_attached) {
    stream_block_pools pools;
    stream_buffer b(&pools);
    EXPECT_FALSE(b.small);
    EXPECT_EQ(b.request.line, nullptr);
    ASSERT_TRUE(attach_stream_block(b));
    ASSERT_TRUE(b.small);
    EXPECT_EQ(b.data, b.small.get());
    // These pointers lead into the block itself, and the next attach may bring a block at another
    // address, so each attach has to set them again.
    EXPECT_EQ(b.send_ptr, b.data);
    EXPECT_EQ(b.escape.block_start, b.data);
    // The head line and the carry lie behind the data and its terminator.
    EXPECT_EQ(b.request.line, b.small.get() + STREAM_DATA_SIZE + 1);
    EXPECT_EQ(b.late.carry, b.request.line + HEAD_LINE_KEEP);
    // At most, not equal: the carry may end before the block does, but must never run past it.
    EXPECT_LE(b.late.carry + LATE_CARRY_SIZE, b.small.get() + STREAM_BLOCK_SIZE);
    EXPECT_EQ(pools.small.out, 1);
    detach_stream_blocks(b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.late.carry, nullptr);
    EXPECT_EQ(pools.small.out, 0);
}

// A buffer built without pools has its block from the start. Detach leaves that block in place and
// attach succeeds without replacing it, so callers can make the same pair of calls for both kinds
// of buffer.
TEST(stream_blocks, a_heap_buffer_keeps_its_blocks) {
    stream_buffer b;
    ASSERT_TRUE(b.small);
    char* const block = b.small.get();
    EXPECT_EQ(b.request.line, block + STREAM_DATA_SIZE + 1);
    detach_stream_blocks(b);
    EXPECT_EQ(b.small.get(), block);
    EXPECT_TRUE(attach_stream_block(b));
    EXPECT_EQ(b.data, block);
}

TEST(stream_blocks, a_block_given_back_serves_the_next_connection) {
    stream_block_pools pools;
    stream_buffer first(&pools);
    stream_buffer second(&pools);
    ASSERT_TRUE(attach_stream_block(first));
    char* const block = first.small.get();
    detach_stream_blocks(first);
    ASSERT_TRUE(attach_stream_block(second));
    EXPECT_EQ(second.small.get(), block);
    EXPECT_EQ(second.request.line, block + STREAM_DATA_SIZE + 1);
    ASSERT_TRUE(attach_stream_block(first));
    // The second buffer still holds the block that the first one gave back, so the first must get
    // a different one. That is the second block made, and the last one.
    EXPECT_NE(first.small.get(), block);
    EXPECT_EQ(pools.small.out, 2);
    detach_stream_blocks(first);
    detach_stream_blocks(second);
    EXPECT_EQ(pools.small.out, 0);
    EXPECT_EQ(pools.small.made, 2);
}

// A large block of the pool's size goes back to it; a bigger one, made
// for a long head, goes back to the heap; either way the count balances.
TEST(stream_blocks, large_blocks_go_back_where_they_came_from) {
    stream_block_pools pools;
    stream_buffer b(&pools);
    ASSERT_TRUE(attach_stream_block(b));
    b.large.reset(new_large_block(b, LARGE_BLOCK_SIZE));
    ASSERT_TRUE(b.large);
    EXPECT_EQ(pools.large.out, 1);
    drop_large_block(b);
    EXPECT_FALSE(b.large);
    EXPECT_EQ(pools.large.out, 0);
    EXPECT_EQ(pools.large.kept, 1u);

    const int bigger = 2 * LARGE_BLOCK_SIZE;
    b.large.reset(new_large_block(b, bigger));
    // The size is recorded by hand next to the block, since new_large_block only returns the
    // memory. The detach below sets it back to LARGE_BLOCK_SIZE along with dropping the block.
    b.large_size = bigger;
    // An oversized block is not counted as taken from the pool. The one kept block stays where it
    // is too, as it is too small to serve this request.
    EXPECT_EQ(pools.large.out, 0);
    detach_stream_blocks(b);
    EXPECT_FALSE(b.large);
    EXPECT_EQ(b.large_size, LARGE_BLOCK_SIZE);
    EXPECT_EQ(pools.large.kept, 1u);
    EXPECT_EQ(pools.small.out + pools.large.out, 0);
}

// A converting request side's holding areas go back between requests and
// come again, placed whole, at the next attach; held ones stay.
TEST(stream_blocks, request_holding_areas_go_back_only_between_requests) {
    stream_block_pools pools;
    stream_buffer b(&pools);
    ASSERT_TRUE(attach_stream_block(b));
    b.request_hold = make_request_conversion(take_block(pools.request_memory));
    ASSERT_TRUE(b.request_hold);
    // Any step other than HOLD_NONE means that part of a request lies in the areas, here its head.
    // Giving the memory back now would lose those bytes.
    b.request_hold->step = HOLD_HEAD;
    detach_stream_blocks(b);
    EXPECT_TRUE(b.request_hold->memory) << "a held head keeps its areas";
    EXPECT_EQ(pools.request_memory.out, 1);

    ASSERT_TRUE(attach_stream_block(b));
    b.request_hold->step = HOLD_NONE;
    detach_stream_blocks(b);
    // Only the memory goes; the record itself stays, with its area pointers cleared. That
    // surviving record is what makes the next attach take memory for it again.
    EXPECT_FALSE(b.request_hold->memory);
    EXPECT_EQ(b.request_hold->out, nullptr);
    EXPECT_EQ(pools.request_memory.out, 0);

    ASSERT_TRUE(attach_stream_block(b));
    const request_conversion& v = *b.request_hold;
    ASSERT_TRUE(v.memory);
    EXPECT_EQ(v.line, v.memory.get());
    EXPECT_EQ(v.head, v.line + REQUEST_LINE_HOLD);
    EXPECT_EQ(v.body, v.head + REQUEST_HEAD_HOLD + HEAD_HOLD_SLACK);
    // The areas follow one another as line, head with its slack, body and output. The output room
    // must end exactly at the end of the memory, so a change to one area's size has to be matched
    // in REQUEST_CONVERSION_MEMORY.
    EXPECT_EQ(v.out + CONVERTED_OUTPUT_ROOM, v.memory.get() + REQUEST_CONVERSION_MEMORY);
    EXPECT_EQ(pools.request_memory.made, 1) << "the block given back came again";
    detach_stream_blocks(b);
}

// A converted body's record goes once its body is over, not while it runs.
TEST(stream_blocks, a_converting_path_goes_once_its_body_is_over) {
    stream_block_pools pools;
    stream_buffer b(&pools);
    ASSERT_TRUE(attach_stream_block(b));
    b.conversion.reset(new body_conversion);
    b.conversion->active = true;
    detach_stream_blocks(b);
    // While active is set the record carries the state of a body still running, so it must outlive
    // the detach. The attach that follows finds it unchanged.
    EXPECT_TRUE(b.conversion);
    ASSERT_TRUE(attach_stream_block(b));
    b.conversion->active = false;
    detach_stream_blocks(b);
    EXPECT_FALSE(b.conversion);
}

TEST(stream_blocks, a_buffer_holds_something_while_bytes_wait_or_are_held) {
    struct holding_case {
        const char* name;
        void (*change)(stream_buffer&);
        bool holds_nothing;
    };
    // Each case changes one kind of state. With 40 bytes received and 40 handed over nothing
    // waits; with 40 and 10, thirty bytes still do, and the buffer must not count as empty.
    const holding_case cases[] = {
        {"a fresh buffer", [](stream_buffer&) {}, true},
        {"every received byte handed over", [](stream_buffer& b) { b.data_length = b.handed_length = 40; }, true},
        {"bytes not handed over yet", [](stream_buffer& b) { b.data_length = 40, b.handed_length = 10; }, false},
        {"a block not yet sent", [](stream_buffer& b) { b.send_count = 5; }, false},
        {"an escape held", [](stream_buffer& b) { b.escape.held_count = 1; }, false},
        {"a tag carried for the search", [](stream_buffer& b) { b.late.carry_length = 3; }, false},
        {"a head held for its declaration", [](stream_buffer& b) { b.header_state = HEADER_AWAIT_META; }, false},
    };
    for (const holding_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new buffer for each case, so that a change made by one cannot hide what the next one
        // tests.
        stream_buffer b;
        c.change(b);
        EXPECT_EQ(stream_buffer_holds_nothing(b), c.holds_nothing);
    }
}

// The last request's page and path rule are asked for after its answer:
// they survive the slots going back and other slots coming.
TEST(exchange_slots, the_last_requests_choices_survive_a_change_of_slots) {
    block_pool slots(EXCHANGE_SLOTS_SIZE, 4);
    message_exchange x(nullptr);
    EXPECT_FALSE(record_request(x, METHOD_HEAD, 3, 7)) << "no slots, nothing recorded";
    attach_exchange_slots(x, take_block(slots));
    ASSERT_TRUE(record_request(x, METHOD_HEAD, 3, 7));
    ASSERT_TRUE(record_request(x, VERSION_HTTP10, 2, 5));
    // Both requests are answered before the slots go, so the queue is empty when the block is
    // detached and no waiting request is lost with it.
    answer_request(x);
    answer_request(x);
    // Detaching hands the raw block to the caller, who has to return it to the pool it came from.
    give_block(slots, detach_exchange_slots(x));
    EXPECT_FALSE(x.slots);

    // Another block, its bytes anything.
    char* other = new char[EXCHANGE_SLOTS_SIZE];
    // The fill makes a stale read visible: a page or rule read from this block before anything was
    // recorded in it would not come out as 2 and 5.
    std::memset(other, 0x7f, EXCHANGE_SLOTS_SIZE);
    attach_exchange_slots(x, other);
    std::int32_t page = 0;
    std::int32_t rule = 0;
    ASSERT_TRUE(latest_request_page(x, page));
    ASSERT_TRUE(latest_request_path_rule(x, rule));
    EXPECT_EQ(page, 2);
    EXPECT_EQ(rule, 5);
    // The value -1 has to come back as -1, so the slots must keep the sign of both numbers.
    ASSERT_TRUE(record_request(x, METHOD_CONNECT, -1, -1));
    EXPECT_EQ(oldest_request(x), METHOD_CONNECT);
    ASSERT_TRUE(oldest_request_page(x, page));
    ASSERT_TRUE(oldest_request_path_rule(x, rule));
    EXPECT_EQ(page, -1);
    EXPECT_EQ(rule, -1);
    // The second block came from new and not from this pool, so the count is still balanced while
    // the exchange uses it.
    EXPECT_EQ(slots.out, 0);
}

// An exchange built without arguments can record at once. The rule 300 does not fit in eight bits,
// so storing it in a single byte would fail here.
TEST(exchange_slots, a_default_exchange_has_its_slots) {
    message_exchange x;
    ASSERT_TRUE(x.slots);
    ASSERT_TRUE(record_request(x, 0, 1, 300));
    std::int32_t rule = 0;
    ASSERT_TRUE(oldest_request_path_rule(x, rule));
    EXPECT_EQ(rule, 300);
}

}  // namespace
