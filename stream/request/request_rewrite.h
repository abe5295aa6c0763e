// Rewrites of the client's request heads, before any translation. Each
// searches the field lines of one stretch of a head (the bytes of one
// block), and only a match that begins a line counts, so a Host inside
// X-Forwarded-Host or a request line that mentions keep-alive is left alone.
#pragma once

#include <string_view>

// The stretch of a region that a rewrite searches.
struct head_lines {
    char* region;        // from the stretch's start to the end of the block
    int region_length;
    int from;            // the field lines: region[from .. to)
    int to;
    bool from_line_start;  // region[from] begins a line
};

// The region up to the field lines' end, as the field reader reads it.
inline std::string_view stretch_text(const head_lines& h) {
    return std::string_view(h.region, static_cast<std::size_t>(h.to));
}

// Removes the first line of the field lines that mentions Keep-Alive.
// Returns the change in length (0 or negative).
int cut_keep_alive(head_lines& h);
// Replaces the first Host line of the field lines that names this relay by
// host_line. capacity is the most bytes the region may grow to; a
// replacement that would not fit is skipped. Returns the change in length.
int replace_host(head_lines& h, int capacity, std::string_view host_line);
// Rewrites the first Accept-Encoding line of the field lines so that it
// offers the upstream host only the content codings the relay can decode.
// A line this stretch does not end, and a rewrite that would not fit in
// capacity, are left alone. Returns the change in length.
int offer_decodable_codings(head_lines& h, int capacity);
// For an upstream connection that outlives its client: every whole
// Connection line of the field lines loses its "close" option (a line left
// with none goes), and for an HTTP/1.0 request names keep-alive. With
// add_field (an HTTP/1.0 head without a Connection field that ends in
// this stretch) a "Connection: keep-alive" line goes before the blank
// line. An edit that would not fit in capacity is skipped. Returns the
// change in length.
int keep_upstream_open(head_lines& h, int capacity, bool http10, bool add_field);
