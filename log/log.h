// The log queue, its single writer thread and log_message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

constexpr int LOG_BLOCK_SIZE = 128;
constexpr int LOG_QUEUE_SLOTS = 100;
// How long log_writer_stop waits for a writer stuck on its output.
constexpr int LOG_WRITER_STOP_WAIT_MS = 3000;

struct log_block {
    char text[LOG_BLOCK_SIZE];
};

struct log_queue {
    log_block slots[LOG_QUEUE_SLOTS];
    // Messages dropped by a full queue right after the one in the slot; the
    // writer reports them where the gap is, once it has reached it.
    int dropped_after[LOG_QUEUE_SLOTS] = {};
    int read_index = 0;
    int write_index = 0;
    std::mutex lock;
    std::condition_variable wakeup;
    bool closed = false;          // puts are dropped once the queue is closed
    bool stop_requested = false;  // the writer leaves at its next wake-up
    bool writer_running = false;
    bool writer_stopped = false;
    std::atomic<std::uint64_t> dropped_total{0};  // every message a full queue dropped, for the status port
    // Rejection lines a full queue dropped, and when the first of them
    // came; reported apart from other drops, so no rejection goes unseen.
    int rejections_dropped = 0;
    std::time_t rejections_since = 0;
};

// The process's one queue. It lives for the whole run and is never
// destroyed, so late producers and a stuck writer never touch a dead mutex.
log_queue& process_log_queue();

void log_queue_init(log_queue& q);
void log_queue_init();
// Stores a copy, or drops the block when the queue is full (and counts the
// drop); true if stored.
bool log_queue_put(log_queue& q, const log_block& block);
// The same for a client's rejection: a drop is counted among the
// rejections, with the time of the first one not yet reported.
bool log_queue_put_rejection(log_queue& q, const log_block& block);
// The rejections dropped since the last call, and when the first came.
int log_queue_take_rejections(log_queue& q, std::time_t* since);
// Waits while the queue is empty; false once a stop was requested. When
// dropped_after is given it receives how many messages the full queue
// dropped right after this one.
// When slot is given it receives the index of the slot the message was in.
bool log_queue_get(log_queue& q, char* destination, int* dropped_after = nullptr, int* slot = nullptr);
// The slot the next stored message will take.
int log_queue_next_slot(log_queue& q);
// How many messages full queues dropped since the start.
std::uint64_t log_dropped_count();
// True when the log thread has taken every queued message.
bool log_queue_drained();
// From now on puts are dropped.
void log_queue_close(log_queue& q);
void log_queue_close();

// Chooses where entries go and whether logging is on at all.
void log_configure(std::FILE* log_file, bool logging_on);
bool logging_is_on();
std::FILE* log_destination();
// Entries go to the system log instead of a file (see log_switch_destination).
bool log_uses_system_log();
// Hands the writer a new destination, a file or (system_log set, file null)
// the system log: the messages put before this call still go to the old
// one, the writer takes the new one before the first message put after it
// and closes the file it used (never standard error). Only the writer
// touches the open file, so nothing is closed under a write. A change not
// yet taken is replaced.
void log_switch_destination(std::FILE* file, bool system_log);
// Called by the writer before the entry it read from the slot: takes a
// pending destination that starts there.
void log_take_pending_destination(int slot);

void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// log_message for a client turned away: never lost without a trace, as a
// full queue counts it for the log thread to report.
void log_rejection(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What the log keeps: everything; start-up, shutdown, new clients, close
// reports and every error; or errors alone. The numbers are the positions
// of the LogLevel words.
enum log_level_kind : int {
    LOG_LEVEL_ALL = 0,
    LOG_LEVEL_CONNECTIONS = 1,
    LOG_LEVEL_ERRORS = 2,
};
// Any other number keeps everything.
void log_set_level(int level);
int log_level();
// The level of a message, told by its format.
int message_level(const char* format);
// Whether the current level keeps messages of this format.
bool level_keeps(const char* format);

// The 24-character time stamp, then a line feed and the terminator.
constexpr int TIME_STAMP_SIZE = 26;
void format_time_stamp(const std::tm& local, char out[TIME_STAMP_SIZE]);

// Body of the log thread (on the process queue); returns once
// log_writer_stop was called. After the entry that preceded messages the
// full queue dropped it writes how many were lost. Its argument, when not null, is a
// std::atomic<std::int32_t> that receives the thread's id, so that shutdown
// knows a writer runs.
void log_writer(void* thread_id_slot);
// After this returns the log thread starts no further entry. The wait is
// bounded by LOG_WRITER_STOP_WAIT_MS; false when the writer is still stuck
// in a write then, so its file must not be closed under it.
bool log_writer_stop();
