#include "counters/traffic_counters.h"
#include "net/time_outs.h"

#include <algorithm>

#include "control/settings.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

// A blocked call reports at least this often, however long the idle limit.
constexpr std::int64_t LONGEST_BLOCKED_CALL_MS = 5000;

std::int64_t limit_of(std::int32_t seconds) { return seconds > 0 ? static_cast<std::int64_t>(seconds) * 1000 : 0; }

// The request side awaits a head: one has begun, or the client has not
// yet sent its first request.
bool awaits_head(const stream_buffer& b) {
    const request_state& r = b.request;
    if (r.step != REQUEST_HEAD) return false;
    if (!request_is_complete(r) || b.head_wait > 0) return true;
    return b.exchange != nullptr && b.exchange->recorded.load(std::memory_order_relaxed) == 0;
}

// The send interval accepted clients start with, from the listening
// socket; 0: none.
std::atomic<int> inherited_client_send_ms{0};

std::int64_t idle_deadline(const traffic_clock& t) {
    return t.last_move.load(std::memory_order_relaxed) + t.idle_limit;
}

}  // namespace

void start_traffic_clock(traffic_clock& t) {
    t.request_limit = limit_of(options.RequestTimeout);
    t.idle_limit = limit_of(options.IdleTimeout);
    const std::int64_t now = monotonic_milliseconds();
    t.last_move.store(now, std::memory_order_relaxed);
    t.head_since = now;
    t.answer_since.store(-1, std::memory_order_relaxed);
}

void note_traffic(traffic_clock& t) {
    if (t.idle_limit > 0) t.last_move.store(monotonic_milliseconds(), std::memory_order_relaxed);
}

void note_request_progress(traffic_clock& t, const stream_buffer& request) {
    if (!awaits_head(request)) {
        t.head_since = -1;
    } else if (t.head_since < 0) {
        t.head_since = monotonic_milliseconds();
    }
}

// The wait is counted from the request's last byte so far: a body sent
// slowly is no silence of the upstream host. Once the answer has begun it
// stays begun.
void note_request_sent(traffic_clock& t) {
    if (t.request_limit <= 0) return;
    std::int64_t since = t.answer_since.load(std::memory_order_relaxed);
    const std::int64_t now = monotonic_milliseconds();
    while (since != ANSWER_BEGUN && !t.answer_since.compare_exchange_weak(since, now, std::memory_order_relaxed)) {
    }
}

void note_answer_begun(traffic_clock& t) {
    if (t.answer_since.load(std::memory_order_relaxed) != ANSWER_BEGUN) {
        t.answer_since.store(ANSWER_BEGUN, std::memory_order_relaxed);
    }
}

bool answer_time_out_due(const traffic_clock& t, std::int64_t now) {
    const std::int64_t since = t.answer_since.load(std::memory_order_relaxed);
    return t.request_limit > 0 && since >= 0 && now >= since + t.request_limit;
}

int milliseconds_to_answer_time_out(const traffic_clock& t, std::int64_t now) {
    const std::int64_t since = t.answer_since.load(std::memory_order_relaxed);
    if (t.request_limit <= 0 || since < 0) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(since + t.request_limit - now, 0, INT32_MAX));
}

bool idle_time_out_due(const traffic_clock& t, std::int64_t now) {
    return t.idle_limit > 0 && now >= idle_deadline(t);
}

int due_time_out(const traffic_clock& t, std::int64_t now) {
    if (t.request_limit > 0 && t.head_since >= 0 && now >= t.head_since + t.request_limit) return TIME_OUT_REQUEST;
    return idle_time_out_due(t, now) ? TIME_OUT_IDLE : TIME_OUT_NONE;
}

int milliseconds_to_time_out(const traffic_clock& t, std::int64_t now) {
    std::int64_t nearest = -1;
    if (t.request_limit > 0 && t.head_since >= 0) nearest = t.head_since + t.request_limit;
    if (t.idle_limit > 0) nearest = nearest < 0 ? idle_deadline(t) : std::min(nearest, idle_deadline(t));
    if (nearest < 0) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(nearest - now, 0, INT32_MAX));
}

int blocked_call_interval(const traffic_clock& t) {
    // A quarter of the limit: a send that moved bytes is noted long before
    // the limit runs out.
    return static_cast<int>(std::clamp<std::int64_t>(t.idle_limit / 4, 1, LONGEST_BLOCKED_CALL_MS));
}

void arm_blocked_calls(const traffic_clock& t, socket_t client_socket, socket_t upstream_socket, bool two_threads) {
    if (t.idle_limit <= 0) return;
    const int interval = blocked_call_interval(t);
    if (interval != inherited_client_send_ms.load(std::memory_order_relaxed)) {
        socket_set_send_timeout(client_socket, interval);
    }
    if (two_threads) {
        socket_set_receive_timeout(upstream_socket, interval);
    } else {
        socket_set_send_timeout(upstream_socket, interval);
    }
}

void arm_listen_socket(socket_t listen_socket) {
    traffic_clock t;
    t.idle_limit = limit_of(options.IdleTimeout);
    const int interval = t.idle_limit > 0 ? blocked_call_interval(t) : 0;
    // A listening socket's send time-out touches nothing but what it accepts.
    const bool given = interval > 0 && socket_set_send_timeout(listen_socket, interval);
    inherited_client_send_ms.store(given ? interval : 0, std::memory_order_relaxed);
}

void report_time_out(int kind) {
    traffic_counters& n = process_counters();
    count_one(kind == TIME_OUT_REQUEST ? n.time_outs_request : n.time_outs_idle);
    const char* what = kind == TIME_OUT_REQUEST ? "request" : (kind == TIME_OUT_ANSWER ? "response" : "idle");
    log_message("Thread %d : Time-out (%s) .", current_thread_id(), what);
}
