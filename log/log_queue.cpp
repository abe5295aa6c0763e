#include <cstring>

#include "log/log.h"

namespace {

int next_slot(int index) { return (index + 1) % LOG_QUEUE_SLOTS; }
int previous_slot(int index) { return (index + LOG_QUEUE_SLOTS - 1) % LOG_QUEUE_SLOTS; }

// One slot always stays free, so a full queue never looks empty.
bool queue_full(const log_queue& q) { return next_slot(q.write_index) == q.read_index; }
bool queue_empty(const log_queue& q) { return q.read_index == q.write_index; }

}  // namespace

log_queue& process_log_queue() {
    static log_queue* const queue = new log_queue;
    return *queue;
}

void log_queue_init(log_queue& q) {
    std::lock_guard<std::mutex> hold(q.lock);
    q.read_index = 0;
    q.write_index = 0;
    for (int& count : q.dropped_after) count = 0;
    q.closed = false;
    q.stop_requested = false;
    q.writer_running = false;
    q.writer_stopped = false;
}

void log_queue_init() { log_queue_init(process_log_queue()); }

bool log_queue_put(log_queue& q, const log_block& block) {
    {
        std::lock_guard<std::mutex> hold(q.lock);
        if (q.closed) return false;
        // A full queue holds at least the message written last; the gap
        // follows it.
        if (queue_full(q)) {
            ++q.dropped_after[previous_slot(q.write_index)];
            q.dropped_total.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        std::memcpy(q.slots[q.write_index].text, block.text, LOG_BLOCK_SIZE);
        q.dropped_after[q.write_index] = 0;
        q.write_index = next_slot(q.write_index);
    }
    q.wakeup.notify_all();
    return true;
}

bool log_queue_get(log_queue& q, char* destination, int* dropped_after, int* slot) {
    std::unique_lock<std::mutex> hold(q.lock);
    q.wakeup.wait(hold, [&q] { return q.stop_requested || !queue_empty(q); });
    if (q.stop_requested) return false;
    // Copied under the lock: the slot may be refilled once the index moves.
    std::memcpy(destination, q.slots[q.read_index].text, LOG_BLOCK_SIZE);
    if (dropped_after != nullptr) *dropped_after = q.dropped_after[q.read_index];
    if (slot != nullptr) *slot = q.read_index;
    q.read_index = next_slot(q.read_index);
    return true;
}

std::uint64_t log_dropped_count() { return process_log_queue().dropped_total.load(std::memory_order_relaxed); }

int log_queue_next_slot(log_queue& q) {
    std::lock_guard<std::mutex> hold(q.lock);
    return q.write_index;
}

void log_queue_close(log_queue& q) {
    std::lock_guard<std::mutex> hold(q.lock);
    q.closed = true;
}

void log_queue_close() { log_queue_close(process_log_queue()); }
