/*
 * Builds a small HTML page for a status and sends it to the client as a complete HTTP/1.1
 * response. Both senders take their bytes from one builder and leave the socket untouched when it
 * returns 0. One repeats its sends until the answer is out and can then take in the client's
 * remaining bytes; the other tries a single send and reads only what has already come. Neither
 * closes the socket: that stays with the caller.
 */
#include "net/status_answer.h"

#include <cstdio>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "platform/clock.h"
#include "platform/socket_wait.h"

namespace {

// Room for the head and the page; the labels are short.
constexpr int ANSWER_SIZE = 768;
// How long a connection thread takes in a client's bytes after its answer.
constexpr int DRAIN_MS = 1000;
// And how many it takes in at most.
constexpr int DRAIN_BYTES = 65536;

struct status_words {
    int status;
    const char* reason;
    const char* explanation;
};

// A status without a row, ANSWER_NONE among them, gets no answer at all. The texts go into the
// page unescaped, so a new row must hold no HTML markup characters.
constexpr status_words answers[] = {
    {ANSWER_BAD_REQUEST, "Bad Request", "The request could not be understood and was not passed on."},
    {ANSWER_HEAD_TOO_LARGE, "Request Header Fields Too Large", "The request head was longer than the relay takes."},
    {ANSWER_BAD_GATEWAY, "Bad Gateway", "The upstream server could not be reached or sent no valid answer."},
    {ANSWER_SERVICE_UNAVAILABLE, "Service Unavailable", "Too many connections at once. Please try again shortly."},
    {ANSWER_GATEWAY_TIMEOUT, "Gateway Timeout", "The upstream server did not answer in time."},
};

const status_words* words_of(int status) {
    for (const status_words& w : answers)
        if (w.status == status) return &w;
    return nullptr;
}

// The label browsers know for the client's page; the user's page goes by
// the label the options give it.
const char* client_charset_label() {
    const int page = settings.to_codepage.load(std::memory_order_relaxed);
    if (page == CODEPAGE_USER) return options.UserCharset.c_str();
    // Both bounds are tested because the setting is used as an index.
    return page >= 0 && page < CODEPAGE_NAME_COUNT ? charset_names[static_cast<std::size_t>(page)] : "us-ascii";
}

void drain_client(socket_t client_socket) {
    char bytes[512];
    // The deadline is fixed once, so a client that keeps sending small pieces cannot push it back.
    const std::int64_t end = monotonic_milliseconds() + DRAIN_MS;
    for (int taken = 0; taken < DRAIN_BYTES;) {
        const std::int64_t left = end - monotonic_milliseconds();
        if (left <= 0) return;
        socket_watch watch;
        watch.socket = client_socket;
        watch.read = true;
        if (socket_wait(&watch, 1, static_cast<int>(left)) <= 0) return;
        const int n = socket_receive_now(client_socket, bytes, sizeof bytes);
        // Would-block after a reported readiness is no end: the loop waits again for the time
        // left. A result of 0 or another error stops it.
        if (n <= 0 && !(n < 0 && socket_error_is_would_block(socket_last_error()))) return;
        if (n > 0) taken += n;
    }
}

}  // namespace

int status_answer_text(int status, char* out, int size) {
    const status_words* w = words_of(status);
    if (w == nullptr || size <= 0) return 0;
    char page[384];
    const int page_length = std::snprintf(
        page, sizeof page, "<html><head><title>%d %s</title></head><body><h1>%d %s</h1><p>%s</p></body></html>\n",
        w->status, w->reason, w->status, w->reason, w->explanation);
    // snprintf returns the length the text needed: 383 fits with its NUL, 384 means the page was
    // cut.
    if (page_length <= 0 || page_length >= static_cast<int>(sizeof page)) return 0;
    // Stays empty for other statuses, so the head gets no extra line; for 503 it holds
    // "Retry-After: 5" with its line end.
    char retry[48] = "";
    if (status == ANSWER_SERVICE_UNAVAILABLE) std::snprintf(retry, sizeof retry, "Retry-After: %d\r\n", RETRY_AFTER_SECONDS);
    const int length = std::snprintf(out, static_cast<std::size_t>(size),
                                     "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=%s\r\nContent-Length: %d\r\n"
                                     "%sConnection: close\r\n\r\n%s",
                                     w->status, w->reason, client_charset_label(), page_length, retry, page);
    return length > 0 && length < size ? length : 0;
}

void answer_with_status(socket_t client_socket, int status, bool drain) {
    char text[ANSWER_SIZE];
    const int length = status_answer_text(status, text, sizeof text);
    if (length == 0) return;
    for (int sent = 0; sent < length;) {
        const int n = socket_send(client_socket, text + sent, length - sent);
        if (n < 0 && socket_error_is_interrupted(socket_last_error())) continue;
        if (n <= 0) return;
        sent += n;
    }
    // Only the sending half ends here, so the client sees the end of the answer while its own
    // bytes can still be received.
    socket_shutdown_send(client_socket);
    if (drain) drain_client(client_socket);
}

void answer_with_status_now(socket_t client_socket, int status) {
    char text[ANSWER_SIZE];
    const int length = status_answer_text(status, text, sizeof text);
    if (length == 0 || socket_send_now(client_socket, text, length) <= 0) return;
    // With Linger on, the close would wait for the answer to leave.
    socket_set_linger(client_socket, false, 0);
    socket_shutdown_send(client_socket);
    // Bytes already come are taken in, so the close does not reset them.
    char bytes[512];
    // At most 65536 / 512 = 128 receives, ending at the first that brings nothing.
    for (int i = 0; i < DRAIN_BYTES / static_cast<int>(sizeof bytes); ++i)
        if (socket_receive_now(client_socket, bytes, sizeof bytes) <= 0) return;
}
