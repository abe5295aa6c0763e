/*
 * Passes a connected socket and its TLS session from one thread to another through a locked map.
 * The hand-over must come before the matching take, which does not wait: with no entry it returns
 * NO_SOCKET at once and leaves tls untouched.
 */
#include "net/forward_upstreams.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct handed_upstream {
    socket_t socket = NO_SOCKET;
    tls_session_ptr tls;
};

// Touched once when an exchange starts and once when its relay begins,
// never per block.
std::mutex handed_lock;
std::map<socket_t, handed_upstream> handed;

}  // namespace

void hand_forward_upstream(socket_t client_end, socket_t upstream, tls_session_ptr tls) {
    const std::lock_guard<std::mutex> hold(handed_lock);
    handed[client_end] = handed_upstream{upstream, std::move(tls)};
}

socket_t take_forward_upstream(socket_t client_end, tls_session_ptr& tls) {
    const std::lock_guard<std::mutex> hold(handed_lock);
    const auto found = handed.find(client_end);
    if (found == handed.end()) return NO_SOCKET;
    const socket_t upstream = found->second.socket;
    tls = std::move(found->second.tls);
    // Socket numbers are reused, so an entry left behind could be given to a later client with the
    // same number.
    handed.erase(found);
    return upstream;
}
