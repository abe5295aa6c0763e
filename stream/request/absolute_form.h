// A request head as a browser sends it to a proxy: the request line may
// name the site in absolute form ("GET http://site:port/path HTTP/1.0").
// The head is taken apart here and written again in origin form, with a
// Host line that names the site, as the site itself expects it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct forward_request {
    std::string method;
    std::string host;          // as named: a name, an IPv4 address or a bracketed IPv6 one
    std::uint16_t port = 80;
    std::string path;          // the origin-form target, "/" at least
    std::string version;       // "HTTP/1.1"
    bool absolute = false;     // the request line named the site
    std::int64_t body_length = 0;  // Content-Length, 0 when none
    bool chunked_body = false;
};

// Where the head ends: the offset after its blank line, or 0 while the
// text holds no whole head.
std::size_t head_end(std::string_view text);
// Reads a whole head (request line and fields). The site comes from an
// absolute target, else from the Host field (host stays empty without
// one); false for a head that names no site it can be sent to (an https
// or other scheme, a bad port).
// A CONNECT names "host:port" and keeps it in host and port.
bool read_forward_request(std::string_view head, forward_request& out);
// "host" or "host:port" when the port is not the scheme's own.
std::string site_authority(const std::string& host, std::uint16_t port, std::uint16_t default_port);
// The head in origin form: the request line with the path only, a Host
// line with authority in place of the browser's, Proxy-Connection taken
// for Connection where the head has none.
std::string origin_form_head(std::string_view head, const forward_request& r, std::string_view authority);
// The head for an upstream proxy: the request line in absolute form
// (http://authority and the path), the fields as they came, Host naming
// authority.
std::string proxy_form_head(std::string_view head, const forward_request& r, std::string_view authority);
// A response head that sends the request to the same host and path over
// https: true, with the port the Location names.
bool upgrade_redirect_port(std::string_view response_head, const forward_request& r, std::uint16_t& tls_port);
// A response head that sends the request to the same host and path under
// scheme (default_port where the Location names none): true, with the port.
bool same_page_redirect(std::string_view response_head, const forward_request& r, std::string_view scheme,
                        std::uint16_t default_port, std::uint16_t& port);
