// Bytes a receive took from the socket beyond what the cycle asked for.
// A response head is received in a small block, so that its search and
// analysis see what they always saw; the rest of a page that arrived with
// it would need another system call. One receive takes both, and the next
// receives of the cycle are served from here, as if the socket had
// delivered the same bytes in smaller pieces.
#pragma once

#include <memory>

#include "platform/socket.h"

// Enough for a small page behind its head.
constexpr int READ_AHEAD_SIZE = 16384;

struct read_ahead {
    std::unique_ptr<char[]> bytes;  // READ_AHEAD_SIZE bytes, made on first need
    int start = 0;                  // first byte not yet handed to the cycle
    int count = 0;                  // bytes from start not yet handed to the cycle
};

// Forgets what is held; the allocation stays for the next use.
void clear_read_ahead(read_ahead& a);
// Receives up to size bytes at `at`: from what is held, else from the
// socket (wait false: without blocking). With fill, what arrived beyond
// size is kept for the next calls. Returns as socket_receive does.
int receive_with_read_ahead(read_ahead& a, socket_t s, char* at, int size, bool wait, bool fill);
