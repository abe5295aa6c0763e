/*
 * Converts a stretch of text where it lies, in two steps that share escape_state. The first joins
 * held escape bytes to the front and sets the block; the second translates that block, which may
 * differ from start and length.
 */
#include "stream/text_stage.h"

#include "codepage/codepage.h"
#include "stream/stream_buffer.h"

void release_held_bytes(escape_state& e, char* start, int length) {
    const int held = e.held_count;
    // The caller must leave held_count writable bytes before start: with 2 held and a length of
    // 10, the block begins at start - 2 and is 12 long.
    char* const front = start - held;
    take_held_bytes(e, front);
    e.block_start = front;
    e.block_length = length + held;
}

void translate_text(escape_state& e, const cycle_context& c, char* start, int length, bool may_hold, int direction,
                    int codepage, bool syntax) {
    if (c.translate_hex) {
        e.block_start = start;
        e.block_length = length;
        translate_escapes(e, may_hold, direction, codepage, *c.tables);
    } else {
        // Escapes held while escapes were translated go on unjoined once
        // they are not.
        release_held_bytes(e, start, length);
    }
    if (e.block_length <= 0) return;
    if (direction == RESPONSE_DIRECTION) {
        translate_response_block(e.block_start, e.block_length, codepage, syntax, *c.tables);
    } else {
        translate_block(e.block_start, e.block_length, direction, codepage, *c.tables);
    }
}
