/*
 * Serves a status page and a metrics text over HTTP from one listening socket. Opening the port
 * stores the listener in a file-wide variable that the accept loop reads, so the opening must have
 * succeeded before the loop starts. Clients are taken one after another: read a head, build the
 * reply, send it, end the sending side, and the socket closes as its owner leaves scope.
 */
#include "net/status_port.h"

#include <string>
#include <string_view>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "log/log.h"
#include "net/status_text.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

// A status request is one short head; more is not read.
constexpr std::size_t REQUEST_LIMIT = 4096;
constexpr int RECEIVE_CHUNK = 512;
// A client that stalls holds the one status thread no longer than this.
constexpr int CLIENT_TIME_OUT_MS = 5000;
constexpr int FAILED_ACCEPT_PAUSE_MS = 100;
constexpr int STATUS_BACKLOG = 16;
constexpr const char* METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

socket_t status_socket = NO_SOCKET;

// The status line is kept as a bare pointer, so it must be given text that outlives the reply,
// such as a literal.
struct status_reply {
    const char* status_line;
    std::string content_type;
    std::string body;
};

// The request head, or what arrived before the peer stopped sending.
std::string receive_head(socket_t client) {
    std::string head;
    char chunk[RECEIVE_CHUNK];
    // The whole head is searched after each receive, so an empty line split over two chunks is
    // still found. The size is tested before a receive: 4095 bytes held can grow to 4607.
    while (head.size() < REQUEST_LIMIT && head.find("\r\n\r\n") == std::string::npos &&
           head.find("\n\n") == std::string::npos) {
        const int got = socket_receive(client, chunk, sizeof chunk);
        if (got <= 0) break;
        head.append(chunk, static_cast<std::size_t>(got));
    }
    return head;
}

// The name a client of the page knows its code page by.
std::string client_charset(int codepage) {
    if (codepage == CODEPAGE_USER) return options.UserCharset;
    return codepage >= 0 && codepage < CODEPAGE_NAME_COUNT ? charset_names[static_cast<std::size_t>(codepage)]
                                                           : "utf-8";
}

// Only the first line counts: "GET /metrics HTTP/1.1" gives the method "GET" and the target
// "/metrics". The target must match exactly, so "/?a" gets the 404.
status_reply reply_for(std::string_view head) {
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    const std::size_t space = line.find(' ');
    const std::string_view method = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    const std::string_view target = rest.substr(0, rest.find(' '));
    if (method != "GET") return {"405 Method Not Allowed", "text/plain; charset=utf-8", "GET only\n"};
    const status_numbers numbers = read_status_numbers(process_counters(), log_dropped_count());
    if (target == "/metrics") return {"200 OK", METRICS_TYPE, metrics_text(numbers)};
    if (target == "/") {
        // Loaded once, so the charset label and the conversion of the page agree even if the
        // setting changes meanwhile.
        const int codepage = settings.to_codepage.load();
        const std::string charset = client_charset(codepage);
        return {"200 OK", "text/html; charset=" + charset,
                in_codepage(status_page_utf8(numbers, charset), codepage)};
    }
    return {"404 Not Found", "text/plain; charset=utf-8", "/ and /metrics only\n"};
}

// A send may take only part of the text, so the rest is offered again; a failure drops what is
// left without a report.
void send_whole(socket_t client, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const int n = socket_send(client, text.data() + sent, static_cast<int>(text.size() - sent));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void answer(socket_t client) {
    socket_set_receive_timeout(client, CLIENT_TIME_OUT_MS);
    socket_set_send_timeout(client, CLIENT_TIME_OUT_MS);
    const std::string head = receive_head(client);
    // A client that sent nothing before closing or timing out gets no reply.
    if (head.empty()) return;
    const status_reply reply = reply_for(head);
    // Content-Length counts the body's bytes after its conversion to the code page, as they go
    // out.
    send_whole(client, std::string("HTTP/1.0 ") + reply.status_line + "\r\nContent-Type: " + reply.content_type +
                           "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                           "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + reply.body);
    socket_shutdown_send(client);
}

}  // namespace

bool open_status_port(std::uint32_t address_be, std::uint16_t port) {
    owned_socket s(socket_create_tcp());
    if (!s.valid()) return false;
    socket_set_reuse_address(s.get());
    // The address option is set before this bind because it has no effect on one already made.
    if (!socket_bind_ipv4(s.get(), address_be, port) || !socket_listen(s.get(), STATUS_BACKLOG)) return false;
    // Ownership is given up only once the socket listens; on the earlier returns the owner closes
    // it and status_socket keeps its value.
    status_socket = s.release();
    return true;
}

// Does not return, so it needs a thread of its own.
void serve_status_port(void*) {
    log_message("Thread %d : Status port answers GET / and GET /metrics .", current_thread_id());
    for (;;) {
        std::uint32_t peer = 0;
        owned_socket client(socket_accept(status_socket, &peer));
        if (client.valid()) {
            answer(client.get());
        } else if (!socket_error_is_interrupted(socket_last_error())) {
            // Keeps a lasting accept failure from spinning the loop; an interrupted accept is
            // repeated at once.
            sleep_milliseconds(FAILED_ACCEPT_PAUSE_MS);
        }
    }
}
