/*
 * Lends pool memory to an event loop's relay and takes it back. The round is attach, a pass, then
 * detach if relay_is_between_messages holds; release ends the relay's life. A relay without pools
 * keeps its blocks, as detach and release then return at once.
 */
#include "net/relay_blocks.h"

#include "stream/request/request_framing.h"
#include "stream/stream_blocks.h"

bool attach_relay_blocks(single_relay_state& s) {
    if (!s.exchange.slots) {
        if (s.pools == nullptr) return false;
        char* slots = take_block(s.pools->exchange_slots);
        // Slots taken here stay attached if a stream block then fails; a later call finds them and
        // does not take a second set.
        if (slots == nullptr) return false;
        attach_exchange_slots(s.exchange, slots);
    }
    return attach_stream_block(*s.request) && attach_stream_block(*s.response);
}

bool relay_is_between_messages(const single_relay_state& s) {
    const single_relay_flags& f = s.flags;
    if (f.client_pending || f.upstream_pending || f.recall_request || f.recall_response) return false;
    if (s.text_pause_due != 0 || unanswered_requests(s.exchange) > 0) return false;
    const stream_buffer& request = *s.request;
    const stream_buffer& response = *s.response;
    return stream_buffer_holds_nothing(request) && request_is_complete(request.request) &&
           stream_buffer_holds_nothing(response) && responses_are_complete(response);
}

void detach_relay_blocks(single_relay_state& s) {
    if (s.pools == nullptr) return;
    give_block(s.pools->exchange_slots, detach_exchange_slots(s.exchange));
    detach_stream_blocks(*s.request);
    detach_stream_blocks(*s.response);
}

void release_relay_blocks(single_relay_state& s) {
    if (s.pools == nullptr) return;
    give_block(s.pools->exchange_slots, detach_exchange_slots(s.exchange));
    // A null buffer is tolerated here at the relay's end, whereas detach_relay_blocks dereferences
    // both and so needs them present.
    if (s.request) release_stream_blocks(*s.request);
    if (s.response) release_stream_blocks(*s.response);
}
