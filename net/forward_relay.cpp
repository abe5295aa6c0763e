#include "net/forward_relay.h"

#include <algorithm>
#include <string>

#include "control/settings.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/forward_answers.h"
#include "net/forward_rules.h"
#include "net/forward_sites.h"
#include "net/forward_upstreams.h"
#include "net/listener.h"
#include "net/single_thread_relay.h"
#include "net/two_thread_relay.h"
#include "platform/socket_address.h"
#include "platform/socket_wait.h"
#include "platform/thread.h"
#include "stream/absolute_form.h"

namespace {

// A head longer than this is refused rather than held.
constexpr std::size_t FORWARD_HEAD_LIMIT = 16384;
constexpr int FORWARD_RECEIVE_SIZE = 4096;

struct forward_front {
    socket_t client = NO_SOCKET;
    std::string pending;           // bytes from the client not yet passed on
    std::int64_t body_left = 0;    // bytes of the current request's body still to pass
    owned_socket session;          // this end of the pair the current relay serves; none between sites
    std::string site;              // the site of that relay, "host:port"
    bool ended = false;            // the client connection is over
    std::atomic<std::int32_t> sent{0};
    std::atomic<std::int32_t> stop{0};
};

bool send_text(forward_front& f, socket_t to, const char* data, std::size_t length) {
    return send_all(to, data, static_cast<int>(length), &f.sent, &f.stop) == static_cast<int>(length);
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
    send_text(f, f.client, answer.data(), answer.size());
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

// A relay for the site over a new socket pair; false (answered) on failure.
bool open_session(forward_front& f, const forward_request& r) {
    site_reach reach = reach_site(forward_rules_in_force(), r.host, r.port, f.client);
    if (reach.socket == NO_SOCKET) {
        answer_and_end(f, forward_error_page(reach.status, reach.detail));
        return false;
    }
    owned_socket upstream(reach.socket);
    socket_t mine = NO_SOCKET;
    socket_t relay_end = NO_SOCKET;
    if (!socket_pair_local(mine, relay_end)) {
        answer_and_end(f, forward_error_page(503, "The relay cannot take more connections."));
        return false;
    }
    owned_socket relay_side_end(relay_end);
    hand_forward_upstream(relay_end, upstream.get());
    if (!start_relay(relay_end)) {
        take_forward_upstream(relay_end);
        socket_close(mine);
        answer_and_end(f, forward_error_page(503, "The relay cannot take more connections."));
        return false;
    }
    upstream.release();
    relay_side_end.release();
    f.session.reset(mine);
    f.site = r.host + ":" + std::to_string(r.port);
    return true;
}

bool is_auto_config(const forward_request& r) {
    return !r.absolute && (r.method == "GET" || r.method == "HEAD") && r.path == "/proxy.pac";
}

std::string relay_authority() { return options.HostName + ":" + std::to_string(process.listen_port); }

// Refusals and answers of the relay's own; true when the request was one.
bool answered_by_relay(forward_front& f, const forward_request& r) {
    if (r.method == "CONNECT") {
        log_message("Thread %d : Forward : CONNECT to port %d refused .", current_thread_id(), static_cast<int>(r.port));
        answer_and_end(f, forward_error_page(405, "This relay opens no tunnels to that port."));
        return true;
    }
    if (is_auto_config(r)) {
        answer_and_end(f, proxy_auto_config(relay_authority()));
        return true;
    }
    if (r.chunked_body) {
        answer_and_end(f, forward_error_page(411, "A request body needs a Content-Length here."));
        return true;
    }
    return false;
}

// One whole head at the front of pending: on to the site's relay.
void forward_head(forward_front& f, std::size_t length) {
    const std::string_view head(f.pending.data(), length);
    forward_request r;
    if (!read_forward_request(head, r)) {
        answer_and_end(f, forward_error_page(400, "The request names no site this relay can reach."));
        return;
    }
    if (answered_by_relay(f, r)) return;
    const std::string site = r.host + ":" + std::to_string(r.port);
    if (site != f.site) {
        finish_session(f);
        if (f.ended || !open_session(f, r)) return;
    }
    const std::string out = origin_form_head(head, r);
    if (!send_text(f, f.session.get(), out.data(), out.size())) f.ended = true;
    f.pending.erase(0, length);
    f.body_left = r.body_length;
}

// Passes on what pending holds: body bytes, then whole heads.
void pass_pending(forward_front& f) {
    while (!f.ended && !f.pending.empty()) {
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
    watch[0].read = true;
    int count = 1;
    if (f.session.valid()) {
        watch[1].socket = f.session.get();
        watch[1].read = true;
        count = 2;
    }
    const int idle_ms = options.IdleTimeout > 0 ? options.IdleTimeout * 1000 : -1;
    const int ready = socket_wait(watch, count, idle_ms);
    if (ready == 0) return false;
    if (ready < 0) return socket_error_is_interrupted(socket_last_error());
    // The relay ended by itself (the site closed, or a time-out): the
    // client's connection ends with it, as without Forward.
    if (count == 2 && watch[1].readable && !pass_session_answer(f)) return false;
    if (watch[0].readable && !take_client_bytes(f)) {
        finish_session(f);
        return false;
    }
    pass_pending(f);
    return !f.ended;
}

bool client_allowed(socket_t client) {
    socket_address peer;
    ip_bytes ip;
    if (socket_peer_address(client, peer) && address_ip(peer, ip) && in_ranges(ip, forward_rules_in_force().clients)) {
        return true;
    }
    log_message("Thread %d : Forward : client %s is not allowed .", current_thread_id(), address_text(peer).c_str());
    return false;
}

}  // namespace

void forward_client(void* argument) {
    {
        forward_front f;
        f.client = socket_from_argument(argument);
        if (!client_allowed(f.client)) {
            const std::string page = forward_error_page(403, "This relay does not serve your address.");
            send_text(f, f.client, page.data(), page.size());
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
