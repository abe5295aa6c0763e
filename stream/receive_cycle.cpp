#include <algorithm>
#include <cstring>
#include <new>

#include "codepage/codepage.h"
#include "codepage/escape.h"
#include "log/log.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "stream/body_stages.h"
#include "stream/response/body_chain.h"
#include "stream/response/body_plan.h"
#include "stream/cycle_context.h"
#include "stream/response/header_analysis.h"
#include "stream/framing/protocol_patterns.h"
#include "stream/request/client_rules.h"
#include "stream/request/head_wait.h"
#include "stream/request/request_holding.h"
#include "stream/response/response_head_repair.h"
#include "stream/response/response_head_room.h"
#include "stream/stream_blocks.h"
#include "stream/stream_buffer.h"
#include "stream/response/text_release.h"

namespace {

// With FastDetectHeader the end of a header is looked for once this much
// is buffered.
constexpr int FAST_DETECT_MINIMUM = 4;

// What one call of receive_buffer works with: the buffer and everything
// read from the process. Taken at the start of the call and taken again
// once a receive has brought bytes, so that a receive that blocked for long
// translates with the tables and settings in force when its bytes came.
struct cycle {
    stream_buffer& b;
    // Mutable for the client page alone: a response whose head follows
    // another's end in the same call is for the page of its own request.
    mutable cycle_context c;
    std::atomic<std::int32_t>* byte_counter;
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

// A held request's converted bytes, from the request side's own area.
int hand_over_converted(stream_buffer& b) {
    if (b.request_hold->out_length <= 0) return RECV_EMPTY;
    b.send_ptr = b.request_hold->out;
    b.send_count = b.request_hold->out_length;
    b.handed_length = 0;
    return RECV_SEND;
}

int feed_received(const cycle& y, int count);

// The peer has closed and nothing is buffered: what is still held goes
// out before the end is reported.
int finish_after_close(const cycle& y) {
    stream_buffer& b = y.b;
    const cycle_context& c = y.c;
    // A head that waited for its end goes on as far as it came.
    if (b.head_wait > 0) {
        place_waiting_head(b);
        return feed_received(y, 0);
    }
    if (b.direction == RESPONSE_DIRECTION) {
        const int flushed = flush_body_chain(b, c);
        if (flushed != RECV_EOF) return flushed;
    }
    if (b.direction == REQUEST_DIRECTION && release_held_request(b, c)) return hand_over_converted(b);
    if (b.escape.held_count > 0 && b.data_length <= 0) {
        b.data_length = 0;
        return hand_over_held_bytes(b);
    }
    return RECV_EOF;
}

// The prefix of a ClientPage path rule; empty for none.
std::string_view path_prefix_of_rule(const cycle_context& c, std::int32_t rule) {
    if (rule < 0 || c.page_rules == nullptr || static_cast<std::size_t>(rule) >= c.page_rules->rules.size()) return {};
    const client_rule& r = c.page_rules->rules[static_cast<std::size_t>(rule)];
    return r.kind == RULE_PATH ? std::string_view(r.prefix) : std::string_view{};
}

// The page this call translates for: a request side's as its last head
// chose it; a response side's as the request it answers chose it, taken
// while its head is awaited (with AllTranslate, from the latest request).
void settle_client_page(stream_buffer& b, cycle_context& c) {
    std::int32_t page = -1;
    if (b.direction == RESPONSE_DIRECTION && b.exchange != nullptr) {
        const bool asked = b.header_state == HEADER_AWAIT_END ? oldest_request_page(*b.exchange, page)
                                                              : c.translate_all && latest_request_page(*b.exchange, page);
        if (asked) b.client_page = page;
        std::int32_t rule = -1;
        const bool known = b.header_state == HEADER_AWAIT_END ? oldest_request_path_rule(*b.exchange, rule)
                                                              : c.translate_all && latest_request_path_rule(*b.exchange, rule);
        if (known) b.path_rule = rule;
        c.path_prefix = path_prefix_of_rule(c, b.path_rule);
        if (!c.site_origin.empty()) {
            const std::string_view named = b.header_state == HEADER_AWAIT_END ? oldest_request_origin(*b.exchange)
                                                                              : latest_request_origin(*b.exchange);
            c.client_origin = named.empty() ? std::string_view(b.listener_origin) : named;
        }
    }
    use_client_page(c, b.client_page >= 0 ? b.client_page : b.listener_page);
}

void reset_stream_buffer(stream_buffer& b, const cycle_context& c) {
    plan_unanalysed_bytes(b, c);
    b.header_state = !c.translate_all && b.direction != REQUEST_DIRECTION ? HEADER_AWAIT_END : HEADER_NONE;
    b.track_length = 0;
    b.remaining = 0;
    b.handed_length = 0;
    b.framing = FRAME_COUNTED;
    b.chunks = chunk_state{};
    b.escape.held_count = 0;
    b.escape.state = ESCAPE_NONE;
    b.escape.block_length = 0;
    b.escape.block_start = b.data;
    b.upstream_quiet = 0;
    b.late.window_left = 0;
    b.late.carry_length = 0;
    build_body_chain(b);
}

// How far from data[0] the next receive may fill a large block: its bytes
// are all body of the current message (never past its end, so that what
// follows it meets the header search as it does in small blocks) or of a
// connection that no longer frames its messages. 0: a small block.
std::int64_t large_block_reach(const stream_buffer& b) {
    if (b.header_state != HEADER_NONE) return 0;
    const std::int64_t buffered = b.data_length;
    if (b.direction == REQUEST_DIRECTION) {
        const request_state& r = b.request;
        if (r.step == REQUEST_TUNNEL || r.step == REQUEST_PASS) return LARGE_BLOCK_SIZE;
        if (r.step != REQUEST_BODY) return 0;
        if (!r.chunked) return buffered + r.left;
        return r.chunks.step == CHUNK_DATA ? buffered + r.chunks.left : 0;
    }
    if (b.framing == FRAME_CHUNKED) return b.chunks.step == CHUNK_DATA ? buffered + b.chunks.left : 0;
    if (b.track_length) return std::max<std::int64_t>(b.remaining, 0);
    return LARGE_BLOCK_SIZE;
}

// The large buffer, made on first need with the buffered bytes moved into
// it; false (and small blocks go on) when memory is short.
bool use_large_buffer(stream_buffer& b) {
    if (b.data != b.small.get()) return true;
    b.large.reset(new_large_block(b, LARGE_BLOCK_SIZE));
    if (!b.large) return false;
    std::memcpy(b.large.get(), b.small.get(), static_cast<std::size_t>(b.data_length));
    b.data = b.large.get();
    b.send_ptr = b.data;
    b.escape.block_start = b.data;
    return true;
}

int large_receive_size(const stream_buffer& b, std::int64_t reach) {
    const std::int64_t size = std::min<std::int64_t>(LARGE_BLOCK_SIZE - b.escape.held_count, reach);
    return static_cast<int>(size - b.data_length);
}

int receive_size(const cycle& y) {
    stream_buffer& b = y.b;
    const std::int64_t reach = large_block_reach(b);
    // A reach within a small block gains nothing from the large one.
    if (reach > STREAM_DATA_SIZE && use_large_buffer(b)) return large_receive_size(b, reach) - late_search_reserve(b);
    std::int64_t size = STREAM_DATA_SIZE - b.escape.held_count - late_search_reserve(b);
    if (b.header_state != HEADER_NONE) {
        size = head_fill_limit(b, y.c) - b.escape.held_count;
    } else if (b.track_length && b.remaining < size) {
        size = b.remaining;
    }
    // Room for a Host line longer than the one it replaces.
    if (b.direction == REQUEST_DIRECTION && y.c.replace_host) {
        size -= std::min<std::int64_t>(static_cast<std::int64_t>(y.c.host_line.size()), HOST_LINE_RESERVE_LIMIT);
    }
    return static_cast<int>(size - b.data_length - b.head_wait);
}

// Stage III: the count bytes just received behind the buffered (and held)
// bytes go through the response's body chain, or the request stages, and
// are handed over.
int feed_received(const cycle& y, int count) {
    stream_buffer& b = y.b;
    if (b.direction == RESPONSE_DIRECTION) return run_body_chain(b, y.c, count);
    count += b.head_wait;
    b.head_wait = 0;
    const std::string_view at_hand(b.data + b.data_length + b.escape.held_count, static_cast<std::size_t>(count));
    if (head_waits_for_its_end(b, y.c, at_hand, receive_size(y) - count)) return RECV_EMPTY;
    if (b.track_length) b.remaining -= count;
    char* const start = b.data + b.data_length + b.escape.held_count;
    block_cursor k{start, start, start + count};
    request_block(b, y.c, k);
    // A refused head: the connection ends, and none of its block goes on.
    if (b.request.step == REQUEST_REJECTED) return RECV_ERROR;
    if (finish_held_block(b, k)) return hand_over_converted(b);
    const int length = static_cast<int>(k.end - k.out_start);
    if (length <= 0) return RECV_EMPTY;
    b.data_length += length;
    b.send_count += length;
    b.handed_length = b.send_count;
    b.send_ptr = b.data;
    return RECV_SEND;
}

// No end of header in time: everything buffered goes out as it is, or
// translated as every byte is when translate_all is on.
int pass_through(const cycle& y) {
    stream_buffer& b = y.b;
    log_message("Thread %d : Error at search end of MIME-header .", current_thread_id());
    b.header_state = HEADER_NONE;
    plan_unanalysed_bytes(b, y.c);
    b.track_length = 0;
    b.framing = FRAME_COUNTED;
    return hand_over_unanalysed(b, y.c);
}

// A response head that went on past the head limit: the connection ends
// before any of it goes on, and the client is answered with a 502.
int refuse_long_head(const cycle& y) {
    report_long_response_head(y.c.head_limit);
    return RECV_ERROR;
}

// No end of head among bytes the search had to look at: a status line
// waits for the rest of its head, up to the limit; bytes that begin no
// head, or that the close ended, pass as they are.
int head_not_found(const cycle& y) {
    const stream_buffer& b = y.b;
    if (!b.peer_open || !starts_as_status_line(b)) return pass_through(y);
    if (b.data_length > y.c.head_limit) return refuse_long_head(y);
    return RECV_EMPTY;
}

// The end of the header, searched as bytes; a header holding a zero byte is
// bad input and passes through like one without an end.
enum header_search { HEADER_MISSING, HEADER_FOUND, HEADER_BROKEN };

header_search search_header_end(stream_buffer& b) {
    const int end = find_header_end(b.data, b.data_length);
    if (end < 0) return HEADER_MISSING;
    if (std::memchr(b.data, '\0', static_cast<std::size_t>(end)) != nullptr) return HEADER_BROKEN;
    b.header_end = end;
    return HEADER_FOUND;
}

// How many body bytes of the current response may join the block just
// handed over: as many as the next call would receive, counted behind
// that block (never past the response's end or its chunk's, so that what
// follows meets the header search as it does today). 0: none join; over
// TLS, whose session reads only when asked, the next call takes them.
int join_size(stream_buffer& b) {
    if (b.tls != nullptr || !b.peer_open || b.send_ptr != b.data || b.send_count != b.data_length) return 0;
    std::int64_t rest = LARGE_BLOCK_SIZE;
    if (b.framing == FRAME_CHUNKED) {
        rest = b.chunks.step == CHUNK_DATA ? b.chunks.left : 0;
    } else if (b.track_length) {
        rest = b.remaining;
    }
    if (rest <= 0) return 0;
    const std::int64_t behind = b.data_length + b.escape.held_count + late_search_reserve(b);
    if (behind + rest > STREAM_DATA_SIZE && !use_large_buffer(b)) return 0;
    const std::int64_t room = (b.data == b.small.get() ? STREAM_DATA_SIZE : LARGE_BLOCK_SIZE) - behind;
    return static_cast<int>(std::min(room, rest));
}

// Up to size bytes the socket already holds, behind the buffered (and
// held) bytes, without waiting: how many came. The peer's close and an
// error are noted for the next call, which reports them.
int receive_arrived(const cycle& y, int size) {
    stream_buffer& b = y.b;
    const int received = socket_receive_now(b.socket, b.data + b.data_length + b.escape.held_count, size);
    if (received == 0) {
        b.peer_open = 0;
    } else if (received < 0) {
        const int error = socket_last_error();
        if (!socket_error_is_would_block(error) && !socket_error_is_interrupted(error)) b.deferred_error = error;
    } else if (y.byte_counter != nullptr) {
        y.byte_counter->fetch_add(received);
    }
    return received > 0 ? received : 0;
}

// A head that came with part of its body: what the socket already holds
// of that body is taken without waiting and handed over with the head,
// through the body stages as the next call would take it, so that a
// response that arrived whole leaves in one send. A failure of that
// receive waits for the next call, which reports it.
int join_arrived_body(const cycle& y) {
    stream_buffer& b = y.b;
    const int size = join_size(b);
    if (size <= 0) return RECV_SEND;
    const int received = receive_arrived(y, size);
    if (received > 0) feed_received(y, received);
    return RECV_SEND;
}

// A counted response that a large block holds whole, whose body's
// treatment is settled by looking at all of it: what the socket already
// holds of that body joins the head before the treatment is decided, so
// that a page that came whole keeps its length however little room the
// first receive had. Nothing is waited for; over TLS the session reads
// only when asked, and the body stays as the first receive left it.
void join_body_for_plan(const cycle& y) {
    stream_buffer& b = y.b;
    if (b.tls != nullptr || !b.peer_open || !b.track_length || b.remaining <= b.data_length) return;
    const std::int64_t end = b.remaining + b.escape.held_count + late_search_reserve(b);
    if (end > LARGE_BLOCK_SIZE || !plan_reads_whole_body(b, y.c) || !use_large_buffer(b)) return;
    b.data_length += receive_arrived(y, static_cast<int>(b.remaining - b.data_length));
}

// Stage V: the analysed bytes, up to the end of the current response.
int hand_over_analysed(const cycle& y) {
    stream_buffer& b = y.b;
    if (b.data_length <= 0) return RECV_HOLD;
    bool converted = false;
    const int first = start_body_chain(b, y.c, &converted);
    return converted ? first : join_arrived_body(y);
}

// Whether the whole chunked body is among the buffered bytes.
bool chunked_body_is_buffered(const stream_buffer& b) {
    chunk_state w;
    int position = b.header_end;
    while (position < b.data_length && !chunk_walk_over(w)) {
        position += walk_chunk_stretch(w, b.data + position, b.data_length - position).length;
    }
    return w.step == CHUNK_DONE;
}

bool whole_response_is_buffered(const stream_buffer& b) {
    if (b.framing == FRAME_CHUNKED) return chunked_body_is_buffered(b);
    // The close ended a body that runs up to it.
    if (b.framing == FRAME_TO_CLOSE) return !b.peer_open;
    return b.content_length != 0 && b.data_length >= b.remaining;
}

// Bytes left waiting at a response's end while no header is expected (the
// menu turned AllTranslate on) go out through the block path.
int hand_over_waiting(const cycle& y) {
    stream_buffer& b = y.b;
    if (b.send_count != 0 || b.data_length <= 0) return RECV_HOLD;
    const int count = b.data_length;
    std::memmove(b.data + b.escape.held_count, b.data, static_cast<std::size_t>(count));
    b.data_length = 0;
    return feed_received(y, count);
}

// Stage IV: what the header state asks of the buffered bytes.
int analyse_buffered(const cycle& y) {
    stream_buffer& b = y.b;
    if (b.header_state == HEADER_NONE) return hand_over_waiting(y);
    if (b.header_state == HEADER_AWAIT_END) {
        const bool forced = b.data_length >= HEADER_SEARCH_LIMIT || !b.peer_open;
        const bool search = forced || (y.c.fast_detect_header && b.data_length >= FAST_DETECT_MINIMUM);
        const header_search found = search ? search_header_end(b) : HEADER_MISSING;
        if (found == HEADER_BROKEN) return pass_through(y);
        if (found == HEADER_MISSING) return forced ? head_not_found(y) : RECV_EMPTY;
        if (b.header_end > y.c.head_limit) return refuse_long_head(y);
        if (!repair_buffered_head(b)) return RECV_ERROR;
        settle_client_page(b, y.c);
        b.header_state = HEADER_AWAIT_META;
        analyse_header(b, y.c);
    }
    if (b.header_state == HEADER_AWAIT_META) {
        const text_hold hold = choose_text_hold(b, b.data_length >= meta_window_end(b), whole_response_is_buffered(b));
        if (hold == TEXT_HOLD) return RECV_EMPTY;
        const bool found = hold != TEXT_SKIP && analyse_meta(b, y.c);
        b.header_state = HEADER_NONE;
        b.upstream_quiet = 0;
        if (hold == TEXT_SEARCH_EARLY && !found) arm_late_search(b);
        join_body_for_plan(y);
    }
    return hand_over_analysed(y);
}

// Stage I: drops what was sent; at the end of a response moves the bytes
// behind it to the front. Returns RECV_SEND when held escape bytes are to
// go out first, else RECV_HOLD; *waiting tells whether bytes are waiting.
int settle_previous_block(const cycle& y, bool* waiting) {
    stream_buffer& b = y.b;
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
    reset_stream_buffer(b, y.c);
    return RECV_HOLD;
}

// Through the TLS session when the direction has one, seeing the same
// bytes. A readable socket may bring no data (session tickets, part of a
// record): then the read does not wait for more, so a relay thread that
// also serves the other direction is never held up; the caller waits for
// the socket again.
int receive_bytes(stream_buffer& b, char* at, int size) {
    return b.tls != nullptr ? tls_read_arrived(*b.tls, at, size) : socket_receive(b.socket, at, size);
}

int receive_failed(const cycle& y, int error) {
    stream_buffer& b = y.b;
    // A receive that waited its interval in vain: the relay looks at its
    // deadlines and calls again.
    if (socket_error_is_timed_out(error)) return analyse_buffered(y);
    if (!socket_error_is_interrupted(error)) {
        log_message("Thread %d : Problem at receive (%d) (direction %d) .", current_thread_id(), error, b.direction);
        return RECV_ERROR;
    }
    log_message("Thread %d : EINTR detected at receive (direction %d) .", current_thread_id(), b.direction);
    return analyse_buffered(y);
}

int receive_into_buffer(cycle& y, const settings_record& s, std::atomic<std::int32_t>* byte_counter,
                        const std::atomic<std::int32_t>* abort_flag) {
    stream_buffer& b = y.b;
    if (b.deferred_error != 0) {
        const int error = b.deferred_error;
        b.deferred_error = 0;
        return receive_failed(y, error);
    }
    place_waiting_head(b);
    const int size = receive_size(y);
    // A waiting head that fills the buffer goes on as far as it came.
    if (size <= 0 && b.head_wait > 0) return feed_received(y, 0);
    if (size <= 0) {
        log_message("Thread %d : Gluk in receive_buffer() ! Need receive %d bytes (in buffer %d) .",
                    current_thread_id(), size, b.data_length);
        return RECV_ERROR;
    }
    const int received = receive_bytes(b, b.data + b.data_length + b.escape.held_count + b.head_wait, size);
    if (abort_flag != nullptr && abort_flag->load() != 0) return RECV_ERROR;
    if (received == 0) {
        b.peer_open = 0;
        if (b.data_length <= 0) return finish_after_close(y);
        return analyse_buffered(y);
    }
    if (received == TLS_NOTHING_YET) return analyse_buffered(y);
    if (received < 0 && b.tls != nullptr) {
        log_message("Thread %d : TLS problem with proxy (%s) .", current_thread_id(), tls_failure(*b.tls));
        return RECV_ERROR;
    }
    if (received < 0) return receive_failed(y, socket_last_error());
    if (byte_counter != nullptr) byte_counter->fetch_add(received);
    y.c = take_cycle_context(s);
    if (y.c.tables == nullptr) return RECV_ERROR;
    settle_client_page(b, y.c);
    if (b.codepage_source != nullptr) b.codepage = b.codepage_source->load(std::memory_order_relaxed);
    if (b.header_state != HEADER_NONE) {
        b.data_length += received;
        return analyse_buffered(y);
    }
    return feed_received(y, received);
}

}  // namespace

void init_stream_buffer(stream_buffer& b, const settings_record& s) {
    reset_stream_buffer(b, take_cycle_context(s));
    b.data_length = 0;
    b.send_count = 0;
    b.handed_length = 0;
    b.codepage = s.from_codepage.load();
    b.detected_codepage = b.codepage;
    b.peer_open = 1;
    b.deferred_error = 0;
    b.send_ptr = b.data;
    char* const line = b.request.line;  // its place in the small block stays
    b.request = request_state{};
    b.head_wait = 0;
    b.request.line = line;
    b.client_page = -1;
    b.path_rule = -1;
}

int receive_buffer(stream_buffer& b, const settings_record& s, std::atomic<std::int32_t>* byte_counter,
                   const std::atomic<std::int32_t>* abort_flag) {
    cycle y{b, take_cycle_context(s), byte_counter};
    if (y.c.tables == nullptr) {
        log_message("Thread %d : Translation tables not built .", current_thread_id());
        return RECV_ERROR;
    }
    settle_client_page(b, y.c);

    // A converted block lies outside data: nothing joins it, and what its
    // conversion still holds goes on before any receive.
    if (b.send_count > 0 && b.send_ptr != b.data) return RECV_SEND;
    if (body_chain_closes_connection(b)) return RECV_EOF;
    if (body_chain_pending(b)) return continue_body_chain(b, y.c);
    bool waiting = false;
    if (b.send_count > 0) {
        // The caller has not sent the last block yet.
        if (!b.peer_open) return RECV_SEND;
    } else if (settle_previous_block(y, &waiting) == RECV_SEND) {
        return RECV_SEND;
    }
    if (!b.peer_open) return b.data_length > 0 ? analyse_buffered(y) : finish_after_close(y);
    if (waiting) return analyse_buffered(y);
    // The upstream host paused: the held head goes without another receive.
    if (b.upstream_quiet && holds_text_head(b)) return analyse_buffered(y);
    return receive_into_buffer(y, s, byte_counter, abort_flag);
}

bool request_side_may_receive(const stream_buffer& b) {
    if (b.exchange == nullptr) return true;
    if (b.request.step == REQUEST_AWAIT_ANSWER && unanswered_requests(*b.exchange) > 0) return false;
    return room_for_requests(*b.exchange);
}

int request_refusal(const stream_buffer& b) {
    if (b.request.step != REQUEST_REJECTED) return 0;
    return b.request.fault == FIELD_HEAD_TOO_LARGE ? 431 : 400;
}

bool responses_are_complete(const stream_buffer& b) {
    if (b.exchange != nullptr && unanswered_requests(*b.exchange) > 0) return false;
    if (b.send_count > 0 || b.escape.held_count > 0 || b.data_length - b.handed_length > 0) return false;
    if (b.late.carry_length > 0) return false;
    if (b.header_state == HEADER_AWAIT_END) return true;
    return b.header_state == HEADER_NONE && b.track_length && b.remaining <= 0;
}
