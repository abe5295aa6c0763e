/*
 * Turns a host name and port into a connected socket, or into a status and a sentence for the
 * browser. reach_site runs the steps in order: the look-up, the filter in allowed_addresses, then
 * connect_first over what is left; a step that yields nothing ends the run with its own failure.
 * The filter judges the looked-up addresses, not the name, and the connect uses those same
 * addresses without a second look-up, so the name cannot lead elsewhere in between.
 */
#include "net/forward_sites.h"

#include <vector>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "platform/name_lookup.h"
#include "platform/socket_address.h"
#include "platform/thread.h"

namespace {

// The socket keeps its default NO_SOCKET, which is how a caller tells a failure from a reached
// site.
site_reach failed(int status, std::string detail) {
    site_reach r;
    r.status = status;
    r.detail = std::move(detail);
    return r;
}


// An inner address on the relay's own port would be the relay itself,
// which would then ask itself again.
bool leads_back(const ip_bytes& ip, std::uint16_t port) { return port == process.listen_port && is_inner_address(ip); }

socket_t connect_first(const std::vector<socket_address>& addresses, socket_t client_socket) {
    for (const socket_address& a : addresses) {
        owned_socket s(socket_create_tcp_for(a));
        if (!s.valid()) continue;
        // Set before the connect: TCP settles its window scale in the opening handshake, so a
        // receive buffer enlarged afterwards may not be used in full.
        set_buffer_sizes(client_socket, s.get());
        socket_set_no_delay(s.get());
        if (socket_connect_address(s.get(), a)) return s.release();
        report_site_connect_error(socket_last_error(), a);
    }
    return NO_SOCKET;
}

}  // namespace

std::vector<socket_address> allowed_addresses(const forward_rules& rules, const std::vector<socket_address>& found,
                                              std::uint16_t port) {
    std::vector<socket_address> allowed;
    for (const socket_address& a : found) {
        ip_bytes ip;
        // address_ip must come first, as it fills in the ip that the two other tests read. An
        // address it cannot convert is refused like an inner one.
        if (address_ip(a, ip) && target_allowed(rules, ip) && !leads_back(ip, port)) {
            allowed.push_back(a);
        } else {
            log_message("Thread %d : Forward : target %s is on an inner network, refused .", current_thread_id(),
                        address_text(a).c_str());
        }
    }
    return allowed;
}

site_reach reach_site(const forward_rules& rules, const std::string& host, std::uint16_t port,
                      socket_t client_socket) {
    std::vector<socket_address> found;
    if (!look_up_host(process_name_lookups(), host, port, found)) return unresolved_site(host);
    const std::vector<socket_address> allowed = allowed_addresses(rules, found, port);
    if (allowed.empty()) return inner_site(host);
    site_reach r;
    r.socket = connect_first(allowed, client_socket);
    if (r.socket == NO_SOCKET) return silent_site(host);
    return r;
}

site_reach unresolved_site(const std::string& host) {
    log_message("Thread %d : Forward : cannot resolve %s .", current_thread_id(), host.c_str());
    return failed(502, "The site " + host + " cannot be found.");
}

// Logs nothing itself, since allowed_addresses has already written a line for each address it
// refused.
site_reach inner_site(const std::string& host) {
    return failed(403, "The site " + host + " is on a network this relay does not lead to.");
}

site_reach silent_site(const std::string& host) { return failed(502, "The site " + host + " does not answer."); }

site_reach site_tls_refused(const std::string& host, const std::string& why) {
    log_message("Thread %d : Forward : TLS problem with %s (%s) .", current_thread_id(), host.c_str(), why.c_str());
    return failed(502, "The site " + host + " did not prove over TLS that it is the site named (" + why +
                           "). Nothing was sent to it.");
}

void report_site_connect_error(int error, const socket_address& a) {
    log_message("Thread %d : Forward : Error (%d) at connect to %s .", current_thread_id(), error,
                address_text(a).c_str());
}
