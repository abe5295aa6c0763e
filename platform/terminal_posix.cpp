/*
 * Switches standard input to single-key reading and puts the old settings back, with an atomic
 * flag telling whether there are saved settings to restore.
 */
#include "platform/terminal.h"

#include <atomic>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace {

termios saved_state;
std::atomic<bool> state_saved{false};

}  // namespace

bool terminal_enter_raw_mode() {
    // Refusing a second entry keeps the changed settings from overwriting the saved ones.
    if (state_saved.load() || isatty(STDIN_FILENO) == 0) return false;
    if (tcgetattr(STDIN_FILENO, &saved_state) != 0) return false;
    termios keys = saved_state;
    // Echo and the interrupt keys stay as they were; only line editing goes.
    keys.c_lflag &= static_cast<tcflag_t>(~ICANON);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // Set before the switch, so that a restore from another thread already finds the saved state.
    state_saved.store(true);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) {
        state_saved.store(false);
        return false;
    }
    return true;
}

void terminal_restore() {
    // The exchange lets just one of several callers restore.
    if (state_saved.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &saved_state);
}

int terminal_read_char() {
    unsigned char key = 0;
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, &key, 1);
        // The byte is unsigned, so 0xFF returns 255 and not -1.
        if (got == 1) return key;
        if (got < 0 && errno == EINTR) continue;
        return -1;
    }
}

bool output_and_errors_on_terminal() { return isatty(STDOUT_FILENO) != 0 && isatty(STDERR_FILENO) != 0; }
bool output_on_terminal() { return isatty(STDOUT_FILENO) != 0; }
