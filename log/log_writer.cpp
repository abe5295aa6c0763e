#include <chrono>

#include "control/settings.h"
#include "log/log.h"
#include "platform/thread.h"

namespace {

void write_entry(std::FILE* file, const char* text) {
    char stamp[TIME_STAMP_SIZE];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    format_time_stamp(local, stamp);
    // Write errors are ignored: the next entry is tried all the same.
    std::fprintf(file, "%s\t%s\n", stamp, text);
    std::fflush(file);
}

// True unless a stop came first; then the writer must not begin.
bool mark_writer_running(log_queue& q) {
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.stop_requested) return false;
    q.writer_running = true;
    return true;
}

void mark_writer_stopped(log_queue& q) {
    {
        std::lock_guard<std::mutex> hold(q.lock);
        q.writer_stopped = true;
    }
    q.wakeup.notify_all();
}

}  // namespace

void log_writer(void*) {
    settings.log_thread.store(current_thread_id());
    log_queue& q = process_log_queue();
    if (!mark_writer_running(q)) return;
    // One byte more than a block, so even a full block is terminated.
    char text[LOG_BLOCK_SIZE + 1] = {};
    while (log_queue_get(q, text)) {
        std::FILE* file = log_destination();
        if (file != nullptr) write_entry(file, text);
    }
    mark_writer_stopped(q);
}

bool log_writer_stop() {
    log_queue& q = process_log_queue();
    std::unique_lock<std::mutex> hold(q.lock);
    q.stop_requested = true;
    q.wakeup.notify_all();
    if (!q.writer_running) return true;
    return q.wakeup.wait_for(hold, std::chrono::milliseconds(LOG_WRITER_STOP_WAIT_MS),
                             [&q] { return q.writer_stopped; });
}
