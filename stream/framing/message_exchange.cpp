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
    x.client_origin_count = 0;
    wake_request_side(x);
}

namespace {

constexpr std::string_view ORIGIN_SCHEME = "http://";

// Letters, digits and the marks of a name, an IPv4 or bracketed IPv6
// address and a port: nothing that could end the field or the URL early.
bool is_authority_text(std::string_view host) {
    if (host.empty() || host.size() > CLIENT_ORIGIN_SIZE - ORIGIN_SCHEME.size()) return false;
    for (char ch : host) {
        const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!letter && ch != '.' && ch != '-' && ch != '_' && ch != ':' && ch != '[' && ch != ']') return false;
    }
    return true;
}

std::string_view kept_origin(const message_exchange& x, int index) {
    if (index < 0 || index >= CLIENT_ORIGIN_COUNT) return {};
    return {x.client_origins[index], x.client_origin_lengths[index]};
}

// The index of the origin, kept now if it is new; -1 when there is no room.
int origin_index(message_exchange& x, std::string_view host) {
    for (int i = 0; i < x.client_origin_count; ++i) {
        const std::string_view kept = kept_origin(x, i);
        if (kept.substr(ORIGIN_SCHEME.size()) == host) return i;
    }
    if (x.client_origin_count >= CLIENT_ORIGIN_COUNT) return -1;
    const int i = x.client_origin_count++;
    ORIGIN_SCHEME.copy(x.client_origins[i], ORIGIN_SCHEME.size());
    host.copy(x.client_origins[i] + ORIGIN_SCHEME.size(), host.size());
    x.client_origin_lengths[i] = static_cast<std::uint8_t>(ORIGIN_SCHEME.size() + host.size());
    return i;
}

}  // namespace

void note_request_origin(message_exchange& x, std::string_view host) {
    const std::uint32_t next = x.recorded.load(std::memory_order_relaxed);
    const int index = is_authority_text(host) ? origin_index(x, host) : -1;
    x.origins[next % REQUEST_QUEUE_SIZE] = static_cast<std::int8_t>(index);
}

std::string_view oldest_request_origin(const message_exchange& x) {
    const std::uint32_t answered = x.answered.load(std::memory_order_relaxed);
    if (x.recorded.load(std::memory_order_acquire) == answered) return {};
    return kept_origin(x, x.origins[answered % REQUEST_QUEUE_SIZE]);
}

std::string_view latest_request_origin(const message_exchange& x) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_acquire);
    if (recorded == 0) return {};
    return kept_origin(x, x.origins[(recorded - 1) % REQUEST_QUEUE_SIZE]);
}
