// Links back to the site in a converted body, when the relay speaks HTTPS
// to it. Links are ASCII, the same bytes in every page and in UTF-8, so the
// source text passes the link stage into a staging area before it is
// converted into the block; what the block had no room for stays staged
// and goes into the next block first.
#pragma once

#include "stream/response/body_conversion.h"
#include "stream/response/body_links.h"
#include "stream/cycle_context.h"

// Rewritten source text staged per step: room for far more than the
// relay's origin, so a decided link always fits.
constexpr int LINK_STAGE_SIZE = 16384;

// Lives on the heap in the conversion record from the first body whose
// links are rewritten; cleared for every body.
struct body_link_staging {
    bool on = false;        // this body's text passes the link stage
    cycle_context context;  // the body's first cycle: the origins, and the tables for its held end
    body_link_state state;  // a link cut at the end of the last piece
    byte_span staged;       // rewritten text in `text` not yet converted
    char text[LINK_STAGE_SIZE];
};

// Converts count bytes of source text into the block and returns the
// bytes taken: the conversion step that the staged text goes through.
using block_converter = int (*)(body_conversion& v, const cycle_context& c, const char* in, int count);

// Whether this cycle rewrites links in the bodies it converts.
bool rewrites_body_links(const cycle_context& c);
// A new body's text passes the link stage; the staging is made on first
// use. False when memory is short.
bool start_body_links(body_conversion& v, const cycle_context& c);
// The body's text is not converted after all (a charset valtro does not
// know): nothing of it is rewritten either.
void stop_body_links(body_conversion& v);
bool body_links_on(const body_conversion& v);
// Rewritten text waits for room in the next block.
bool links_staged(const body_conversion& v);
// Source text through the link stage and convert; returns the bytes taken
// from in. Called with nothing staged; afterwards links_staged says
// whether the block filled before the staged text was converted.
int convert_through_links(body_conversion& v, const cycle_context& c, const char* in, int count,
                          block_converter convert);
// Converts what is staged; true when nothing stays staged. When the rest
// of the body passes raw (bad coded input), the text before it has ended,
// and a link it held is decided first.
bool flush_staged_links(body_conversion& v, const cycle_context& c, block_converter convert);
// The body's text has ended, which ends a link too: what the stage holds
// is converted into the block. False when the block filled first: the
// rest is staged, and the body ends in a later block.
bool finish_links_in_block(body_conversion& v, block_converter convert);
