// The buffers an event loop's relay holds only while it has bytes in hand:
// both directions' blocks and the request slots come from the loop's pools
// when bytes arrive and go back once the connection stands between
// messages, so an idle kept-alive client holds none.
#pragma once

#include "net/single_thread_relay.h"

// Before a pass: every block the relay lacks; false when memory is short.
bool attach_relay_blocks(single_relay_state& s);
// Nothing is held in either direction or pending to send, and every
// request recorded has its response whole.
bool relay_is_between_messages(const single_relay_state& s);
// Between messages: gives the blocks back to the pools; the next pass
// attaches new ones.
void detach_relay_blocks(single_relay_state& s);
// At the relay's end: every block back, whatever it holds.
void release_relay_blocks(single_relay_state& s);
