// The part labels of a byteranges body, found and rewritten whatever the
// blocks the body comes in: split at every byte, every label is rewritten
// and nothing else changes.
#include "stream/response/part_labels.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string part(const std::string& boundary, const std::string& type, const std::string& content) {
    return "\r\n--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes 0-9/99\r\n\r\n" + content;
}

struct labels_case {
    const char* name;
    std::string boundary;
    std::string type;        // every part's Content-Type
    std::string client_name;
    std::string relabelled;  // the type as relayed
    std::string content;     // each part's bytes
    std::string preamble = "\r\n";  // in front of the first delimiter
};

const labels_case CASES[] = {
    {"renamed", "00000000000000000001", "text/html; charset=windows-1251", "koi8-r",
     "text/html; charset=koi8-r      ", "<p>text</p>"},
    {"blanked", "00000000000000000001", "text/plain; charset=koi8-r", "", "text/plain                ", "abc"},
    // Dashes in the boundary, in the content and right in front of the
    // first delimiter: a partial match must not hide one that begins
    // inside it.
    {"boundary_of_dashes", "--xyz", "text/html; charset=koi8-r", "cp866", "text/html; charset=cp866 ",
     "----xyz\r\n---xyz", "--"},
    // Content that looks like a part head without the boundary stays.
    {"look_alike_content", "b1", "text/html;charset=iso-8859-5", "koi8-r", "text/html;charset=koi8-r    ",
     "\r\n--b2\r\nContent-Type: text/html;charset=iso-8859-5\r\n"},
};

TEST(part_labels, every_label_is_rewritten_wherever_the_blocks_split) {
    for (const labels_case& t : CASES) {
        SCOPED_TRACE(t.name);
        const std::string body = t.preamble + part(t.boundary, t.type, t.content).substr(2) +
                                 part(t.boundary, t.type, t.content) + "\r\n--" + t.boundary + "--\r\n";
        const std::string expected = t.preamble + part(t.boundary, t.relabelled, t.content).substr(2) +
                                     part(t.boundary, t.relabelled, t.content) + "\r\n--" + t.boundary + "--\r\n";
        ASSERT_EQ(expected.size(), body.size());
        const std::string first_head = body.substr(0, body.find("\r\n\r\n", 2) + 2);
        for (std::size_t split = 0; split <= body.size(); ++split) {
            part_labels p;
            ASSERT_TRUE(start_part_labels(p, t.boundary, first_head, t.client_name));
            std::string out = body;
            relabel_parts(p, out.data(), static_cast<int>(split));
            relabel_parts(p, out.data() + split, static_cast<int>(out.size() - split));
            ASSERT_EQ(out, expected) << "split at " << split;
        }
    }
}

TEST(part_labels, heads_without_a_label_right_behind_the_delimiter_are_not_followed) {
    const struct {
        const char* name;
        std::string first_head;
    } heads[] = {
        {"no_charset", "\r\n--b\r\nContent-Type: text/html\r\nContent-Range: bytes 0-1/9\r\n"},
        {"range_first", "\r\n--b\r\nContent-Range: bytes 0-1/9\r\nContent-Type: text/html; charset=koi8-r\r\n"},
        {"other_boundary", "\r\n--c\r\nContent-Type: text/html; charset=koi8-r\r\n"},
        {"unclosed_quote", "\r\n--b\r\nContent-Type: text/html; charset=\"koi8-r\r\n"},
    };
    for (const auto& h : heads) {
        part_labels p;
        EXPECT_FALSE(start_part_labels(p, "b", h.first_head, "cp866")) << h.name;
    }
}

}  // namespace
