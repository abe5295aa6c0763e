// A response body whose length changes on its way: decoded from its
// content coding, converted between UTF-8 and a single-byte page (or
// between two single-byte pages once decoded), and re-framed for the
// client. The record lives on the heap from a direction's first converted
// response on, so an idle connection costs nothing more.
#pragma once

#include <cstdint>
#include <memory>

#include "codepage/escape.h"
#include "codepage/byte_expansion.h"
#include "codepage/stand_ins.h"
#include "codepage/translation_tables.h"
#include "codepage/utf8_conversion.h"
#include "compress/content_decoder.h"
#include "stream/text_syntax.h"

// What the text of a converted body goes through.
enum conversion_kind : std::int32_t {
    CONVERT_FROM_UTF8 = 0,  // UTF-8 to the client's single-byte page
    CONVERT_TO_UTF8,        // a single-byte page to a UTF-8 client
    CONVERT_BYTES,          // between two single-byte pages, through the byte tables
    CONVERT_NONE,           // decoded only: the server's page is the client's
    CONVERT_TO_TRANSLIT,    // UTF-8 or a single-byte page to Latin letters
};

// How the client learns where the converted body ends.
enum client_framing : std::int32_t {
    CLIENT_CHUNKED = 0,  // an HTTP/1.1 client: one chunk per block, then the last chunk
    CLIENT_CLOSE,        // an HTTP/1.0 client: the connection closes after the body
};

// Converted body bytes handed over per block at most.
constexpr int CONVERTED_BLOCK_SIZE = 65536;
// Room in front of the first block for the re-framed head of a head the
// small buffer holds and the lines added to it; a longer head takes its
// length and the same margin.
constexpr int CONVERTED_HEAD_MARGIN = 64;
constexpr int CONVERTED_HEAD_ROOM = 3072 + CONVERTED_HEAD_MARGIN;
// A chunk's size line: up to 8 hex digits and CR LF.
constexpr int SIZE_LINE_ROOM = 10;
// Behind the data: its CR LF, the last chunk "0\r\n\r\n", a byte for an
// unfinished UTF-8 sequence.
constexpr int BLOCK_TAIL_ROOM = 2 + 5 + 1;
// Decoded bytes taken per decoder call; the META step looks at the first
// ones, which may grow by a renamed charset.
constexpr int DECODED_PIECE_SIZE = 16384;
constexpr int DECODED_GROWTH_ROOM = 64;

// A pending stretch of bytes, as offsets into the buffer it lies in.
struct byte_span {
    std::int32_t start = 0;
    std::int32_t end = 0;
    bool empty() const { return start >= end; }
};

// Where one body's conversion stands; cleared for every body.
struct conversion_progress {
    bool active = false;        // a converted response is being handed over
    bool body_ended = false;    // its body has ended; the last block closes it
    bool close_after = false;   // the client's connection ends once the last block is sent
    bool closing = false;       // that block is handed over: the next call ends the connection
    bool raw_rest = false;      // bad coded input: the rest passes as it is
    bool text_seen = false;     // the first decoded text was looked at (BOM, META)
    bool decoder_more = false;  // the decoder filled its output and may hold more
    bool coding_reported = false;  // the decoder's failure was logged
    std::int32_t kind = CONVERT_NONE;      // a conversion_kind
    std::int32_t framing = CLIENT_CHUNKED;  // a client_framing
    std::int32_t source = 0;               // codepage_index of the server's text
    std::int32_t client = 0;               // codepage_index of the client's
    lacking_mode lacking = LACKING_ENTITY;  // for characters the client's page lacks
    bool by_place = false;                 // markup, script or stylesheet: lacking characters by their place
    syntax_state syntax;                   // where in that syntax the text stands
    std::int32_t bom_left = 0;             // bytes of a UTF-8 BOM still to drop
    utf8_state utf8;                       // a UTF-8 sequence split between pieces
    escape_state escapes;                  // a %XX escape split between pieces, between two single-byte pages
    content_decoder* decoder = nullptr;    // owned; null for an uncoded body
    // Input in the stream buffer's data not yet fed: the block's bytes
    // still to walk, and the body data the walk found but not yet fed.
    byte_span input;
    byte_span piece;
    byte_span decoded;                     // decoded bytes in `decoded_text` not yet converted
    std::int32_t head_length = 0;          // bytes of the re-framed head at the front of `out`
    std::int32_t out_length = 0;           // converted bytes of the block in `out`, after the head and size line
};

struct body_link_staging;

// The progress and the buffers, which stay for the next converted body.
struct body_conversion : conversion_progress {
    std::unique_ptr<char[]> out;           // conversion_output_size bytes
    std::int32_t head_room = CONVERTED_HEAD_ROOM;  // bytes at the front of `out` for the re-framed head
    std::unique_ptr<char[]> decoded_text;  // DECODED_PIECE_SIZE + DECODED_GROWTH_ROOM bytes, for coded bodies
    std::unique_ptr<body_link_staging> links;  // with links back to the site rewritten
    // Between single-byte pages with syntax: each mode's byte expansion,
    // made on its first use in a body.
    std::unique_ptr<byte_expansion> expansions[LACKING_MODE_COUNT];

    body_conversion() = default;
    ~body_conversion();
    body_conversion(const body_conversion&) = delete;
    body_conversion& operator=(const body_conversion&) = delete;
};

// The bytes of out: the head room, a size line, a block and its tail.
inline int conversion_output_size(const body_conversion& v) {
    return v.head_room + SIZE_LINE_ROOM + CONVERTED_BLOCK_SIZE + BLOCK_TAIL_ROOM;
}

// Which conversion takes text from source to client; CONVERT_BYTES for two
// single-byte pages, CONVERT_NONE for one page.
conversion_kind conversion_between(int source, int client);
// Ends the decoder of the previous body, if any, and clears the record for
// a new body; keeps its buffers.
void restart_conversion(body_conversion& v);
// Converts text of the server's page into out, as much as fits in room;
// the byte table of a CONVERT_BYTES conversion is given by table.
conversion_result convert_text(body_conversion& v, const byte_table* table, const char* in, int in_count,
                               char* out, int out_room);
