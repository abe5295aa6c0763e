// A request head whose page the ClientPage rules choose by its fields
// waits, unprocessed, until its end is in: a User-Agent or Accept-Charset
// may come in a later receive than the request line.
#pragma once

#include <string_view>

#include "stream/body_stages.h"
#include "stream/cycle_context.h"
#include "stream/stream_buffer.h"

// Whether the bytes hold the end of a head (an empty line, CR LF or LF).
bool holds_head_end(std::string_view bytes);

// The request side with at_hand, the bytes waiting and those just received,
// from where the block begins; room: bytes the buffer can still receive
// behind them. True when they all wait for more (b.head_wait counts them):
// a head begins there, a rule reads fields, the head's end is not among
// them, there is room and the client still sends. False (b.head_wait 0)
// when they go through the stages now.
bool head_waits_for_its_end(stream_buffer& b, const cycle_context& c, std::string_view at_hand, int room);

// A head that begins at k.p, inside a block after another request: when
// it would wait as above, its bytes leave the block (k.end becomes k.p)
// and wait behind it (also when a held request sends the block's bytes
// before them from its own area).
bool keep_rest_for_head_end(stream_buffer& b, const cycle_context& c, block_cursor& k);

// Before a receive, once the block before them was sent: the waiting
// bytes move to where the next block begins.
void place_waiting_head(stream_buffer& b);
