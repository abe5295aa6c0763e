// The response side's repair of a head it found whole, before its analysis.
#pragma once

#include "stream/stream_buffer.h"

// Repairs the head at the front of the buffer, logging what it changed;
// false when the response cannot be framed and the connection must end.
bool repair_buffered_head(stream_buffer& b);
