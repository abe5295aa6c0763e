// The system's log (syslog): entries under the program's name, facility
// daemon, each with the process id.
#pragma once

// Opens the connection at once, so that the first entry needs no set-up.
void system_log_open(const char* identity);
// One informational entry; the text is never taken as a format.
void system_log_write(const char* text);
void system_log_close();
