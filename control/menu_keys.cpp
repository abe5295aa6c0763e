/*
 * Turns one key press into a change of the settings record it is given. Code page keys store their
 * page directly, while the others flip a flag or step a mode through its cycle with the small
 * helpers. The result is true only for keys that choose the client's code page, even if that page
 * was already set.
 */
#include "codepage/codepage.h"
#include "codepage/stand_ins.h"
#include "control/console_menu.h"

namespace {

// Values from the configuration may lie outside the cycles; every key
// lands back inside them.
int next_search_order(int order) { return order < 0 || order > 3 ? 0 : order + 1; }

// -1, 1, 2, 3, -1, ...: "Cut all" is reachable only from the configuration.
int next_mime_cut_mode(int mode) {
    // A configured 3 is outside the cycle and goes to -1.
    if (mode < -1 || mode > 2) return -1;
    // From -1 the sum is 0, the "Cut all" mode, so 1 is taken instead.
    return mode + 1 == 0 ? 1 : mode + 1;
}

// -1, 0, 1, 2, -1, ...: here 0 is part of the cycle.
int next_meta_cut_mode(int mode) { return mode < -1 || mode > 1 ? -1 : mode + 1; }

// LACKING_QUESTION is the last mode and wraps to LACKING_ENTITY.
int next_lacking_mode(int mode) { return mode < LACKING_ENTITY || mode >= LACKING_QUESTION ? LACKING_ENTITY : mode + 1; }

// Any nonzero flag counts as on, so 5 becomes 0.
int toggled(int flag) { return flag == 0 ? 1 : 0; }

}  // namespace

bool apply_menu_key(int key, settings_record& s) {
    switch (key) {
        case '1': s.from_codepage = CODEPAGE_KOI8; return false;
        case '2': s.from_codepage = CODEPAGE_1251; return false;
        case '3': s.from_codepage = CODEPAGE_ISO88595; return false;
        case '4': s.from_codepage = CODEPAGE_USER; return false;
        case '5': s.from_codepage = CODEPAGE_866; return false;
        case 'U': case 'u': s.from_codepage = CODEPAGE_UTF8; return false;
        case '6': s.to_codepage = CODEPAGE_KOI8; return true;
        case '7': s.to_codepage = CODEPAGE_1251; return true;
        case '8': s.to_codepage = CODEPAGE_ISO88595; return true;
        case '9': s.to_codepage = CODEPAGE_USER; return true;
        case '0': s.to_codepage = CODEPAGE_866; return true;
        case 'V': case 'v': s.to_codepage = CODEPAGE_UTF8; return true;
        case 'R': case 'r': s.to_codepage = CODEPAGE_TRANSLIT; return true;
        case 'A': case 'a': s.translate_all = toggled(s.translate_all); return false;
        case 'H': case 'h': s.translate_hex = toggled(s.translate_hex); return false;
        // Order 4 is the last and goes back to 0.
        case 'P': case 'p': s.search_order = next_search_order(s.search_order); return false;
        case 'T': case 't': s.mime_cut_mode = next_mime_cut_mode(s.mime_cut_mode); return false;
        case 'Y': case 'y': s.meta_cut_mode = next_meta_cut_mode(s.meta_cut_mode); return false;
        case 'L': case 'l': s.lacking_mode = next_lacking_mode(s.lacking_mode); return false;
        case 'E': case 'e': s.exit_requested = 1; return false;
        default: return false;
    }
}
