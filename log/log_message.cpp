#include <atomic>
#include <cstdarg>
#include <cstring>

#include "log/log.h"

namespace {

std::atomic<std::FILE*> destination{nullptr};
std::atomic<bool> logging_on{false};

}  // namespace

void log_configure(std::FILE* log_file, bool on) {
    destination.store(log_file);
    logging_on.store(on);
}

bool logging_is_on() { return logging_on.load(); }

std::FILE* log_destination() { return destination.load(); }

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
