#include "stream/response/response_head_repair.h"

#include "log/log.h"
#include "platform/thread.h"
#include "stream/request/field_rules.h"

namespace {

const char* repair_text(const head_repair& r) {
    if (r.length_removed) return "Content-Length with Transfer-Encoding removed";
    if (r.blank_removed) return "blank before a field's colon removed";
    return "folded field line joined";
}

}  // namespace

bool repair_buffered_head(stream_buffer& b) {
    head_repair r;
    const int length = repair_response_head(b.data, b.header_end, b.data_length, r);
    if (r.unframeable) {
        log_message("Thread %d : Bad response head (invalid or differing Content-Length) . Connection closed .",
                    current_thread_id());
        return false;
    }
    if (length == b.header_end) {
        if (!r.folded) return true;
        ++b.repaired_heads;
        log_message("Thread %d : Response head repaired (%s) .", current_thread_id(), repair_text(r));
        return true;
    }
    ++b.repaired_heads;
    b.data_length -= b.header_end - length;
    b.header_end = length;
    log_message("Thread %d : Response head repaired (%s) .", current_thread_id(), repair_text(r));
    return true;
}
