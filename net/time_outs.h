// The two time-outs of a client connection. A client has RequestTimeout
// seconds to complete a request head, counted from the connection's start
// for its first request and from its first byte for a later one; and some
// byte must move, either way, at least every IdleTimeout seconds. Every
// wait of a relay ends by the nearest deadline, so nothing waits for ever
// and nothing polls.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/socket.h"
#include "stream/stream_buffer.h"

enum time_out_kind : int {
    TIME_OUT_NONE = 0,
    TIME_OUT_REQUEST,  // the request head was not complete in time
    TIME_OUT_IDLE,     // no byte moved for too long
    TIME_OUT_ANSWER,   // the upstream host sent nothing for the first request in time
};

struct traffic_clock {
    std::int64_t request_limit = 0;  // milliseconds; 0: no request time-out
    std::int64_t idle_limit = 0;     // milliseconds; 0: no idle time-out
    // When a byte last moved, either way; both sides of a two-thread
    // connection write it.
    std::atomic<std::int64_t> last_move{0};
    // When the request head now awaited began; -1 while none is. Only the
    // thread of the request side reads or writes it.
    std::int64_t head_since = -1;
    // When a request's bytes last went to the upstream host while nothing
    // has come back; -1 before any, and ANSWER_BEGUN once the upstream host
    // sent its first byte. The request side sets it, the response side
    // ends it.
    std::atomic<std::int64_t> answer_since{-1};
};

constexpr std::int64_t ANSWER_BEGUN = -2;

// Takes the limits from the options; the connection starts now, awaiting
// its first request.
void start_traffic_clock(traffic_clock& t);
// A byte moved just now.
void note_traffic(traffic_clock& t);
// After a receive of the request side: starts the head clock at the first
// byte of a head, stops it once the head is complete.
void note_request_progress(traffic_clock& t, const stream_buffer& request);
// A block of a request went out whole: until the first answer begins, the
// wait for it counts from now.
void note_request_sent(traffic_clock& t);
// The upstream host sent bytes: its answer has begun.
void note_answer_begun(traffic_clock& t);
// The upstream host has sent nothing within RequestTimeout of the first
// request; only the side that answers the client asks.
bool answer_time_out_due(const traffic_clock& t, std::int64_t now);
// Milliseconds from `now` to that deadline; -1 when none is set.
int milliseconds_to_answer_time_out(const traffic_clock& t, std::int64_t now);
// Which time-out is due at `now`; the request side's waits ask for both,
// the response side's only for the idle one.
int due_time_out(const traffic_clock& t, std::int64_t now);
bool idle_time_out_due(const traffic_clock& t, std::int64_t now);
// Milliseconds from `now` to the nearest deadline; -1 when none is set.
int milliseconds_to_time_out(const traffic_clock& t, std::int64_t now);
// A receive or send blocked in the kernel returns after this long, so that
// its thread sees the idle deadline and the bytes a slow send moved are
// noted well before the idle time-out could end a moving transfer.
int blocked_call_interval(const traffic_clock& t);
// Makes the blocking calls of a relay return in time: in two-thread mode
// the response side's receive and send (the request side's wait has its
// own time-out), with one thread both sends.
// The client's send time-out is set only where the listening socket did not
// already give it (see arm_listen_socket).
void arm_blocked_calls(const traffic_clock& t, socket_t client_socket, socket_t upstream_socket, bool two_threads);
// Gives the listening socket the send time-out every client needs, once:
// accepted sockets start with it, so no connection sets it itself. The
// relays take every client socket from this listening socket.
void arm_listen_socket(socket_t listen_socket);
// "Thread %d : Time-out (request) .", "(idle)" or "(response)".
void report_time_out(int kind);
