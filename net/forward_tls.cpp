/*
 * Opens TLS client sessions to sites and remembers for a limited time which host and port pairs to
 * reach over TLS. make_forward_tls_context has to succeed first, in a mode other than never,
 * because sessions are made from the context it stores. Entries come from callers of
 * remember_https_site and from the link hook installed at set-up. known_lock guards the map.
 */
#include "net/forward_tls.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "control/settings.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "stream/response/https_links.h"

namespace {

tls_context_ptr site_context;

struct https_site {
    std::uint16_t tls_port = 443;
    std::int64_t until_ms = 0;  // on the monotonic clock
};

// Looked at once per request that opens a site connection, never per block.
std::mutex known_lock;
std::map<std::string, https_site> known_sites;

// Folds ASCII letters only, whatever the locale, so "Example.COM" with port 80 gives
// "example.com:80" and finds the same entry however the name was typed.
std::string site_key(const std::string& host, std::uint16_t port) {
    std::string key = host + ":" + std::to_string(port);
    std::transform(key.begin(), key.end(), key.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return key;
}

bool remembered(const std::string& key) {
    const std::lock_guard<std::mutex> hold(known_lock);
    const auto found = known_sites.find(key);
    return found != known_sites.end() && found->second.until_ms > monotonic_milliseconds();
}

// The browser follows an https link of the site's as http to the same
// site, and the port the link named: so it is reached there over TLS.
void remember_linked_site(std::string_view host, int port) {
    if (options.ForwardTlsMemory <= 0) return;
    const std::string name(host);
    // Port 0 means the link named none: the entry is then kept under port 80 and leads to 443. A
    // link naming 8443 is kept under 8443 and leads to 8443.
    const std::uint16_t plain_port = static_cast<std::uint16_t>(port != 0 ? port : 80);
    // An entry still in force is left alone, so repeated links neither extend its time nor log
    // again. remembered() has released known_lock before remember_https_site takes it; std::mutex
    // is not recursive.
    if (remembered(site_key(name, plain_port))) return;
    remember_https_site(name, plain_port, static_cast<std::uint16_t>(port != 0 ? port : 443));
    log_message("Thread %d : Forward : link to https://%s:%d leads back here, site reached over HTTPS .",
                current_thread_id(), name.c_str(), port != 0 ? port : 443);
}

}  // namespace

bool make_forward_tls_context() {
    // Success without a context: start-up goes on, and forward_tls_available() then answers false.
    if (options.ForwardTls == FORWARD_TLS_NEVER) return true;
    tls_reason why;
    site_context = tls_context_create({options.ProxyTlsVerify != 0, options.ProxyCaFile}, why);
    if (!site_context) {
        std::fprintf(stderr, "Forward TLS setup failed (%s)\n", why.text);
        return false;
    }
    set_https_site_note(remember_linked_site);
    return true;
}

bool forward_tls_available() { return site_context != nullptr; }

tls_session_ptr make_site_tls(socket_t s, const std::string& host, std::string& why) {
    tls_reason reason;
    // Dereferences the context unchecked, so call this only while forward_tls_available() is true.
    tls_session_ptr t = tls_session_create(*site_context, s, host, reason);
    if (!t) why = reason.text;
    return t;
}

bool start_site_tls(socket_t s, const std::string& host, tls_session_ptr& out, std::string& why) {
    tls_session_ptr t = make_site_tls(s, host, why);
    if (!t) return false;
    // Seconds to milliseconds, capped at a day: 600 gives 600000, and the largest result,
    // 86400000, still fits an int. Zero or less gives -1 instead of a limit.
    const int idle_ms = options.IdleTimeout > 0 ? std::min(options.IdleTimeout, 86400) * 1000 : -1;
    if (!tls_handshake(*t, idle_ms)) {
        // The reason is read while the session still exists; t is destroyed on return, and out is
        // left untouched.
        why = tls_failure(*t);
        return false;
    }
    out = std::move(t);
    return true;
}

void remember_https_site(const std::string& host, std::uint16_t port, std::uint16_t tls_port) {
    if (options.ForwardTlsMemory <= 0) return;
    // Widened to 64 bits before the multiplication: 3000000 seconds would be 3000000000
    // milliseconds, too many for a 32-bit int.
    const std::int64_t until = monotonic_milliseconds() + static_cast<std::int64_t>(options.ForwardTlsMemory) * 1000;
    const std::lock_guard<std::mutex> hold(known_lock);
    known_sites[site_key(host, port)] = https_site{tls_port, until};
}

bool remembered_https_port(const std::string& host, std::uint16_t port, std::uint16_t& tls_port) {
    const std::lock_guard<std::mutex> hold(known_lock);
    const auto found = known_sites.find(site_key(host, port));
    if (found == known_sites.end()) return false;
    // Expired entries are dropped here, when they are next asked for; no timer clears them.
    if (found->second.until_ms <= monotonic_milliseconds()) {
        known_sites.erase(found);
        return false;
    }
    tls_port = found->second.tls_port;
    return true;
}
