// One direction of a relayed connection: its buffer and the receive cycle
// that frames, analyses, rewrites and translates what passes through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "codepage/escape.h"
#include "control/settings.h"
#include "platform/socket.h"
#include "platform/socket_address.h"
#include "stream/response/body_chain.h"
#include "stream/block_pool.h"
#include "stream/response/body_conversion.h"
#include "stream/response/body_plan.h"
#include "stream/response/part_labels.h"
#include "stream/framing/chunk_framing.h"
#include "stream/framing/message_exchange.h"
#include "stream/request/request_conversion.h"
#include "stream/request/request_framing.h"
#include "stream/response/text_release.h"
#include "tls/tls_client.h"

constexpr int STREAM_DATA_SIZE = 3072;
// Body bytes, once no header search or analysis will see them, move in
// blocks of up to this many: a few system calls per MiB instead of a
// thousand. The buffer for them is allocated on a direction's first body
// block, so an idle connection costs no more than a small buffer.
constexpr int LARGE_BLOCK_SIZE = 65536;
// Left free while a response header is pending: room for the charset and
// Content-Length rewrites.
constexpr int HEADER_RESERVE = 30;
constexpr int HEADER_SEARCH_LIMIT = 1536;
constexpr int META_SEARCH_LIMIT = 2560;
// Most of data a request receive leaves free for a longer Host line.
constexpr int HOST_LINE_RESERVE_LIMIT = 512;

enum stream_direction : std::int32_t {
    RESPONSE_DIRECTION = 1,  // upstream -> client
    REQUEST_DIRECTION = 2,   // client -> upstream
};

enum header_wait : std::int32_t {
    HEADER_NONE = 0,
    HEADER_AWAIT_END = 1,
    HEADER_AWAIT_META = 2,
};

// How the current response's body ends.
enum body_framing : std::int32_t {
    FRAME_COUNTED = 0,  // where `remaining` runs out: a Content-Length, or no body at all
    FRAME_CHUNKED,      // with the last chunk and its trailers, followed in `chunks`
    FRAME_TO_CLOSE,     // when the upstream host closes
    FRAME_TUNNEL,       // never: the connection is a tunnel, every byte passes unchanged
    FRAME_PASS,         // never: the framing was invalid, the rest passes unchanged
};

enum receive_result : int {
    RECV_ERROR = -1,
    RECV_HOLD = 0,
    RECV_EMPTY = 1,
    RECV_SEND = 2,
    RECV_EOF = 3,
};

// A small block: the buffer, its search terminator, then the kept head
// line and the declaration search's carry, which are needed only while a
// message is in hand and so need not stay with an idle connection.
constexpr int STREAM_BLOCK_SIZE = STREAM_DATA_SIZE + 1 + HEAD_LINE_KEEP + LATE_CARRY_SIZE;

// Where an event loop's connections take their blocks from: one set per
// loop thread.
struct stream_block_pools {
    block_pool small{STREAM_BLOCK_SIZE, 256};
    block_pool large{LARGE_BLOCK_SIZE + 1, 16};
    block_pool exchange_slots{EXCHANGE_SLOTS_SIZE, 256};
    // A converting request side's holding areas, a MiB each: few kept.
    block_pool request_memory{REQUEST_CONVERSION_MEMORY, 4};
};

struct stream_buffer;
// Points the head line and the carry at their places in the small block
// (nowhere while there is none).
void place_block_tables(stream_buffer& b);

struct stream_buffer {
    // With its small block from the heap, held for the buffer's life.
    stream_buffer() : small(new (std::nothrow) char[STREAM_BLOCK_SIZE]) { place_block_tables(*this); }
    // Without blocks: they come from the pools when bytes arrive and go
    // back between messages (stream_blocks.h).
    explicit stream_buffer(stream_block_pools* p) : pools(p) {}
    stream_buffer(const stream_buffer&) = delete;
    stream_buffer& operator=(const stream_buffer&) = delete;

    stream_block_pools* pools = nullptr;  // none: the blocks are the heap's
    // STREAM_BLOCK_SIZE bytes: the buffer until a body needs the large one,
    // and the tables behind it. Null only while a pooled buffer is between
    // messages.
    std::unique_ptr<char[]> small;
    std::unique_ptr<char[]> large;     // large_size + 1 bytes, from the first large block or long head on
    // LARGE_BLOCK_SIZE, or more once a response head needs more room.
    std::int32_t large_size = LARGE_BLOCK_SIZE;
    // The buffered bytes, from data[0]: small, or large once it exists.
    // Heads are read in small blocks as they would be in small; only a
    // response head that small cannot hold fills further.
    char* data = small.get();
    // The client's page: the listener's, and the one chosen for the
    // message in hand (a codepage_index; -1: the menu's). The connection
    // sets the listener's page and the client's address once bound.
    std::int32_t listener_page = -1;
    std::int32_t client_page = -1;
    // The ClientPage path rule whose prefix the message's path lost (-1:
    // none): taken off the request, put back in its response's links.
    std::int32_t path_rule = -1;
    bool client_address_known = false;
    // "http://" HostName and the port the client came to, for a response
    // whose request named no usable Host; empty when no site origin is set.
    std::string listener_origin;
    // Request bytes kept back while the head they begin has not ended and
    // the rules read its fields, and where in data they lie: where the next
    // block begins, once what went before them was sent.
    std::int32_t head_wait = 0;
    std::int32_t head_wait_at = 0;
    ip_bytes client_address;
    std::int32_t data_length = 0;     // bytes buffered in data
    escape_state escape;              // the block being processed and the carry of a split %XX escape
    std::int32_t send_count = 0;      // bytes handed over for sending; the caller sets it to 0 once sent
    std::int32_t handed_length = 0;   // bytes at the front handed over by the last RECV_SEND, dropped at the next call
    std::int32_t track_length = 0;    // 1 while the end of the current response is counted in remaining
    // Bytes of the current response (header and body) still to hand over,
    // counted from data[0]; 64 bits, so that any Content-Length plus its
    // header is counted without overflow.
    std::int64_t remaining = 0;
    char* send_ptr = data;              // start of the block to send: data, or a held request's converted bytes
    std::int32_t codepage = 0;          // codepage_index translated from (responses) or into (requests)
    // The page the last declaration or byte order mark named; the request
    // side translates into it. Each response starts from the server's
    // default page in codepage, whatever the one before it declared.
    std::int32_t detected_codepage = 0;
    // Where a receive that brought bytes takes codepage from, so that bytes
    // that came after a long wait use the code page in force when they came;
    // none: codepage stays as the caller set it.
    const std::atomic<std::int32_t>* codepage_source = nullptr;
    std::int32_t header_state = HEADER_NONE;  // what the response side waits for, a header_wait
    std::int32_t peer_open = 1;         // 1 until a receive reported the peer's orderly close
    std::int32_t deferred_error = 0;    // a socket error met by a receive that does not wait, reported by the next one
    std::int32_t repaired_heads = 0;    // response heads whose fields were mended before their analysis
    socket_t socket = NO_SOCKET;        // the socket this direction receives from
    tls_session* tls = nullptr;         // the TLS session over that socket; null over plain TCP
    std::int32_t direction = 0;         // a stream_direction
    std::int64_t content_length = 0;    // the response body's Content-Length; 0 when none or no body
    // Positions in data, as offsets from data[0]; number_start and
    // number_end are -1 while no Content-Length digits are known.
    std::int32_t header_end = 0;        // first byte after the response header
    std::int32_t mime_codepage = -1;    // codepage_index of the Content-Type line, -1 when none
    std::int32_t number_start = -1;     // first Content-Length digit
    std::int32_t number_end = -1;       // byte after the last one
    std::int32_t framing = FRAME_COUNTED;  // how the current response's body ends, a body_framing
    chunk_state chunks;                 // the chunk framing of a chunked response body
    // A byteranges body's part labels, rewritten as it is translated in
    // place; null for every other body.
    std::unique_ptr<part_labels> range_labels;
    request_state request;              // where the request side stands in its requests
    // The requests the request side holds to convert, made on the first
    // one; none on the response side.
    std::unique_ptr<request_conversion> request_hold;
    // Shared with the other direction of the connection; none when a
    // direction runs alone (its responses then answer plain requests).
    message_exchange* exchange = nullptr;
    std::uint8_t answered_request = 0;  // the request_flag bits of the request the current response answers
    std::int32_t coding = CODING_IDENTITY;  // the response body's content_coding
    body_plan plan;                     // what the current response's body is, decided with its head
    body_chain chain;                   // the stages its body goes through, built from plan and framing
    // A charset parameter the relay added to the current head (mode 3),
    // as offsets in data; start -1 when none.
    std::int32_t added_charset_start = -1;
    std::int32_t added_charset_end = -1;
    // Set by the relay: the upstream host has paused, so a text head held
    // for its declaration search leaves with what came; cleared once it has.
    std::int32_t upstream_quiet = 0;
    // Set by the relay: the upstream connection may serve the next client,
    // so a client's wish to close ends only its own side. Requests then
    // ask the upstream host to keep the connection, and the responses to
    // such a client say that it closes.
    bool keeps_upstream = false;
    // With keeps_upstream: the last final response head, as the upstream
    // host sent it, lets its connection persist.
    bool head_persists = false;
    late_search late;                   // the declaration search that goes on after such a head
    // The converting path of responses, from the first converted one on.
    std::unique_ptr<body_conversion> conversion;
};

// Bytes data holds besides its search terminator.
inline int data_capacity(const stream_buffer& b) {
    return b.data == b.small.get() ? STREAM_DATA_SIZE : b.large_size;
}
// The head data holds, up to and with its blank line.
inline std::string_view head_text(const stream_buffer& b) {
    return std::string_view(b.data, static_cast<std::size_t>(b.header_end));
}

// After the relay has set direction, socket and exchange.
void init_stream_buffer(stream_buffer& b, const settings_record& s);
// One receive and what follows it; see receive_result. After RECV_SEND
// the caller sends send_count bytes from send_ptr and sets send_count to 0.
// Every received byte count is added to *byte_counter; a nonzero
// *abort_flag ends the cycle with RECV_ERROR.
int receive_buffer(stream_buffer& b, const settings_record& s, std::atomic<std::int32_t>* byte_counter,
                   const std::atomic<std::int32_t>* abort_flag);
// The request side may receive: it is not waiting for the answer to a
// CONNECT or Upgrade request, and there is room to record requests.
bool request_side_may_receive(const stream_buffer& b);
// The status the request side refused a request head with: 400 for an
// ambiguous one, 431 for one over the head limit; 0 when none was refused.
int request_refusal(const stream_buffer& b);
// The response side has handed over every response it has begun and owes
// none to a recorded request.
bool responses_are_complete(const stream_buffer& b);
