#include "stream/request_rewrite.h"

#include "control/settings.h"
#include "stream/byte_edit.h"
#include "stream/protocol_patterns.h"

void cut_keep_alive(escape_state& e) {
    e.block_start[e.block_length] = '\0';
    text_stretch line;
    if (!find_pattern(LIFE_FLAG.get(), e.block_start, line)) return;
    const int length = cut_bytes(e.block_start, e.block_length, line.start, line.end - line.start);
    if (length >= 0) e.block_length = length;
}

void replace_host(escape_state& e, int capacity) {
    e.block_start[e.block_length] = '\0';
    text_stretch line;
    if (!find_pattern(HOST_FORMAT.get(), e.block_start, line)) return;
    const int length =
        replace_bytes(e.block_start, e.block_length, line.start, line.end - line.start, process.host_line, capacity);
    if (length >= 0) e.block_length = length;
}
