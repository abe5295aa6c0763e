/*
 * Reads the configuration file again while the program runs and takes over what can change without
 * a restart. The file is parsed into a fresh record, so a faulty one leaves the options in force
 * untouched. take_changes compares the two records through the field tables, copies the live
 * differences and logs the fixed ones as kept. Live changes then pass into the settings record,
 * and the log is reopened whether or not the file could be read.
 */
#include "control/reload.h"

#include <array>
#include <cstdio>
#include <string>
#include <strings.h>

#include "control/config.h"
#include "control/option_settings.h"
#include "control/settings.h"
#include "log/log.h"
#include "platform/thread.h"

namespace {

// Live: the settings record carries it and new connections read it from
// there (or it is read only here and at a stop). Fixed: it is built into
// the listening socket, the relay mode or start-up's own records.
enum class option_change { live, fixed };

// A pointer to member names the field without naming a record, so one row serves to compare the
// fresh options with the current ones and to copy between them.
struct number_option {
    const char* name;
    std::int32_t option_values::* field;
    option_change change;
};

struct text_option {
    const char* name;
    std::string option_values::* field;
    option_change change;
};

using ov = option_values;
constexpr option_change LIVE = option_change::live;
constexpr option_change FIXED = option_change::fixed;

// An option without a row here or in text_options is parsed into a scratch variable, and its
// changes go unnoticed. LIVE is right only if the running program picks the new value up, through
// fill_settings_from_options or by reading the option when it is used, as stop_gracefully does
// with ShutdownTimeout.
constexpr std::array number_options = {
    number_option{"Port", &ov::Port, FIXED},
    number_option{"ProxyPort", &ov::ProxyPort, FIXED},
    number_option{"AllTranslate", &ov::AllTranslate, LIVE},
    number_option{"HexTranslate", &ov::HexTranslate, LIVE},
    number_option{"FromCharset", &ov::FromCharset, LIVE},
    number_option{"ToCharset", &ov::ToCharset, LIVE},
    number_option{"Order", &ov::Order, LIVE},
    number_option{"ReplaceMime", &ov::ReplaceMime, LIVE},
    number_option{"ReplaceMeta", &ov::ReplaceMeta, LIVE},
    number_option{"Ansi", &ov::Ansi, FIXED},
    number_option{"Unattended", &ov::Unattended, FIXED},
    number_option{"SendBuffer", &ov::SendBuffer, FIXED},
    number_option{"ReceiveBuffer", &ov::ReceiveBuffer, FIXED},
    number_option{"Linger", &ov::Linger, FIXED},
    number_option{"LingerTime", &ov::LingerTime, FIXED},
    number_option{"MaxThreads", &ov::MaxThreads, FIXED},
    number_option{"InputQueue", &ov::InputQueue, FIXED},
    number_option{"OneThread", &ov::OneThread, FIXED},
    number_option{"CutAlive", &ov::CutAlive, FIXED},
    number_option{"FastDetectHeader", &ov::FastDetectHeader, FIXED},
    number_option{"LosslessSingleByte", &ov::LosslessSingleByte, FIXED},
    number_option{"ReplaceHost", &ov::ReplaceHost, FIXED},
    number_option{"MultiHomed", &ov::MultiHomed, FIXED},
    number_option{"ProxyTls", &ov::ProxyTls, FIXED},
    number_option{"ProxyTlsVerify", &ov::ProxyTlsVerify, FIXED},
    number_option{"RequestTimeout", &ov::RequestTimeout, FIXED},
    number_option{"HeadLimit", &ov::HeadLimit, FIXED},
    number_option{"IdleTimeout", &ov::IdleTimeout, FIXED},
    number_option{"LackingCharacters", &ov::LackingCharacters, LIVE},
    number_option{"ShutdownTimeout", &ov::ShutdownTimeout, LIVE},
    number_option{"StatusPort", &ov::StatusPort, FIXED},
    number_option{"Forward", &ov::Forward, FIXED},
    number_option{"ForwardTls", &ov::ForwardTls, FIXED},
    number_option{"ForwardTlsMemory", &ov::ForwardTlsMemory, FIXED},
};

// Log is the one live text: reopen_log reads it after the changes are taken.
constexpr std::array text_options = {
    text_option{"Proxy", &ov::Proxy, FIXED},
    text_option{"Log", &ov::Log, LIVE},
    text_option{"HostName", &ov::HostName, FIXED},
    text_option{"HostIp", &ov::HostIp, FIXED},
    text_option{"UserCharset", &ov::UserCharset, FIXED},
    text_option{"ProxyCaFile", &ov::ProxyCaFile, FIXED},
    text_option{"ProxyServerName", &ov::ProxyServerName, FIXED},
    text_option{"StatusAddress", &ov::StatusAddress, FIXED},
    text_option{"AllowFrom", &ov::AllowFrom, FIXED},
    text_option{"ForwardAllow", &ov::ForwardAllow, FIXED},
    text_option{"ForwardConnect", &ov::ForwardConnect, FIXED},
    text_option{"Listen", &ov::Listen, FIXED},
    text_option{"ClientPage", &ov::ClientPage, FIXED},
};

// What start-up makes of values the file leaves open, so that a value
// compares with the one in force.
void as_start_up_leaves(option_values& o) {
    // A 2 leaves the choice to AllTranslate: 0 there gives 1, anything else gives 0. Compared
    // unresolved, a 2 in the file would differ from the value in force and be logged as a change
    // at every reload.
    if (o.ReplaceHost == 2) o.ReplaceHost = o.AllTranslate == 0 ? 1 : 0;
    if (o.ProxyTls != 0 && o.ProxyServerName.empty()) o.ProxyServerName = o.Proxy;
}

// A row of the keyword table aimed at the same field of another record; a
// row for a field unknown here writes into a scratch variable.
config_keyword aimed_at(const config_keyword& row, option_values& into) {
    // Static, because the returned row still points at them after the call. What is parsed into
    // them is never read.
    static std::int32_t scratch_number;
    static std::string scratch_text;
    config_keyword aimed = row;
    // The scratch target comes first and a matching field replaces it below, so no row is left
    // pointing into the options in force. Null targets stay null.
    if (row.number_target != nullptr) aimed.number_target = &scratch_number;
    if (row.text_target != nullptr) aimed.text_target = &scratch_text;
    for (const number_option& o : number_options) {
        // The match is by address: it finds the field whose place in options is the row's own
        // target.
        if (row.number_target == &(options.*o.field)) aimed.number_target = &(into.*o.field);
    }
    for (const text_option& o : text_options) {
        if (row.text_target == &(options.*o.field)) aimed.text_target = &(into.*o.field);
    }
    return aimed;
}

// Reads the file into the record; the failing line, or 0.
int read_options_into(const char* name, option_values& into) {
    std::FILE* file = std::fopen(name, "r");
    // -1 is no line number, but it is not 0 either, so the caller handles a file that cannot be
    // opened like a faulty one.
    if (file == nullptr) return -1;
    // The rows are redirected in a copy; config_keywords itself keeps pointing at options for its
    // other users.
    std::array<config_keyword, CONFIG_KEYWORD_COUNT> table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = aimed_at(config_keywords[i], into);
    const int line = parse_config(file, table.data(), static_cast<int>(table.size()));
    std::fclose(file);
    return line;
}

void report_kept(const char* name) {
    log_message("Thread %d : Reload : %s cannot change while running, it keeps its value .", current_thread_id(),
                name);
}

// Takes the live changes into options and names the fixed ones; true
// when something live changed.
bool take_changes(option_values& fresh) {
    // A reference and not a copy, so the old value has to be logged before the assignment replaces
    // it.
    const option_values& current = options;
    // Has to come before the comparisons, which expect both records in their resolved form.
    as_start_up_leaves(fresh);
    bool changed = false;
    for (const number_option& o : number_options) {
        if (fresh.*o.field == current.*o.field) continue;
        // The options keep the old value, so the same difference is reported again at each reload
        // until the file agrees with it.
        if (o.change == FIXED) {
            report_kept(o.name);
            continue;
        }
        log_message("Thread %d : Reload : %s changed from %d to %d .", current_thread_id(), o.name,
                    static_cast<int>(current.*o.field), static_cast<int>(fresh.*o.field));
        options.*o.field = fresh.*o.field;
        changed = true;
    }
    for (const text_option& o : text_options) {
        if (fresh.*o.field == current.*o.field) continue;
        if (o.change == FIXED) {
            report_kept(o.name);
            continue;
        }
        log_message("Thread %d : Reload : %s changed from '%s' to '%s' .", current_thread_id(), o.name,
                    (current.*o.field).c_str(), (fresh.*o.field).c_str());
        options.*o.field = fresh.*o.field;
        changed = true;
    }
    return changed;
}

// The null device names count as standard error here and are not opened as files. Case does not
// matter.
bool names_standard_error(const std::string& name) {
    return strcasecmp(name.c_str(), "stderr") == 0 || strcasecmp(name.c_str(), "nul") == 0 ||
           strcasecmp(name.c_str(), "null") == 0 || strcasecmp(name.c_str(), "/dev/null") == 0;
}

// The log file is opened anew even when its name stayed: after a rotation
// the old name is a new file.
void reopen_log() {
    // A reload does not turn logging on when it is off.
    if (!logging_is_on()) return;
    if (strcasecmp(options.Log.c_str(), "syslog") == 0) {
        log_switch_destination(nullptr, true);
        return;
    }
    if (names_standard_error(options.Log)) {
        // With the screen shown the log stays beside it.
        if (options.Unattended != 0) log_switch_destination(stderr, false);
        return;
    }
    // Opened for appending, so a file that kept its name keeps its lines. The new file is opened
    // before the switch, so a failure leaves the present log in use.
    std::FILE* file = std::fopen(options.Log.c_str(), "a");
    if (file == nullptr) {
        log_message("Thread %d : Reload : cannot open log file '%s', the log stays where it was .",
                    current_thread_id(), options.Log.c_str());
        return;
    }
    log_switch_destination(file, false);
}

void apply_live_options() {
    // Remembered before the refill overwrites it, to tell below whether the client's code page
    // changed.
    const std::int32_t client_page = settings.to_codepage.load();
    fill_settings_from_options();
    limit_mode_settings();
    // The tables are rebuilt only for a different client code page; a change of the other live
    // options leaves them as they are.
    if (settings.to_codepage.load() != client_page) build_tables(settings);
}

}  // namespace

void reload_configuration(int) {
    const int thread = current_thread_id();
    if (process.config_file.empty()) {
        // Logged after the change, so that it opens the new file.
        reopen_log();
        log_message("Thread %d : Reload : started without a configuration file, the log is opened anew .", thread);
        return;
    }
    // Local to this call: on an error it is dropped and nothing of it has reached options.
    option_values fresh;
    const int line = read_options_into(process.config_file.c_str(), fresh);
    if (line != 0) {
        log_message("Thread %d : Reload : error in config file %s (line %d), nothing changed .", thread,
                    process.config_file.c_str(), line);
        // options.Log is unchanged on this path, but the reopening still serves a rotation. The
        // error line above goes to the old log.
        reopen_log();
        return;
    }
    // The changes are taken before the log is reopened, because reopen_log uses the new Log value.
    // The change messages therefore go to the old log and the closing line to the new one.
    if (take_changes(fresh)) apply_live_options();
    reopen_log();
    log_message("Thread %d : Reload : config file %s read .", thread, process.config_file.c_str());
}
