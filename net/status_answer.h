// Answers the relay gives a client itself when it cannot serve it: a small
// HTML page with a status, labelled in the client's code page, after which
// the connection closes.
#pragma once

#include "platform/socket.h"

enum answer_status : int {
    ANSWER_NONE = 0,
    ANSWER_BAD_REQUEST = 400,          // the client's request head was ambiguous
    ANSWER_HEAD_TOO_LARGE = 431,       // ... or longer than HeadLimit
    ANSWER_BAD_GATEWAY = 502,          // the upstream host refused, reset or failed
    ANSWER_SERVICE_UNAVAILABLE = 503,  // no thread is free for the client
    ANSWER_GATEWAY_TIMEOUT = 504,      // the upstream host did not connect or answer in time
};

// Seconds a client turned away is asked to wait before it tries again.
constexpr int RETRY_AFTER_SECONDS = 5;

// The whole response for the status into out (NUL-terminated); its length,
// or 0 when the status is none or the room too small.
int status_answer_text(int status, char* out, int size);
// From a connection's own thread: sends the answer and ends the sending
// side. With drain, no other thread reads the client, and this one takes in
// what the client still sends, for a bounded time, so that closing the
// socket cannot reset the answer away.
void answer_with_status(socket_t client_socket, int status, bool drain);
// From the server thread, which must not wait: the answer goes out only as
// far as the socket takes it at once, and the socket's close does not
// linger.
void answer_with_status_now(socket_t client_socket, int status);
