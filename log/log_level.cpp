// Which messages a log level keeps. The level is chosen by the text of a
// message's format, so every caller keeps its one log_message call and a
// new message of a known kind needs no edit here.
#include <atomic>
#include <cstring>

#include "log/log.h"

namespace {

std::atomic<int> current_level{LOG_LEVEL_ALL};

// Parts of a format that make it an error or problem line: every failure,
// refusal and time-out.
constexpr const char* error_marks[] = {
    "Error", "error", "Problem", "problem", "Time-out", "rejected", "Gluk", "not found", "corrupt",
    "cut short", "Not enough", "not built", "Invalid", "not possible", "limits",
};
// Parts of a format that make it a connection line: start-up, shutdown, a
// new client and the close report.
constexpr const char* connection_marks[] = {
    "Startup :", "Main thread :", "New request from address", "Connection closed",
};

template <std::size_t N>
bool has_mark(const char* format, const char* const (&marks)[N]) {
    for (const char* mark : marks)
        if (std::strstr(format, mark) != nullptr) return true;
    return false;
}

}  // namespace

void log_set_level(int level) {
    current_level.store(level >= LOG_LEVEL_ALL && level <= LOG_LEVEL_ERRORS ? level : LOG_LEVEL_ALL,
                        std::memory_order_relaxed);
}

int log_level() { return current_level.load(std::memory_order_relaxed); }

int message_level(const char* format) {
    if (has_mark(format, error_marks)) return LOG_LEVEL_ERRORS;
    if (has_mark(format, connection_marks)) return LOG_LEVEL_CONNECTIONS;
    return LOG_LEVEL_ALL;
}

bool level_keeps(const char* format) {
    const int level = log_level();
    return level == LOG_LEVEL_ALL || message_level(format) >= level;
}
