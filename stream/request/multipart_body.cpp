#include "stream/request/multipart_body.h"

#include <cstring>

#include "stream/framing/http_fields.h"

namespace {

constexpr char FILENAME[] = "filename";
constexpr int FILENAME_LENGTH = sizeof FILENAME - 1;

// Advances the delimiter match by one byte; true when it completed. Only
// the first delimiter byte is a CR, so a broken match restarts at this
// byte or not at all.
bool delimiter_byte(multipart_state& m, char byte) {
    if (byte == m.delimiter[m.matched]) {
        if (++m.matched < m.delimiter_length) return false;
        m.matched = 0;
        return true;
    }
    m.matched = byte == m.delimiter[0] ? 1 : 0;
    return false;
}

void header_byte(multipart_state& m, char byte) {
    if (m.filename_matched < FILENAME_LENGTH) {
        const char folded = ascii_lower(byte);
        m.filename_matched = folded == FILENAME[m.filename_matched] ? m.filename_matched + 1
                             : folded == FILENAME[0]                ? 1
                                                                    : 0;
        if (m.filename_matched == FILENAME_LENGTH) m.file_part = true;
    }
    if (byte == '\n') {
        if (m.line_length == 0) m.step = PART_CONTENT;
        m.line_length = 0;
    } else if (byte != '\r') {
        ++m.line_length;
    }
}

void delimiter_line_byte(multipart_state& m, char byte) {
    if (m.line_length < 2 && byte == '-') ++m.dashes;
    ++m.line_length;
    if (byte != '\n') return;
    m.step = m.dashes >= 2 ? PART_EPILOGUE : PART_HEADER;
    m.line_length = 0;
    m.filename_matched = 0;
    m.file_part = false;
}

}  // namespace

bool start_multipart(multipart_state& m, std::string_view boundary) {
    m = multipart_state{};
    if (boundary.empty() || boundary.size() > MULTIPART_BOUNDARY_LIMIT) return false;
    std::memcpy(m.delimiter, "\r\n--", 4);
    std::memcpy(m.delimiter + 4, boundary.data(), boundary.size());
    m.delimiter_length = static_cast<std::int32_t>(boundary.size()) + 4;
    // The first delimiter may open the body without a line break before it.
    m.matched = 2;
    return true;
}

bool multipart_byte(multipart_state& m, char byte) {
    switch (m.step) {
    case PART_PREAMBLE:
    case PART_CONTENT: {
        const bool text = m.step == PART_CONTENT && !m.file_part;
        if (delimiter_byte(m, byte)) {
            m.step = PART_DELIMITER_LINE;
            m.line_length = 0;
            m.dashes = 0;
            return false;
        }
        // Bytes of a delimiter candidate are ASCII and stay as they are.
        return text && m.matched == 0;
    }
    case PART_DELIMITER_LINE:
        delimiter_line_byte(m, byte);
        return false;
    case PART_HEADER:
        header_byte(m, byte);
        return true;
    default:
        return false;
    }
}

void multipart_block(multipart_state& m, char* p, int length, const std::uint8_t* table) {
    for (int i = 0; i < length; ++i) {
        if (multipart_byte(m, p[i]) && table != nullptr) p[i] = static_cast<char>(table[static_cast<unsigned char>(p[i])]);
    }
}
