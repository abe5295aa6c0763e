// Whether an upstream connection may serve another client once its client
// has gone: every response on it ended where its framing said, the upstream
// host means to keep it open, and nothing is left half-done on it.
#pragma once

#include <string_view>

#include "net/single_thread_relay.h"

// After a receive on the response side: a final head framed in it that
// ends the upstream connection, or answers a client that closes after it,
// is noted in the flags.
void note_response_head(single_relay_state& s, std::uint32_t answered_before);
// The relay ended with its upstream connection fit to wait for the next client.
bool upstream_is_reusable(const single_relay_state& s);
