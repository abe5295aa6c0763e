/*
 * Takes a request head apart for a proxy and writes it again for the next hop.
 * read_forward_request splits the request line, then takes the site from an absolute target or
 * from the Host field, and host-and-port text goes through split_authority in either case. The
 * request it fills and the raw head are then used together: origin_form_head and proxy_form_head
 * build the request line from the struct and copy the remaining fields from the head.
 * same_page_redirect reads a Location through the same URL reader as an absolute target, so that
 * its host and path can be compared with the request's.
 */
#include "stream/request/absolute_form.h"

#include <cctype>

#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"

namespace {

bool starts_without_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_name(text.substr(0, prefix.size()), prefix);
}

// "host[:port]" into its parts; false for an empty host or a bad port.
bool split_authority(std::string_view authority, std::string& host, std::uint16_t& port, std::uint16_t default_port) {
    std::size_t host_end = authority.size();
    if (!authority.empty() && authority.front() == '[') {
        // The colons inside a bracketed IPv6 address are no port separator, so the host ends after
        // the bracket: "[::1]:8080" gives "[::1]" and leaves ":8080". Without brackets the first
        // colon ends the host, so a bare "::1" has an empty host and fails.
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) return false;
        ++host_end;
    } else {
        host_end = authority.find(':');
        if (host_end == std::string_view::npos) host_end = authority.size();
    }
    host.assign(authority.substr(0, host_end));
    if (host.empty() || host == "[]") return false;
    port = default_port;
    const std::string_view rest = authority.substr(host_end);
    if (rest.empty() || rest == ":") return true;
    // A colon and at most five digits: number stays at 99999 or below, so the sum cannot overflow
    // before the range check.
    if (rest.front() != ':' || rest.size() > 6) return false;
    std::uint32_t number = 0;
    for (char c : rest.substr(1)) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number == 0 || number > 65535) return false;
    port = static_cast<std::uint16_t>(number);
    return true;
}

// An absolute "scheme://authority/path" URL into host, port and path;
// false for another scheme.
bool read_url(std::string_view url, std::string_view scheme, std::uint16_t default_port, forward_request& r) {
    if (!starts_without_case(url, scheme)) return false;
    url.remove_prefix(scheme.size());
    const std::size_t path_start = url.find_first_of("/?#");
    const std::string_view authority = url.substr(0, path_start);
    // Only the authority is searched for user information; an "@" further on in the path is
    // allowed.
    if (authority.find('@') != std::string_view::npos) return false;
    if (!split_authority(authority, r.host, r.port, default_port)) return false;
    r.path = path_start == std::string_view::npos ? "/" : std::string(url.substr(path_start));
    // The slash goes in before the fragment is cut, so the path never becomes empty: "#top" turns
    // into "/#top" and then "/".
    if (r.path.front() != '/') r.path.insert(0, "/");
    const std::size_t fragment = r.path.find('#');
    if (fragment != std::string::npos) r.path.erase(fragment);
    return true;
}

bool read_absolute_target(std::string_view target, forward_request& r) {
    if (!read_url(target, "http://", 80, r)) return false;
    // read_fields looks at this flag and then leaves the host and port of the request line as they
    // are, whatever the Host field says.
    r.absolute = true;
    return true;
}

bool same_text_without_case(std::string_view a, std::string_view b) { return a.size() == b.size() && same_name(a, b); }

// Method, target and version of the request line.
bool split_request_line(std::string_view line, std::string_view parts[3]) {
    for (int i = 0; i < 2; ++i) {
        const std::size_t space = line.find(' ');
        // A space at the front means an empty part, as two spaces in a row give. Refusing it here
        // lets read_forward_request call front() on the target.
        if (space == 0 || space == std::string_view::npos) return false;
        parts[i] = line.substr(0, space);
        line.remove_prefix(space + 1);
    }
    parts[2] = line;
    return !parts[2].empty() && parts[2].find(' ') == std::string_view::npos;
}

// The fields the relay needs: Host (when the line named no site) and the
// body's framing. A Host that does not read fails the head; none leaves
// the host empty.
bool read_fields(std::string_view head, forward_request& r) {
    // Starts as true so that a head without a Host field passes with an empty host; only a Host
    // that fails to parse turns it false.
    bool have_host = true;
    field_reader fields = head_fields(head);
    field_line f;
    while (next_field(fields, f)) {
        if (field_named(f, "Host") && !r.absolute) {
            have_host = split_authority(f.value, r.host, r.port, 80);
        } else if (field_named(f, "Content-Length")) {
            if (!parse_content_length(f.value, r.body_length)) return false;
        } else if (field_named(f, "Transfer-Encoding")) {
            r.chunked_body = last_coding_is_chunked(f.value);
        }
    }
    return have_host;
}

}  // namespace

std::size_t head_end(std::string_view text) {
    const std::size_t crlf = text.find("\r\n\r\n");
    const std::size_t lf = text.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return 0;
    // The blank line that ends first wins. The CRLF form ends at crlf + 4 and the LF form at lf +
    // 2, so CRLF is first when crlf + 2 < lf. In "A\n\nB\r\n\r\n" lf is 1 and crlf is 4, so the
    // head ends at 3.
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf + 2 < lf)) return crlf + 4;
    return lf + 2;
}

bool read_forward_request(std::string_view head, forward_request& out) {
    // Filled apart from out, which is assigned only on success; a head that fails halfway leaves
    // the caller's request as it was.
    forward_request r;
    std::size_t offset = 0;
    std::string_view line;
    if (!next_line(head, &offset, &line)) return false;
    std::string_view parts[3];
    if (!split_request_line(line, parts)) return false;
    r.method.assign(parts[0]);
    r.version.assign(parts[2]);
    if (r.method == "CONNECT") {
        // The default port 0 stands for "none named", which makes "site" and "site:" fail: a
        // CONNECT has no scheme to take a port from. The fields are not read for it, so path stays
        // empty and the body framing keeps its defaults.
        if (!split_authority(parts[1], r.host, r.port, 0) || r.port == 0) return false;
        out = std::move(r);
        return true;
    }
    if (parts[1].front() == '/') {
        r.path.assign(parts[1]);
    } else if (!read_absolute_target(parts[1], r)) {
        return false;
    }
    if (!read_fields(head, r)) return false;
    out = std::move(r);
    return true;
}

std::string site_authority(const std::string& host, std::uint16_t port, std::uint16_t default_port) {
    return port == default_port ? host : host + ":" + std::to_string(port);
}

bool upgrade_redirect_port(std::string_view response_head, const forward_request& r, std::uint16_t& tls_port) {
    return same_page_redirect(response_head, r, "https://", 443, tls_port);
}

bool same_page_redirect(std::string_view response_head, const forward_request& r, std::string_view scheme,
                        std::uint16_t default_port, std::uint16_t& port) {
    std::size_t offset = 0;
    std::string_view line;
    if (!next_line(response_head, &offset, &line)) return false;
    const int status = status_code(line);
    // The statuses that send a client to another address; the Location of any other answer is not
    // looked at.
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
    field_reader fields = head_fields(response_head);
    field_line f;
    while (next_field(fields, f)) {
        if (!field_named(f, "Location")) continue;
        forward_request to;
        // The first Location decides. A relative one fails here, since it does not begin with the
        // scheme.
        if (!read_url(f.value, scheme, default_port, to)) return false;
        if (!same_text_without_case(to.host, r.host) || to.path != r.path) return false;
        port = to.port;
        return true;
    }
    return false;
}

std::string proxy_form_head(std::string_view head, const forward_request& r, std::string_view authority) {
    std::string out = r.method + " http://" + std::string(authority) + r.path + " " + r.version + "\r\n";
    out += "Host: " + std::string(authority) + "\r\n";
    field_reader fields = head_fields(head);
    field_line f;
    while (next_field(fields, f)) {
        // The new Host line already stands above, so the browser's own is dropped; a second one
        // would leave two in the head.
        if (field_named(f, "Host")) continue;
        out.append(f.text);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string origin_form_head(std::string_view head, const forward_request& r, std::string_view authority) {
    std::string out = r.method + " " + r.path + " " + r.version + "\r\n";
    out += "Host: " + std::string(authority) + "\r\n";
    // What an old browser asks of its proxy's connection it means for the
    // site's, where the site has no word of its own.
    field_line f;
    // Looked up before the copy begins, because a Proxy-Connection may stand ahead of the
    // Connection line that overrides it.
    const bool connection_named = find_field(head, "Connection", f);
    field_reader fields = head_fields(head);
    while (next_field(fields, f)) {
        if (field_named(f, "Host")) continue;
        if (field_named(f, "Proxy-Connection")) {
            if (!connection_named) out += "Connection: " + std::string(f.value) + "\r\n";
            continue;
        }
        out.append(f.text);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}
