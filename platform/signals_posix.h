// The handled signals as a POSIX signal set, for the thread start.
#pragma once

#include <csignal>

sigset_t shutdown_signal_set();
