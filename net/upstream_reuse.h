// Whether an upstream connection may serve another client once its client
// has gone: every response on it ended where its framing said, the upstream
// host means to keep it open, and nothing is left half-done on it.
#pragma once

#include <string_view>

#include "net/single_thread_relay.h"

// A final response head lets its connection persist: HTTP/1.1 without a
// "close" Connection option, or HTTP/1.0 with a "keep-alive" one.
bool head_keeps_connection(std::string_view head);
// After a receive on the response side: a final head framed in it that
// ends the connection (or answers an HTTP/1.0 request) is noted in the flags.
void note_response_head(single_relay_state& s, std::uint32_t answered_before);
// The relay ended with its upstream connection fit to wait for the next client.
bool upstream_is_reusable(const single_relay_state& s);
