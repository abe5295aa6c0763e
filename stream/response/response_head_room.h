// The response side's room for heads longer than the small buffer: such a
// head is read whole into a larger buffer, up to the head limit, so that
// its analysis sees all of it and its framing is never lost.
#pragma once

#include "stream/cycle_context.h"
#include "stream/stream_buffer.h"

// How far data may fill while a response head is pending: the small
// buffer's room until a head it cannot hold needs the head room (made
// here; the small buffer's room when memory is short).
int head_fill_limit(stream_buffer& b, const cycle_context& c);
// Whether the buffered bytes begin as a status line does ("HTTP/", after
// any stray line ends): a head still to end, rather than bytes with no
// head at all.
bool starts_as_status_line(const stream_buffer& b);
// The buffered bytes up to which the META step waits: the first
// META_SEARCH_LIMIT bytes of the response while its head fits the small
// buffer, else META_SEARCH_LIMIT bytes of body behind the head.
int meta_window_end(const stream_buffer& b);
// Logged once when a response head goes on past the limit; the connection
// then ends and the client gets a 502.
void report_long_response_head(int head_limit);
