#include "stream/stream_blocks.h"

#include <new>

#include "stream/request/request_holding.h"
#include "stream/response/body_conversion_stage.h"

char* new_large_block(stream_buffer& b, int size) {
    if (b.pools != nullptr && size == LARGE_BLOCK_SIZE) return take_block(b.pools->large);
    return new (std::nothrow) char[static_cast<std::size_t>(size) + 1];
}

void drop_large_block(stream_buffer& b) {
    if (b.pools != nullptr && b.large && b.large_size == LARGE_BLOCK_SIZE) {
        give_block(b.pools->large, b.large.release());
    }
    b.large.reset();
    b.large_size = LARGE_BLOCK_SIZE;
}

void place_block_tables(stream_buffer& b) {
    char* const tables = b.small ? b.small.get() + STREAM_DATA_SIZE + 1 : nullptr;
    b.request.line = tables;
    b.late.carry = tables != nullptr ? tables + HEAD_LINE_KEEP : nullptr;
}

bool attach_stream_block(stream_buffer& b) {
    request_conversion* const v = b.request_hold.get();
    if (v != nullptr && !v->memory && b.pools != nullptr) {
        place_request_areas(*v, take_block(b.pools->request_memory));
        if (!v->memory) return false;
    }
    if (b.small) return true;
    if (b.pools == nullptr) return false;
    b.small.reset(take_block(b.pools->small));
    if (!b.small) return false;
    b.data = b.small.get();
    b.send_ptr = b.data;
    b.escape.block_start = b.data;
    place_block_tables(b);
    return true;
}

bool stream_buffer_holds_nothing(const stream_buffer& b) {
    if (b.send_count > 0 || b.data_length != b.handed_length || b.escape.held_count > 0) return false;
    if (b.late.carry_length > 0 || b.header_state == HEADER_AWAIT_META) return false;
    // A request head waiting for its end lies unprocessed behind data_length.
    if (b.head_wait > 0) return false;
    return !holding_head(b) && !holding_body(b) && !conversion_pending(b);
}

void release_stream_blocks(stream_buffer& b) {
    if (b.pools == nullptr) return;
    if (b.request_hold && b.request_hold->memory) {
        give_block(b.pools->request_memory, b.request_hold->memory.release());
        place_request_areas(*b.request_hold, nullptr);
    }
    detach_stream_blocks(b);
}

void detach_stream_blocks(stream_buffer& b) {
    if (b.pools == nullptr) return;
    // A converted body's record restarts for every body and makes what it
    // lacks, so one that has handed its last block over goes: its buffers
    // are far larger than anything else an idle connection holds.
    if (b.conversion && !b.conversion->active && !b.conversion->closing) b.conversion.reset();
    // A request side between requests holds none in its areas.
    if (b.request_hold && b.request_hold->memory && b.request_hold->step == HOLD_NONE) {
        give_block(b.pools->request_memory, b.request_hold->memory.release());
        place_request_areas(*b.request_hold, nullptr);
    }
    drop_large_block(b);
    give_block(b.pools->small, b.small.release());
    place_block_tables(b);
    b.data = nullptr;
    b.send_ptr = nullptr;
    b.escape.block_start = nullptr;
}
