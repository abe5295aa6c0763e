// Redirects that name the site itself: a server builds an absolute
// Location from the Host line it received, which names the site as the
// relay addresses it, so the client would leave the relay by following it.
#pragma once

#include <string_view>

#include "stream/cycle_context.h"
#include "stream/stream_buffer.h"

// Where the site's origin ends in a URL that begins with it, by the same
// host and port or, for port 80, with ":80" spelled out where the origin
// leaves it off; npos when the URL leads elsewhere.
std::size_t site_origin_end(std::string_view url, std::string_view origin);

// In the header (data up to header_end): Location, Content-Location and
// Refresh URLs that begin with c.site_origin, or with the name of the
// client's Host at the site's port (a Host that went upstream as it
// came), begin with c.client_origin
// and the path prefix of c.path_prefix (without its last slash) instead.
// header_end and data_length follow the edits; a rewrite that would not
// fit the buffer is left out. Nothing happens without both origins.
void rewrite_site_redirects(stream_buffer& b, const cycle_context& c);
