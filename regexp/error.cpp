#include "regexp/error_hook.h"
#include "regexp/regexp.h"

namespace {
thread_local const char* last_error = nullptr;
}

// Callers report failures in their own words; the engine only keeps the
// message for inspection.
void regexp_error(const char* message) { last_error = message; }

const char* regexp_last_error() { return last_error; }

void regexp_reset_last_error() { last_error = nullptr; }
