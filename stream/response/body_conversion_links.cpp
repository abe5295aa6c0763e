/*
 * Passes source text through the link rewriter into one staging buffer, and from there through the
 * caller's converter into the output block. start_body_links creates the record that
 * convert_through_links relies on, so it has to succeed first. When the block fills, the staged
 * remainder must be flushed before more text is fed.
 */
#include "stream/response/body_conversion_links.h"

#include <new>

namespace {

// Converts what is staged, as far as the block has room.
bool convert_staged(body_conversion& v, const cycle_context& c, block_converter convert) {
    body_link_staging& k = *v.links;
    // The converter may take less than offered: 300 bytes of a staged {0, 500} leave {300, 500}
    // and a false return.
    if (!k.staged.empty()) k.staged.start += convert(v, c, k.text + k.staged.start, k.staged.end - k.staged.start);
    return k.staged.empty();
}

}  // namespace

bool rewrites_body_links(const cycle_context& c) {
    return c.forward_links || (!c.upstream_origin.empty() && !c.relay_origin.empty());
}

bool start_body_links(body_conversion& v, const cycle_context& c) {
    if (!v.links) v.links.reset(new (std::nothrow) body_link_staging);
    if (!v.links) return false;
    body_link_staging& k = *v.links;
    k.on = true;
    k.context = c;
    k.state.held_count = 0;
    k.staged = {};
    return true;
}

void stop_body_links(body_conversion& v) {
    if (v.links) v.links->on = false;
}

bool body_links_on(const body_conversion& v) { return v.links && v.links->on; }

bool links_staged(const body_conversion& v) { return v.links && !v.links->staged.empty(); }

int convert_through_links(body_conversion& v, const cycle_context& c, const char* in, int count,
                          block_converter convert) {
    body_link_staging& k = *v.links;
    int taken = 0;
    while (taken < count && k.staged.empty()) {
        const conversion_result r = rewrite_body_links(k.state, c, in + taken, count - taken, k.text, LINK_STAGE_SIZE);
        // Input counts as taken once the rewriter consumes it, even while its output is still
        // staged, so it must not be fed again.
        taken += r.consumed;
        k.staged = {0, r.produced};
        convert_staged(v, c, convert);
        // The stage always has room for a decided link; this only guards.
        if (r.consumed == 0 && r.produced == 0) break;
    }
    return taken;
}

bool flush_staged_links(body_conversion& v, const cycle_context& c, block_converter convert) {
    if (!v.links) return true;
    if (!convert_staged(v, c, convert)) return false;
    // Decoded text still waiting comes before the end of the text.
    if (v.raw_rest && v.decoded.empty()) return finish_links_in_block(v, convert);
    return true;
}

bool finish_links_in_block(body_conversion& v, block_converter convert) {
    if (!v.links) return true;
    body_link_staging& k = *v.links;
    // Older staged text goes first, since the held end is written into k.text from offset 0.
    if (!convert_staged(v, k.context, convert)) return false;
    if (k.on) {
        k.staged = {0, finish_body_links(k.state, k.context, k.text, LINK_STAGE_SIZE)};
        // Cleared so that a repeated call after a full block only drains the staging and does not
        // finish the text twice.
        k.on = false;
    }
    return convert_staged(v, k.context, convert);
}
