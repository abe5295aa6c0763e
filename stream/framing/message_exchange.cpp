#include "stream/framing/message_exchange.h"

#include <cstring>

namespace {

std::uint32_t slot(std::uint32_t count) { return count % REQUEST_QUEUE_SIZE; }

std::uint8_t& flags_at(const message_exchange& x, std::uint32_t count) {
    return reinterpret_cast<std::uint8_t&>(x.slots[slot(count)]);
}

char& page_at(const message_exchange& x, std::uint32_t count) { return x.slots[REQUEST_QUEUE_SIZE + slot(count)]; }

// Two bytes each, copied: the block is a char array.
std::int16_t path_rule_at(const message_exchange& x, std::uint32_t count) {
    std::int16_t rule = -1;
    std::memcpy(&rule, &x.slots[2 * REQUEST_QUEUE_SIZE + 2 * slot(count)], sizeof rule);
    return rule;
}

void set_path_rule_at(message_exchange& x, std::uint32_t count, std::int16_t rule) {
    std::memcpy(&x.slots[2 * REQUEST_QUEUE_SIZE + 2 * slot(count)], &rule, sizeof rule);
}

}  // namespace

bool record_request(message_exchange& x, std::uint8_t flags, std::int32_t page, std::int32_t path_rule) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_relaxed);
    if (recorded - x.answered.load(std::memory_order_acquire) >= REQUEST_QUEUE_SIZE) return false;
    if (!x.slots) return false;
    flags_at(x, recorded) = flags;
    page_at(x, recorded) = static_cast<char>(page);
    set_path_rule_at(x, recorded, static_cast<std::int16_t>(path_rule));
    // Release: the slot is written before the response side can see it.
    x.recorded.store(recorded + 1, std::memory_order_release);
    return true;
}

std::uint32_t unanswered_requests(const message_exchange& x) {
    return x.recorded.load(std::memory_order_acquire) - x.answered.load(std::memory_order_acquire);
}

std::uint8_t oldest_request(const message_exchange& x) {
    const std::uint32_t answered = x.answered.load(std::memory_order_relaxed);
    if (x.recorded.load(std::memory_order_acquire) == answered) return 0;
    return flags_at(x, answered);
}

bool oldest_request_page(const message_exchange& x, std::int32_t& page) {
    const std::uint32_t answered = x.answered.load(std::memory_order_relaxed);
    if (x.recorded.load(std::memory_order_acquire) == answered) return false;
    page = static_cast<std::int8_t>(page_at(x, answered));
    return true;
}

bool latest_request_page(const message_exchange& x, std::int32_t& page) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_acquire);
    if (recorded == 0) return false;
    page = static_cast<std::int8_t>(page_at(x, recorded - 1));
    return true;
}

bool oldest_request_path_rule(const message_exchange& x, std::int32_t& rule) {
    const std::uint32_t answered = x.answered.load(std::memory_order_relaxed);
    if (x.recorded.load(std::memory_order_acquire) == answered) return false;
    rule = path_rule_at(x, answered);
    return true;
}

bool latest_request_path_rule(const message_exchange& x, std::int32_t& rule) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_acquire);
    if (recorded == 0) return false;
    rule = path_rule_at(x, recorded - 1);
    return true;
}

void answer_request(message_exchange& x) {
    const std::uint32_t answered = x.answered.load(std::memory_order_relaxed);
    if (x.recorded.load(std::memory_order_acquire) == answered) return;
    x.answered.store(answered + 1, std::memory_order_release);
    x.progress.fetch_add(1, std::memory_order_release);
    x.progress.notify_all();
}

bool room_for_requests(const message_exchange& x) {
    return REQUEST_QUEUE_SIZE - unanswered_requests(x) >= REQUESTS_PER_BLOCK;
}

void wake_request_side(message_exchange& x) {
    x.progress.fetch_add(1, std::memory_order_release);
    x.progress.notify_all();
}

void reset_exchange(message_exchange& x) {
    x.recorded.store(0, std::memory_order_relaxed);
    x.answered.store(0, std::memory_order_relaxed);
    x.tunnel.store(0, std::memory_order_relaxed);
    wake_request_side(x);
}

char* detach_exchange_slots(message_exchange& x) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_relaxed);
    if (x.slots && recorded > 0) {
        x.detached_page = static_cast<std::int8_t>(page_at(x, recorded - 1));
        x.detached_path_rule = path_rule_at(x, recorded - 1);
    }
    return x.slots.release();
}

void attach_exchange_slots(message_exchange& x, char* block) {
    x.slots.reset(block);
    const std::uint32_t recorded = x.recorded.load(std::memory_order_relaxed);
    if (block == nullptr || recorded == 0) return;
    page_at(x, recorded - 1) = static_cast<char>(x.detached_page);
    set_path_rule_at(x, recorded - 1, x.detached_path_rule);
}
