#include "net/forward_upstreams.h"

#include <map>
#include <mutex>

namespace {

// Touched once when an exchange starts and once when its relay begins,
// never per block.
std::mutex handed_lock;
std::map<socket_t, socket_t> handed;

}  // namespace

void hand_forward_upstream(socket_t client_end, socket_t upstream) {
    const std::lock_guard<std::mutex> hold(handed_lock);
    handed[client_end] = upstream;
}

socket_t take_forward_upstream(socket_t client_end) {
    const std::lock_guard<std::mutex> hold(handed_lock);
    const auto found = handed.find(client_end);
    if (found == handed.end()) return NO_SOCKET;
    const socket_t upstream = found->second;
    handed.erase(found);
    return upstream;
}
