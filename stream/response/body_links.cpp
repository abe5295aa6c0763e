#include "stream/response/body_links.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "stream/framing/http_fields.h"
#include "stream/response/https_links.h"

namespace {

constexpr std::string_view SCHEME = "https://";
constexpr int DEFAULT_PORT = 443;
// link_at's answer when the bytes end before the link is decided; 0 is
// "no link here".
constexpr int LINK_NEED_MORE = -1;

struct link_site {
    std::string_view host;  // empty: nothing is rewritten
    int port = DEFAULT_PORT;
    bool any_site = false;  // every https link names http instead (Forward)
};

// The host and port that the upstream origin names.
link_site site_of(const cycle_context& c) {
    link_site site;
    if (c.forward_links) {
        site.any_site = true;
        return site;
    }
    std::string_view rest = c.upstream_origin;
    if (rest.size() <= SCHEME.size()) return site;
    rest.remove_prefix(SCHEME.size());
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        const char* digits = rest.data() + colon + 1;
        if (std::from_chars(digits, rest.data() + rest.size(), site.port).ec != std::errc{}) return site;
        rest = rest.substr(0, colon);
    }
    if (rest.size() <= static_cast<std::size_t>(BODY_LINK_HOST_MAX)) site.host = rest;
    return site;
}

// Only "h" or "H" can begin a link.
bool may_begin_link(char b) { return (static_cast<unsigned char>(b) | 0x20) == 'h'; }

// After "https://host:" at colon: the port must be the site's, and the byte
// after it must end the authority.
int link_with_port(const char* text, int n, int colon, const link_site& site, bool last) {
    const link_port port = read_link_port(text, n, colon);
    if (port.too_long) return 0;
    if (port.end == n && !last) return port.end - colon > LINK_PORT_DIGITS_MAX ? 0 : LINK_NEED_MORE;
    if (port.end == colon + 1 || port.value != site.port) return 0;
    return port.end == n || ends_authority(text[port.end]) ? port.end : 0;
}

// The length of the link to the site that the n bytes at text begin with,
// 0 when they begin none, or LINK_NEED_MORE when they end before that is
// decided. last: the body ends after them, which ends an authority too.
int link_at(const char* text, int n, const link_site& site, bool last) {
    if (site.any_site) return https_link_at(text, n, last);
    const int scheme_end = static_cast<int>(SCHEME.size());
    const int host_end = scheme_end + static_cast<int>(site.host.size());
    const int known = std::min(n, host_end);
    for (int i = 0; i < known; ++i) {
        const char wanted = i < scheme_end ? SCHEME[i] : site.host[i - scheme_end];
        if (ascii_lower(text[i]) != ascii_lower(wanted)) return 0;
    }
    if (n < host_end) return last ? 0 : LINK_NEED_MORE;
    if (n == host_end) {
        if (!last) return LINK_NEED_MORE;
        return site.port == DEFAULT_PORT ? host_end : 0;
    }
    if (text[host_end] == ':') return link_with_port(text, n, host_end, site, last);
    return site.port == DEFAULT_PORT && ends_authority(text[host_end]) ? host_end : 0;
}

// What a link to the site becomes: the relay's origin and, when the
// request came under one, the path prefix.
struct link_places {
    std::string_view relay;
    std::string_view prefix;  // empty, or "/name/"
};

// The output of one call.
struct link_output {
    char* out;
    int room;
    int produced = 0;

    bool put(const char* bytes, int count) {
        if (count == 0) return true;
        if (count > room - produced) return false;
        std::memcpy(out + produced, bytes, static_cast<std::size_t>(count));
        produced += count;
        return true;
    }
    bool put(std::string_view text) { return put(text.data(), static_cast<int>(text.size())); }
};

// The replacement of the found bytes at link: the relay's origin, or with
// any_site the same link over http, whose site is noted. Under a path
// prefix the relay's origin takes it too: all but its last slash before
// the link's own path, the whole prefix for the bare origin.
bool put_link(body_link_state& s, const link_site& site, const link_places& places, const char* link, int found,
              bool path_follows, link_output& w) {
    if (!site.any_site) {
        const std::string_view prefix =
            path_follows ? places.prefix.substr(0, places.prefix.size() - 1) : places.prefix;
        if (static_cast<int>(places.relay.size() + prefix.size()) > w.room - w.produced) return false;
        return w.put(places.relay) && w.put(prefix);
    }
    constexpr std::string_view PLAIN = "http://";
    const int rest = found - static_cast<int>(SCHEME.size());
    if (static_cast<int>(PLAIN.size()) + rest > w.room - w.produced) return false;
    note_link_site(s.sites, link, found);
    return w.put(PLAIN) && w.put(link + SCHEME.size(), rest);
}

// The input of one call, taken from the front.
struct link_input {
    const char* p;
    int left;

    void take(int count) {
        p += count;
        left -= count;
    }
};

void drop_held(body_link_state& s, int count) {
    s.held_count -= count;
    std::memmove(s.held, s.held + count, static_cast<std::size_t>(s.held_count));
}

// Writes the held bytes out, taking more input behind them while a link
// they begin is undecided. False when it stopped: the output is full, or
// the input ran out first.
bool drain_held(body_link_state& s, const link_site& site, const link_places& places, link_input& in, link_output& w,
                bool last) {
    while (s.held_count > 0) {
        int found = 0;
        if (may_begin_link(s.held[0])) found = link_at(s.held, s.held_count, site, last);
        if (found == LINK_NEED_MORE) {
            if (in.left == 0) return false;
            const int taken = std::min(in.left, BODY_LINK_HELD_SIZE - s.held_count);
            std::memcpy(s.held + s.held_count, in.p, static_cast<std::size_t>(taken));
            s.held_count += taken;
            in.take(taken);
            continue;
        }
        const bool path_follows = found > 0 && found < s.held_count && s.held[found] == '/';
        if (found > 0 ? !put_link(s, site, places, s.held, found, path_follows, w) : !w.put(s.held, 1)) return false;
        drop_held(s, found > 0 ? found : 1);
    }
    return true;
}

// Bytes at the front of the input that begin no link. Two memchr scans
// rather than a test per byte: most text has few h's.
int plain_run(const link_input& in, const link_site& site) {
    if (site.host.empty() && !site.any_site) return in.left;
    const auto* lower_h = static_cast<const char*>(std::memchr(in.p, 'h', static_cast<std::size_t>(in.left)));
    const int before_lower = lower_h != nullptr ? static_cast<int>(lower_h - in.p) : in.left;
    const auto* upper_h = static_cast<const char*>(std::memchr(in.p, 'H', static_cast<std::size_t>(before_lower)));
    return upper_h != nullptr ? static_cast<int>(upper_h - in.p) : before_lower;
}

// The input with nothing held: plain runs are copied, links replaced, and
// a link cut at the end of the input is held.
void copy_links(body_link_state& s, const link_site& site, const link_places& places, link_input& in, link_output& w) {
    while (in.left > 0) {
        const int plain = plain_run(in, site);
        const int copied = std::min(plain, w.room - w.produced);
        w.put(in.p, copied);
        in.take(copied);
        if (copied < plain || in.left == 0) return;
        const int found = link_at(in.p, in.left, site, false);
        if (found == LINK_NEED_MORE) {
            std::memcpy(s.held, in.p, static_cast<std::size_t>(in.left));
            s.held_count = in.left;
            in.take(in.left);
            return;
        }
        const bool path_follows = found > 0 && found < in.left && in.p[found] == '/';
        if (found > 0 ? !put_link(s, site, places, in.p, found, path_follows, w) : !w.put(in.p, 1)) return;
        in.take(found > 0 ? found : 1);
    }
}

}  // namespace

conversion_result rewrite_body_links(body_link_state& s, const cycle_context& c, const char* in, int in_count,
                                     char* out, int out_room) {
    const link_site site = site_of(c);
    link_input input{in, in_count};
    link_output w{out, out_room};
    const link_places places{c.relay_origin, c.path_prefix};
    if (drain_held(s, site, places, input, w, false)) copy_links(s, site, places, input, w);
    return {in_count - input.left, w.produced};
}

int finish_body_links(body_link_state& s, const cycle_context& c, char* out, int out_room) {
    link_input none{nullptr, 0};
    link_output w{out, out_room};
    drain_held(s, site_of(c), link_places{c.relay_origin, c.path_prefix}, none, w, true);
    if (s.held_count == 0) tell_noted_sites(s.sites);
    return w.produced;
}
