// A closed-loop load of new connections: each client connects, sends one
// HTTP/1.1 GET with no Connection header, reads the whole counted answer,
// closes and starts over. Unlike a client that announces "Connection:
// close", nothing in the request tells the relay to drop its upstream side,
// so an upstream connection may be kept for the next client.
//
// The summary is printed in wrk's words (requests in, latency percentiles,
// socket errors, non-2xx answers, requests/sec), so the same parser reads both.
//
// Usage: valtro_bench_fresh_load port path clients seconds threads
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

struct load_plan {
    int port = 0;
    std::string request;  // the same GET for every connection
    int seconds = 0;
};

struct client {
    int fd = -1;
    bool sent = false;           // the request has gone out
    std::string answer;          // bytes of the answer so far
    steady::time_point started;  // when this request's connection was opened
};

struct tally {
    long done = 0;  // answers read in full
    long connect_errors = 0;
    long read_errors = 0;
    long write_errors = 0;
    long not_ok = 0;  // answers whose status is not 2xx or 3xx
    long sources = 0;  // connections opened, which picks the next source address
    std::vector<std::uint32_t> latency_us;
};

// Each connection comes from the next of 250 loopback addresses: the
// client closes first, so its side keeps the TIME_WAIT entries, and spread
// over many addresses they do not slow the search for a free port.
void bind_next_source(int fd, tally& t) {
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000100u + 1 + static_cast<std::uint32_t>(t.sources++ % 250));
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
}

bool open_connection(client& c, int poll, int port, tally& t) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) return false;
    bind_next_source(c.fd, t);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.sent = false;
    c.answer.clear();
    c.started = steady::now();
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ++t.connect_errors;
        close(c.fd);
        c.fd = -1;
        return false;
    }
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN;
    e.data.ptr = &c;
    return epoll_ctl(poll, EPOLL_CTL_ADD, c.fd, &e) == 0;
}

// The answer's total length once its head is in, or 0 while it is not.
std::size_t answer_length(std::string_view a) {
    const std::size_t end = a.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    std::string head(a.substr(0, end));
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::size_t field = head.find("\r\ncontent-length:");
    if (field == std::string::npos) return std::string_view::npos;
    return end + 4 + std::strtoul(head.c_str() + field + 17, nullptr, 10);
}

// Reads what is there; true when the answer is complete.
bool read_answer(client& c, tally& t, bool* failed) {
    char block[16384];
    for (;;) {
        const ssize_t n = recv(c.fd, block, sizeof block, 0);
        if (n > 0) {
            c.answer.append(block, static_cast<std::size_t>(n));
            continue;
        }
        const std::size_t want = answer_length(c.answer);
        if (want != 0 && want != std::string_view::npos && c.answer.size() >= want) return true;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || want == std::string_view::npos) {
            ++t.read_errors;
            *failed = true;
        }
        return false;
    }
}

void finish_answer(client& c, tally& t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - c.started).count();
    t.latency_us.push_back(static_cast<std::uint32_t>(us));
    ++t.done;
    if (c.answer.size() < 12 || (c.answer[9] != '2' && c.answer[9] != '3')) ++t.not_ok;
}

void on_ready(client& c, std::uint32_t events, const load_plan& plan, int poll, tally& t) {
    bool failed = false;
    if (!c.sent && (events & EPOLLOUT) != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            ++t.connect_errors;
            failed = true;
        } else if (send(c.fd, plan.request.data(), plan.request.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(plan.request.size())) {
            ++t.write_errors;
            failed = true;
        } else {
            c.sent = true;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.ptr = &c;
            epoll_ctl(poll, EPOLL_CTL_MOD, c.fd, &e);
            return;
        }
    } else if (c.sent && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        if (read_answer(c, t, &failed)) finish_answer(c, t);
        else if (!failed) return;
    } else {
        return;
    }
    close(c.fd);
    c.fd = -1;
    open_connection(c, poll, plan.port, t);
}

void run_clients(const load_plan& plan, int count, steady::time_point until, tally& t) {
    const int poll = epoll_create1(0);
    std::vector<client> clients(static_cast<std::size_t>(count));
    for (client& c : clients) open_connection(c, poll, plan.port, t);
    std::vector<epoll_event> ready(256);
    while (steady::now() < until) {
        const int n = epoll_wait(poll, ready.data(), static_cast<int>(ready.size()), 10);
        for (int i = 0; i < n; ++i)
            on_ready(*static_cast<client*>(ready[i].data.ptr), ready[i].events, plan, poll, t);
        // A client whose connect was refused is tried again here.
        for (client& c : clients)
            if (c.fd < 0) open_connection(c, poll, plan.port, t);
    }
    for (client& c : clients)
        if (c.fd >= 0) close(c.fd);
    close(poll);
}

void print_summary(std::vector<tally>& tallies, double seconds) {
    tally all;
    for (tally& t : tallies) {
        all.done += t.done;
        all.connect_errors += t.connect_errors;
        all.read_errors += t.read_errors;
        all.write_errors += t.write_errors;
        all.not_ok += t.not_ok;
        all.latency_us.insert(all.latency_us.end(), t.latency_us.begin(), t.latency_us.end());
    }
    std::sort(all.latency_us.begin(), all.latency_us.end());
    std::printf("  %ld requests in %.2fs\n  Latency Distribution\n", all.done, seconds);
    for (const int percent : {50, 75, 90, 99}) {
        const std::size_t n = all.latency_us.size();
        const double ms = n == 0 ? 0 : all.latency_us[std::min(n - 1, n * static_cast<std::size_t>(percent) / 100)] / 1000.0;
        std::printf("     %d%%   %.3fms\n", percent, ms);
    }
    std::printf("  Socket errors: connect %ld, read %ld, write %ld, timeout 0\n", all.connect_errors, all.read_errors,
                all.write_errors);
    if (all.not_ok > 0) std::printf("  Non-2xx or 3xx responses: %ld\n", all.not_ok);
    std::printf("Requests/sec: %.2f\n", static_cast<double>(all.done) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s port path clients seconds threads\n", argv[0]);
        return 2;
    }
    load_plan plan;
    plan.port = std::atoi(argv[1]);
    plan.seconds = std::atoi(argv[4]);
    const int clients = std::atoi(argv[3]);
    const int threads = std::max(1, std::min(std::atoi(argv[5]), clients));
    plan.request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] +
                   "\r\nUser-Agent: fresh_load\r\nAccept: */*\r\n\r\n";
    std::vector<tally> tallies(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    const steady::time_point start = steady::now();
    const steady::time_point until = start + std::chrono::seconds(plan.seconds);
    for (int i = 0; i < threads; ++i) {
        const int share = clients / threads + (i < clients % threads ? 1 : 0);
        running.emplace_back(run_clients, std::cref(plan), share, until, std::ref(tallies[static_cast<std::size_t>(i)]));
    }
    for (std::thread& t : running) t.join();
    print_summary(tallies, std::chrono::duration<double>(steady::now() - start).count());
    return 0;
}
