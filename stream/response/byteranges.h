// A 206 answer with several ranges in one multipart/byteranges body. Its
// parts are pieces of one page; their heads and boundaries are ASCII and
// keep their bytes under every single-byte table, so such a body is
// translated in place as the page itself would be, from the page and type
// its first part names; the charset the part heads name is rewritten as
// the parts pass (part_labels.h).
#pragma once

#include <string_view>

struct stream_buffer;
struct cycle_context;

// Whether the head answers 206 with a multipart/byteranges body.
bool is_byteranges(std::string_view head);
// The head of a byteranges body's first part (its field lines, without the
// blank line that ends them), found within the first bytes of body; empty
// when those bytes do not hold it whole.
std::string_view first_part_head(std::string_view body);
// The plan for b's byteranges body, whose head is analysed: its family and
// page by the first part's Content-Type, no declarations searched (a cut
// would move the parts off their ranges). A body whose first part head is
// not at hand passes. transfer_coded: as for decide_head_plan.
void plan_byteranges(stream_buffer& b, const cycle_context& c, bool transfer_coded);
