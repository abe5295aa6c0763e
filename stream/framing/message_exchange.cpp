#include "stream/framing/message_exchange.h"

bool record_request(message_exchange& x, std::uint8_t flags, std::int32_t page, std::int32_t path_rule) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_relaxed);
    if (recorded - x.answered.load(std::memory_order_acquire) >= REQUEST_QUEUE_SIZE) return false;
    x.requests[recorded % REQUEST_QUEUE_SIZE] = flags;
    x.pages[recorded % REQUEST_QUEUE_SIZE] = static_cast<std::int8_t>(page);
    x.path_rules[recorded % REQUEST_QUEUE_SIZE] = static_cast<std::int16_t>(path_rule);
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
    return x.requests[answered % REQUEST_QUEUE_SIZE];
}

bool oldest_request_page(const message_exchange& x, std::int32_t& page) {
    const std::uint32_t answered = x.answered.load(std::memory_order_relaxed);
    if (x.recorded.load(std::memory_order_acquire) == answered) return false;
    page = x.pages[answered % REQUEST_QUEUE_SIZE];
    return true;
}

bool latest_request_page(const message_exchange& x, std::int32_t& page) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_acquire);
    if (recorded == 0) return false;
    page = x.pages[(recorded - 1) % REQUEST_QUEUE_SIZE];
    return true;
}

bool oldest_request_path_rule(const message_exchange& x, std::int32_t& rule) {
    const std::uint32_t answered = x.answered.load(std::memory_order_relaxed);
    if (x.recorded.load(std::memory_order_acquire) == answered) return false;
    rule = x.path_rules[answered % REQUEST_QUEUE_SIZE];
    return true;
}

bool latest_request_path_rule(const message_exchange& x, std::int32_t& rule) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_acquire);
    if (recorded == 0) return false;
    rule = x.path_rules[(recorded - 1) % REQUEST_QUEUE_SIZE];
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
