#include "control/console_menu.h"

#include "codepage/codepage.h"
#include "platform/terminal.h"
#include "platform/thread.h"

namespace {

[[noreturn]] void idle_for_ever() {
    terminal_restore();
    for (;;) sleep_seconds(10);
}

// Puts the terminal back however the menu is left.
struct raw_keys {
    raw_keys() { terminal_enter_raw_mode(); }
    ~raw_keys() { terminal_restore(); }
    raw_keys(const raw_keys&) = delete;
    raw_keys& operator=(const raw_keys&) = delete;
};

}  // namespace

void console_menu(int ansi, settings_record& s) {
    if (options.Unattended != 0) idle_for_ever();
    raw_keys keys;
    for (;;) {
        draw_status_screen(stdout, ansi, s);
        std::fflush(stdout);
        const int key = terminal_read_char();
        if (ansi == 0) std::fputs("\n", stdout);
        if (key < 0) idle_for_ever();
        if (apply_menu_key(key, s)) build_tables(s);
        if (s.exit_requested != 0) return;
    }
}
