/*
 * Passes log messages from many threads to one writer through a ring of fixed slots. A put copies
 * its block in under the lock and wakes the writer; when the ring is full it counts the drop and
 * returns at once rather than wait. A get sleeps until a message or a stop arrives, then hands
 * over the text with the number of drops that followed it.
 */
#include <cstring>

#include "log/log.h"

namespace {

int next_slot(int index) { return (index + 1) % LOG_QUEUE_SLOTS; }
// Adding the slot count first keeps the sum from going negative: index 0 gives 99 % 100 = 99.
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
    q.rejections_dropped = 0;
    q.rejections_since = 0;
    q.closed = false;
    q.stop_requested = false;
    q.writer_running = false;
    q.writer_stopped = false;
}

void log_queue_init() { log_queue_init(process_log_queue()); }

namespace {

// A drop is counted where the log thread reports it: after the message
// written last (the gap follows it), or among the rejections.
void count_drop(log_queue& q, bool rejection) {
    if (!rejection) {
        // A full queue holds 99 unread messages, so the slot before write_index has not been read
        // yet and the writer will still meet this count.
        ++q.dropped_after[previous_slot(q.write_index)];
    } else if (q.rejections_dropped++ == 0) {
        q.rejections_since = std::time(nullptr);
    }
}

bool put_block(log_queue& q, const log_block& block, bool rejection) {
    {
        std::lock_guard<std::mutex> hold(q.lock);
        if (q.closed) return false;
        if (queue_full(q)) {
            count_drop(q, rejection);
            q.dropped_total.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        std::memcpy(q.slots[q.write_index].text, block.text, LOG_BLOCK_SIZE);
        // Clears the count left from the slot's last use, which would otherwise be reported again.
        q.dropped_after[q.write_index] = 0;
        q.write_index = next_slot(q.write_index);
    }
    // Wakes all waiters, because log_writer_stop waits on the same condition and a single wake-up
    // could go to it instead of the writer.
    q.wakeup.notify_all();
    return true;
}

}  // namespace

bool log_queue_put(log_queue& q, const log_block& block) { return put_block(q, block, false); }

bool log_queue_put_rejection(log_queue& q, const log_block& block) { return put_block(q, block, true); }

int log_queue_take_rejections(log_queue& q, std::time_t* since) {
    std::lock_guard<std::mutex> hold(q.lock);
    const int count = q.rejections_dropped;
    *since = q.rejections_since;
    // Back at zero, the next dropped rejection sets a new rejections_since.
    q.rejections_dropped = 0;
    return count;
}

bool log_queue_get(log_queue& q, char* destination, int* dropped_after, int* slot) {
    std::unique_lock<std::mutex> hold(q.lock);
    q.wakeup.wait(hold, [&q] { return q.stop_requested || !queue_empty(q); });
    // A stop wins over waiting messages: those still queued stay unread.
    if (q.stop_requested) return false;
    // Copied under the lock: the slot may be refilled once the index moves.
    std::memcpy(destination, q.slots[q.read_index].text, LOG_BLOCK_SIZE);
    if (dropped_after != nullptr) *dropped_after = q.dropped_after[q.read_index];
    if (slot != nullptr) *slot = q.read_index;
    q.read_index = next_slot(q.read_index);
    return true;
}

// Tells only that messages were taken; the last one may still be on its way to the output.
bool log_queue_drained() {
    log_queue& q = process_log_queue();
    std::lock_guard<std::mutex> hold(q.lock);
    return queue_empty(q);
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
