/*
 * Plans a 206 response whose body carries several ranges, once header analysis has found one.
 * plan_byteranges replaces the plan made from the response head: it cuts the first part's head out
 * of the buffered body and takes the family from that part's Content-Type and the page from its
 * charset. Text without a coding is then translated in place, anything else passes. When the part
 * names a page and the plan still translates, the state that renames the part labels is hung on
 * the buffer.
 */
#include "stream/response/byteranges.h"

#include <memory>
#include <new>
#include <string>

#include "codepage/codepage.h"
#include "log/log.h"
#include "platform/thread.h"
#include "stream/cycle_context.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"
#include "stream/framing/protocol_patterns.h"
#include "stream/response/body_conversion_links.h"
#include "stream/response/body_plan.h"
#include "stream/response/header_analysis.h"
#include "stream/response/part_labels.h"
#include "stream/stream_buffer.h"

namespace {

// A first part head longer than this is not looked for.
constexpr std::size_t PART_HEAD_LIMIT = 1024;

// The page a part's Content-Type value names: CHARSET_NONE without one.
int part_page(std::string_view type_value, const cycle_context& c) {
    // The patterns look for a whole field line.
    std::string line = "\r\nContent-Type: ";
    // The search runs on a copy and with CUT_PASS, so the buffered part keeps its bytes.
    line += type_value;
    line += "\r\n";
    int length = static_cast<int>(line.size());
    const declaration_form any{MIME_ANY_FLAG.get(), MIME_PARAMETER.get(), false};
    return process_charset(line.data(), length, length, length, any, CUT_PASS, c.to_codepage, c.user_charset_label,
                           nullptr);
}

// The name a part's label gets, as the head's Content-Type line would get
// it; empty: the label is blanked. False: labels stay as they are.
bool client_label(const cycle_context& c, std::string_view& name) {
    name = {};
    if (c.mime_cut_mode == CUT_ALL || c.mime_cut_mode == CUT_CHARSET_PARAMETER) return true;
    if (c.mime_cut_mode != CUT_REPLACE_CHARSET && c.mime_cut_mode != CUT_DECLARE_CHARSET) return false;
    const bool single_byte = c.to_codepage >= 0 && c.to_codepage < CODEPAGE_COUNT;
    // A client page outside the table range and other than CODEPAGE_TRANSLIT, such as UTF-8,
    // leaves the name empty, so the label is blanked.
    if (single_byte || c.to_codepage == CODEPAGE_TRANSLIT) name = charset_names[static_cast<std::size_t>(c.to_codepage)];
    return true;
}

// The parts are translated into the client's page: so are their labels.
void relabel_for_client(stream_buffer& b, const cycle_context& c, std::string_view part) {
    std::string_view name;
    if (!client_label(c, name)) return;
    const std::string_view boundary = type_parameter(first_field_value(head_text(b), "Content-Type"), "boundary");
    std::unique_ptr<part_labels> labels(new (std::nothrow) part_labels);
    // Without memory, or when the labels cannot be started, the parts are still translated and
    // their labels stay as sent.
    if (labels && start_part_labels(*labels, boundary, part, name)) b.range_labels = std::move(labels);
}

void pass_byteranges(stream_buffer& b) {
    fall_back_to_pass(b.plan);
    log_message("Thread %d : Multiple ranges without a part head at hand . Passed unchanged .", current_thread_id());
}

}  // namespace

bool is_byteranges(std::string_view head) {
    std::size_t offset = 0;
    std::string_view line;
    if (!next_line(head, &offset, &line) || status_code(line) != 206) return false;
    return same_name(head_media_type(head), "multipart/byteranges");
}

std::string_view first_part_head(std::string_view body) {
    const std::string_view window = body.substr(0, PART_HEAD_LIMIT);
    // Starting at 2 skips a blank line at the very front. With the break found at 60 the result is
    // 62 bytes long, so the last field line keeps its CR LF.
    const std::size_t end = window.find("\r\n\r\n", 2);
    if (end == std::string_view::npos) return {};
    return window.substr(0, end + 2);
}

void plan_byteranges(stream_buffer& b, const cycle_context& c, bool transfer_coded) {
    const std::string_view body(b.data + b.header_end, static_cast<std::size_t>(b.data_length - b.header_end));
    const std::string_view part = first_part_head(body);
    const std::string_view type = first_field_value(part, "Content-Type");
    b.plan = plan_for_type(media_type(type), c.text_types);
    b.plan.declarations = declaration_set{};
    b.plan.from_page = b.codepage;
    b.plan.to_page = c.to_codepage;
    if (b.plan.family == FAMILY_NONE || transfer_coded || b.coding != CODING_IDENTITY) {
        if (part.empty()) pass_byteranges(b);
        fall_back_to_pass(b.plan);
        return;
    }
    b.plan.treatment = BODY_TRANSLATED;
    b.plan.links = rewrites_body_links(c);
    const int page = part_page(type, c);
    if (page >= 0) {
        follow_late_signal(b, LATE_DECLARED_PAGE, page);
        // A declared page may end the translation, and a label with the client's page would then
        // be false. CHARSET_NONE takes neither branch: the default page and the labels stay.
        if (plan_translates(b.plan)) relabel_for_client(b, c, part);
    } else if (page == CHARSET_UNTRANSLATED) {
        follow_late_signal(b, LATE_UNKNOWN_PAGE, page);
    }
}
