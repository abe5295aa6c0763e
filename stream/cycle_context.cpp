/*
 * Gathers settings, options and process values into one cycle_context, whose target page can then
 * be switched for a client. take_cycle_context starts with the menu's page and tables and also
 * loads the table pointer of every client page. use_client_page picks among those pointers without
 * reading the settings again.
 */
#include "stream/cycle_context.h"

cycle_context take_cycle_context(const settings_record& s) {
    cycle_context c;
    c.tables = s.current_tables();
    c.from_codepage = s.from_codepage.load(std::memory_order_relaxed);
    c.to_codepage = s.to_codepage.load(std::memory_order_relaxed);
    c.translate_all = s.translate_all.load(std::memory_order_relaxed) != 0;
    c.translate_hex = s.translate_hex.load(std::memory_order_relaxed) != 0;
    c.mime_cut_mode = s.mime_cut_mode.load(std::memory_order_relaxed);
    c.meta_cut_mode = s.meta_cut_mode.load(std::memory_order_relaxed);
    c.search_order = s.search_order.load(std::memory_order_relaxed);
    const std::int32_t lacking = s.lacking_mode.load(std::memory_order_relaxed);
    // The stored number is cast only when it is one of these two; any other becomes
    // LACKING_ENTITY.
    c.lacking = lacking == LACKING_STANDIN || lacking == LACKING_QUESTION ? static_cast<lacking_mode>(lacking)
                                                                          : LACKING_ENTITY;
    c.cut_alive = options.CutAlive != 0;
    c.head_limit = options.HeadLimit;
    c.replace_host = options.ReplaceHost == 1;
    c.fast_detect_header = options.FastDetectHeader != 0;
    c.lossless_single_byte = options.LosslessSingleByte != 0;
    c.host_line = process.host_line;
    c.user_charset_label = options.UserCharset;
    c.text_types = options.TextTypes;
    c.upstream_origin = process.upstream_origin;
    c.relay_origin = process.relay_origin;
    c.relay_ip_origin = process.relay_ip_origin;
    c.site_origin = process.site_origin;
    c.forward_links = options.Forward != 0 && options.ForwardTls != FORWARD_TLS_NEVER;
    // Kept apart because use_client_page overwrites to_codepage and tables and needs these to
    // return to.
    c.menu_page = c.to_codepage;
    c.menu_tables = c.tables;
    for (int page = 0; page < CLIENT_PAGE_COUNT; ++page) {
        // Acquire makes a table's contents visible here if its pointer was stored with release.
        c.page_tables[page] = s.page_tables[page].load(std::memory_order_acquire);
    }
    c.page_rules = process.page_rules;
    return c;
}

// A page out of range, such as -1, or one without tables falls back to the menu's. Page and tables
// are set together so that they stay a matching pair.
void use_client_page(cycle_context& c, std::int32_t page) {
    const translation_tables* own = page >= 0 && page < CLIENT_PAGE_COUNT ? c.page_tables[page] : nullptr;
    c.to_codepage = own != nullptr ? page : c.menu_page;
    c.tables = own != nullptr ? own : c.menu_tables;
}
