// The console status screen and its one-key menu.
#pragma once

#include <cstdio>
#include <string_view>

#include "control/settings.h"

#ifndef VALTRO_VERSION
#error "VALTRO_VERSION must give the program's version"
#endif

constexpr const char* MENU_VERSION = VALTRO_VERSION;
constexpr const char* MENU_BUILD = "Linux, C++20";

// Labels for values that may come from the configuration unchecked: an
// unknown value gives "?".
const char* search_order_label(int search_order);
const char* cut_mode_label(int cut_mode);
const char* mime_cut_mode_label(int cut_mode);
const char* codepage_label(int codepage);
const char* lacking_mode_label(int mode);

// The screen is laid out for a terminal of 80 columns and 24 rows: no row
// is wider than this, and the drawing, prompt included, takes fewer rows.
constexpr int SCREEN_COLUMNS = 79;
constexpr int SCREEN_ROWS = 24;

// Where the relay listens and where it relays, as the screen shows them.
struct screen_places {
    std::string_view listen;    // address:port of the listening socket
    std::string_view upstream;  // host:port requests go to
    std::string_view more_listeners{};  // the Listen lines' listeners and their pages; empty: no row for them
};

// Writes the rows of the status screen, prompt included; colour
// sequences only when ansi is nonzero. An address too long for its row is
// cut.
void draw_status_screen(std::FILE* out, int ansi, const settings_record& s, const screen_places& places);

// Applies one key (a byte 0..255, or -1 for none) to the settings; true
// when the client's code page was set and the tables must be rebuilt.
bool apply_menu_key(int key, settings_record& s);

// Runs the menu on the main thread; returns only after the E key. With
// options.Unattended set, or once standard input has ended, it idles for
// ever in 10-second sleeps. On a terminal each drawing after the first
// replaces the one before (cleared, from the top left), with or without
// colours.
void console_menu(int ansi, settings_record& s);
