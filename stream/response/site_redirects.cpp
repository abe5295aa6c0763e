#include "stream/response/site_redirects.h"

#include <string>

#include "stream/framing/http_fields.h"
#include "stream/response/head_edit.h"

namespace {

constexpr std::string_view DEFAULT_HTTP_PORT = ":80";
constexpr std::string_view REFRESH_URL = "url=";

bool ends_origin(std::string_view url, std::size_t end) {
    return end == url.size() || url[end] == '/' || url[end] == '?' || url[end] == '#';
}

// Where the URL begins in the field's value: at once, or in a Refresh
// after "url=" and an optional quote; npos when the field holds no URL.
std::size_t url_start(const header_field& field) {
    if (same_name(field.name, "Location") || same_name(field.name, "Content-Location")) return 0;
    if (!same_name(field.name, "Refresh")) return std::string_view::npos;
    const std::string_view value = field.value;
    for (std::size_t at = 0; at + REFRESH_URL.size() <= value.size(); ++at) {
        if (!same_name(value.substr(at, REFRESH_URL.size()), REFRESH_URL)) continue;
        std::size_t start = at + REFRESH_URL.size();
        while (start < value.size() && (value[start] == ' ' || value[start] == '\'' || value[start] == '"')) ++start;
        return start;
    }
    return std::string_view::npos;
}

// What replaces the site's origin: the client's, then the prefix its path
// lost, all but the prefix's last slash unless the URL has no path.
std::string replacement(const cycle_context& c, std::string_view rest) {
    std::string text(c.client_origin);
    if (c.path_prefix.size() < 2) return text;
    text += c.path_prefix.substr(0, c.path_prefix.size() - 1);
    if (rest.empty() || rest.front() != '/') text += '/';
    return text;
}

// Where the port of an origin's authority begins (its ':'); npos when it
// has none. A bracketed IPv6 address's colons are not ports.
std::size_t port_colon(std::string_view origin) {
    const std::size_t host = origin.find("://");
    const std::size_t colon = origin.rfind(':');
    const std::size_t bracket = origin.rfind(']');
    if (host == std::string_view::npos || colon == host || (bracket != std::string_view::npos && colon < bracket)) {
        return std::string_view::npos;
    }
    return colon;
}

// A Host the relay passed upstream as it came (ReplaceHost off, or a name
// of the relay's that HostName does not give) makes the site name itself
// by that Host's name and its own port.
std::string site_by_client_host(const cycle_context& c) {
    const std::string_view client = c.client_origin.substr(0, port_colon(c.client_origin));
    const std::size_t site_port = port_colon(c.site_origin);
    const std::string_view port = site_port == std::string_view::npos ? std::string_view{} : c.site_origin.substr(site_port);
    return std::string(client) + std::string(port);
}

// Where the site's origin ends in the URL, by either name; npos for none.
std::size_t site_end(std::string_view url, const cycle_context& c) {
    const std::size_t end = site_origin_end(url, c.site_origin);
    if (end != std::string_view::npos) return end;
    return site_origin_end(url, site_by_client_host(c));
}

// Edits the line; returns the offset after it as it now stands.
std::size_t rewrite_line(stream_buffer& b, const cycle_context& c, std::size_t next, std::string_view line) {
    header_field field;
    if (!split_field(line, field)) return next;
    const std::size_t start = url_start(field);
    if (start == std::string_view::npos) return next;
    const std::string_view url = field.value.substr(start);
    const std::size_t end = site_end(url, c);
    if (end == std::string_view::npos) return next;
    const std::string text = replacement(c, url.substr(end));
    const int at = static_cast<int>(url.data() - b.data);
    const std::optional<int> change = replace_in_head(b, at, static_cast<int>(end), text);
    if (!change) return next;
    return static_cast<std::size_t>(static_cast<int>(next) + *change);
}

}  // namespace

std::size_t site_origin_end(std::string_view url, std::string_view origin) {
    if (origin.empty() || url.size() < origin.size() || !same_name(url.substr(0, origin.size()), origin)) {
        return std::string_view::npos;
    }
    std::size_t end = origin.size();
    const bool port_left_off = origin.find("://") != std::string_view::npos && port_colon(origin) == std::string_view::npos;
    if (port_left_off && url.substr(end, DEFAULT_HTTP_PORT.size()) == DEFAULT_HTTP_PORT) {
        end += DEFAULT_HTTP_PORT.size();
    }
    return ends_origin(url, end) ? end : std::string_view::npos;
}

void rewrite_site_redirects(stream_buffer& b, const cycle_context& c) {
    if (c.site_origin.empty() || c.client_origin.empty()) return;
    std::size_t offset = 0;
    for (;;) {
        const std::string_view header(b.data, static_cast<std::size_t>(b.header_end));
        std::string_view line;
        if (!next_line(header, &offset, &line) || line.empty()) return;
        offset = rewrite_line(b, c, offset, line);
    }
}
