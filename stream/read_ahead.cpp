/*
 * Serves a receive from bytes an earlier one left over, and goes to the socket only when none are
 * held, which keeps the stream in order.
 */
#include "stream/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

int take_held(read_ahead& a, char* at, int size) {
    const int n = std::min(size, a.count);
    std::memcpy(at, a.bytes.get() + a.start, static_cast<std::size_t>(n));
    a.start += n;
    a.count -= n;
    return n;
}

}  // namespace

void clear_read_ahead(read_ahead& a) {
    a.start = 0;
    a.count = 0;
}

int receive_with_read_ahead(read_ahead& a, socket_t s, char* at, int size, bool wait, bool fill) {
    if (a.count > 0) return take_held(a, at, size);
    // Without memory for it, the receive takes only what was asked.
    if (fill && !a.bytes) a.bytes.reset(new (std::nothrow) char[READ_AHEAD_SIZE]);
    if (!fill || !a.bytes) return wait ? socket_receive(s, at, size) : socket_receive_now(s, at, size);
    const int received = socket_receive_two(s, at, size, a.bytes.get(), READ_AHEAD_SIZE, wait);
    // Zero and negative results also return here unchanged. With size 4096 and 5000 received, 904
    // bytes stay held and 4096 is returned.
    if (received <= size) return received;
    a.start = 0;
    a.count = received - size;
    return size;
}
