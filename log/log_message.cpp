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

void log_message(const char* format, ...) {
    if (!logging_is_on()) return;
    log_block block;
    std::memset(block.text, 0, sizeof block.text);
    std::va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts longer results to 127 characters and terminates them.
    const int length = std::vsnprintf(block.text, sizeof block.text, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    log_queue_put(process_log_queue(), block);
}
