// Where a stream buffer's blocks come from and go back to. A buffer made
// with pools holds its blocks only while it has bytes in hand: an event
// loop attaches them before a pass and detaches them once the connection
// stands between messages.
#pragma once

#include "stream/stream_buffer.h"

// A large block of size + 1 bytes: the pool's when it is of the pool's
// size, the heap's otherwise; null when memory is short.
char* new_large_block(stream_buffer& b, int size);
// Frees the large block, or gives it back to the pool it came from.
void drop_large_block(stream_buffer& b);
// A pooled buffer between messages gets a small block again, with data
// starting in it; true when it has one (always for a heap buffer).
bool attach_stream_block(stream_buffer& b);
// Nothing buffered waits: every received byte was handed over and sent,
// none is held for an escape or a declaration search, and no request or
// converted body is held outside data.
bool stream_buffer_holds_nothing(const stream_buffer& b);
// Gives a pooled buffer's blocks back (a converting request side's holding
// areas too), and frees the converting path of a body that is over; data
// points nowhere until the next attach. Only once it holds nothing.
void detach_stream_blocks(stream_buffer& b);
// At the buffer's end: every pooled block back, whatever it holds.
void release_stream_blocks(stream_buffer& b);
