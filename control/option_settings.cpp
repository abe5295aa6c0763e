/*
 * Copies options into the shared settings record and brings the cut modes and the search order
 * back into range. The limiting has to follow the copying, which takes those numbers as they are.
 */
#include "control/option_settings.h"

#include "codepage/codepage.h"
#include "control/settings.h"

namespace {

constexpr int MIN_CUT_MODE = -1;
// Mode 3 adds a charset to a Content-Type line; a META tag has none to add.
constexpr int MAX_MIME_CUT_MODE = 3;
constexpr int MAX_META_CUT_MODE = 2;
constexpr int MAX_SEARCH_ORDER = 4;

}  // namespace

void fill_settings_from_options() {
    settings.translate_all = options.AllTranslate;
    settings.translate_hex = options.HexTranslate;
    // The code pages go through conversions, a separate one for the client's side.
    settings.from_codepage = codepage_from_number(options.FromCharset);
    settings.to_codepage = client_codepage_from_number(options.ToCharset);
    settings.search_order = options.Order;
    settings.mime_cut_mode = options.ReplaceMime;
    settings.meta_cut_mode = options.ReplaceMeta;
    settings.lacking_mode = options.LackingCharacters;
}

void limit_mode_settings() {
    const auto cut = [](std::atomic<std::int32_t>& mode, int maximum) {
        // A META mode of 3 becomes -1, while a MIME mode of 3 stays.
        if (mode < MIN_CUT_MODE || mode > maximum) mode = -1;
    };
    cut(settings.mime_cut_mode, MAX_MIME_CUT_MODE);
    cut(settings.meta_cut_mode, MAX_META_CUT_MODE);
    if (settings.search_order < 0 || settings.search_order > MAX_SEARCH_ORDER) settings.search_order = 0;
}
