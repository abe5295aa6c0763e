#include <chrono>

#include "log/log.h"
#include "platform/system_log.h"
#include "platform/thread.h"

namespace {

// The system log stamps entries itself.
void write_entry(std::FILE* file, const char* text) {
    if (log_uses_system_log()) {
        system_log_write(text);
        return;
    }
    if (file == nullptr) return;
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

// The log thread names itself as the source: it is the one that finds the gap.
void write_dropped_report(std::FILE* file, int dropped) {
    char text[LOG_BLOCK_SIZE];
    std::snprintf(text, sizeof text, "Thread %d : Log queue full . %d messages dropped .", current_thread_id(), dropped);
    write_entry(file, text);
}

// Rejections a full queue dropped: counted apart, and reported with the
// time of the first, so every client turned away shows in the log.
void write_rejections_report(std::FILE* file, log_queue& q) {
    std::time_t since = 0;
    const int rejected = log_queue_take_rejections(q, &since);
    if (rejected == 0) return;
    std::tm local{};
    localtime_r(&since, &local);
    char stamp[TIME_STAMP_SIZE];
    format_time_stamp(local, stamp);
    stamp[TIME_STAMP_SIZE - 2] = '\0';  // without its line feed
    char text[LOG_BLOCK_SIZE];
    std::snprintf(text, sizeof text, "Thread %d : Log queue full . %d requests rejected since %s .",
                  current_thread_id(), rejected, stamp);
    write_entry(file, text);
}

}  // namespace

void log_writer(void* thread_id_slot) {
    if (thread_id_slot != nullptr) {
        static_cast<std::atomic<std::int32_t>*>(thread_id_slot)->store(current_thread_id());
    }
    log_queue& q = process_log_queue();
    if (!mark_writer_running(q)) return;
    // One byte more than a block, so even a full block is terminated.
    char text[LOG_BLOCK_SIZE + 1] = {};
    int dropped = 0;
    int slot = 0;
    while (log_queue_get(q, text, &dropped, &slot)) {
        log_take_pending_destination(slot);
        std::FILE* file = log_destination();
        write_entry(file, text);
        if (dropped > 0) write_dropped_report(file, dropped);
        write_rejections_report(file, q);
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
