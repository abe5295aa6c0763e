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

// Clears the screen and homes the cursor; with colours the banner's own
// colour text does it.
constexpr const char* CLEAR_AND_HOME = "\x1b[H\x1b[2J";

}  // namespace

void console_menu(int ansi, settings_record& s) {
    if (options.Unattended != 0) idle_for_ever();
    raw_keys keys;
    // The first drawing leaves what start-up wrote above it in view.
    const bool clear_before_redraw = ansi == 0 && output_on_terminal();
    const std::string listen = process.listen_text_v6.empty() ? process.listen_text
                                                              : process.listen_text + ", " + process.listen_text_v6;
    const screen_places places{listen, process.upstream_text, process.more_listen_text};
    for (bool first = true;; first = false) {
        if (clear_before_redraw && !first) std::fputs(CLEAR_AND_HOME, stdout);
        draw_status_screen(stdout, ansi, s, places);
        std::fflush(stdout);
        const int key = terminal_read_char();
        if (ansi == 0) std::fputs("\n", stdout);
        if (key < 0) idle_for_ever();
        if (apply_menu_key(key, s)) build_tables(s);
        if (s.exit_requested != 0) return;
    }
}
