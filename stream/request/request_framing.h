// Where each request starts and ends on the request side: the head is read
// line by line across blocks for what frames its body (Content-Length,
// Transfer-Encoding), what the body is (Content-Type) and what its response
// needs to know (method, version, Upgrade).
#pragma once

#include <cstdint>

#include "stream/framing/chunk_framing.h"
#include "stream/request/field_rules.h"
#include "stream/framing/message_exchange.h"
#include "stream/request/multipart_body.h"

// The first bytes of a head line that are kept to read it; the rest of a
// longer line passes without being read.
constexpr int HEAD_LINE_KEEP = 256;
// The longest Host value kept for the links of the response.
constexpr int REQUEST_HOST_KEEP = 128;

enum request_step : std::int32_t {
    REQUEST_HEAD = 0,      // in a request head (or before one)
    REQUEST_BODY,          // in a request body
    REQUEST_AWAIT_ANSWER,  // after a CONNECT or Upgrade request, until its answer came
    REQUEST_TUNNEL,        // the connection is a tunnel: bytes pass unchanged
    REQUEST_PASS,          // the framing broke mid-body: the rest passes unchanged
    REQUEST_REJECTED,      // the head was ambiguous: nothing more goes upstream
};

// What a body is, and so what happens to its bytes.
enum body_content : std::int32_t {
    CONTENT_RAW = 0,   // byte for byte
    CONTENT_TEXT,      // translated, bytes and escapes (forms, plain text)
    CONTENT_MULTIPART, // form fields translated, files byte for byte
};

struct request_state {
    std::int32_t step = REQUEST_HEAD;
    // HEAD_LINE_KEEP bytes: the kept bytes of the current head line. They lie
    // in the stream buffer's small block, which places them.
    char* line = nullptr;
    std::int32_t line_length = 0;    // bytes of the current head line so far
    std::int32_t lines = 0;          // lines of this head read, the request line included
    std::uint8_t flags = 0;          // request_flag bits of the request being read
    bool length_seen = false;        // a valid Content-Length was read
    bool coding_seen = false;        // a Transfer-Encoding was read
    bool chunked = false;            // ... and its last coding is chunked
    bool after_cr = false;           // the last head byte walked was a CR
    field_fault fault = FIELD_FINE;  // why the head was rejected
    std::int64_t head_bytes = 0;     // bytes of the current head so far
    bool expects_continue = false;   // Expect: 100-continue; the client waits for an answer to the head alone
    std::int64_t left = 0;           // counted body bytes still to come
    char host[REQUEST_HOST_KEEP] = {};  // the head's Host value as the client sent it ...
    std::int32_t host_length = 0;       // ... and its length; 0: none, or too long to keep
    std::int32_t content = CONTENT_RAW;
    bool connection_seen = false;    // the head has a Connection field
    bool asks_keep_alive = false;    // ... that names keep-alive
    chunk_state chunks;              // the body's chunk framing
    multipart_state multipart;       // the body's parts
};

// Where a stretch of head bytes lies in its head.
struct head_stretch {
    int length = 0;           // head bytes walked
    int fields_start = -1;    // offset of the first field line byte in the stretch; -1 while in the request line
    bool at_line_start = false;  // the stretch begins a line
    bool complete = false;    // the head ended within the stretch
};

// Walks head bytes up to the end of the head or of the length bytes.
// A head longer than limit bytes is rejected.
head_stretch walk_head(request_state& r, const char* p, int length, std::int64_t limit);
// After a complete head: sets up the body's framing; the step stays
// REQUEST_HEAD when the request has no body.
void frame_request_body(request_state& r);
// The request's message has ended: the next head, or the wait for the
// answer to a CONNECT or Upgrade.
void end_request(request_state& r);
// Before a block: a request that awaited its answer has it (or, with no
// exchange to ask, is taken as answered): a tunnel, or the next head.
void settle_request_answer(request_state& r, const message_exchange* x);
// Whether the request side stands between two requests.
bool request_is_complete(const request_state& r);
