// The request side's stages for requests it holds (see
// request_conversion.h): with UTF-8 on either side every request, between
// single-byte pages those whose request line or form may change length.
// Held bytes leave the block; once a request is whole it goes out
// converted, with what else the block held, from the record's own area.
#pragma once

#include "stream/body_stages.h"

// UTF-8 on either side: text is converted character by character, never
// in place through the byte tables.
bool converts_by_character(const stream_buffer& b, const cycle_context& c);
// At the first byte of a head: holds it when it may change length.
void start_holding(stream_buffer& b, const cycle_context& c, const block_cursor& k);
bool holding_head(const stream_buffer& b);
// The current request line was too long to convert: all of it goes on as
// it came.
bool line_passes_as_it_came(const stream_buffer& b);
bool holding_body(const stream_buffer& b);
// count bytes of the request line at k.p leave the block; complete: the
// line ends with them, and is converted. Returns the bytes taken: fewer
// when the line was too long to hold and the rest passes in place.
int hold_request_line(stream_buffer& b, const cycle_context& c, block_cursor& k, int count, bool complete);
// The processed head bytes from front to k.p leave the block.
void hold_processed(stream_buffer& b, block_cursor& k, char* front);
// The held head has ended: its form body is held too, or it goes out.
void held_head_complete(stream_buffer& b, const cycle_context& c, block_cursor& k);
// count bytes of a held body at k.p leave the block; last: the body ends
// with them, and the request goes out converted.
void hold_body_bytes(stream_buffer& b, const cycle_context& c, block_cursor& k, int count, bool last);
// At the end of a block: true when it sends from the record's area, with
// the block's remaining bytes appended there.
bool finish_held_block(stream_buffer& b, const block_cursor& k);
// The client has closed: what is held goes out as far as it is converted.
// True when there is something to send.
bool release_held_request(stream_buffer& b, const cycle_context& c);
