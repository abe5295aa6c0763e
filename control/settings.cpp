#include "control/settings.h"

#include "codepage/codepage.h"

settings_record settings;
option_values options;
process_state process;

void build_tables(settings_record& s) {
    // A set still in a reader's hands is never freed: kept sets live as
    // long as the process, and there are at most a few distinct ones.
    const translation_tables* fresh = keep_tables(make_tables(s.to_codepage.load(), codepage_data));
    s.tables.store(fresh, std::memory_order_release);
}
