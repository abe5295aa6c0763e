#include <array>
#include <atomic>
#include <algorithm>
#include <functional>
#include <new>
#include <memory>
#include <queue>
#include <vector>

#include "control/settings.h"
#include "counters/traffic_counters.h"
#include "log/log.h"
#include "net/connection.h"
#include "net/event_admission.h"
#include "net/event_relay.h"
#include "net/status_answer.h"
#include "platform/clock.h"
#include "platform/socket_address.h"
#include "platform/thread.h"

// A connection's next deadline; the heap may also hold older, later ones
// for it, which are recognised by the number and dropped.
struct event_timer {
    std::int64_t due = 0;
    std::size_t slot = 0;
    int number = 0;
    bool operator>(const event_timer& other) const { return due > other.due; }
};

struct event_worker {
    event_poll_t poll = NO_EVENT_POLL;  // this worker's readiness set
    std::vector<std::unique_ptr<event_connection>> slots;  // connections by slot; null: free
    std::vector<std::size_t> free_slots;  // slots to reuse
    // Slots freed in this pass: reports of the same wait may still name them.
    std::vector<std::size_t> freed_in_pass;
    std::priority_queue<event_timer, std::vector<event_timer>, std::greater<event_timer>> timers;
    std::vector<std::size_t> recalls;  // connections to drive again without a wait
    std::size_t held = 0;              // connections in slots
    event_watch listening;             // the shared listening socket, until the exit is asked for
    event_watch listening_v6;          // the IPv6 one beside it, when there is one
    // The Listen lines' listeners, shared by every worker as the main one
    // is; the first extra_count are in use.
    std::array<event_watch, MOST_LISTENERS> extra_listening;
    int extra_count = 0;
    // The ports the listeners listen on, asked once: an accepted client's
    // local port is its listener's.
    std::uint16_t listening_port = 0;
    std::uint16_t listening_v6_port = 0;
    std::array<std::uint16_t, MOST_LISTENERS> extra_ports{};
    upstream_pool pool;                // idle upstream connections, with UpstreamKeepAlive
    stream_block_pools blocks;         // the connections' buffers while they have bytes in hand
    std::int64_t published_blocks = 0;  // blocks out at the end of the last pass, as added to the process total
};

namespace {

// The blocks every worker's connections held at the end of its last pass.
std::atomic<std::int64_t> blocks_held{0};

// One store per pass, and only when the count changed: the total is for
// watching, and nothing on the per-block path touches it.
void publish_blocks(event_worker& w) {
    const std::int64_t out = event_worker_blocks_out(w);
    if (out == w.published_blocks) return;
    blocks_held.fetch_add(out - w.published_blocks, std::memory_order_relaxed);
    w.published_blocks = out;
}

// A wait never sleeps longer than this, so a worker sees exit_requested soon.
constexpr int LONGEST_WAIT_MS = 1000;
// Accepts for one readiness report. A new client wakes one idle worker
// (the listeners are watched exclusively), which takes it; a busy worker
// is not waiting, so new clients go to the idle ones instead of piling
// onto the first to wake.
constexpr int ACCEPTS_PER_REPORT = 1;
// The listening socket's token; a connection's are its slot times two,
// plus one for the upstream socket.
constexpr std::uint64_t LISTEN_TOKEN = ~std::uint64_t{0};
constexpr std::uint64_t LISTEN_V6_TOKEN = LISTEN_TOKEN - 1;
// The Listen lines' listeners count down from below the two.
constexpr std::uint64_t EXTRA_LISTEN_TOKEN = LISTEN_V6_TOKEN - 1;
// Room for an IPv6 peer's text.
constexpr std::size_t PEER_TEXT_SIZE = 64;
// The idle upstream connections' tokens start here, far above any slot's.
constexpr std::uint64_t POOL_TOKENS = std::uint64_t{1} << 62;
// Timer entries beyond two per connection before the heap is made anew.
constexpr std::size_t SPARE_TIMERS = 1024;
std::atomic<std::int32_t> running_workers{0};
std::atomic<std::int32_t> last_connection_number{0};

std::uint64_t client_token(std::size_t slot) { return static_cast<std::uint64_t>(slot) * 2; }
std::uint64_t upstream_token(std::size_t slot) { return static_cast<std::uint64_t>(slot) * 2 + 1; }

// Entries of ended connections wait in the heap until their time; under
// many short connections they would pile up for a whole IdleTimeout, so
// once they outnumber the live ones the heap is made anew from these.
void rebuild_timers(event_worker& w) {
    std::vector<event_timer> live;
    live.reserve(w.held);
    for (std::size_t slot = 0; slot < w.slots.size(); ++slot) {
        const event_connection* c = w.slots[slot].get();
        if (c != nullptr && c->timer_due != 0) live.push_back({c->timer_due, slot, c->number});
    }
    w.timers = decltype(w.timers)(std::greater<event_timer>(), std::move(live));
}

void schedule(event_worker& w, std::size_t slot, event_connection& c) {
    const std::int64_t now = monotonic_milliseconds();
    const int wait = milliseconds_to_connection_deadline(c, now);
    if (wait < 0) return;
    const std::int64_t due = now + wait;
    if (c.timer_due != 0 && c.timer_due <= due) return;
    c.timer_due = due;
    w.timers.push({due, slot, c.number});
    if (w.timers.size() > 2 * w.held + SPARE_TIMERS) rebuild_timers(w);
}

void close_connection(event_worker& w, std::size_t slot) {
    event_connection& c = *w.slots[slot];
    end_connection(c);
    if (c.admitted) release_address(c.peer_address);
    w.slots[slot].reset();
    w.freed_in_pass.push_back(slot);
    --w.held;
}

// The watches follow the phase, a recall is queued, a deadline kept.
void settle(event_worker& w, std::size_t slot) {
    event_connection& c = *w.slots[slot];
    choose_watches(c);
    c.client_watch.token = client_token(slot);
    c.upstream_watch.token = upstream_token(slot);
    const bool applied = event_poll_apply(w.poll, c.client_watch) &&
                         (!c.upstream.valid() || event_poll_apply(w.poll, c.upstream_watch));
    if (!applied) {
        log_message("Thread %d : Select return error (%d) .", current_thread_id(), socket_last_error());
        close_connection(w, slot);
        return;
    }
    if (connection_needs_recall(c)) w.recalls.push_back(slot);
    schedule(w, slot, c);
}

void drive(event_worker& w, std::size_t slot, const socket_watch& client, const socket_watch& upstream) {
    event_connection* c = w.slots[slot].get();
    if (c == nullptr) return;
    set_connection_label(c->number);
    if (drive_connection(*c, client, upstream)) {
        settle(w, slot);
    } else {
        close_connection(w, slot);
    }
    set_connection_label(0);
}

std::size_t take_slot(event_worker& w) {
    if (w.free_slots.empty()) {
        w.slots.emplace_back();
        return w.slots.size() - 1;
    }
    const std::size_t slot = w.free_slots.back();
    w.free_slots.pop_back();
    return slot;
}

void adopt_client(event_worker& w, owned_socket client, std::uint32_t peer_address, const char* peer_text,
                  std::uint16_t local_port) {
    log_message("Server thread : New request from address %s .", peer_text);
    if (!admit_address(peer_address)) {
        count_one(process_counters().connections_refused);
        log_rejection("Server thread : Too many thread . New request rejected .");
        answer_with_status_now(client.get(), ANSWER_SERVICE_UNAVAILABLE);
        return;
    }
    auto c = std::unique_ptr<event_connection>(new (std::nothrow) event_connection);
    if (!c) {
        release_address(peer_address);
        report_no_buffer_memory();
        return;
    }
    count_one(process_counters().connections_accepted);
    c->number = last_connection_number.fetch_add(1) + 1;
    c->peer_address = peer_address;
    c->local_port = local_port;
    c->client = std::move(client);
    c->worker = &w;
    if (options.Forward != 0) {
        if (!start_forward_front(*c)) {
            release_address(peer_address);
            report_no_buffer_memory();
            return;
        }
    } else if (w.pool.capacity > 0) {
        c->pool = &w.pool;
    }
    c->blocks = &w.blocks;
    start_event_connection(*c);
    const std::size_t slot = take_slot(w);
    w.slots[slot] = std::move(c);
    ++w.held;
    set_connection_label(w.slots[slot]->number);
    if (take_request_with_connection(*w.slots[slot])) {
        settle(w, slot);
    } else {
        close_connection(w, slot);
    }
    set_connection_label(0);
}

void accept_ready(event_worker& w, socket_t listening, std::uint16_t port) {
    for (int i = 0; i < ACCEPTS_PER_REPORT && settings.exit_requested.load() == 0; ++i) {
        std::uint32_t peer_address = 0;
        char peer_text[PEER_TEXT_SIZE];
        owned_socket client(socket_accept_any_now(listening, peer_text, sizeof peer_text, &peer_address));
        if (!client.valid()) return;
        adopt_client(w, std::move(client), peer_address, peer_text, port);
    }
}

// The listener of a Listen line that the token names; null for any other.
const event_watch* extra_listener_of(const event_worker& w, std::uint64_t token) {
    if (token > EXTRA_LISTEN_TOKEN || token <= EXTRA_LISTEN_TOKEN - static_cast<std::uint64_t>(w.extra_count)) {
        return nullptr;
    }
    return &w.extra_listening[static_cast<std::size_t>(EXTRA_LISTEN_TOKEN - token)];
}

void on_report(event_worker& w, const event_report& r) {
    if (r.token == LISTEN_TOKEN || r.token == LISTEN_V6_TOKEN) {
        const bool v4 = r.token == LISTEN_TOKEN;
        accept_ready(w, (v4 ? w.listening : w.listening_v6).wanted.socket, v4 ? w.listening_port : w.listening_v6_port);
        return;
    }
    if (const event_watch* extra = extra_listener_of(w, r.token)) {
        accept_ready(w, extra->wanted.socket, w.extra_ports[static_cast<std::size_t>(extra - w.extra_listening.data())]);
        return;
    }
    if (is_pool_token(w.pool, r.token)) {
        upstream_pool_report(w.pool, r.token);
        return;
    }
    const std::size_t slot = static_cast<std::size_t>(r.token / 2);
    if (slot >= w.slots.size() || !w.slots[slot]) return;
    event_connection& c = *w.slots[slot];
    socket_watch client;
    socket_watch upstream;
    const bool on_upstream = (r.token % 2) != 0;
    if (on_upstream) {
        event_found(c.upstream_watch.wanted, r.raw, upstream);
    } else {
        event_found(c.client_watch.wanted, r.raw, client);
    }
    drive(w, slot, client, upstream);
}

void run_recalls(event_worker& w) {
    std::vector<std::size_t> due;
    due.swap(w.recalls);
    for (const std::size_t slot : due) drive(w, slot, socket_watch{}, socket_watch{});
}

void expire_timers(event_worker& w, std::int64_t now) {
    while (!w.timers.empty() && w.timers.top().due <= now) {
        const event_timer t = w.timers.top();
        w.timers.pop();
        event_connection* c = t.slot < w.slots.size() ? w.slots[t.slot].get() : nullptr;
        if (c == nullptr || c->number != t.number || c->timer_due != t.due) continue;
        c->timer_due = 0;
        set_connection_label(c->number);
        const int kind = connection_time_out_due(*c, now);
        if (kind != TIME_OUT_NONE) {
            report_time_out(kind);
            // Its upstream connection has been as idle as its client.
            c->pool = nullptr;
            close_connection(w, t.slot);
        } else {
            // A deadline of the relay's own, such as a held text head's pause.
            if (connection_needs_recall(*c)) w.recalls.push_back(t.slot);
            schedule(w, t.slot, *c);
        }
        set_connection_label(0);
    }
}

int wait_limit(const event_worker& w, std::int64_t now) {
    if (!w.recalls.empty()) return 0;
    const int idle = milliseconds_to_idle_expiry(w.pool, now);
    const int longest = idle >= 0 && idle < LONGEST_WAIT_MS ? idle : LONGEST_WAIT_MS;
    if (w.timers.empty()) return longest;
    const std::int64_t left = w.timers.top().due - now;
    return left <= 0 ? 0 : static_cast<int>(left < longest ? left : longest);
}

void worker_pass(event_worker& w, event_report* reports, int longest_wait_ms) {
    const int limit = std::min(wait_limit(w, monotonic_milliseconds()), longest_wait_ms);
    const int found = event_poll_wait(w.poll, reports, limit);
    for (int i = 0; i < found; ++i) on_report(w, reports[i]);
    run_recalls(w);
    expire_timers(w, monotonic_milliseconds());
    expire_idle_upstreams(w.pool, monotonic_milliseconds());
    for (const std::size_t slot : w.freed_in_pass) w.free_slots.push_back(slot);
    w.freed_in_pass.clear();
    publish_blocks(w);
}

void stop_accepting(event_worker& w, event_watch& listening) {
    if (!listening.registered || !listening.wanted.read) return;
    listening.wanted.read = false;
    event_poll_apply(w.poll, listening);
}

// At the exit the worker stops accepting and, as a connection thread of
// the other modes does, relays on until its connections end.
bool worker_goes_on(event_worker& w) {
    const bool exiting = settings.exit_requested.load() != 0;
    // A graceful stop closes the listener but lets the connections finish;
    // a listener shut down would report itself readable for ever.
    if (exiting || settings.accept_closed.load() != 0) {
        for (event_watch* listening : {&w.listening, &w.listening_v6}) stop_accepting(w, *listening);
        for (int i = 0; i < w.extra_count; ++i) stop_accepting(w, w.extra_listening[static_cast<std::size_t>(i)]);
    }
    if (exiting) close_idle_upstreams(w.pool);
    return !exiting || w.held > 0;
}

void run_worker(void*) {
    running_workers.fetch_add(1);
    event_worker_ptr w = make_event_worker(process.listen_socket, process.listen_socket_v6);
    if (!w) {
        log_message("Server thread : Select return error (%d) .", socket_last_error());
    } else {
        while (worker_goes_on(*w)) event_worker_pass(*w, LONGEST_WAIT_MS);
    }
    w.reset();
    running_workers.fetch_sub(1);
}

// Every worker watches each Listen line's listener; whichever wakes first
// takes the client, whose page the connection finds by its local port.
bool watch_extra_listeners(event_worker& w) {
    for (int i = 0; i < process.listener_count; ++i) {
        const socket_t listening = process.listeners[static_cast<std::size_t>(i)].socket.load();
        if (listening == NO_SOCKET) continue;
        event_watch& watch = w.extra_listening[static_cast<std::size_t>(w.extra_count)];
        watch.wanted.socket = listening;
        watch.wanted.read = true;
        watch.token = EXTRA_LISTEN_TOKEN - static_cast<std::uint64_t>(w.extra_count);
        watch.exclusive = true;
        if (!event_poll_apply(w.poll, watch)) return false;
        w.extra_ports[static_cast<std::size_t>(w.extra_count)] = socket_local_port(listening);
        ++w.extra_count;
    }
    return true;
}

}  // namespace

void event_worker_free::operator()(event_worker* w) const {
    if (w == nullptr) return;
    close_idle_upstreams(w->pool);
    event_poll_close(w->poll);
    blocks_held.fetch_sub(w->published_blocks, std::memory_order_relaxed);
    delete w;
}

event_worker_ptr make_event_worker(socket_t listening, socket_t listening_v6) {
    event_worker_ptr w(new (std::nothrow) event_worker);
    if (!w) return w;
    w->poll = event_poll_create();
    w->listening.wanted.socket = listening;
    w->listening.wanted.read = true;
    w->listening.token = LISTEN_TOKEN;
    w->listening.exclusive = true;
    w->listening_v6.wanted.socket = listening_v6;
    w->listening_v6.wanted.read = listening_v6 != NO_SOCKET;
    w->listening_v6.token = LISTEN_V6_TOKEN;
    w->listening_v6.exclusive = true;
    w->listening_port = socket_local_port(listening);
    w->listening_v6_port = listening_v6 != NO_SOCKET ? socket_local_port(listening_v6) : 0;
    if (w->poll == NO_EVENT_POLL || !event_poll_apply(w->poll, w->listening) ||
        (listening_v6 != NO_SOCKET && !event_poll_apply(w->poll, w->listening_v6))) {
        w.reset();
        return w;
    }
    if (!watch_extra_listeners(*w)) {
        w.reset();
        return w;
    }
    start_upstream_pool(w->pool, w->poll, POOL_TOKENS, static_cast<std::size_t>(options.UpstreamKeepAlive));
    return w;
}

void event_worker_pass(event_worker& w, int longest_wait_ms) {
    std::array<event_report, EVENT_POLL_BATCH> reports;
    worker_pass(w, reports.data(), longest_wait_ms);
}

std::size_t event_worker_connections(const event_worker& w) { return w.held; }

bool adopt_relay_connection(event_worker& w, std::unique_ptr<event_connection> c) {
    c->number = last_connection_number.fetch_add(1) + 1;
    c->worker = &w;
    c->admitted = false;
    c->blocks = &w.blocks;
    const int front_label = current_thread_id();
    set_connection_label(c->number);
    const bool started = start_connected_relay(*c);
    if (started) {
        const std::size_t slot = take_slot(w);
        w.slots[slot] = std::move(c);
        ++w.held;
        settle(w, slot);
    }
    set_connection_label(front_label);
    return started;
}

std::int64_t event_worker_blocks_out(const event_worker& w) {
    return w.blocks.small.out + w.blocks.large.out + w.blocks.exchange_slots.out + w.blocks.request_memory.out;
}

std::int64_t event_blocks_held() { return blocks_held.load(std::memory_order_relaxed); }

int event_worker_count() {
    if (options.Workers == 0) return 0;
    return options.Workers < 0 ? processor_count() : options.Workers;
}

int running_event_workers() { return running_workers.load(); }

void run_event_workers() {
    socket_set_nonblocking(process.listen_socket, true);
    if (process.listen_socket_v6 != NO_SOCKET) socket_set_nonblocking(process.listen_socket_v6, true);
    for (int i = 0; i < process.listener_count; ++i) {
        const socket_t listening = process.listeners[static_cast<std::size_t>(i)].socket.load();
        if (listening != NO_SOCKET) socket_set_nonblocking(listening, true);
    }
    const int workers = event_worker_count();
    for (int i = 1; i < workers; ++i) {
        if (!start_thread(run_worker, nullptr)) {
            log_message("Server thread : _beginthread (fork) error (at run new_request thread) .");
        }
    }
    run_worker(nullptr);
}
