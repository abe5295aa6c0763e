#include "stream/response/body_plan.h"

#include <optional>
#include <string>

#include "codepage/codepage.h"
#include "log/log.h"
#include "platform/thread.h"
#include "stream/response/body_conversion_fields.h"
#include "stream/response/body_conversion_links.h"
#include "stream/cycle_context.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"
#include "stream/response/https_links.h"
#include "stream/response/response_framing.h"
#include "stream/response/validators.h"
#include "stream/stream_buffer.h"

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && same_name(text.substr(text.size() - tail.size()), tail);
}

bool is_list_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

// Whether one TextTypes entry names the type: exactly, or "major/*".
bool entry_names(std::string_view entry, std::string_view type) {
    if (entry.size() >= 2 && entry.substr(entry.size() - 2) == "/*") {
        const std::string_view major = entry.substr(0, entry.size() - 1);
        return type.size() > major.size() && same_name(type.substr(0, major.size()), major);
    }
    return same_name(entry, type);
}

bool listed(std::string_view type, std::string_view list) {
    std::size_t position = 0;
    while (position < list.size()) {
        while (position < list.size() && is_list_separator(list[position])) ++position;
        std::size_t end = position;
        while (end < list.size() && !is_list_separator(list[end])) ++end;
        if (end > position && entry_names(list.substr(position, end - position), type)) return true;
        position = end;
    }
    return false;
}

// The blanks CONTENT_FLAG allows around the slash ("text / html") are no
// part of the type.
std::string without_blanks(std::string_view type) {
    std::string compact;
    for (const char c : type) {
        if (c != ' ' && c != '\t') compact += c;
    }
    return compact;
}

}  // namespace

text_family text_family_of(std::string_view written_type, std::string_view text_types) {
    const std::string compact = without_blanks(written_type);
    const std::string_view type = compact;
    if (type.empty() || same_name(type, "application/json") || ends_with(type, "+json")) return FAMILY_NONE;
    if (!listed(type, text_types)) return FAMILY_NONE;
    if (same_name(type, "text/html") || same_name(type, "application/xhtml+xml")) return FAMILY_HTML;
    if (ends_with(type, "/xml") || ends_with(type, "+xml")) return FAMILY_XML;
    if (same_name(type, "text/css")) return FAMILY_CSS;
    if (ends_with(type, "/javascript") || ends_with(type, "/ecmascript") || ends_with(type, "/x-javascript")) {
        return FAMILY_SCRIPT;
    }
    return FAMILY_OTHER;
}

std::string_view head_media_type(std::string_view head) { return media_type(first_field_value(head, "Content-Type")); }

body_plan plan_for_type(std::string_view type, std::string_view text_types) {
    body_plan plan;
    plan.family = text_family_of(type, text_types);
    const bool xhtml = same_name(without_blanks(type), "application/xhtml+xml");
    plan.declarations.meta = plan.family == FAMILY_HTML;
    plan.declarations.xml_declaration = plan.family == FAMILY_XML || xhtml;
    plan.declarations.css_charset = plan.family == FAMILY_CSS;
    return plan;
}

namespace {

// A page named late makes a body that was to pass one to translate; one
// already translated or converted keeps its path.
void translate_passed_body(body_plan& plan) {
    if (plan.treatment == BODY_PASSED) plan.treatment = BODY_TRANSLATED;
}

}  // namespace

bool plan_translates(const body_plan& plan) { return plan.treatment != BODY_PASSED; }

void fall_back_to_pass(body_plan& plan) { plan.treatment = BODY_PASSED; }

void plan_unanalysed_bytes(stream_buffer& b, const cycle_context& c) {
    b.plan = body_plan{};
    b.plan.treatment = c.translate_all ? BODY_TRANSLATED : BODY_PASSED;
    b.plan.from_page = b.codepage;
    b.plan.to_page = c.to_codepage;
}

void follow_late_signal(stream_buffer& b, late_signal signal, int page) {
    switch (signal) {
    case LATE_DECLARED_PAGE:
        b.codepage = page;
        b.detected_codepage = page;
        b.plan.from_page = page;
        translate_passed_body(b.plan);
        return;
    case LATE_UNKNOWN_PAGE:
        // Translating a page from a code page it is not in corrupts it.
        fall_back_to_pass(b.plan);
        log_message("Thread %d : Text file . Charset not translated, passed unchanged .", current_thread_id());
        return;
    case LATE_BYTE_ORDER_MARK:
        if (b.codepage == CODEPAGE_UTF8) return;
        log_message("Thread %d : UTF-8 byte order mark . Text taken as %s .", current_thread_id(),
                    charset_names[CODEPAGE_UTF8]);
        b.codepage = CODEPAGE_UTF8;
        b.detected_codepage = CODEPAGE_UTF8;
        b.plan.from_page = CODEPAGE_UTF8;
        translate_passed_body(b.plan);
        return;
    }
}

// A change between UTF-8 and a single-byte page, or a coded body to
// translate, or links in it to rewrite (their length changes) goes the
// converting path, and so does text with syntax between two single-byte
// pages when the client's lacks characters the converting path can write
// by place (&#171; for a missing quote). Text that cannot be translated in
// place (UTF-8 to UTF-8, a coded body of the client's page) passes
// untranslated.
body_treatment treatment_for(const body_plan& plan, bool coded, bool lacks, lacking_mode lacking) {
    const bool utf8 = plan.from_page == CODEPAGE_UTF8 || is_converted_client_page(plan.to_page);
    if (plan.from_page == plan.to_page) {
        // Links back to the site change whatever the pages are.
        if (plan.links) return BODY_CONVERTED;
        return !coded && !utf8 ? BODY_TRANSLATED : BODY_PASSED;
    }
    const bool by_place = lacks && lacking == LACKING_ENTITY && family_has_syntax(plan.family);
    return coded || utf8 || plan.links || by_place ? BODY_CONVERTED : BODY_TRANSLATED;
}

bool keeps_syntax(const stream_buffer& b) {
    return b.direction == RESPONSE_DIRECTION && family_has_syntax(b.plan.family);
}

namespace {

// Text by its media type and TextTypes; a form-urlencoded body only as
// CONTENT_FLAG has it, without parameters.
bool is_text(const body_plan& plan, std::string_view head, bool classic_text) {
    if (plan.family == FAMILY_NONE) return false;
    return classic_text || !same_name(head_media_type(head), "application/x-www-form-urlencoded");
}

// Whether the body is text the relay can read: uncoded, or in one coding
// the decoder undoes that the server allows to be undone.
bool body_is_readable(const stream_buffer& b, std::string_view head) {
    return b.coding == CODING_IDENTITY || (b.coding != CODING_UNKNOWN && !forbids_transform(head));
}

// The bytes of an uncoded counted body when all of them came with its
// head; none when some are still to come.
std::optional<std::string_view> whole_body_in_hand(const stream_buffer& b) {
    if (b.framing != FRAME_COUNTED || b.coding != CODING_IDENTITY) return std::nullopt;
    const std::int64_t end = static_cast<std::int64_t>(b.header_end) + b.content_length;
    if (end > b.data_length) return std::nullopt;
    return std::string_view{b.data + b.header_end, static_cast<std::size_t>(end - b.header_end)};
}

// With Forward every text body would pass the link stage, which leaves
// its length unknown; a body that is whole in the buffer and names no
// https link keeps its length and is translated where it lies.
bool whole_without_https_links(const stream_buffer& b, const cycle_context& c) {
    if (!c.forward_links) return false;
    const std::optional<std::string_view> body = whole_body_in_hand(b);
    return body && !holds_https_link(body->data(), static_cast<int>(body->size()));
}

// Whether the body may hold characters the client's page lacks, which
// only the converting path writes without loss. A body that came whole
// with its head is looked at byte by byte: without such a character it
// keeps its length; any other body of such pages may hold one.
bool may_lack_characters(const stream_buffer& b, const cycle_context& c) {
    if (!c.lossless_single_byte || c.tables == nullptr) return false;
    // A range keeps the server's offsets only when translated in place.
    if (is_partial_content(head_text(b))) return false;
    if (!response_lacks_characters(b.codepage, *c.tables)) return false;
    // A HEAD or 304 shows nothing of the body a GET would bring.
    if (!body_follows(b)) return true;
    const std::optional<std::string_view> body = whole_body_in_hand(b);
    return !body || response_lacks_in(body->data(), static_cast<int>(body->size()), b.codepage, *c.tables);
}

}  // namespace

bool plan_reads_whole_body(const stream_buffer& b, const cycle_context& c) {
    if (!plan_translates(b.plan) || b.framing != FRAME_COUNTED || b.coding != CODING_IDENTITY || !body_follows(b)) {
        return false;
    }
    if (c.forward_links) return true;
    const bool single_byte = b.codepage != CODEPAGE_UTF8 && !is_converted_client_page(c.to_codepage);
    return single_byte && b.codepage != c.to_codepage && c.lacking == LACKING_ENTITY &&
           family_has_syntax(b.plan.family) && may_lack_characters(b, c);
}

void decide_head_plan(stream_buffer& b, const cycle_context& c, std::string_view head, bool transfer_coded,
                      bool classic_text) {
    b.plan = plan_for_type(head_media_type(head), c.text_types);
    const bool text = !transfer_coded && is_text(b.plan, head, classic_text) && body_is_readable(b, head);
    // In place until the first text is seen, when decide_body_treatment
    // settles it.
    b.plan.treatment = text ? BODY_TRANSLATED : BODY_PASSED;
    b.plan.from_page = b.codepage;
    b.plan.to_page = c.to_codepage;
    b.plan.links = text && rewrites_body_links(c);
}

body_treatment decide_body_treatment(stream_buffer& b, const cycle_context& c, bool bom) {
    if (bom) follow_late_signal(b, LATE_BYTE_ORDER_MARK, CODEPAGE_UTF8);
    body_plan& plan = b.plan;
    plan.from_page = b.codepage;
    plan.to_page = c.to_codepage;
    plan.links = rewrites_body_links(c) && !whole_without_https_links(b, c);
    const bool coded = b.coding != CODING_IDENTITY;
    plan.treatment = treatment_for(plan, coded, may_lack_characters(b, c), c.lacking);
    return plan.treatment;
}

void fall_back_from_conversion(stream_buffer& b, const cycle_context& c) {
    const bool in_place =
        b.coding == CODING_IDENTITY && b.codepage != CODEPAGE_UTF8 && !is_converted_client_page(c.to_codepage);
    b.plan.treatment = in_place ? BODY_TRANSLATED : BODY_PASSED;
}
