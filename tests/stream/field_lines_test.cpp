// The field-line reader against the heads it meets: folded lines, bare
// LF, empty values, repeated fields, heads cut short and names that begin
// other names.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "stream/framing/field_lines.h"

namespace {

// One line as the reader gave it: name, value and the bytes it spans.
struct read_line {
    // The reader's views are copied into strings, so a row compares by content and stays valid
    // once the head it was read from is gone.
    std::string name;
    std::string value;
    // Cut from the head by the start and end offsets, so it shows that a line's range takes in its
    // own line ending, CR LF or bare LF.
    std::string span;
    // False when the text runs out before the line's LF. The name and value may still be read
    // then: "A: 1\r" gives A and 1 but is not ended.
    bool ended;
    // EXPECT_EQ on the two vectors needs this; a line matches only if all four members do.
    bool operator==(const read_line&) const = default;
};

// Collects lines in order until next_field returns false, so an expected list also fixes where
// reading stops: at the blank line or at the end of the text.
std::vector<read_line> read_all(std::string_view head) {
    std::vector<read_line> lines;
    field_reader r = head_fields(head);
    field_line f;
    while (next_field(r, f)) {
        lines.push_back({std::string(f.name), std::string(f.value), std::string(head.substr(f.start, f.end - f.start)),
                         f.ended});
    }
    return lines;
}

struct head_case {
    const char* what;
    std::string head;
    std::vector<read_line> lines;
};

// Lines that yield no name, such as folded ones or those without a colon, are still listed with
// their span. A reader that skipped them would fail here.
const std::vector<head_case> HEADS = {
    {"CR LF lines up to the blank line",
     "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A:  b \r\n\r\nbody: no",
     {{"Content-Type", "text/html", "Content-Type: text/html\r\n", true}, {"X-A", "b", "X-A:  b \r\n", true}}},
    {"bare LF lines and a bare LF blank line",
     "HTTP/1.1 200 OK\nA: 1\nB: 2\n\nC: 3\n",
     {{"A", "1", "A: 1\n", true}, {"B", "2", "B: 2\n", true}}},
    {"a folded line has no name of its own",
     "GET / HTTP/1.1\r\nX-Long: one\r\n two: three\r\n\tfour\r\nHost: h\r\n\r\n",
     {{"X-Long", "one", "X-Long: one\r\n", true},
      {"", "", " two: three\r\n", true},
      {"", "", "\tfour\r\n", true},
      {"Host", "h", "Host: h\r\n", true}}},
    {"empty values and a line without a colon",
     "HTTP/1.1 204 No Content\r\nX-Empty:\r\nX-Blank: \t \r\nno colon here\r\n:no name\r\n\r\n",
     {{"X-Empty", "", "X-Empty:\r\n", true},
      {"X-Blank", "", "X-Blank: \t \r\n", true},
      {"", "", "no colon here\r\n", true},
      {"", "", ":no name\r\n", true}}},
    {"a repeated field is read each time",
     "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n",
     {{"Set-Cookie", "a=1", "Set-Cookie: a=1\r\n", true}, {"Set-Cookie", "b=2", "Set-Cookie: b=2\r\n", true}}},
    {"a head without its blank line ends with an unended line",
     "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Le",
     {{"A", "1", "A: 1\r\n", true}, {"", "", "Content-Le", false}}},
    {"a head cut after a CR",
     "HTTP/1.1 200 OK\r\nA: 1\r",
     {{"A", "1", "A: 1\r", false}}},
    {"only a first line", "HTTP/1.1 200 OK", {}},
};

TEST(FieldLines, ReadsEachFieldLineOfAHeadInPlace) {
    for (const head_case& c : HEADS) {
        EXPECT_EQ(read_all(c.head), c.lines) << c.what;
    }
}

TEST(FieldLines, FindsTheFirstFieldByItsWholeNameWithoutCase) {
    // The first two fields are near misses, one longer at the end and one at the front. The
    // odd-case line comes before the plain one, so text/plain shows that the first match wins,
    // whatever its case.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type-Options: x\r\nX-Content-Type: y\r\n"
                             "content-TYPE: text/plain\r\nContent-Type: text/html\r\n\r\nContent-Length: 3\r\n";
    field_line f;
    ASSERT_TRUE(find_field(head, "Content-Type", f));
    EXPECT_EQ(f.value, "text/plain");
    EXPECT_EQ(head.substr(f.start, f.end - f.start), "content-TYPE: text/plain\r\n");
    EXPECT_EQ(first_field_value(head, "CONTENT-type"), "text/plain");
    EXPECT_FALSE(find_field(head, "Content", f)) << "a name that begins another is not that name";
    EXPECT_FALSE(find_field(head, "Content-Length", f)) << "lines after the blank line are no fields";
    EXPECT_EQ(first_field_value(head, "Content-Length"), "");
}

TEST(FieldLines, StatusLineIsNeverAField) {
    field_line f;
    // Host stands on the first line here, which is passed over even though it has the form of a
    // field.
    EXPECT_FALSE(find_field("Host: a\r\n\r\n", "Host", f));
    EXPECT_TRUE(find_field("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "Host", f));
}

TEST(FieldLines, StretchThatBeginsInsideALineStartsAtTheNextLine) {
    // "ost: a" and its CR LF take 8 bytes, so Accept starts at offset 8. Offset 10 falls inside
    // the Accept line, and no line follows it.
    const std::string text = "ost: a\r\nAccept: b\r\n";
    field_line f;
    field_reader inside = fields_from(text, 0, false);
    ASSERT_TRUE(next_field(inside, f));
    EXPECT_EQ(f.name, "Accept");
    EXPECT_EQ(f.start, 8u);
    field_reader at_start = fields_from(text, 0, true);
    ASSERT_TRUE(next_field(at_start, f));
    EXPECT_EQ(f.name, "ost");
    field_reader past = fields_from(text, 10, false);
    EXPECT_FALSE(next_field(past, f));
}

}  // namespace

namespace {

// Each field line is edited once, in order, while the edits before it
// cut lines and make others longer.
TEST(FieldLines, EditsReachEveryLineWhileTheHeadChangesUnderThem) {
    std::string head = "HTTP/1.1 200 OK\r\nCut: 1\r\nGrow: 2\nKeep: 3\r\nCut: 4\r\n\r\nCut: body\r\n";
    std::vector<std::string> seen;
    // The head is handed over as a callable because an edit can move the string's storage. The
    // callback returns the offset, in the edited head, where the next line begins.
    edit_each_field([&head] { return std::string_view(head); }, [&](const field_line& f) {
        // Copied before any edit, since f.text views the bytes that the erase or insert below
        // changes.
        seen.emplace_back(f.text);
        if (field_named(f, "Cut")) {
            head.erase(f.start, f.end - f.start);
            // After the erase the next line has moved up to the cut line's start; returning f.end
            // would skip text.
            return f.start;
        }
        if (field_named(f, "Grow")) {
            // f.text leaves out the line ending, so the digits land before the LF. With the first
            // Cut gone, Grow spans 17 to 25: the insert is at 24 and the next line starts at 29.
            head.insert(f.start + f.text.size(), "2222");
            return f.end + 4;
        }
        return f.end;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"Cut: 1", "Grow: 2", "Keep: 3", "Cut: 4"}));
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nGrow: 22222\nKeep: 3\r\n\r\nCut: body\r\n");
}

}  // namespace
