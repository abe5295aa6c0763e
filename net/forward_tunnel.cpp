/*
 * Copies bytes between two connected sockets on the calling thread until one ends or fails, or
 * both stay quiet for the idle time. Each round moves at most one block per direction, so a busy
 * side cannot starve the other. run_tunnel closes neither socket itself.
 */
#include "net/forward_tunnel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "control/settings.h"
#include "net/connection.h"
#include "platform/socket_wait.h"

namespace {

constexpr int TUNNEL_BLOCK_SIZE = 4096;

// One receive from `from` sent whole to `to`; false once either ended.
bool move_block(socket_t from, socket_t to) {
    char block[TUNNEL_BLOCK_SIZE];
    const int n = socket_receive(from, block, sizeof block);
    if (n <= 0) return false;
    std::atomic<std::int32_t> counted{0};
    const std::atomic<std::int32_t> stop{0};
    return send_all(to, block, n, &counted, &stop) == n;
}

}  // namespace

void run_tunnel(socket_t client, socket_t site, const std::string& early) {
    std::atomic<std::int32_t> counted{0};
    const std::atomic<std::int32_t> stop{0};
    const int length = static_cast<int>(early.size());
    // These bytes go first, before anything is read from the client, so the site gets the client's
    // stream in order.
    if (length > 0 && send_all(site, early.data(), length, &counted, &stop) != length) return;
    const int idle_ms = options.IdleTimeout > 0 ? std::min(options.IdleTimeout, 86400) * 1000 : -1;
    for (;;) {
        socket_watch watch[2];
        watch[0].socket = client;
        watch[0].read = true;
        watch[1].socket = site;
        watch[1].read = true;
        const int ready = socket_wait(watch, 2, idle_ms);
        // Neither socket became readable within idle_ms.
        if (ready == 0) return;
        if (ready < 0) {
            // A signal only cut the wait short; the next round starts it again with the full idle
            // time.
            if (socket_error_is_interrupted(socket_last_error())) continue;
            return;
        }
        if (watch[0].readable && !move_block(client, site)) return;
        if (watch[1].readable && !move_block(site, client)) return;
    }
}
