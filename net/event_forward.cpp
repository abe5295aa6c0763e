#include "net/event_forward.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/event_relay.h"
#include "net/forward_answers.h"
#include "net/forward_plan.h"
#include "net/forward_rules.h"
#include "net/forward_sites.h"
#include "net/forward_tls.h"
#include "platform/name_lookup.h"
#include "platform/socket_address.h"
#include "platform/thread.h"

enum front_stage : int {
    FRONT_REQUESTS = 0,  // heads are read and passed on; a session may be open
    FRONT_LOOKUP,        // the site's name is being looked up
    FRONT_CONNECT,       // a connect to one of its addresses is under way
    FRONT_HANDSHAKE,     // the TLS handshake with the site is under way
    FRONT_TUNNEL,        // a CONNECT tunnel: bytes pass unchanged both ways
};

// The site one request is on its way to.
struct site_attempt {
    site_plan plan;
    forward_request request;
    std::string head;            // goes to the session once it is open
    bool may_fall_back = false;  // always mode: a TLS port that takes no connection leads to the plain one
    bool tunnel = false;         // a CONNECT to a port ForwardConnect lists
    pending_lookup lookup;
    std::vector<socket_address> addresses;  // the allowed ones, in order
    std::size_t next = 0;                   // the next to try
    tls_session_ptr tls;
    int handshake_wants = 0;  // a tls_status
};

struct event_forward_front {
    int stage = FRONT_REQUESTS;
    bool checked = false;        // AllowFrom was looked at, at the first drive
    std::string pending;         // from the client, not yet passed on
    std::string to_session;      // for the session, not yet taken by it
    std::string to_client;       // for the client, not yet taken by it
    std::int64_t body_left = 0;  // bytes of the current request's body still to pass
    std::string site;            // the key of the open session's plan; empty: none
    bool client_ended = false;
    bool draining = false;       // the session is asked to end and passes on its last answers
    bool drain_sent = false;     // the end went to it
    bool closing = false;        // the client connection ends once to_client has gone
    std::string last_answer;     // the relay's own answer, once the session has drained
    // While the first answer of a plain site is awaited: its request and
    // the answer's bytes so far. A redirect to the same page over https is
    // followed here instead of reaching the browser.
    bool probing = false;
    forward_request probe_request;
    std::string probe_head;
    std::string probe_bytes;
    site_attempt attempt;
};

void event_forward_front_free::operator()(event_forward_front* f) const { delete f; }

namespace {

// Bytes held either way before reading stops until they have gone.
constexpr std::size_t FRONT_HOLD_LIMIT = 65536;
constexpr int FRONT_RECEIVE_SIZE = 4096;

bool has_session(const event_forward_front& f) { return f.stage == FRONT_REQUESTS && !f.site.empty(); }
// The second socket takes what to_session holds.
bool sends_on_second(const event_forward_front& f) { return has_session(f) || f.stage == FRONT_TUNNEL; }

// The second socket changes: the old one leaves the readiness set as it
// closes, the new one is added by the next settle.
void set_second(event_connection& c, socket_t s) {
    c.upstream.reset(s);
    c.upstream_watch = event_watch{};
}

// The relay's own answer, after which the connection ends; an open
// session first delivers what it still answers.
void end_with(event_forward_front& f, const std::string& answer) {
    if (has_session(f)) {
        f.draining = true;
        f.last_answer = answer;
    } else {
        f.to_client += answer;
    }
    f.closing = true;
}

void fail_attempt(event_connection& c, event_forward_front& f, const site_reach& why) {
    f.stage = FRONT_REQUESTS;
    set_second(c, NO_SOCKET);
    f.attempt = site_attempt{};
    f.to_client += forward_error_page(why.status, why.detail);
    f.closing = true;
}

void begin_attempt(event_connection& c, event_forward_front& f, site_plan plan);

// The site sent the probed request to its own page over https: that plain
// session goes, the site is remembered and the request goes again over TLS.
void follow_upgrade(event_connection& c, event_forward_front& f, std::uint16_t tls_port) {
    set_second(c, NO_SOCKET);
    f.site.clear();
    const forward_request& r = f.probe_request;
    remember_https_site(r.host, r.port, tls_port);
    log_message("Thread %d : Forward : %s answers over HTTPS only .", current_thread_id(), r.host.c_str());
    f.attempt.request = r;
    f.attempt.head = f.probe_head;
    begin_attempt(c, f, site_plan{r.host, tls_port, true});
}

// The site took the tunnel's connection: what the client sent after its
// CONNECT head goes first.
void open_tunnel(event_forward_front& f) {
    f.stage = FRONT_TUNNEL;
    f.to_client += "HTTP/1.1 200 Connection established\r\n\r\n";
    f.to_session = std::move(f.pending);
    f.pending.clear();
    f.attempt = site_attempt{};
}

// The site's socket is ready for HTTP: a socket pair, the relay on its far
// end, and the waiting head on its way.
void open_session(event_connection& c, event_forward_front& f) {
    site_attempt& a = f.attempt;
    if (a.tunnel) {
        open_tunnel(f);
        return;
    }
    socket_t mine = NO_SOCKET;
    socket_t far = NO_SOCKET;
    if (!socket_pair_local(mine, far)) {
        fail_attempt(c, f, site_reach{NO_SOCKET, 503, "The relay cannot take more connections."});
        return;
    }
    owned_socket own_end(mine);
    socket_set_nonblocking(mine, true);
    socket_set_nonblocking(far, true);
    set_buffer_sizes(far, c.upstream.get());
    auto relay = std::unique_ptr<event_connection>(new (std::nothrow) event_connection);
    if (!relay) {
        socket_close(far);
        fail_attempt(c, f, site_reach{NO_SOCKET, 503, "The relay cannot take more connections."});
        return;
    }
    relay->client.reset(far);
    relay->upstream = std::move(c.upstream);
    // The site's socket keeps its place in the readiness set.
    relay->upstream_watch = c.upstream_watch;
    relay->handshake_tls = std::move(a.tls);
    c.upstream_watch = event_watch{};
    if (!adopt_relay_connection(*c.worker, std::move(relay))) {
        fail_attempt(c, f, site_reach{NO_SOCKET, 503, "The relay cannot take more connections."});
        return;
    }
    c.upstream = std::move(own_end);
    f.stage = FRONT_REQUESTS;
    f.site = a.plan.key();
    f.probing = worth_probing(a.request, a.plan);
    if (f.probing) {
        f.probe_request = a.request;
        f.probe_head = a.head;
        f.probe_bytes.clear();
    }
    f.to_session += planned_head(a.head, a.request, a.plan);
    f.body_left = a.request.body_length;
    f.attempt = site_attempt{};
}

// The upstream proxy's one IPv4 address, when no other is known.
bool connect_proxy_ipv4(event_connection& c, event_forward_front& f) {
    owned_socket s(socket_create_tcp_nonblocking());
    if (!s.valid()) return false;
    set_buffer_sizes(c.client.get(), s.get());
    socket_set_no_delay(s.get());
    if (!socket_connect_start_ipv4(s.get(), process.proxy_address, process.proxy_port)) return false;
    set_second(c, s.release());
    f.stage = FRONT_CONNECT;
    return true;
}

site_reach proxy_silent() {
    return site_reach{NO_SOCKET, 502, "The upstream proxy " + options.Proxy + " does not answer."};
}

// No address took the connection: in always mode the plain port is tried.
void no_address_left(event_connection& c, event_forward_front& f) {
    set_second(c, NO_SOCKET);
    if (f.attempt.plan.via_proxy) {
        log_message("Thread %d : Error (%d) at connect to proxy .", current_thread_id(), socket_last_error());
        fail_attempt(c, f, proxy_silent());
        return;
    }
    if (f.attempt.may_fall_back) {
        begin_attempt(c, f, plain_plan(f.attempt.request));
        return;
    }
    fail_attempt(c, f, silent_site(f.attempt.plan.host));
}

void connect_next(event_connection& c, event_forward_front& f) {
    site_attempt& a = f.attempt;
    while (a.next < a.addresses.size()) {
        const socket_address& to = a.addresses[a.next++];
        owned_socket s(socket_create_tcp_nonblocking_for(to));
        if (!s.valid()) continue;
        set_buffer_sizes(c.client.get(), s.get());
        socket_set_no_delay(s.get());
        if (socket_connect_start_address(s.get(), to)) {
            set_second(c, s.release());
            f.stage = FRONT_CONNECT;
            return;
        }
        report_site_connect_error(socket_last_error(), to);
    }
    no_address_left(c, f);
}

void addresses_found(event_connection& c, event_forward_front& f, const std::vector<socket_address>& found) {
    site_attempt& a = f.attempt;
    a.addresses = allowed_addresses(forward_rules_in_force(), found, a.plan.port);
    a.next = 0;
    if (a.addresses.empty()) {
        fail_attempt(c, f, inner_site(a.plan.host));
        return;
    }
    connect_next(c, f);
}

void lookup_failed(event_connection& c, event_forward_front& f) {
    if (f.attempt.may_fall_back) {
        set_second(c, NO_SOCKET);
        begin_attempt(c, f, plain_plan(f.attempt.request));
        return;
    }
    fail_attempt(c, f, unresolved_site(f.attempt.plan.host));
}

// Plain HTTP through the upstream proxy (Proxy given): its addresses are
// known from the start.
void begin_proxy_attempt(event_connection& c, event_forward_front& f) {
    site_attempt& a = f.attempt;
    f.stage = FRONT_CONNECT;
    a.addresses = process.proxy_addresses;
    a.next = 0;
    if (a.addresses.empty()) {
        if (!connect_proxy_ipv4(c, f)) no_address_left(c, f);
        return;
    }
    connect_next(c, f);
}

void begin_attempt(event_connection& c, event_forward_front& f, site_plan plan) {
    site_attempt& a = f.attempt;
    a.may_fall_back = plan.tls && options.ForwardTls == FORWARD_TLS_ALWAYS;
    a.plan = std::move(plan);
    a.lookup = pending_lookup{};
    if (a.plan.via_proxy) {
        begin_proxy_attempt(c, f);
        return;
    }
    f.stage = FRONT_LOOKUP;
    std::vector<socket_address> found;
    const int started = start_host_lookup(process_name_lookups(), a.plan.host, a.plan.port, a.lookup, found);
    if (started == LOOKUP_ANSWERED) {
        addresses_found(c, f, found);
    } else if (started == LOOKUP_UNDER_WAY) {
        set_second(c, a.lookup.ready);
    } else {
        lookup_failed(c, f);
    }
}

void lookup_answered(event_connection& c, event_forward_front& f) {
    std::vector<socket_address> found;
    const bool ok = finish_host_lookup(process_name_lookups(), f.attempt.lookup, found);
    set_second(c, NO_SOCKET);
    if (ok) {
        addresses_found(c, f, found);
    } else {
        lookup_failed(c, f);
    }
}

void step_handshake(event_connection& c, event_forward_front& f) {
    site_attempt& a = f.attempt;
    const tls_result r = tls_handshake_now(*a.tls);
    if (r.status == TLS_WANT_READ || r.status == TLS_WANT_WRITE) {
        a.handshake_wants = r.status;
        return;
    }
    if (r.status == TLS_OK) {
        open_session(c, f);
        return;
    }
    fail_attempt(c, f, site_tls_refused(a.plan.host, tls_failure(*a.tls)));
}

void connect_ended(event_connection& c, event_forward_front& f) {
    site_attempt& a = f.attempt;
    const int error = socket_connect_error(c.upstream.get());
    if (error != 0 && a.plan.via_proxy) {
        log_message("Thread %d : Error (%d) at connect to proxy .", current_thread_id(), error);
        fail_attempt(c, f, proxy_silent());
        return;
    }
    if (error != 0) {
        report_site_connect_error(error, a.addresses[a.next - 1]);
        connect_next(c, f);
        return;
    }
    if (!a.plan.tls) {
        open_session(c, f);
        return;
    }
    std::string why;
    a.tls = make_site_tls(c.upstream.get(), a.plan.host, why);
    if (!a.tls) {
        fail_attempt(c, f, site_tls_refused(a.plan.host, why));
        return;
    }
    f.stage = FRONT_HANDSHAKE;
    step_handshake(c, f);
}

// Refusals and answers of the relay's own; true when the request was one.
bool answered_by_relay(event_forward_front& f, const forward_request& r) {
    if (r.method == "CONNECT" && !connect_port_allowed(forward_rules_in_force(), r.port)) {
        log_message("Thread %d : Forward : CONNECT to port %d refused .", current_thread_id(),
                    static_cast<int>(r.port));
        end_with(f, forward_error_page(405, "This relay opens no tunnels to that port."));
    } else if (is_auto_config(r)) {
        end_with(f, auto_config_answer(r));
    } else if (r.host.empty()) {
        end_with(f, forward_error_page(400, "The request names no site."));
    } else if (r.chunked_body) {
        end_with(f, forward_error_page(411, "A request body needs a Content-Length here."));
    } else {
        return false;
    }
    return true;
}

// One whole head at the front of pending; false when it waits for the
// session before it to drain.
bool forward_head(event_connection& c, event_forward_front& f, std::size_t length) {
    forward_request r;
    if (!read_forward_request(std::string_view(f.pending).substr(0, length), r)) {
        f.pending.erase(0, length);
        end_with(f, forward_error_page(400, "The request names no site this relay can reach."));
        return true;
    }
    if (answered_by_relay(f, r)) {
        f.pending.erase(0, length);
        return true;
    }
    const bool tunnel = r.method == "CONNECT";
    site_plan plan = tunnel ? site_plan{r.host, r.port, false} : plan_for(r);
    // A tunnel's site is never a session's.
    if (has_session(f) && (tunnel || plan.key() != f.site)) {
        f.draining = true;
        return false;
    }
    std::string head = f.pending.substr(0, length);
    f.pending.erase(0, length);
    if (has_session(f)) {
        f.to_session += planned_head(head, r, plan);
        f.body_left = r.body_length;
        return true;
    }
    f.attempt.request = r;
    f.attempt.head = std::move(head);
    f.attempt.tunnel = tunnel;
    begin_attempt(c, f, std::move(plan));
    return true;
}

// Passes on what pending holds: body bytes, then whole heads, while the
// session takes them.
void pass_pending(event_connection& c, event_forward_front& f) {
    while (f.stage == FRONT_REQUESTS && !f.draining && !f.probing && !f.closing && !f.pending.empty() &&
           f.to_session.size() < FRONT_HOLD_LIMIT) {
        if (f.body_left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(f.body_left, f.pending.size()));
            f.to_session.append(f.pending, 0, n);
            f.pending.erase(0, n);
            f.body_left -= static_cast<std::int64_t>(n);
            continue;
        }
        const std::size_t length = head_end(f.pending);
        if (length == 0) {
            if (f.pending.size() > FORWARD_HEAD_LIMIT) {
                end_with(f, forward_error_page(431, "The request head is too long."));
            }
            return;
        }
        if (!forward_head(c, f, length)) return;
    }
}

// The session ended: after a drain the next site (or the relay's own
// answer) comes; by itself, the client's connection ends with it.
void session_ended(event_connection& c, event_forward_front& f) {
    set_second(c, NO_SOCKET);
    f.site.clear();
    f.body_left = 0;
    f.to_session.clear();
    if (f.probing) {
        f.probing = false;
        f.to_client += f.probe_bytes;
    }
    if (!f.draining) {
        f.closing = true;
        return;
    }
    f.draining = false;
    f.drain_sent = false;
    f.to_client += f.last_answer;
    f.last_answer.clear();
}

void take_probe_bytes(event_connection& c, event_forward_front& f, const char* block, std::size_t n) {
    f.probe_bytes.append(block, n);
    const std::size_t end = head_end(f.probe_bytes);
    if (end == 0 && f.probe_bytes.size() <= FORWARD_HEAD_LIMIT) return;
    f.probing = false;
    std::uint16_t tls_port = 0;
    if (end != 0 && upgrade_port(std::string_view(f.probe_bytes).substr(0, end), f.probe_request, tls_port)) {
        f.probe_bytes.clear();
        follow_upgrade(c, f, tls_port);
        return;
    }
    f.to_client += f.probe_bytes;
    f.probe_bytes.clear();
}

void take_session_bytes(event_connection& c, event_forward_front& f) {
    char block[FRONT_RECEIVE_SIZE];
    const int n = socket_receive_now(c.upstream.get(), block, sizeof block);
    if (n < 0 && socket_error_is_would_block(socket_last_error())) return;
    if (n <= 0) {
        session_ended(c, f);
        return;
    }
    note_traffic(c.clock);
    if (f.probing) {
        take_probe_bytes(c, f, block, static_cast<std::size_t>(n));
    } else {
        f.to_client.append(block, static_cast<std::size_t>(n));
    }
}

// Either side's end ends the tunnel.
// Appends what the socket holds now; `ended` is set at its end or on an error.
void receive_appending(event_connection& c, socket_t s, std::string& into, bool& ended) {
    char block[FRONT_RECEIVE_SIZE];
    const int n = socket_receive_now(s, block, sizeof block);
    if (n < 0 && socket_error_is_would_block(socket_last_error())) return;
    if (n <= 0) {
        ended = true;
        return;
    }
    note_traffic(c.clock);
    into.append(block, static_cast<std::size_t>(n));
}

void take_tunnel_bytes(event_connection& c, event_forward_front& f) {
    receive_appending(c, c.upstream.get(), f.to_client, f.closing);
}

void on_second(event_connection& c, event_forward_front& f, const socket_watch& second) {
    switch (f.stage) {
        case FRONT_TUNNEL:
            if (second.readable && !f.closing) take_tunnel_bytes(c, f);
            return;
        case FRONT_LOOKUP:
            if (second.readable) lookup_answered(c, f);
            return;
        case FRONT_CONNECT:
            if (second.writable) connect_ended(c, f);
            return;
        case FRONT_HANDSHAKE:
            if (second.readable || second.writable) step_handshake(c, f);
            return;
        default:
            if (second.readable && has_session(f)) take_session_bytes(c, f);
    }
}

void take_client_bytes(event_connection& c, event_forward_front& f) {
    receive_appending(c, c.client.get(), f.pending, f.client_ended);
}

// Sends what the socket takes now; false when it failed.
bool send_held(socket_t s, std::string& held) {
    if (held.empty()) return true;
    const int n = socket_send_now(s, held.data(), static_cast<int>(std::min<std::size_t>(held.size(), 1 << 20)));
    if (n < 0) return socket_error_is_would_block(socket_last_error());
    held.erase(0, static_cast<std::size_t>(n));
    return true;
}

// The client's end, with no head left half-read, ends the session after
// its answers.
void notice_client_end(event_forward_front& f) {
    if (!f.client_ended || f.closing || f.stage != FRONT_REQUESTS || f.probing) return;
    if (!f.pending.empty() && (f.body_left > 0 || head_end(f.pending) != 0)) return;
    if (has_session(f)) f.draining = true;
    f.closing = true;
}

// Sends, passes and ends in turn until nothing moves; false once the
// client connection is over.
bool settle_front(event_connection& c, event_forward_front& f) {
    for (;;) {
        const std::string::size_type held = f.to_session.size() + f.to_client.size() + f.pending.size();
        const int stage = f.stage;
        const std::string site = f.site;
        // A relay that went away leaves its last bytes and its end to be read.
        if (sends_on_second(f) && !send_held(c.upstream.get(), f.to_session)) f.to_session.clear();
        if (f.stage == FRONT_TUNNEL) {
            f.to_session += f.pending;
            f.pending.clear();
            if (f.client_ended) f.closing = true;
        }
        if (!send_held(c.client.get(), f.to_client)) return false;
        pass_pending(c, f);
        notice_client_end(f);
        if (has_session(f) && f.draining && f.to_session.empty() && !f.drain_sent) {
            socket_shutdown_send(c.upstream.get());
            f.drain_sent = true;
        }
        const bool settled = f.stage == FRONT_REQUESTS || f.stage == FRONT_TUNNEL;
        if (f.closing && !has_session(f) && settled && f.to_client.empty()) return false;
        if (held == f.to_session.size() + f.to_client.size() + f.pending.size() && stage == f.stage && site == f.site) {
            return true;
        }
    }
}

bool admitted_here(event_connection& c, event_forward_front& f) {
    f.checked = true;
    if (client_allowed(c.client.get())) return true;
    f.to_client = forward_error_page(403, "This relay does not serve your address.");
    f.closing = true;
    return false;
}

}  // namespace

bool start_forward_front(event_connection& c) {
    c.front.reset(new (std::nothrow) event_forward_front);
    if (!c.front) return false;
    // Only the idle time-out: each relay behind times its own requests.
    c.clock.request_limit = 0;
    return true;
}

bool drive_forward_front(event_connection& c, const socket_watch& client, const socket_watch& second) {
    event_forward_front& f = *c.front;
    if (!f.checked && !admitted_here(c, f)) return settle_front(c, f);
    if (client.readable || client.exceptional) take_client_bytes(c, f);
    if (second.readable || second.writable || second.exceptional) on_second(c, f, second);
    return settle_front(c, f);
}

void choose_forward_watches(event_connection& c) {
    const event_forward_front& f = *c.front;
    socket_watch& client = c.client_watch.wanted;
    socket_watch& second = c.upstream_watch.wanted;
    client.socket = c.client.get();
    second.socket = c.upstream.get();
    // Unchecked, the client is writable at once: the check comes first.
    client.read = !f.client_ended && !f.closing && f.pending.size() < FRONT_HOLD_LIMIT &&
                  (f.stage != FRONT_TUNNEL || f.to_session.size() < FRONT_HOLD_LIMIT);
    client.write = !f.checked || !f.to_client.empty();
    client.exception = false;
    second.read = false;
    second.write = false;
    second.exception = false;
    if (f.stage == FRONT_LOOKUP) {
        second.read = true;
    } else if (f.stage == FRONT_CONNECT) {
        second.write = true;
    } else if (f.stage == FRONT_HANDSHAKE) {
        second.read = f.attempt.handshake_wants == TLS_WANT_READ;
        second.write = f.attempt.handshake_wants == TLS_WANT_WRITE;
    } else if (sends_on_second(f)) {
        second.read = !f.closing && f.to_client.size() < FRONT_HOLD_LIMIT;
        second.write = !f.to_session.empty();
    }
}

int forward_front_time_out_due(event_connection& c, std::int64_t now) { return due_time_out(c.clock, now); }

int milliseconds_to_forward_deadline(const event_connection& c, std::int64_t now) {
    return milliseconds_to_time_out(c.clock, now);
}

void end_forward_front(event_connection& c) {
    c.front.reset();
    c.upstream.reset();
    socket_shutdown_both(c.client.get());
    c.client.reset();
}
