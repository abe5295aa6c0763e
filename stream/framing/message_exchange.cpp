/*
 * Keeps a ring of notes on requests, shared without a lock between one side that records requests
 * and one that answers them in order. recorded and answered only count up between resets: their
 * difference is the number of requests waiting, and the remainder of a count picks its slot.
 * Storing recorded with release makes a slot's notes visible to the response side, and storing
 * answered hands the slot back. For each request note_request_origin comes first, then
 * record_request, which publishes both. Waiters watch progress, which is raised when a request is
 * answered or the exchange is reset.
 */
#include "stream/framing/message_exchange.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t slot(std::uint32_t count) { return count % REQUEST_QUEUE_SIZE; }

// With N for REQUEST_QUEUE_SIZE, the block holds the flags from 0, the pages from N, the path
// rules of two bytes from 2N and the origin indexes from 4N. The origin texts follow from 5N, then
// one length byte for each. A change of one part moves all offsets after it.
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

char& origin_at(const message_exchange& x, std::uint32_t count) { return x.slots[4 * REQUEST_QUEUE_SIZE + slot(count)]; }

char* origin_text(const message_exchange& x, int index) {
    return &x.slots[5 * REQUEST_QUEUE_SIZE + static_cast<std::size_t>(index) * CLIENT_ORIGIN_SIZE];
}

std::uint8_t& origin_length(const message_exchange& x, int index) {
    return reinterpret_cast<std::uint8_t&>(
        x.slots[5 * REQUEST_QUEUE_SIZE + CLIENT_ORIGIN_COUNT * CLIENT_ORIGIN_SIZE + static_cast<std::size_t>(index)]);
}

}  // namespace

bool record_request(message_exchange& x, std::uint8_t flags, std::int32_t page, std::int32_t path_rule) {
    // Relaxed is enough, as the request side alone advances this counter.
    const std::uint32_t recorded = x.recorded.load(std::memory_order_relaxed);
    // Acquire pairs with the release in answer_request, so a slot is overwritten only after the
    // response side has finished with it. The unsigned difference stays right when the counters
    // wrap.
    if (recorded - x.answered.load(std::memory_order_acquire) >= REQUEST_QUEUE_SIZE) return false;
    if (!x.slots) return false;
    flags_at(x, recorded) = flags;
    // Kept in one byte, so the page must fit a signed byte. The readers cast through int8_t, which
    // brings -1 back even where char is unsigned.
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
    // 0 is also what a request recorded with no flags gives; oldest_request_page tells the two
    // cases apart by its result.
    if (x.recorded.load(std::memory_order_acquire) == answered) return 0;
    return flags_at(x, answered);
}

bool oldest_request_page(const message_exchange& x, std::int32_t& page) {
    const std::uint32_t answered = x.answered.load(std::memory_order_relaxed);
    if (x.recorded.load(std::memory_order_acquire) == answered) return false;
    page = static_cast<std::int8_t>(page_at(x, answered));
    return true;
}

// Nothing is checked here: the caller must pass the count of a recorded request whose slot has not
// been reused, while the block is attached.
std::int32_t recorded_request_page(const message_exchange& x, std::uint32_t count) {
    return static_cast<std::int8_t>(page_at(x, count));
}

bool latest_request_page(const message_exchange& x, std::int32_t& page) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_acquire);
    if (recorded == 0) return false;
    // Still readable after the request was answered, since its slot is written again only once the
    // ring has gone round.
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
    // From here on the request side may reuse the slot, so everything about the oldest request has
    // to be read before this call.
    x.answered.store(answered + 1, std::memory_order_release);
    x.progress.fetch_add(1, std::memory_order_release);
    x.progress.notify_all();
}

bool room_for_requests(const message_exchange& x) {
    // Seen from the request side, answers arriving meanwhile can only add room, so a true result
    // stays true until it records more.
    return REQUEST_QUEUE_SIZE - unanswered_requests(x) >= REQUESTS_PER_BLOCK;
}

void wake_request_side(message_exchange& x) {
    // A wait on an atomic goes back to sleep while the value is unchanged, so the count is raised
    // before the notification.
    x.progress.fetch_add(1, std::memory_order_release);
    x.progress.notify_all();
}

void reset_exchange(message_exchange& x) {
    // Relaxed stores do not order anything between the two sides, so neither may be recording or
    // answering during a reset. The block stays attached, and its old contents are simply written
    // over.
    x.recorded.store(0, std::memory_order_relaxed);
    x.answered.store(0, std::memory_order_relaxed);
    x.tunnel.store(0, std::memory_order_relaxed);
    x.client_origin_count = 0;
    wake_request_side(x);
}

char* detach_exchange_slots(message_exchange& x) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_relaxed);
    // Only the page and path rule of the latest request outlive the block; notes on requests still
    // waiting go with it. The caller owns the returned pointer, which is null when no block was
    // attached.
    if (x.slots && recorded > 0) {
        x.detached_page = static_cast<std::int8_t>(page_at(x, recorded - 1));
        x.detached_path_rule = path_rule_at(x, recorded - 1);
    }
    x.client_origin_count = 0;
    return x.slots.release();
}

void attach_exchange_slots(message_exchange& x, char* block) {
    x.slots.reset(block);
    const std::uint32_t recorded = x.recorded.load(std::memory_order_relaxed);
    if (block == nullptr || recorded == 0) return;
    // The counters were not touched by detaching, so the saved values return to the slot that the
    // latest-request readers look at. The origin texts did not come along, hence the index -1,
    // which reads as no origin.
    page_at(x, recorded - 1) = static_cast<char>(x.detached_page);
    set_path_rule_at(x, recorded - 1, x.detached_path_rule);
    origin_at(x, recorded - 1) = -1;
}

namespace {

constexpr std::string_view ORIGIN_SCHEME = "http://";

// Letters, digits and the marks of a name, an IPv4 or bracketed IPv6
// address and a port: nothing that could end the field or the URL early.
bool is_authority_text(std::string_view host) {
    // Leaves room for the scheme, so that scheme and host together fit the CLIENT_ORIGIN_SIZE
    // bytes of one entry; no terminator is stored.
    if (host.empty() || host.size() > CLIENT_ORIGIN_SIZE - ORIGIN_SCHEME.size()) return false;
    for (char ch : host) {
        const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!letter && ch != '.' && ch != '-' && ch != '_' && ch != ':' && ch != '[' && ch != ']') return false;
    }
    return true;
}

// The count is the request side's alone, so the response side finds an
// origin by its index and reads no more than its room.
std::string_view kept_origin(const message_exchange& x, int index) {
    if (!x.slots || index < 0 || index >= CLIENT_ORIGIN_COUNT) return {};
    const std::size_t length = std::min<std::size_t>(origin_length(x, index), CLIENT_ORIGIN_SIZE);
    return {origin_text(x, index), length};
}

// The index of the origin, kept now if it is new; -1 when there is no room.
int origin_index(message_exchange& x, std::string_view host) {
    for (int i = 0; i < x.client_origin_count; ++i) {
        const std::string_view kept = kept_origin(x, i);
        // Compared byte by byte, so two spellings of a host that differ in case take two entries.
        if (kept.substr(ORIGIN_SCHEME.size()) == host) return i;
    }
    if (x.client_origin_count >= CLIENT_ORIGIN_COUNT) return -1;
    const int i = x.client_origin_count;
    // The entry is written before record_request publishes its index, and is not changed again
    // until a reset or detach. That lets the response side read it without a lock.
    ORIGIN_SCHEME.copy(origin_text(x, i), ORIGIN_SCHEME.size());
    host.copy(origin_text(x, i) + ORIGIN_SCHEME.size(), host.size());
    origin_length(x, i) = static_cast<std::uint8_t>(ORIGIN_SCHEME.size() + host.size());
    ++x.client_origin_count;
    return i;
}

}  // namespace

void note_request_origin(message_exchange& x, std::string_view host) {
    if (!x.slots) return;
    // The slot the next record_request will publish, so the ring must have a free one: when it is
    // full, this is the slot of the oldest waiting request. Without this call the slot would keep
    // the index of an earlier request.
    const std::uint32_t next = x.recorded.load(std::memory_order_relaxed);
    // A host with other characters, or one that finds no entry free, is noted as -1, and the
    // readers then return an empty origin.
    const int index = is_authority_text(host) ? origin_index(x, host) : -1;
    origin_at(x, next) = static_cast<char>(index);
}

std::string_view oldest_request_origin(const message_exchange& x) {
    const std::uint32_t answered = x.answered.load(std::memory_order_relaxed);
    if (!x.slots || x.recorded.load(std::memory_order_acquire) == answered) return {};
    // The view points into the block, so it must not be used after a reset or detach.
    return kept_origin(x, static_cast<std::int8_t>(origin_at(x, answered)));
}

std::string_view latest_request_origin(const message_exchange& x) {
    const std::uint32_t recorded = x.recorded.load(std::memory_order_acquire);
    if (!x.slots || recorded == 0) return {};
    return kept_origin(x, static_cast<std::int8_t>(origin_at(x, recorded - 1)));
}
