// The body stage that translates text in place: %XX escapes (with the carry
// of one split between receives) and then every byte through the tables.
// This is the fast path every text byte takes; the framing stages only
// tell it which stretches are text.
#pragma once

#include "codepage/escape.h"
#include "stream/cycle_context.h"

// Translates the length bytes at start, for a direction and code page.
// Bytes held from the previous block are put back in front of start
// (translated with the escape when escapes are translated, as they are
// otherwise). may_hold: the stretch ends with the last byte received and
// its text goes on, so a split escape at its end may be held back. syntax:
// response text with markup or code syntax, whose stand-ins are never
// syntax. The result is in e.block_start and e.block_length.
void translate_text(escape_state& e, const cycle_context& c, char* start, int length, bool may_hold, int direction,
                    int codepage, bool syntax);
// Puts held escape bytes back, as they are, in front of start; the block
// is then in e.block_start and e.block_length.
void release_held_bytes(escape_state& e, char* start, int length);
