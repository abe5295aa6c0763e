// One direction of a relayed connection: its buffer and the receive cycle
// that analyses, rewrites and translates what passes through it.
#pragma once

#include <atomic>
#include <cstdint>

#include "codepage/escape.h"
#include "control/settings.h"
#include "platform/socket.h"

constexpr int STREAM_DATA_SIZE = 3072;
// Left free while a response header is pending: room for the charset and
// Content-Length rewrites.
constexpr int HEADER_RESERVE = 30;
constexpr int HEADER_SEARCH_LIMIT = 1536;
constexpr int META_SEARCH_LIMIT = 2560;
// Most of data a request receive leaves free for a longer Host line.
constexpr int HOST_LINE_RESERVE_LIMIT = 512;

enum header_wait : std::int32_t {
    HEADER_NONE = 0,
    HEADER_AWAIT_END = 1,
    HEADER_AWAIT_META = 2,
};

enum receive_result : int {
    RECV_ERROR = -1,
    RECV_HOLD = 0,
    RECV_EMPTY = 1,
    RECV_SEND = 2,
    RECV_EOF = 3,
};

struct stream_buffer {
    char data[STREAM_DATA_SIZE + 1];  // +1: room for the search terminator
    std::int32_t data_length = 0;
    escape_state escape;
    std::int32_t send_count = 0;
    std::int32_t handed_length = 0;
    std::int32_t track_length = 0;
    // 64 bits, so that any Content-Length plus its header is counted
    // without overflow.
    std::int64_t remaining = 0;
    char* send_ptr = data;
    std::int32_t codepage = 0;
    std::int32_t header_state = HEADER_NONE;
    std::int32_t translate = 0;
    std::int32_t peer_open = 1;
    socket_t socket = NO_SOCKET;
    std::int32_t direction = 0;
    std::int64_t content_length = 0;
    // Positions in data, as offsets from data[0]; number_start and
    // number_end are -1 while no Content-Length digits are known.
    std::int32_t header_end = 0;
    std::int32_t mime_codepage = -1;
    std::int32_t number_start = -1;
    std::int32_t number_end = -1;
};

// After the relay has set direction and socket.
void init_stream_buffer(stream_buffer& b, const settings_record& s);
// Ready for the next response (direction 1) or stream (direction 2).
void reset_stream_buffer(stream_buffer& b, const settings_record& s);
// One receive and what follows it; see receive_result. After RECV_SEND
// the caller sends send_count bytes from send_ptr and sets send_count to 0.
// Every received byte count is added to *byte_counter; a nonzero
// *abort_flag ends the cycle with RECV_ERROR.
int receive_buffer(stream_buffer& b, const settings_record& s, std::atomic<std::int32_t>* byte_counter,
                   const std::atomic<std::int32_t>* abort_flag);
