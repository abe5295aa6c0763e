#include "control/settings.h"

#include "codepage/codepage.h"

settings_record settings;
option_values options;
process_state process;

static_assert(CLIENT_PAGE_COUNT == CODEPAGE_NAME_COUNT);

std::int32_t listener_page_of_port(const process_state& p, std::uint16_t port) {
    for (int i = 0; i < p.listener_count; ++i) {
        if (p.listeners[i].port == port) return p.listeners[i].page;
    }
    return -1;
}

void build_tables(settings_record& s) {
    for (int page = 0; page < CLIENT_PAGE_COUNT; ++page) {
        s.page_tables[page].store(keep_tables(make_tables(page, codepage_data)), std::memory_order_release);
    }
    // A set still in a reader's hands is never freed: kept sets live as
    // long as the process, and there are at most a few distinct ones.
    const translation_tables* fresh = keep_tables(make_tables(s.to_codepage.load(), codepage_data));
    s.tables.store(fresh, std::memory_order_release);
}
