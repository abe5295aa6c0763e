// A small web site for nginx to serve to the relay: CP 1251 text pages
// served counted, gzip-compressed and assembled by SSI (chunked), and a
// binary file.
#pragma once

#include <string>

// Russian prose in CP 1251, cut to `size` bytes at a whole sentence.
std::string cp1251_prose(std::size_t size);
// Bytes of every value in a fixed pseudo-random order.
std::string binary_bytes(std::size_t size, unsigned seed);

struct peer_site {
    std::string text;      // /declared/text.html: counted, declared windows-1251 in its header;
                           // also /gzip/text.html, which nginx compresses on the fly (chunked)
    std::string image;     // /image.png
    std::string ssi_page;  // /ssi/meta.html as nginx assembles it: declared in META only, chunked
    std::string meta_tag;  // the META tag in ssi_page
};

// Writes the site's files under `root`.
peer_site write_peer_site(const std::string& root);

// The server block that serves it: "@PORT@" and "@ROOT@" as nginx_server
// fills them in; long keep-alive, so that a held response shows as curl's
// time-out, not as nginx closing.
extern const char* const peer_site_server_block;
