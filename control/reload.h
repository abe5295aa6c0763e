// Reading the configuration file again while the program runs (on the
// reload signal): what may change takes effect for the traffic that
// follows, what may not is named in the log and keeps its value, and the
// log file is opened anew, so a log renamed or deleted by its rotation is
// recreated.
#pragma once

// The reload signal's handler; the number is unused.
void reload_configuration(int signal_number);
