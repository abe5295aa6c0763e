// The stretch stages a request block goes through once no header is
// pending: framing (counted, chunked, tunnel, pass) decides which
// stretches are body data, and the content stages (text, multipart, raw)
// treat them; a response body's chain uses the text and raw stretches.
// Each stage walks a block_cursor forward; the block is the bytes from
// out_start to end once the walk is over.
#pragma once

#include "stream/cycle_context.h"
#include "stream/response/body_chain.h"
#include "stream/stream_buffer.h"

// A stretch of length bytes at k.p is text: translated. text_goes_on: the
// text continues after the stretch, so an escape split at the block's end
// may wait for the next block.
void translate_stretch(stream_buffer& b, const cycle_context& c, block_cursor& k, int length, bool text_goes_on);
// A stretch of length bytes at k.p passes as it is.
void raw_stretch(stream_buffer& b, block_cursor& k, int length);
// The request side's block: heads rewritten and translated, bodies by
// their framing and content.
void request_block(stream_buffer& b, const cycle_context& c, block_cursor& k);
