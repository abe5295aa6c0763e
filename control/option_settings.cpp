#include "control/option_settings.h"

#include "codepage/codepage.h"
#include "control/settings.h"

namespace {

constexpr int MIN_CUT_MODE = -1;
constexpr int MAX_CUT_MODE = 2;
constexpr int MAX_SEARCH_ORDER = 4;

}  // namespace

void fill_settings_from_options() {
    settings.translate_all = options.AllTranslate;
    settings.translate_hex = options.HexTranslate;
    settings.from_codepage = codepage_from_number(options.FromCharset);
    settings.to_codepage = client_codepage_from_number(options.ToCharset);
    settings.search_order = options.Order;
    settings.mime_cut_mode = options.ReplaceMime;
    settings.meta_cut_mode = options.ReplaceMeta;
    settings.lacking_mode = options.LackingCharacters;
}

void limit_mode_settings() {
    const auto cut = [](std::atomic<std::int32_t>& mode) {
        if (mode < MIN_CUT_MODE || mode > MAX_CUT_MODE) mode = -1;
    };
    cut(settings.mime_cut_mode);
    cut(settings.meta_cut_mode);
    if (settings.search_order < 0 || settings.search_order > MAX_SEARCH_ORDER) settings.search_order = 0;
}
