#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "platform/system_log.h"

namespace {

constexpr const char* SYSTEM_LOG_IDENTITY = "valtro";

std::atomic<std::FILE*> destination{nullptr};
std::atomic<bool> logging_on{false};
std::atomic<bool> to_system_log{false};

// A destination handed over but not yet taken by the writer.
struct pending_destination {
    std::FILE* file = nullptr;
    bool system_log = false;
    int first_slot = 0;  // the queue slot of the first message it takes
};

std::mutex pending_lock;
pending_destination pending;
// Checked by the writer before each entry without the lock.
std::atomic<bool> change_pending{false};

void close_unless_standard(std::FILE* file) {
    if (file != nullptr && file != stderr && file != stdout) std::fclose(file);
}

}  // namespace

void log_configure(std::FILE* log_file, bool on) {
    destination.store(log_file);
    logging_on.store(on);
}

bool logging_is_on() { return logging_on.load(); }

std::FILE* log_destination() { return destination.load(); }

bool log_uses_system_log() { return to_system_log.load(); }

void log_switch_destination(std::FILE* file, bool system_log) {
    std::lock_guard<std::mutex> hold(pending_lock);
    if (change_pending.load() && pending.file != file) close_unless_standard(pending.file);
    pending = {file, system_log, log_queue_next_slot(process_log_queue())};
    change_pending.store(true);
}

void log_take_pending_destination(int slot) {
    if (!change_pending.load()) return;
    std::lock_guard<std::mutex> hold(pending_lock);
    // Messages the queue held before the change still belong to the old
    // destination; the queue never holds a whole turn, so the slot is met
    // by the first message after the change.
    if (slot != pending.first_slot) return;
    change_pending.store(false);
    std::FILE* old = destination.load();
    if (old != pending.file) close_unless_standard(old);
    if (pending.system_log && !to_system_log.load()) system_log_open(SYSTEM_LOG_IDENTITY);
    if (!pending.system_log && to_system_log.load()) system_log_close();
    destination.store(pending.file);
    to_system_log.store(pending.system_log);
}

namespace {

// False when nothing is to be queued: logging is off, the level leaves the
// message out, or it could not be formatted.
bool format_block(log_block& block, const char* format, std::va_list arguments) {
    if (!logging_is_on() || !level_keeps(format)) return false;
    std::memset(block.text, 0, sizeof block.text);
    // vsnprintf cuts longer results to 127 characters and terminates them.
    return std::vsnprintf(block.text, sizeof block.text, format, arguments) >= 0;
}

}  // namespace

void log_message(const char* format, ...) {
    log_block block;
    std::va_list arguments;
    va_start(arguments, format);
    const bool formatted = format_block(block, format, arguments);
    va_end(arguments);
    if (formatted) log_queue_put(process_log_queue(), block);
}

void log_rejection(const char* format, ...) {
    log_block block;
    std::va_list arguments;
    va_start(arguments, format);
    const bool formatted = format_block(block, format, arguments);
    va_end(arguments);
    if (formatted) log_queue_put_rejection(process_log_queue(), block);
}
