// Links back to the site in a text body, when the relay speaks HTTPS to
// it: an absolute link to the site's https:// origin would send the client
// where it cannot go, so it names the relay's http:// origin instead. A
// streaming stage: it copies a body piece by piece, and a link cut at the
// end of one piece is decided once the next one comes.
#pragma once

#include "codepage/utf8_conversion.h"
#include "stream/cycle_context.h"
#include "stream/response/https_links.h"

// The longest link the stage decides on: "https://", a host of at most
// BODY_LINK_HOST_MAX bytes, ":" and five port digits, and the byte after
// them. A longer configured host is never rewritten.
constexpr int BODY_LINK_HOST_MAX = 255;
constexpr int BODY_LINK_HELD_SIZE = 8 + BODY_LINK_HOST_MAX + 1 + 5 + 1;

// The carry between two pieces; a fresh record is "nothing held".
struct body_link_state {
    char held[BODY_LINK_HELD_SIZE];  // taken from the input, not yet written out
    int held_count = 0;
    noted_sites sites;  // with Forward: the sites the body's links named so far
};

// Copies in to out, replacing every absolute link to the site ("https://"
// and the host that c.upstream_origin names, in any letter case, with its
// port; the default port 443 written or not) by c.relay_origin. The byte
// after the host or port must end the authority, so "https://hostX" and
// "https://host.evil" stay. A possible link cut at the end of in is held
// and decided at the next call. Stops when out is full; a link gets
// through only when out_room is at least the relay origin's length.
// Without an upstream origin every byte is copied.
conversion_result rewrite_body_links(body_link_state& s, const cycle_context& c, const char* in, int in_count,
                                     char* out, int out_room);
// The end of the body, which also ends a link: what is still held goes
// out. Returns the bytes written; what did not fit stays held for another
// call.
int finish_body_links(body_link_state& s, const cycle_context& c, char* out, int out_room);
// Bytes held for the next call.
inline int body_links_held(const body_link_state& s) { return s.held_count; }
