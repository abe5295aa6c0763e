/*
 * Draws the console status screen as formatted text on a given stream. draw_status_screen picks
 * one of two colour tables and passes it to helpers that print the current values and the keys, so
 * the same format strings serve with and without colour. Numeric settings become words through a
 * bounds-checked lookup, which gives "?" for a value outside its table. The settings are only read
 * here.
 */
#include <algorithm>
#include <array>

#include "codepage/codepage.h"
#include "control/console_menu.h"

namespace {

constexpr int COLOR_COUNT = 6;
// The drawing code uses these entries by fixed index, c[0] to c[5], so their order must stay and
// no_colors must keep the same length.
constexpr std::array<const char*, COLOR_COUNT> ansi_colors = {
    "\x1b[0;37;40m",                 // normal: ends every highlighted piece
    "\x1b[H\x1b[2J\x1b[1;32;40m",    // clear the screen, start the banner
    "\x1b[1;37;40m",                 // current values
    "\x1b[1;36;40m",                 // the keys heading
    "\x1b[1;33;40m",                 // the two code-page headings
    "\x1b[1;37;42m",                 // key characters
};
// Empty strings and not null pointers, because each entry is printed with %s.
constexpr std::array<const char*, COLOR_COUNT> no_colors = {"", "", "", "", "", ""};

// Indexed by search order, 0 to 4.
constexpr std::array<const char*, 5> search_order_labels = {
    "Ignore headers", "Look in MIME-header only", "Look in META only", "Look in MIME-header then META",
    "Look in META then MIME-header"};

// Indexed by the cut mode plus one: -1 .. 2.
constexpr std::array<const char*, 4> cut_mode_labels = {"Pass w/o changes", "Cut all", "Replace charset",
                                                        "Cut only '; charset=xxx'"};
// The Content-Type line has one mode more than the META tag.
constexpr const char* DECLARE_CHARSET_LABEL = "Replace charset, add if none";
// As a plain cut mode, 3 would give index 4, past the four labels, and show as "?".
constexpr int DECLARE_CHARSET_MODE = 3;

// Indexed by lacking_mode.
constexpr std::array<const char*, 3> lacking_mode_labels = {"&#N; in HTML and XML, else stand-in",
                                                            "Stand-in, else '?'", "Always '?'"};

constexpr const char* UNKNOWN_LABEL = "?";

// The bound is the table's own length, so a label added to a table is reachable without changing
// another constant.
template <std::size_t N>
const char* label_at(const std::array<const char*, N>& labels, long index) {
    return index >= 0 && static_cast<std::size_t>(index) < N ? labels[static_cast<std::size_t>(index)]
                                                              : UNKNOWN_LABEL;
}

}  // namespace

const char* search_order_label(int search_order) { return label_at(search_order_labels, search_order); }
// Mode -1 gives index 0 and mode 2 gives index 3. Widening before the addition keeps the largest
// int from overflowing where long is wider than int.
const char* cut_mode_label(int cut_mode) { return label_at(cut_mode_labels, static_cast<long>(cut_mode) + 1); }
const char* mime_cut_mode_label(int cut_mode) {
    return cut_mode == DECLARE_CHARSET_MODE ? DECLARE_CHARSET_LABEL : cut_mode_label(cut_mode);
}
const char* codepage_label(int codepage) { return label_at(charset_names, codepage); }
const char* lacking_mode_label(int mode) { return label_at(lacking_mode_labels, mode); }

namespace {

// %.*s takes the length as an int argument, so the address views need no terminating null.
constexpr const char* PLACES_FORMAT = "Listening on %.*s, upstream %.*s\n";
// The visible text of PLACES_FORMAT without its two addresses.
constexpr int PLACES_TEXT_WIDTH = 24;
// Eight groups of four hex digits with seven colons make 39; two brackets, a colon and five port
// digits bring it to 47.
constexpr int LISTEN_WIDTH_LIMIT = 47;  // the longest IPv6 address with its port

// The Listen lines' listeners, each with its page, on a row of their own.
constexpr const char* MORE_LISTENERS_FORMAT = "Also listening on %.*s\n";
// Must equal the length of "Also listening on ", and changes with that text.
constexpr int MORE_LISTENERS_TEXT_WIDTH = 18;

// The limit must not be negative: converted to size_t it would become huge and cut nothing.
int width_of(std::string_view text, int limit) {
    return static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(limit)));
}

void draw_places(std::FILE* out, const screen_places& places) {
    const int listen = width_of(places.listen, LISTEN_WIDTH_LIMIT);
    // The upstream text gets the columns the listening address leaves. With a listen text of 14
    // characters, 24 + 14 = 38 are taken; at most it is 24 + 47 = 71, so SCREEN_COLUMNS must not
    // be below that.
    const int upstream = width_of(places.upstream, SCREEN_COLUMNS - PLACES_TEXT_WIDTH - listen);
    std::fprintf(out, PLACES_FORMAT, listen, places.listen.data(), upstream, places.upstream.data());
    if (places.more_listeners.empty()) return;
    const int more = width_of(places.more_listeners, SCREEN_COLUMNS - MORE_LISTENERS_TEXT_WIDTH);
    std::fprintf(out, MORE_LISTENERS_FORMAT, more, places.more_listeners.data());
}

void draw_current_values(std::FILE* out, const std::array<const char*, COLOR_COUNT>& c, const settings_record& s) {
    std::fprintf(out, "Current translation : %s%s%s <-> %s%s %s %s%s\n", c[2], codepage_label(s.from_codepage),
                 c[0], c[2], codepage_label(s.to_codepage), s.translate_all != 0 ? "(All bytes)" : "(Text only)",
                 s.translate_hex != 0 ? "(Hex chars)" : "(No hex)", c[0]);
    std::fprintf(out, "\tSearch substring '; charset=xxx' option : %s%s%s\n", c[2],
                 search_order_label(s.search_order), c[0]);
    // The two values need different label functions, as mode 3 has a meaning for the MIME header
    // only.
    std::fprintf(out, "\tCut from MIME-header option : %s%s%s\n\tCut from META (with Content-Type) : %s%s%s\n", c[2],
                 mime_cut_mode_label(s.mime_cut_mode), c[0], c[2], cut_mode_label(s.meta_cut_mode), c[0]);
    std::fprintf(out, "\tThe client's codepage lacks : %s%s%s\n", c[2], lacking_mode_label(s.lacking_mode), c[0]);
}

// Four code page keys to a row, so that both lists fit beside the values.
void draw_codepage_keys(std::FILE* out, const std::array<const char*, COLOR_COUNT>& c) {
    std::fprintf(out, "%s\t\tKeys :%s\n%sTranslate from (server's codepage) :%s\n", c[3], c[0], c[4], c[0]);
    // The key characters here and below are written by hand and must agree with the cases in
    // apply_menu_key. Each key takes a c[5], c[0] pair, so a new one needs two more arguments.
    std::fprintf(out, "\t%s1%s From KOI-8\t%s2%s From CP 1251\t%s3%s From ISO-8859-5\t%s5%s From CP 866\n", c[5],
                 c[0], c[5], c[0], c[5], c[0], c[5], c[0]);
    std::fprintf(out, "\t%s4%s From your codepage\t%sU%s From UTF-8\n", c[5], c[0], c[5], c[0]);
    std::fprintf(out, "%sTranslate to (client's codepage) :%s\n", c[4], c[0]);
    std::fprintf(out, "\t%s6%s To KOI-8\t%s7%s To CP 1251\t%s8%s To ISO-8859-5\t%s0%s To 866\n", c[5], c[0], c[5],
                 c[0], c[5], c[0], c[5], c[0]);
    std::fprintf(out, "\t%s9%s To your codepage\t%sV%s To UTF-8\t%sR%s To Latin letters\n", c[5], c[0], c[5], c[0],
                 c[5], c[0]);
}

}  // namespace

void draw_status_screen(std::FILE* out, int ansi, const settings_record& s, const screen_places& places) {
    // Both tables have the same type, so the reference binds to one of them without a copy.
    const auto& c = ansi != 0 ? ansi_colors : no_colors;
    // Output errors are ignored: the menu goes on either way.
    std::fprintf(out, "%sValtro Proxy version %s (%s) by Demrik%s\n", c[1], MENU_VERSION, MENU_BUILD, c[0]);
    // The places come after the banner because its colour string clears the screen and would wipe
    // out earlier text.
    draw_places(out, places);
    draw_current_values(out, c, s);
    draw_codepage_keys(out, c);
    std::fprintf(out, "%sA%s Translate all\n%sH%s Translate hex chars in requests\n", c[5], c[0], c[5], c[0]);
    std::fprintf(out, "%sP%s Change search order for substring '; charset=xxx'\n", c[5], c[0]);
    std::fprintf(out, "%sT%s Change 'Cut from MIME-header' option\n", c[5], c[0]);
    std::fprintf(out, "%sY%s Change 'Cut from META' option\n", c[5], c[0]);
    std::fprintf(out, "%sL%s Change 'Lacking characters' option\n", c[5], c[0]);
    std::fprintf(out, "%sE%s Exit program\n", c[5], c[0]);
    // The prompt has no newline and nothing here flushes the stream; that is left to the caller.
    std::fprintf(out, "\t\tYour choice : ");
}
