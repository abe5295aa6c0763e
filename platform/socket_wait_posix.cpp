/*
 * Translates a caller's watches into a poll list, waits once, and writes the results back into the
 * same watches. Watches that want nothing or have no socket are left out, so an index table links
 * each poll entry to its watch.
 */
#include "platform/socket_wait.h"

#include <array>
#include <cerrno>
#include <poll.h>

namespace {

short wanted_events(const socket_watch& w) {
    short events = 0;
    if (w.read) events |= POLLIN;
    if (w.write) events |= POLLOUT;
    if (w.exception) events |= POLLPRI;
    return events;
}

// An error or hang-up is always reported by poll; it must land on a wanted
// condition, or the caller would wait again at once and spin.
void report_events(socket_watch& w, short revents) {
    const bool broken = (revents & (POLLERR | POLLHUP)) != 0;
    w.readable = w.read && ((revents & POLLIN) != 0 || broken);
    w.writable = w.write && ((revents & POLLOUT) != 0 || broken);
    // Takes an error or hang-up when nothing else is wanted; a watch for reading and exceptions
    // reports it as readable.
    w.exceptional = w.exception && ((revents & POLLPRI) != 0 || (broken && !w.read && !w.write));
}

}  // namespace

int socket_wait(socket_watch* watches, int count, int timeout_ms) {
    if (count < 0 || count > SOCKET_WAIT_MAX) {
        errno = EINVAL;
        return -1;
    }
    std::array<pollfd, SOCKET_WAIT_MAX> polled{};
    std::array<int, SOCKET_WAIT_MAX> watch_of{};
    nfds_t used = 0;
    for (int i = 0; i < count; ++i) {
        // Cleared before the skip below, so a watch left out of the poll keeps no result from an
        // earlier wait.
        watches[i].readable = watches[i].writable = watches[i].exceptional = false;
        const short events = wanted_events(watches[i]);
        if (events == 0 || watches[i].socket == NO_SOCKET) continue;
        polled[used] = pollfd{watches[i].socket, events, 0};
        // If watch 0 is skipped, watch 1 becomes entry 0 and watch_of[0] is 1.
        watch_of[used] = i;
        ++used;
    }
    // poll with nothing to watch would block for ever.
    if (used == 0) {
        errno = EINVAL;
        return -1;
    }
    // A signal ends the wait too: it returns -1 with EINTR and is not retried here.
    if (poll(polled.data(), used, timeout_ms < 0 ? -1 : timeout_ms) < 0) return -1;
    int ready = 0;
    for (nfds_t k = 0; k < used; ++k) {
        // One descriptor that is not open fails the whole wait.
        if ((polled[k].revents & POLLNVAL) != 0) {
            errno = EBADF;
            return -1;
        }
        socket_watch& w = watches[watch_of[k]];
        report_events(w, polled[k].revents);
        if (w.readable || w.writable || w.exceptional) ++ready;
    }
    return ready;
}

bool socket_readable_within(socket_t s, int milliseconds) {
    socket_watch watch;
    watch.socket = s;
    watch.read = true;
    return socket_wait(&watch, 1, milliseconds) != 0;
}
