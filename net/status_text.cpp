/*
 * Turns a snapshot of the traffic counters into the two texts the status port sends.
 * read_status_numbers copies the shared counters into a plain struct; metrics_text and
 * status_page_utf8 format that struct without touching a counter, so texts built from the same
 * snapshot agree. The metrics text is plain ASCII, while the page is built in UTF-8 and relies on
 * in_codepage to bring its bytes in line with the charset it declares. No state is kept between
 * calls.
 */
#include "net/status_text.h"

#include <cinttypes>
#include <cstdio>

#include "codepage/translit.h"
#include "codepage/unicode_pages.h"

namespace {

struct metric_sample {
    const char* labels;  // "" or {name="value"}
    std::uint64_t value;
};

// Writes one metric family: the HELP and TYPE lines once, then a line for each sample. The format
// wants all lines of a metric in one group, so samples that differ only by label go in one call.
// Strings are copied unescaped; help must hold no line break, and labels bring their own braces
// and quotes.
void append_metric(std::string& out, const char* name, const char* type, const char* help,
                   std::initializer_list<metric_sample> samples) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    for (const metric_sample& s : samples) {
        // The largest 64-bit value has 20 digits; with the space, the line feed and the terminator
        // that makes 23 bytes, so nothing is cut.
        char value[32];
        std::snprintf(value, sizeof value, " %" PRIu64 "\n", s.value);
        out += name;
        out += s.labels;
        out += value;
    }
}

// The label goes into the HTML as it is, so it must hold no markup characters.
void append_row(std::string& out, const char* label, std::uint64_t value) {
    char number[32];
    std::snprintf(number, sizeof number, "%" PRIu64, value);
    out += "<tr><td>";
    out += label;
    out += "</td><td align=\"right\">";
    out += number;
    out += "</td></tr>\n";
}

// The character of a two-byte UTF-8 sequence; 0 when the bytes are not one.
char32_t two_byte_character(unsigned char lead, unsigned char next) {
    if ((lead & 0xE0) != 0xC0 || (next & 0xC0) != 0x80) return 0;
    // The lead byte gives the upper five bits and the next byte the lower six: D0 A1 becomes (0x10
    // << 6) | 0x21 = 0x421, the Cyrillic capital Es.
    return static_cast<char32_t>(((lead & 0x1F) << 6) | (next & 0x3F));
}

std::string in_latin_letters(const std::string& utf8) {
    // Sized for the worst case, TRANSLIT_TEXT_MAX bytes out for each byte in; the extra byte keeps
    // the buffer non-empty for an empty text.
    std::string out(utf8.size() * TRANSLIT_TEXT_MAX + 1, '\0');
    utf8_state u;
    const conversion_result r = utf8_to_translit(u, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                                                 static_cast<int>(out.size()), LACKING_ENTITY);
    // Cuts off the unused zero bytes, which would otherwise be sent as part of the page.
    out.resize(static_cast<std::size_t>(r.produced));
    return out;
}

}  // namespace

// The transliteration page is tested first because it has a converter of its own instead of a
// lookup in unicode_pages. A number outside that table returns the text unchanged.
std::string in_codepage(const std::string& utf8, int codepage) {
    if (codepage == CODEPAGE_TRANSLIT) return in_latin_letters(utf8);
    if (codepage < 0 || codepage >= CODEPAGE_COUNT) return utf8;
    const unicode_page& page = unicode_pages[static_cast<std::size_t>(codepage)];
    std::string out;
    // Each round appends one byte and consumes one or two, so the result never outgrows the input.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            out += static_cast<char>(byte);
            continue;
        }
        // A lead byte at the very end has no partner and counts as undecodable, which also keeps
        // the read inside the string.
        const char32_t character =
            i + 1 < utf8.size() ? two_byte_character(byte, static_cast<unsigned char>(utf8[i + 1])) : 0;
        const int mapped = character != 0 ? byte_for_character(page, character) : -1;
        out += mapped > 0 ? static_cast<char>(mapped) : '?';
        // The second byte is skipped only if the pair was decoded, even when the page lacks the
        // character. Otherwise the scan moves on by one byte, so a three-byte sequence such as E2
        // 82 AC gives three question marks.
        if (character != 0) ++i;
    }
    return out;
}

// Each counter is loaded separately with relaxed order, so numbers of a busy relay may be slightly
// apart from each other.
status_numbers read_status_numbers(const traffic_counters& n, std::uint64_t log_lines_dropped) {
    const auto get = [](const traffic_counter& c) { return c.load(std::memory_order_relaxed); };
    status_numbers s;
    s.connections_accepted = get(n.connections_accepted);
    const std::uint64_t closed = get(n.connections_closed);
    // Connections may be accepted and closed between the two loads: with 10 read as accepted and
    // then 11 as closed, the plain difference would wrap to a huge unsigned number, so it is held
    // at 0.
    s.connections_open = s.connections_accepted > closed ? s.connections_accepted - closed : 0;
    s.connections_refused = get(n.connections_refused);
    s.bytes_from_client = get(n.bytes_from_client);
    s.bytes_to_upstream = get(n.bytes_to_upstream);
    s.bytes_from_upstream = get(n.bytes_from_upstream);
    s.bytes_to_client = get(n.bytes_to_client);
    s.responses_translated = get(n.responses_translated);
    s.responses_converted = get(n.responses_converted);
    s.responses_passed = get(n.responses_passed);
    s.time_outs_request = get(n.time_outs_request);
    s.time_outs_idle = get(n.time_outs_idle);
    s.log_lines_dropped = log_lines_dropped;
    return s;
}

std::string metrics_text(const status_numbers& s) {
    std::string out;
    // A gauge, since this number can fall; the other metrics only count up and are declared
    // counters.
    append_metric(out, "valtro_connections_open", "gauge", "Client connections being relayed now.",
                  {{"", s.connections_open}});
    append_metric(out, "valtro_connections_accepted_total", "counter", "Client connections admitted since the start.",
                  {{"", s.connections_accepted}});
    append_metric(out, "valtro_connections_refused_total", "counter",
                  "Client connections turned away (MaxThreads reached or no thread).", {{"", s.connections_refused}});
    append_metric(out, "valtro_bytes_total", "counter", "Bytes of closed connections, by direction.",
                  {{"{direction=\"from_client\"}", s.bytes_from_client},
                   {"{direction=\"to_upstream\"}", s.bytes_to_upstream},
                   {"{direction=\"from_upstream\"}", s.bytes_from_upstream},
                   {"{direction=\"to_client\"}", s.bytes_to_client}});
    append_metric(out, "valtro_responses_total", "counter", "Responses by what their body got.",
                  {{"{body=\"translated\"}", s.responses_translated},
                   {"{body=\"converted\"}", s.responses_converted},
                   {"{body=\"passed\"}", s.responses_passed}});
    append_metric(out, "valtro_time_outs_total", "counter", "Connections ended by a time-out, by kind.",
                  {{"{kind=\"request\"}", s.time_outs_request}, {"{kind=\"idle\"}", s.time_outs_idle}});
    append_metric(out, "valtro_log_lines_dropped_total", "counter", "Log messages a full log queue dropped.",
                  {{"", s.log_lines_dropped}});
    return out;
}

// The charset is only declared here and the bytes stay UTF-8, so the caller must convert with the
// code page of that same name. Labels should keep to ASCII and two-byte characters, the only ones
// in_codepage can map to a single-byte page.
std::string status_page_utf8(const status_numbers& s, const std::string& charset) {
    std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"" + charset +
                      "\"><title>valtro</title></head><body>\n<h1>Состояние valtro</h1>\n<table>\n";
    append_row(out, "Соединений открыто", s.connections_open);
    append_row(out, "Соединений принято", s.connections_accepted);
    append_row(out, "Соединений отклонено", s.connections_refused);
    append_row(out, "Байт от клиентов", s.bytes_from_client);
    append_row(out, "Байт к серверу", s.bytes_to_upstream);
    append_row(out, "Байт от сервера", s.bytes_from_upstream);
    append_row(out, "Байт к клиентам", s.bytes_to_client);
    append_row(out, "Ответов перекодировано по таблице", s.responses_translated);
    append_row(out, "Ответов преобразовано", s.responses_converted);
    append_row(out, "Ответов без изменений", s.responses_passed);
    append_row(out, "Тайм-аутов запроса", s.time_outs_request);
    append_row(out, "Тайм-аутов простоя", s.time_outs_idle);
    append_row(out, "Строк журнала потеряно", s.log_lines_dropped);
    out += "</table>\n</body></html>\n";
    return out;
}
