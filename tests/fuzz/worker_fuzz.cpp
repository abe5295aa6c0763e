// An event-loop worker's passes between real loopback clients and an
// origin, with fuzzed writes, reads, half-closes and closes on both ends
// and passes at fuzzed moments. Checked: once both ends have finished, the
// worker lets go of every connection within a bounded number of passes,
// the admission counts are back to zero and every buffer block is back.
//
// Input: a byte giving the client count (1..4), then pairs of bytes: an
// operation (bits 0..2) with its target (bits 3..7), and its argument.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "control/settings.h"
#include "net/event_relay.h"
#include "platform/event_poll.h"
#include "stream/framing/protocol_patterns.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr int FINISHING_PASSES = 2000;

const std::string REQUEST_SCRIPT =
    "GET /a HTTP/1.1\r\nHost: origin.test\r\n\r\n"
    "POST /form HTTP/1.1\r\nHost: origin.test\r\nContent-Type: text/plain\r\n"
    "Content-Length: 7\r\n\r\n\xc0\xc1\xc2%41bc";
const std::string RESPONSE_SCRIPT =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n"
    "Content-Length: 12\r\n\r\n<p>\xc0\xc1\xc2</p>\r\n "
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
    "4\r\n\xc0\xc1\xc2\xc3\r\n0\r\n\r\n";

bool prepare_once() {
    for (codepage_file& file : codepage_data) {
        for (int k = 0; k < CODEPAGE_FILE_SIZE; ++k) {
            file[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(32 + k);
        }
    }
    settings.tables.store(keep_tables(make_tables(CODEPAGE_KOI8, codepage_data)), std::memory_order_release);
    settings.to_codepage = CODEPAGE_KOI8;
    settings.from_codepage = CODEPAGE_1251;
    if (!build_unicode_pages(codepage_data)) return false;
    if (compile_fixed_patterns() != nullptr) return false;
    if (!compile_host_format(host_format_text("localhost", "127.0.0.1", 8080))) return false;
    process.host_line = make_host_line("origin.test", 80);
    return true;
}

// -1 when the system has no port or descriptor to give: the run is then
// skipped, not failed.
int loopback_listener(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The fuzzer's own sockets end with a reset: thousands of runs must not
// fill the machine with connections waiting out their close.
void reset_on_close(int fd) {
    const linger abrupt{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
}

int connect_to(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    reset_on_close(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One end the fuzzer plays: a client, or the origin's side of an upstream
// connection, writing its script from where it stopped.
struct peer {
    int fd = -1;
    std::size_t written = 0;
    bool write_shut = false;
};

void write_some(peer& p, const std::string& script, std::size_t count) {
    if (p.fd < 0 || p.write_shut) return;
    const std::size_t at = p.written % script.size();
    const std::size_t n = std::min(count, script.size() - at);
    const ssize_t sent = send(p.fd, script.data() + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) p.written += static_cast<std::size_t>(sent);
}

// Reads what is there; false once the peer's end came (or the socket broke).
bool drain(peer& p) {
    if (p.fd < 0) return false;
    char chunk[4096];
    for (;;) {
        const ssize_t n = recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
}

void close_peer(peer& p) {
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
}

// Both listening sockets live as long as the process: a port per run
// would soon exhaust the loopback's ports.
struct listeners {
    int relay = -1;
    int origin = -1;
    std::uint16_t relay_port = 0;
    std::uint16_t origin_port = 0;
};

const listeners& shared_listeners() {
    static const listeners made = [] {
        listeners l;
        l.relay = loopback_listener(l.relay_port);
        l.origin = loopback_listener(l.origin_port);
        return l;
    }();
    return made;
}

struct scene {
    int relay_listener = -1;
    int origin_listener = -1;
    event_worker_ptr worker;
    std::vector<peer> clients;
    std::vector<peer> origin_side;
};

// Clients the listening socket holds that the worker has not accepted yet.
bool clients_queued(int listening) {
    pollfd p{listening, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void accept_upstreams(scene& s) {
    for (;;) {
        const int fd = accept4(s.origin_listener, nullptr, nullptr, 0);
        if (fd < 0) return;
        reset_on_close(fd);
        s.origin_side.push_back(peer{fd});
    }
}

void pass(scene& s) {
    event_worker_pass(*s.worker, 0);
    accept_upstreams(s);
}

peer* pick(std::vector<peer>& peers, int target) {
    if (peers.empty()) return nullptr;
    return &peers[static_cast<std::size_t>(target) % peers.size()];
}

void apply(scene& s, std::uint8_t op, std::uint8_t argument) {
    const int target = op >> 3;
    peer* client = pick(s.clients, target);
    peer* origin = pick(s.origin_side, target);
    switch (op & 7) {
        case 0:
            write_some(*client, REQUEST_SCRIPT, 1 + argument);
            break;
        case 1:
            if (origin != nullptr) write_some(*origin, RESPONSE_SCRIPT, 1 + argument * 4u);
            break;
        case 2:
            drain(*client);
            break;
        case 3:
            if (origin != nullptr) drain(*origin);
            break;
        case 4:
            for (int i = 0; i <= argument % 4; ++i) pass(s);
            break;
        case 5:
            if (client->fd >= 0) shutdown(client->fd, SHUT_WR);
            client->write_shut = true;
            break;
        case 6:
            close_peer(*client);
            break;
        default:
            if (origin != nullptr) close_peer(*origin);
            break;
    }
}

// Both ends finish: clients stop sending, the origin closes; the worker
// must then let every connection go.
bool worker_lets_go(scene& s) {
    for (peer& c : s.clients) {
        if (c.fd >= 0) shutdown(c.fd, SHUT_WR);
    }
    for (int i = 0; i < FINISHING_PASSES; ++i) {
        for (peer& o : s.origin_side) close_peer(o);
        pass(s);
        for (peer& c : s.clients) {
            if (!drain(c)) close_peer(c);
        }
        if (event_worker_connections(*s.worker) == 0 && !clients_queued(s.relay_listener)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool prepared = prepare_once();
    check(prepared);
    if (size < 1) return 0;
    options = option_values{};
    options.Workers = 1;
    const listeners& l = shared_listeners();
    if (l.relay < 0 || l.origin < 0) return 0;
    scene s;
    s.relay_listener = l.relay;
    s.origin_listener = l.origin;
    process.proxy_address = htonl(INADDR_LOOPBACK);
    process.proxy_port = l.origin_port;
    s.worker = make_event_worker(l.relay);
    check(s.worker != nullptr);
    const int clients = 1 + data[0] % 4;
    for (int i = 0; i < clients; ++i) {
        const int fd = connect_to(l.relay_port);
        if (fd >= 0) s.clients.push_back(peer{fd});
    }
    if (s.clients.empty()) return 0;
    for (std::size_t at = 1; at + 1 < size; at += 2) apply(s, data[at], data[at + 1]);
    check(worker_lets_go(s));
    check(active_event_connections() == 0);
    // Every buffer block a connection took is back in the worker's pools.
    check(event_worker_blocks_out(*s.worker) == 0);
    for (peer& c : s.clients) close_peer(c);
    for (peer& o : s.origin_side) close_peer(o);
    return 0;
}
