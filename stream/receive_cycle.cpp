#include <algorithm>
#include <cstring>
#include <memory>

#include "codepage/codepage.h"
#include "codepage/escape.h"
#include "log/log.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "stream/header_analysis.h"
#include "stream/protocol_patterns.h"
#include "stream/request_rewrite.h"
#include "stream/stream_buffer.h"

namespace {

constexpr int RESPONSE_DIRECTION = 1;
constexpr int REQUEST_DIRECTION = 2;
// With FastDetectHeader the end of a header is looked for once this much
// is buffered.
constexpr int FAST_DETECT_MINIMUM = 4;

// What one call of receive_buffer works with: the tables are taken once,
// so the whole call translates with one set.
struct cycle {
    stream_buffer& b;
    const settings_record& s;
    const translation_tables& tables;
};

void hand_over(stream_buffer& b, int count) {
    b.send_ptr = b.data;
    b.send_count = count;
    b.handed_length = count;
}

// Held escape bytes go out as they are, as a block of their own.
int hand_over_held_bytes(stream_buffer& b) {
    const int count = take_held_bytes(b.escape, b.data);
    b.data_length += count;
    hand_over(b, count);
    return RECV_SEND;
}

// The peer has closed and nothing is buffered: what is still held goes
// out before the end is reported.
int finish_after_close(stream_buffer& b) {
    if (b.escape.held_count > 0 && b.data_length <= 0) {
        b.data_length = 0;
        return hand_over_held_bytes(b);
    }
    return RECV_EOF;
}

int receive_size(const stream_buffer& b) {
    std::int64_t size = STREAM_DATA_SIZE - b.escape.held_count;
    if (b.header_state != HEADER_NONE) {
        size -= HEADER_RESERVE;
    } else if (b.track_length && b.remaining < size) {
        size = b.remaining;
    }
    // Room for a Host line longer than the one it replaces.
    if (b.direction == REQUEST_DIRECTION && options.ReplaceHost == 1) {
        size -= std::min<std::int64_t>(static_cast<std::int64_t>(process.host_line.size()), HOST_LINE_RESERVE_LIMIT);
    }
    return static_cast<int>(size - b.data_length);
}

// Stage III: the chunk of count bytes just received behind the buffered
// (and held) bytes is rewritten, translated and handed over.
int hand_over_chunk(const cycle& c, int count) {
    stream_buffer& b = c.b;
    escape_state& e = b.escape;
    if (b.track_length) b.remaining -= count;
    e.block_start = b.data + b.data_length + e.held_count;
    e.block_length = count;
    if (b.direction == REQUEST_DIRECTION) {
        if (options.CutAlive) cut_keep_alive(e);
        if (options.ReplaceHost == 1) replace_host(e, static_cast<int>(b.data + STREAM_DATA_SIZE - e.block_start));
    }
    if (b.translate && c.s.translate_hex.load()) translate_escapes(e, true, b.direction, b.codepage, c.tables);
    if (e.block_length <= 0) return RECV_EMPTY;
    b.data_length += e.block_length;
    if (b.translate) translate_block(e.block_start, e.block_length, b.direction, b.codepage, c.tables);
    b.send_count += e.block_length;
    b.handed_length = b.send_count;
    b.send_ptr = b.data;
    return RECV_SEND;
}

// Escapes of a block that starts at data[0]; returns its length after any
// bytes were held back from its end.
int translate_front_escapes(const cycle& c, int length, bool may_hold) {
    stream_buffer& b = c.b;
    b.escape.block_start = b.data;
    b.escape.block_length = length;
    translate_escapes(b.escape, may_hold, b.direction, b.codepage, c.tables);
    return b.escape.block_length;
}

// No end of header in time: everything buffered goes out as it is, or
// translated as every byte is when translate_all is on.
int pass_through(const cycle& c) {
    stream_buffer& b = c.b;
    log_message("Thread %d : Error at search end of MIME-header .", current_thread_id());
    b.header_state = HEADER_NONE;
    b.translate = c.s.translate_all.load() ? 1 : 0;
    b.track_length = 0;
    if (b.translate && c.s.translate_hex.load()) b.data_length = translate_front_escapes(c, b.data_length, true);
    if (b.data_length <= 0) return RECV_EMPTY;
    if (b.translate) translate_block(b.data, b.data_length, b.direction, b.codepage, c.tables);
    hand_over(b, b.data_length);
    return RECV_SEND;
}

bool header_end_found(stream_buffer& b) {
    b.data[b.data_length] = '\0';
    text_stretch end;
    if (!find_pattern(END_HEADER.get(), b.data, end)) return false;
    b.header_end = end.end;
    return true;
}

void log_translation(const stream_buffer& b) {
    if (b.track_length) {
        log_message("Thread %d : Text file . Translation from %s . Length %lld .", current_thread_id(),
                    charset_names[b.codepage], static_cast<long long>(b.content_length));
    } else {
        log_message("Thread %d : Text file . Translation from %s .", current_thread_id(), charset_names[b.codepage]);
    }
}

// Stage V: the analysed bytes, up to the end of the current response.
int hand_over_analysed(const cycle& c) {
    stream_buffer& b = c.b;
    if (b.data_length <= 0) return RECV_HOLD;
    const bool ends_inside = b.track_length && b.data_length > b.remaining;
    int count = ends_inside ? static_cast<int>(b.remaining) : b.data_length;
    if (b.track_length) b.remaining -= count;
    if (b.translate) {
        log_translation(b);
        if (c.s.translate_hex.load()) {
            const bool whole = count == b.data_length;
            count = translate_front_escapes(c, count, whole);
            if (whole) b.data_length = count;
        }
        translate_block(b.data, count, b.direction, b.codepage, c.tables);
    }
    hand_over(b, count);
    return RECV_SEND;
}

// Stage IV: what the header state asks of the buffered bytes.
int analyse_buffered(const cycle& c) {
    stream_buffer& b = c.b;
    if (b.header_state == HEADER_NONE) {
        // Bytes left waiting at a response's end while no header is
        // expected go out through the block path.
        if (b.send_count == 0 && b.data_length > 0) {
            const int count = b.data_length;
            std::memmove(b.data + b.escape.held_count, b.data, static_cast<std::size_t>(count));
            b.data_length = 0;
            return hand_over_chunk(c, count);
        }
        return RECV_HOLD;
    }
    if (b.header_state == HEADER_AWAIT_END) {
        const bool forced = b.data_length >= HEADER_SEARCH_LIMIT || !b.peer_open;
        const bool search = forced || (options.FastDetectHeader && b.data_length >= FAST_DETECT_MINIMUM);
        const bool found = search && header_end_found(b);
        if (!found) return forced ? pass_through(c) : RECV_EMPTY;
        b.header_state = HEADER_AWAIT_META;
        analyse_header(b, c.s);
    }
    if (b.header_state == HEADER_AWAIT_META) {
        const bool whole_response = b.content_length != 0 && b.data_length >= b.remaining;
        if (b.data_length >= META_SEARCH_LIMIT || whole_response) {
            analyse_meta(b, c.s);
        } else if (b.peer_open) {
            return RECV_EMPTY;
        }
        b.header_state = HEADER_NONE;
    }
    return hand_over_analysed(c);
}

// Stage I: drops what was sent; at the end of a response moves the bytes
// behind it to the front. Returns RECV_SEND when held escape bytes are to
// go out first, else RECV_HOLD; *waiting tells whether bytes are waiting.
int settle_previous_block(stream_buffer& b, const settings_record& s, bool* waiting) {
    const int dropped = b.handed_length;
    b.data_length -= dropped;
    b.handed_length = 0;
    if (b.direction != RESPONSE_DIRECTION || b.header_state != HEADER_NONE || b.remaining > 0) return RECV_HOLD;
    if (b.data_length > 0) {
        std::memmove(b.data + b.escape.held_count, b.data + dropped, static_cast<std::size_t>(b.data_length));
        *waiting = true;
    }
    if (b.escape.held_count > 0) {
        // The held bytes go in front of the waiting ones, which follow them
        // once these are sent.
        const int waiting_bytes = b.data_length;
        b.data_length = 0;
        hand_over_held_bytes(b);
        b.data_length += waiting_bytes;
        return RECV_SEND;
    }
    reset_stream_buffer(b, s);
    return RECV_HOLD;
}

int receive_into_buffer(const cycle& c, std::atomic<std::int32_t>* byte_counter,
                        const std::atomic<std::int32_t>* abort_flag) {
    stream_buffer& b = c.b;
    const int size = receive_size(b);
    if (size <= 0) {
        log_message("Thread %d : Gluk in receive_buffer() ! Need receive %d bytes (in buffer %d) .",
                    current_thread_id(), size, b.data_length);
        return RECV_ERROR;
    }
    const int received = socket_receive(b.socket, b.data + b.data_length + b.escape.held_count, size);
    if (abort_flag != nullptr && abort_flag->load() != 0) return RECV_ERROR;
    if (received == 0) {
        b.peer_open = 0;
        if (b.data_length <= 0) return finish_after_close(b);
        return analyse_buffered(c);
    }
    if (received < 0) {
        const int error = socket_last_error();
        if (!socket_error_is_interrupted(error)) {
            log_message("Thread %d : Problem at receive (%d) (direction %d) .", current_thread_id(), error,
                        b.direction);
            return RECV_ERROR;
        }
        log_message("Thread %d : EINTR detected at receive (direction %d) .", current_thread_id(), b.direction);
        return analyse_buffered(c);
    }
    if (byte_counter != nullptr) byte_counter->fetch_add(received);
    if (b.header_state != HEADER_NONE) {
        b.data_length += received;
        return analyse_buffered(c);
    }
    return hand_over_chunk(c, received);
}

}  // namespace

void reset_stream_buffer(stream_buffer& b, const settings_record& s) {
    const bool translate_all = s.translate_all.load() != 0;
    b.translate = translate_all || b.direction == REQUEST_DIRECTION ? 1 : 0;
    b.header_state = !translate_all && b.direction != REQUEST_DIRECTION ? HEADER_AWAIT_END : HEADER_NONE;
    b.track_length = 0;
    b.remaining = 0;
    b.handed_length = 0;
    b.escape.held_count = 0;
    b.escape.state = ESCAPE_NONE;
    b.escape.block_length = 0;
    b.escape.block_start = b.data;
}

void init_stream_buffer(stream_buffer& b, const settings_record& s) {
    reset_stream_buffer(b, s);
    b.data_length = 0;
    b.send_count = 0;
    b.handed_length = 0;
    b.codepage = s.from_codepage.load();
    b.peer_open = 1;
    b.send_ptr = b.data;
}

int receive_buffer(stream_buffer& b, const settings_record& s, std::atomic<std::int32_t>* byte_counter,
                   const std::atomic<std::int32_t>* abort_flag) {
    const translation_tables* const tables = s.current_tables();
    if (!tables) {
        log_message("Thread %d : Translation tables not built .", current_thread_id());
        return RECV_ERROR;
    }
    const cycle c{b, s, *tables};

    bool waiting = false;
    if (b.send_count > 0) {
        // The caller has not sent the last block yet.
        if (!b.peer_open) return RECV_SEND;
    } else if (settle_previous_block(b, s, &waiting) == RECV_SEND) {
        return RECV_SEND;
    }
    if (!b.peer_open) return b.data_length > 0 ? analyse_buffered(c) : finish_after_close(b);
    if (waiting) return analyse_buffered(c);
    return receive_into_buffer(c, byte_counter, abort_flag);
}
