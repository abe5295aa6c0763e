// Links in the answer to a request that came under a ClientPage path
// prefix: the site knows nothing of the prefix, so its root-relative links
// would lead the client out of it.
#pragma once

#include "stream/cycle_context.h"
#include "stream/stream_buffer.h"

// In the header (data up to header_end): Location and Content-Location
// values that are root-relative ("/x", not "//host") or name the site's or
// the relay's origin get the prefix of b.path_rule back in front of their
// path. header_end and data_length follow the edits; a rewrite that would
// not fit the buffer is left out. Nothing happens without a path rule.
void restore_path_prefix(stream_buffer& b, const cycle_context& c);
