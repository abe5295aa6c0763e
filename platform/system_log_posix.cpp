/*
 * Forwards text to syslog over a connection opened up front.
 */
#include "platform/system_log.h"

#include <syslog.h>

// openlog keeps the pointer, so identity must stay valid while logging goes on.
void system_log_open(const char* identity) { openlog(identity, LOG_PID | LOG_NDELAY, LOG_DAEMON); }

void system_log_write(const char* text) { syslog(LOG_INFO, "%s", text); }

void system_log_close() { closelog(); }
