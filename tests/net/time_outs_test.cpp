// The deadlines of a connection: which time-out is due, how long a wait may
// last, and when the request head clock runs.
#include <gtest/gtest.h>

#include "control/settings.h"
#include "net/time_outs.h"
#include "platform/clock.h"
#include "platform/socket_wait.h"
#include "stream/framing/message_exchange.h"
#include "stream/stream_buffer.h"
#include "tests/net/net_test_support.h"

namespace {

// A clock with the given limits (ms), the last byte moved at `moved` and the
// head awaited since `head` (-1: none).
void set_clock(traffic_clock& t, std::int64_t request_limit, std::int64_t idle_limit, std::int64_t moved,
               std::int64_t head) {
    t.request_limit = request_limit;
    t.idle_limit = idle_limit;
    t.last_move.store(moved);
    t.head_since = head;
}

TEST(time_outs, the_nearest_deadline_bounds_the_wait_and_decides_what_is_due) {
    struct deadline_case {
        const char* name;
        std::int64_t request_limit, idle_limit, moved, head, now;
        int wait_ms;
        int due;
    };
    const deadline_case cases[] = {
        {"both off", 0, 0, 0, 0, 5000, -1, TIME_OUT_NONE},
        {"no head awaited", 1000, 0, 0, -1, 5000, -1, TIME_OUT_NONE},
        {"head clock only", 1000, 0, 0, 100, 600, 500, TIME_OUT_NONE},
        {"head is late", 1000, 0, 0, 100, 1100, 0, TIME_OUT_REQUEST},
        {"idle clock only", 0, 2000, 300, 100, 1300, 1000, TIME_OUT_NONE},
        {"idle too long", 0, 2000, 300, 100, 2300, 0, TIME_OUT_IDLE},
        {"head deadline nearer", 1000, 2000, 500, 0, 200, 800, TIME_OUT_NONE},
        {"idle deadline nearer", 3000, 2000, 500, 0, 200, 2300, TIME_OUT_NONE},
        {"both late, the head first", 1000, 2000, 0, 0, 9000, 0, TIME_OUT_REQUEST},
    };
    for (const deadline_case& c : cases) {
        SCOPED_TRACE(c.name);
        traffic_clock t;
        set_clock(t, c.request_limit, c.idle_limit, c.moved, c.head);
        EXPECT_EQ(milliseconds_to_time_out(t, c.now), c.wait_ms);
        EXPECT_EQ(due_time_out(t, c.now), c.due);
        EXPECT_EQ(idle_time_out_due(t, c.now), c.idle_limit > 0 && c.now >= c.moved + c.idle_limit);
    }
}

TEST(time_outs, the_head_clock_runs_before_the_first_request_and_within_heads_only) {
    stream_buffer b;
    message_exchange x;
    b.direction = REQUEST_DIRECTION;
    b.exchange = &x;
    traffic_clock t;
    options.RequestTimeout = 30;
    options.IdleTimeout = 300;
    start_traffic_clock(t);
    const std::int64_t start = t.head_since;
    ASSERT_GE(start, 0);

    // Nothing sent yet: the first request is awaited from the start.
    note_request_progress(t, b);
    EXPECT_EQ(t.head_since, start);
    // Part of the first head: the clock still counts from the start.
    b.request.step = REQUEST_HEAD;
    b.request.lines = 1;
    note_request_progress(t, b);
    EXPECT_EQ(t.head_since, start);
    // The head is complete and its request recorded: the body and the time
    // between requests are the idle limit's business.
    record_request(x, 0);
    b.request.step = REQUEST_BODY;
    b.request.lines = 0;
    note_request_progress(t, b);
    EXPECT_EQ(t.head_since, -1);
    b.request.step = REQUEST_HEAD;
    note_request_progress(t, b);
    EXPECT_EQ(t.head_since, -1);
    // The first byte of a later head starts the clock afresh.
    b.request.line_length = 3;
    note_request_progress(t, b);
    EXPECT_GE(t.head_since, start);
    // A tunnel has no heads.
    b.request.step = REQUEST_TUNNEL;
    note_request_progress(t, b);
    EXPECT_EQ(t.head_since, -1);
    options = option_values{};
}

TEST(time_outs, a_limit_of_zero_or_less_is_off) {
    for (const int seconds : {0, -5}) {
        options.RequestTimeout = seconds;
        options.IdleTimeout = seconds;
        traffic_clock t;
        start_traffic_clock(t);
        EXPECT_EQ(milliseconds_to_time_out(t, monotonic_milliseconds() + 1000000), -1) << seconds;
    }
    options = option_values{};
}

TEST(time_outs, a_blocked_call_reports_well_within_the_idle_limit) {
    struct interval_case {
        std::int64_t idle_limit;
        int interval;
    };
    for (const interval_case c : {interval_case{1000, 250}, {2, 1}, {300000, 5000}}) {
        traffic_clock t;
        t.idle_limit = c.idle_limit;
        EXPECT_EQ(blocked_call_interval(t), c.interval) << c.idle_limit;
    }
}

TEST(socket_wait, a_wait_with_a_time_out_ends_with_nothing_ready) {
    tcp_pair pair = make_tcp_pair();
    socket_watch watch;
    watch.socket = pair.near.get();
    watch.read = true;
    EXPECT_EQ(socket_wait(&watch, 1, 20), 0);
    EXPECT_FALSE(watch.readable);
}

}  // namespace
