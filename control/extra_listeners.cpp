/*
 * Opens further listening sockets beside the main one, each with an optional code page for its
 * clients, and loads the rules that pick a page per client. Start-up must go in order: the options
 * are parsed into file-level storage, the sockets are then opened from it into the shared process
 * record, and threads are started last, over the entries counted there. Bad option text is
 * reported by a false return, whereas a socket or thread that fails calls for process shutdown.
 */
#include "control/extra_listeners.h"

#include <cstdio>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "control/client_page_lines.h"
#include "control/listen_addresses.h"
#include "control/settings.h"
#include "control/shutdown.h"
#include "log/log.h"
#include "net/event_relay.h"
#include "net/listener.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

// The rules live as long as the process: connection threads read them
// until it ends.
client_rules kept_rules;

const char* page_label(int page) {
    if (page == CODEPAGE_TRANSLIT) return "translit";
    return page >= 0 && page < CODEPAGE_NAME_COUNT ? charset_names[page] : "menu page";
}

socket_t open_ipv4_listener(const std::string& address, std::uint16_t port) {
    owned_socket s(socket_create_tcp());
    if (!s.valid()) return NO_SOCKET;
    socket_set_reuse_address(s.get());
    socket_set_keepalive(s.get());
    // An empty address binds every IPv4 address of the machine, which shown_listener writes as
    // 0.0.0.0.
    const std::uint32_t bind_address = address.empty() ? ipv4_any_be() : dotted_to_ipv4(address.c_str());
    if (!socket_bind_ipv4(s.get(), bind_address, port) || !socket_listen(s.get(), options.InputQueue)) {
        return NO_SOCKET;
    }
    return s.release();
}

// "127.0.0.1:8081 cp866": where it listens and what its clients read.
std::string shown_listener(const std::string& address, std::uint16_t port, int page) {
    const std::string where = (address.empty() ? std::string("0.0.0.0") : address) + ":" + std::to_string(port);
    return page < 0 ? where : where + " " + page_label(page);
}

void open_one(const listen_line& l, extra_listener& e) {
    std::string text;
    const socket_t s = !l.address.empty() && l.address.front() == '['
                           ? open_ipv6_listener(l.address, l.port, options.InputQueue, text)
                           : open_ipv4_listener(l.address, l.port);
    if (s == NO_SOCKET) {
        const int error = socket_last_error();
        char reason[128];
        std::fprintf(stderr, "Cannot listen on %s:%d : %s (%d)\n", l.address.empty() ? "0.0.0.0" : l.address.c_str(),
                     static_cast<int>(l.port), socket_error_reason(error, reason, sizeof reason), error);
        shutdown_process(-1);
    }
    e.socket.store(s);
    // The port is read back from the socket, so the text built from it names the port really
    // bound.
    e.port = socket_local_port(s);
    e.page = l.page;
    e.text = shown_listener(l.address, e.port, l.page);
}

std::vector<listen_line> listen_lines;

}  // namespace

bool read_client_page_options() {
    std::string why;
    if (!parse_listen_lines(options.Listen, listen_lines, why)) {
        std::fprintf(stderr, "Listen %s .\n", why.c_str());
        return false;
    }
    // open_extra_listeners indexes process.listeners without a check of its own, so this limit is
    // what bounds that index.
    if (listen_lines.size() > static_cast<std::size_t>(MOST_LISTENERS)) {
        std::fprintf(stderr, "Listen is given %d times, at most %d are served .\n",
                     static_cast<int>(listen_lines.size()), MOST_LISTENERS);
        return false;
    }
    if (!parse_client_page_lines(options.ClientPage, kept_rules, why)) {
        std::fprintf(stderr, "ClientPage %s .\n", why.c_str());
        return false;
    }
    // A null pointer stands for no rules; it is set only after both options have parsed.
    process.page_rules = kept_rules.rules.empty() ? nullptr : &kept_rules;
    return true;
}

void open_extra_listeners() {
    for (const listen_line& l : listen_lines) {
        extra_listener& e = process.listeners[process.listener_count];
        open_one(l, e);
        // Counted only once the entry is filled, so loops up to listener_count never meet a
        // half-opened listener.
        ++process.listener_count;
        if (!process.more_listen_text.empty()) process.more_listen_text += ", ";
        process.more_listen_text += e.text;
    }
}

void start_extra_listener_threads() {
    // The event workers watch these listeners beside the main one.
    if (event_worker_count() > 0) return;
    for (int i = 0; i < process.listener_count; ++i) {
        // The thread gets the address of the atomic, not a copy of the descriptor, so it can see
        // the NO_SOCKET that shut_extra_listeners stores.
        if (!start_thread(accept_listener_clients, &process.listeners[i].socket)) {
            log_message("Startup : _beginthread (fork) error (at run server thread for %s) .",
                        process.listeners[i].text.c_str());
            shutdown_process(-1);
        }
    }
}

// Without close, the sockets are shut down but stay recorded, so a later call with close set can
// still release them.
void shut_extra_listeners(bool close) {
    for (int i = 0; i < process.listener_count; ++i) {
        std::atomic<socket_t>& kept = process.listeners[i].socket;
        if (!close) {
            const socket_t s = kept.load();
            if (s != NO_SOCKET) socket_shutdown_both(s);
            continue;
        }
        // The exchange hands the descriptor to one caller only, so repeated or concurrent calls
        // cannot close it twice, which might hit an unrelated socket that reused the number.
        const socket_t s = kept.exchange(NO_SOCKET);
        if (s == NO_SOCKET) continue;
        socket_shutdown_both(s);
        socket_close(s);
    }
}
