/*
 * Decides where a request goes and in what form its head is sent there. plan_for() picks site,
 * port and TLS, and planned_head() writes the head to match. For a plain plan, worth_probing()
 * tells the caller whether to hold back the first answer, which upgrade_port() then examines for a
 * redirect to https. Settings and the memory of https sites are read here, not changed.
 */
#include "net/forward_plan.h"

#include "control/settings.h"
#include "log/log.h"
#include "net/forward_answers.h"
#include "net/forward_rules.h"
#include "net/forward_tls.h"
#include "platform/socket_address.h"
#include "platform/thread.h"

// The caller keeps its session while this key stays the same. The suffix separates plain from TLS
// on one port: "a:443" and "a:443 tls" are different sessions.
std::string site_plan::key() const {
    if (via_proxy) return "proxy";
    return host + ":" + std::to_string(port) + (tls ? " tls" : "");
}

std::string site_plan::authority() const { return site_authority(host, port, tls ? HTTPS_PORT : HTTP_PORT); }

site_plan plain_plan(const forward_request& r) { return site_plan{r.host, r.port, false, process.proxy_given}; }

site_plan plan_for(const forward_request& r) {
    const site_plan plan = plain_plan(r);
    if (!forward_tls_available()) return plan;
    std::uint16_t tls_port = 0;
    // Leaving out the fourth member keeps via_proxy false, so a TLS plan is not handed to the
    // upstream proxy even when one is given.
    if (remembered_https_port(r.host, r.port, tls_port)) return site_plan{r.host, tls_port, true};
    // Port 443 is assumed only for port 80; a site on 8080 stays plain unless it is remembered.
    if (options.ForwardTls == FORWARD_TLS_ALWAYS && r.port == HTTP_PORT) return site_plan{r.host, HTTPS_PORT, true};
    return plan;
}

std::string planned_head(std::string_view head, const forward_request& r, const site_plan& plan) {
    return plan.via_proxy ? proxy_form_head(head, r, plan.authority()) : origin_form_head(head, r, plan.authority());
}

bool is_auto_config(const forward_request& r) {
    // A request in absolute form names a site, so that site's own /proxy.pac is forwarded, not
    // answered here.
    return !r.absolute && (r.method == "GET" || r.method == "HEAD") && r.path == "/proxy.pac";
}

std::string auto_config_answer(const forward_request& r) {
    // The browser reached the relay by the name its Host gives.
    if (r.host.empty()) return proxy_auto_config(options.HostName + ":" + std::to_string(process.listen_port));
    return proxy_auto_config(r.host + ":" + std::to_string(r.port));
}

bool worth_probing(const forward_request& r, const site_plan& plan) {
    return !plan.tls && forward_tls_available() && options.ForwardTls != FORWARD_TLS_NEVER && r.body_length == 0 &&
           (r.method == "GET" || r.method == "HEAD");
}

bool upgrade_port(std::string_view head, const forward_request& r, std::uint16_t& tls_port) {
    if (upgrade_redirect_port(head, r, tls_port)) return true;
    std::uint16_t port = 0;
    if (!same_page_redirect(head, r, "http://", HTTP_PORT, port)) return false;
    if (remembered_https_port(r.host, port, tls_port)) return true;
    // Unremembered (ForwardTlsMemory 0): a redirect to the very page asked
    // for can only have been one to https on its default port.
    tls_port = HTTPS_PORT;
    // tls_port has been written even when this returns false, so use it only on true. A redirect
    // from port 8080 to port 80 fails here.
    return port == r.port;
}

bool client_allowed(socket_t client) {
    socket_address peer;
    ip_bytes ip;
    // A client whose address cannot be read is refused like one outside the ranges.
    if (socket_peer_address(client, peer) && address_ip(peer, ip) && in_ranges(ip, forward_rules_in_force().clients)) {
        return true;
    }
    log_message("Thread %d : Forward : client %s is not allowed .", current_thread_id(), address_text(peer).c_str());
    return false;
}
