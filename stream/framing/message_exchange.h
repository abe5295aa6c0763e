// What the two directions of one connection tell each other about its
// messages: the request side records every request in order (pipelining
// allowed), the response side takes the record of the request each final
// response answers. One writer and one reader, no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

// What a response needs to know of its request, packed in one byte.
enum request_flag : std::uint8_t {
    METHOD_HEAD = 1,     // no body in the response, whatever it says
    METHOD_CONNECT = 2,  // a 2xx answer makes a tunnel
    ASKS_UPGRADE = 4,    // asked for a protocol switch (a 101 answer makes a tunnel)
    VERSION_HTTP10 = 8,  // the request was HTTP/1.0
    CLIENT_CLOSES = 16,  // the client ends its connection after the response (close, or HTTP/1.0 without keep-alive)
};

constexpr std::uint32_t REQUEST_QUEUE_SIZE = 2048;
// A block of STREAM_DATA_SIZE bytes can finish at most this many request
// heads (three bytes is the shortest head, plus one left from the block
// before), so the request side reads only while this many slots are free.
constexpr std::uint32_t REQUESTS_PER_BLOCK = 1025;

// The distinct origins a connection's clients may name by their Host
// fields, and the longest ("http://" and the Host value) kept; a request
// past either names none, and its response falls back to the listener.
constexpr int CLIENT_ORIGIN_COUNT = 4;
constexpr int CLIENT_ORIGIN_SIZE = 136;

// Each request's slots, one block: its flags (a byte), the client page it
// chose (a codepage_index; -1: the menu's; a byte), the ClientPage path
// rule whose prefix its path lost (an index into the rules; -1: none; two
// bytes) and the origin its client addressed the relay by (an index into
// the kept origins; -1: none; a byte), each a table of REQUEST_QUEUE_SIZE;
// then the kept origins' texts and their lengths.
constexpr std::size_t EXCHANGE_SLOTS_SIZE =
    REQUEST_QUEUE_SIZE * 5 + CLIENT_ORIGIN_COUNT * CLIENT_ORIGIN_SIZE + CLIENT_ORIGIN_COUNT;

struct message_exchange {
    // With its slots from the heap.
    message_exchange() : slots(new (std::nothrow) char[EXCHANGE_SLOTS_SIZE]) {}
    // Without slots: an event loop attaches a pool's while the connection
    // has requests in hand (attach_exchange_slots).
    explicit message_exchange(std::nullptr_t) {}

    std::unique_ptr<char[]> slots;  // EXCHANGE_SLOTS_SIZE bytes; null while detached
    std::atomic<std::uint32_t> recorded{0};  // requests recorded; written by the request side
    std::atomic<std::uint32_t> answered{0};  // requests answered; written by the response side
    // Changes whenever a request was answered or the connection stops, so
    // that a request side waiting for room can sleep on it.
    std::atomic<std::uint32_t> progress{0};
    // Set by the response side once the connection became a tunnel.
    std::atomic<std::int32_t> tunnel{0};
    // Origins kept in the slots block; each written once, before the first
    // request that names it is recorded, and then only read: the record's
    // release publishes it. Read and written by the request side only.
    std::int32_t client_origin_count = 0;
    // The last recorded request's page and path rule while the slots are
    // detached, put back into its slot when they are attached again.
    std::int8_t detached_page = -1;
    std::int16_t detached_path_rule = -1;
};

// Takes the slots block away (null when none is attached), keeping the
// page and path rule the last recorded request chose (its origin and the
// kept origins are forgotten: the next request names its own); only
// between requests: every recorded one answered.
char* detach_exchange_slots(message_exchange& x);
// Gives the exchange a slots block of EXCHANGE_SLOTS_SIZE bytes, with the
// last recorded request's choices as they were.
void attach_exchange_slots(message_exchange& x, char* block);

// Back to a fresh connection's state.
void reset_exchange(message_exchange& x);
// Records a request; false when the queue is full (the request side keeps
// REQUESTS_PER_BLOCK free before it reads, so this does not happen).
bool record_request(message_exchange& x, std::uint8_t flags, std::int32_t page = -1, std::int32_t path_rule = -1);
// For the request about to be recorded: the origin its Host
// value names ("http://" and the value). A missing, overlong or malformed
// value, or one more than the connection can keep, names none.
void note_request_origin(message_exchange& x, std::string_view host);
// The origin the oldest unanswered request, or the last recorded one,
// named; empty when it named none or none is recorded.
std::string_view oldest_request_origin(const message_exchange& x);
std::string_view latest_request_origin(const message_exchange& x);
// Requests recorded and not yet answered.
std::uint32_t unanswered_requests(const message_exchange& x);
// The flags of the oldest unanswered request; 0 (a plain HTTP/1.1 request)
// when none is recorded.
std::uint8_t oldest_request(const message_exchange& x);
// The page the oldest unanswered request chose; false when none is recorded.
bool oldest_request_page(const message_exchange& x, std::int32_t& page);
// The page the request numbered count (from 0) chose, while it is one of
// the last REQUEST_QUEUE_SIZE recorded.
std::int32_t recorded_request_page(const message_exchange& x, std::uint32_t count);
// The page the last recorded request chose; false when none is.
bool latest_request_page(const message_exchange& x, std::int32_t& page);
// The path rule of the oldest unanswered request, or of the last recorded
// one; false when none is recorded.
bool oldest_request_path_rule(const message_exchange& x, std::int32_t& rule);
bool latest_request_path_rule(const message_exchange& x, std::int32_t& rule);
// The oldest request has its final response.
void answer_request(message_exchange& x);
// Whether the request side may receive another block now.
bool room_for_requests(const message_exchange& x);
// Wakes a request side that waits for room, because the connection stops.
void wake_request_side(message_exchange& x);
