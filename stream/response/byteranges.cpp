#include "stream/response/byteranges.h"

#include <string>

#include "log/log.h"
#include "platform/thread.h"
#include "stream/cycle_context.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"
#include "stream/framing/protocol_patterns.h"
#include "stream/response/body_conversion_links.h"
#include "stream/response/body_plan.h"
#include "stream/response/header_analysis.h"
#include "stream/stream_buffer.h"

namespace {

// A first part head longer than this is not looked for.
constexpr std::size_t PART_HEAD_LIMIT = 1024;

// The page a part's Content-Type value names: CHARSET_NONE without one.
int part_page(std::string_view type_value, const cycle_context& c) {
    // The patterns look for a whole field line.
    std::string line = "\r\nContent-Type: ";
    line += type_value;
    line += "\r\n";
    int length = static_cast<int>(line.size());
    const declaration_form any{MIME_ANY_FLAG.get(), MIME_PARAMETER.get(), false};
    return process_charset(line.data(), length, length, length, any, CUT_PASS, c.to_codepage, c.user_charset_label,
                           nullptr);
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
    } else if (page == CHARSET_UNTRANSLATED) {
        follow_late_signal(b, LATE_UNKNOWN_PAGE, page);
    }
}
