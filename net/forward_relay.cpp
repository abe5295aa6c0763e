#include "net/forward_relay.h"

#include <algorithm>
#include <string>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/forward_answers.h"
#include "net/forward_plan.h"
#include "net/forward_rules.h"
#include "net/forward_sites.h"
#include "net/forward_tls.h"
#include "net/forward_tunnel.h"
#include "net/forward_upstreams.h"
#include "net/listener.h"
#include "net/single_thread_relay.h"
#include "net/two_thread_relay.h"
#include "platform/socket_address.h"
#include "platform/socket_wait.h"
#include "platform/thread.h"
#include "stream/request/absolute_form.h"

namespace {

// A head longer than this is refused rather than held.
constexpr std::size_t FORWARD_HEAD_LIMIT = 16384;
constexpr int FORWARD_RECEIVE_SIZE = 4096;

struct forward_front {
    socket_t client = NO_SOCKET;
    std::string pending;           // bytes from the client not yet passed on
    std::int64_t body_left = 0;    // bytes of the current request's body still to pass
    owned_socket session;          // this end of the pair the current relay serves; none between sites
    std::string site;              // the key of that relay's site plan
    bool ended = false;            // the client connection is over
    // While the first answer of a plain site is awaited: its request,
    // and the answer's bytes so far. A redirect to the same page over
    // https is followed here instead of reaching the browser.
    bool probing = false;
    forward_request probe_request;
    std::string probe_head;
    std::string probe_bytes;
    std::atomic<std::int32_t> sent{0};
    std::atomic<std::int32_t> stop{0};
};

bool send_text(forward_front& f, socket_t to, const char* data, std::size_t length) {
    return send_all(to, data, static_cast<int>(length), &f.sent, &f.stop) == static_cast<int>(length);
}

bool send_string(forward_front& f, socket_t to, const std::string& text) {
    return send_text(f, to, text.data(), text.size());
}

// The relay's bytes so far to the client; false once the relay has ended.
bool pass_session_answer(forward_front& f) {
    char block[FORWARD_RECEIVE_SIZE];
    const int n = socket_receive(f.session.get(), block, sizeof block);
    if (n <= 0) return false;
    if (!send_text(f, f.client, block, static_cast<std::size_t>(n))) f.ended = true;
    return true;
}

// Tells the relay that no more requests come and passes on what it still
// answers, until it ends.
void finish_session(forward_front& f) {
    if (!f.session.valid()) return;
    socket_shutdown_send(f.session.get());
    while (!f.ended && pass_session_answer(f)) {
    }
    f.session.reset();
    f.site.clear();
}

// Answers the client itself and ends the connection.
void answer_and_end(forward_front& f, const std::string& answer) {
    finish_session(f);
    send_string(f, f.client, answer);
    f.ended = true;
}

bool start_relay(socket_t relay_end) {
    const std::int32_t threads = relay_threads_per_connection();
    if (!reserve_connection_threads(threads)) {
        log_message("Thread %d : Forward : Too many thread . Request rejected .", current_thread_id());
        return false;
    }
    const thread_body body = options.OneThread ? single_thread_relay : new_request;
    if (!start_thread(body, socket_to_argument(relay_end))) {
        settings.active_threads.fetch_sub(threads);
        return false;
    }
    return true;
}

// A relay over a new socket pair for the connected site; false (answered)
// when none can start.
bool start_session(forward_front& f, owned_socket upstream, tls_session_ptr tls, const site_plan& plan) {
    socket_t mine = NO_SOCKET;
    socket_t relay_end = NO_SOCKET;
    if (!socket_pair_local(mine, relay_end)) {
        answer_and_end(f, forward_error_page(503, "The relay cannot take more connections."));
        return false;
    }
    owned_socket own_end(mine);
    owned_socket relay_side_end(relay_end);
    hand_forward_upstream(relay_end, upstream.get(), std::move(tls));
    if (!start_relay(relay_end)) {
        tls_session_ptr unused;
        take_forward_upstream(relay_end, unused);
        answer_and_end(f, forward_error_page(503, "The relay cannot take more connections."));
        return false;
    }
    upstream.release();
    relay_side_end.release();
    f.session = std::move(own_end);
    f.site = plan.key();
    return true;
}

// The upstream proxy for a plain request; answered (and false) when it
// takes no connection.
bool reach_proxy(forward_front& f, const site_plan& plan, bool& reached) {
    int answer = 0;
    owned_socket upstream(connect_configured_proxy(f.client, answer));
    if (!upstream.valid()) {
        answer_and_end(f, forward_error_page(502, "The upstream proxy " + options.Proxy + " does not answer."));
        return false;
    }
    reached = start_session(f, std::move(upstream), nullptr, plan);
    return reached;
}

// The site connected as planned, with its TLS handshake; answered (and
// false) when it cannot be reached. With fall_back, a site that takes no
// connection on the TLS port leaves reached false without an answer.
bool reach_planned(forward_front& f, const site_plan& plan, bool fall_back, bool& reached) {
    reached = false;
    if (plan.via_proxy) return reach_proxy(f, plan, reached);
    site_reach reach = reach_site(forward_rules_in_force(), plan.host, plan.port, f.client);
    if (reach.socket == NO_SOCKET) {
        if (fall_back && reach.status == 502) return true;
        answer_and_end(f, forward_error_page(reach.status, reach.detail));
        return false;
    }
    owned_socket upstream(reach.socket);
    tls_session_ptr tls;
    std::string why;
    if (plan.tls && !start_site_tls(upstream.get(), plan.host, tls, why)) {
        const site_reach refused = site_tls_refused(plan.host, why);
        answer_and_end(f, forward_error_page(refused.status, refused.detail));
        return false;
    }
    reached = start_session(f, std::move(upstream), std::move(tls), plan);
    return reached;
}

// A relay for the planned site; in always mode a site without a TLS port
// is reached plainly.
bool open_session(forward_front& f, const forward_request& r, site_plan& plan) {
    const bool may_fall_back = plan.tls && options.ForwardTls == FORWARD_TLS_ALWAYS;
    bool reached = false;
    if (!reach_planned(f, plan, may_fall_back, reached)) return false;
    if (reached) return true;
    plan = plain_plan(r);
    return reach_planned(f, plan, false, reached);
}

// A tunnel to a port ForwardConnect lists, to a site the rules allow;
// the connection is the tunnel's from then on.
void open_tunnel(forward_front& f, const forward_request& r) {
    if (!connect_port_allowed(forward_rules_in_force(), r.port)) {
        log_message("Thread %d : Forward : CONNECT to port %d refused .", current_thread_id(), static_cast<int>(r.port));
        answer_and_end(f, forward_error_page(405, "This relay opens no tunnels to that port."));
        return;
    }
    finish_session(f);
    site_reach reach = reach_site(forward_rules_in_force(), r.host, r.port, f.client);
    if (reach.socket == NO_SOCKET) {
        answer_and_end(f, forward_error_page(reach.status, reach.detail));
        return;
    }
    owned_socket site(reach.socket);
    f.ended = true;
    if (!send_string(f, f.client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    run_tunnel(f.client, site.get(), f.pending);
    f.pending.clear();
}

// Refusals and answers of the relay's own; true when the request was one.
bool answered_by_relay(forward_front& f, const forward_request& r) {
    if (r.method == "CONNECT") {
        open_tunnel(f, r);
        return true;
    }
    if (is_auto_config(r)) {
        answer_and_end(f, auto_config_answer(r));
        return true;
    }
    if (r.host.empty()) {
        answer_and_end(f, forward_error_page(400, "The request names no site."));
        return true;
    }
    if (r.chunked_body) {
        answer_and_end(f, forward_error_page(411, "A request body needs a Content-Length here."));
        return true;
    }
    return false;
}

// The first answer of a plain site is looked at before the browser sees
// it, when the relay could follow a redirect to https and repeat the
// request (it has no body).
void start_probe(forward_front& f, const forward_request& r, const std::string& head, const site_plan& plan) {
    f.probing = worth_probing(r, plan);
    if (!f.probing) return;
    f.probe_request = r;
    f.probe_head = head;
    f.probe_bytes.clear();
}

// One whole head at the front of pending: on to the site's relay.
void forward_head(forward_front& f, std::size_t length) {
    const std::string head = f.pending.substr(0, length);
    f.pending.erase(0, length);
    forward_request r;
    if (!read_forward_request(head, r)) {
        answer_and_end(f, forward_error_page(400, "The request names no site this relay can reach."));
        return;
    }
    if (answered_by_relay(f, r)) return;
    site_plan plan = plan_for(r);
    if (plan.key() != f.site) {
        finish_session(f);
        if (f.ended || !open_session(f, r, plan)) return;
        start_probe(f, r, head, plan);
    }
    const std::string sent = planned_head(head, r, plan);
    if (!send_string(f, f.session.get(), sent)) f.ended = true;
    f.body_left = r.body_length;
}

// Passes on what pending holds: body bytes, then whole heads, until a
// probe waits for its answer.
void pass_pending(forward_front& f) {
    while (!f.ended && !f.probing && !f.pending.empty()) {
        if (f.body_left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(f.body_left, f.pending.size()));
            if (!send_text(f, f.session.get(), f.pending.data(), n)) f.ended = true;
            f.pending.erase(0, n);
            f.body_left -= static_cast<std::int64_t>(n);
            continue;
        }
        const std::size_t length = head_end(f.pending);
        if (length == 0) {
            if (f.pending.size() > FORWARD_HEAD_LIMIT) answer_and_end(f, forward_error_page(431, "The request head is too long."));
            return;
        }
        forward_head(f, length);
    }
}

// The site redirected the probed request to itself over https: that
// plain relay goes, the site is remembered, and the request goes again
// over TLS.
void follow_upgrade(forward_front& f, std::uint16_t tls_port) {
    f.session.reset();
    f.site.clear();
    const forward_request& r = f.probe_request;
    remember_https_site(r.host, r.port, tls_port);
    log_message("Thread %d : Forward : %s answers over HTTPS only .", current_thread_id(), r.host.c_str());
    site_plan plan{r.host, tls_port, true};
    if (!open_session(f, r, plan)) return;
    if (!send_string(f, f.session.get(), origin_form_head(f.probe_head, r, plan.authority()))) f.ended = true;
}

// Bytes of the probed answer; false once the relay has ended.
bool take_probe_answer(forward_front& f) {
    char block[FORWARD_RECEIVE_SIZE];
    const int n = socket_receive(f.session.get(), block, sizeof block);
    if (n > 0) f.probe_bytes.append(block, static_cast<std::size_t>(n));
    const std::size_t end = head_end(f.probe_bytes);
    if (n > 0 && end == 0 && f.probe_bytes.size() <= FORWARD_HEAD_LIMIT) return true;
    f.probing = false;
    std::uint16_t tls_port = 0;
    if (end != 0 && upgrade_port(std::string_view(f.probe_bytes).substr(0, end), f.probe_request, tls_port)) {
        follow_upgrade(f, tls_port);
        return !f.ended;
    }
    if (!send_string(f, f.client, f.probe_bytes)) f.ended = true;
    return n > 0;
}

bool take_client_bytes(forward_front& f) {
    char block[FORWARD_RECEIVE_SIZE];
    const int n = socket_receive(f.client, block, sizeof block);
    if (n <= 0) return false;
    f.pending.append(block, static_cast<std::size_t>(n));
    return true;
}

// One wait and what it found; false once the connection is over.
bool relay_pass(forward_front& f) {
    socket_watch watch[2];
    watch[0].socket = f.client;
    watch[0].read = !f.probing;
    watch[1].socket = f.session.get();
    watch[1].read = f.session.valid();
    const int idle_ms = options.IdleTimeout > 0 ? std::min(options.IdleTimeout, 86400) * 1000 : -1;
    const int ready = f.session.valid() ? socket_wait(f.probing ? watch + 1 : watch, f.probing ? 1 : 2, idle_ms)
                                        : socket_wait(watch, 1, idle_ms);
    if (ready == 0) return false;
    if (ready < 0) return socket_error_is_interrupted(socket_last_error());
    // The relay ended by itself (the site closed, or a time-out): the
    // client's connection ends with it, as without Forward.
    if (watch[1].readable) {
        const bool going = f.probing ? take_probe_answer(f) : pass_session_answer(f);
        if (!going) return false;
    }
    if (watch[0].readable && !take_client_bytes(f)) {
        finish_session(f);
        return false;
    }
    pass_pending(f);
    return !f.ended;
}

}  // namespace

void forward_client(void* argument) {
    {
        forward_front f;
        f.client = socket_from_argument(argument);
        if (!client_allowed(f.client)) {
            send_string(f, f.client, forward_error_page(403, "This relay does not serve your address."));
        } else {
            while (relay_pass(f)) {
            }
        }
        f.session.reset();
        socket_shutdown_both(f.client);
        socket_close(f.client);
    }
    settings.active_threads.fetch_sub(1);
}
