// Where in a page's syntax the text stands, followed byte by byte over the
// ASCII text (no byte of a multi-byte character or of a Cyrillic page
// changes it): markup text and attributes, a script's string and template
// literals, its code and comments, a stylesheet. A character the client's
// page lacks is written by what the place allows.
#pragma once

#include <cstdint>

#include "codepage/stand_ins.h"
#include "stream/response/body_plan.h"

enum syntax_place : std::int32_t {
    PLACE_MARKUP = 0,      // HTML or XML text and attribute values
    PLACE_SCRIPT_CODE,     // a script outside its literals
    PLACE_SCRIPT_STRING,   // inside '...' or "..."
    PLACE_SCRIPT_TEMPLATE, // inside `...`
    PLACE_LINE_COMMENT,    // after //, to the line's end
    PLACE_BLOCK_COMMENT,   // inside /* ... */
    PLACE_STYLE,           // a stylesheet
    PLACE_PLAIN,           // text of no syntax of its own
};

struct syntax_state {
    text_family family = FAMILY_NONE;
    std::int32_t place = PLACE_PLAIN;
    char quote = 0;              // the quote that ends the string literal
    bool escaped = false;        // a backslash came last in a literal
    char last = 0;               // the byte before, for "//", "/*" and "*/"
    // In HTML: a tag name being read after '<', and which element's text
    // (script or style) the page is in, whose end tag is watched for.
    std::int32_t tag_length = -1;  // -1: not reading a tag name
    char tag[8] = {};
    bool in_element = false;       // inside <script> or <style>
    bool element_is_script = false;
    std::int32_t end_matched = 0;  // bytes of "</script" or "</style" matched
};

// The state a body of the family starts in.
syntax_state start_syntax(text_family family);
// Follows count bytes of source text.
void follow_syntax(syntax_state& s, const char* text, int count);
// Values of syntax_stop_byte besides a byte.
constexpr int SYNTAX_ANY_BYTE = -1;  // any byte may move the place
constexpr int SYNTAX_NO_BYTE = 256;  // no byte moves it: the family has no syntax followed
// The one byte that can move the place from where it stands, when a single
// one can (markup text outside a tag name waits for '<'): text up to it
// needs no following. Asked at every stretch of converted text.
inline int syntax_stop_byte(const syntax_state& s) {
    if (s.family == FAMILY_HTML) return s.tag_length < 0 && !s.in_element ? '<' : SYNTAX_ANY_BYTE;
    return s.family == FAMILY_SCRIPT ? SYNTAX_ANY_BYTE : SYNTAX_NO_BYTE;
}
// Follows the first byte of source text, then more until syntax_stop_byte
// tells of a single stop byte again, at most count; returns how many it
// followed.
int follow_syntax_until_settled(syntax_state& s, const char* text, int count);
// At a '<' of HTML markup text: the tag's start ('<', its name, the ASCII
// byte that ends the name) followed at once when the name opens no script
// or style, which leaves the place as it was; returns the bytes followed,
// or 0 (nothing followed) when the text is not such a start or ends first.
int follow_plain_tag(syntax_state& s, const char* text, int count);
// What a lacking character becomes at the current place, by the
// configured mode: LACKING_ENTITY writes what the place allows (a
// reference in markup, an escape in a literal or stylesheet, a safe
// stand-in elsewhere); a stand-in never holds syntax in any family but
// plain text.
lacking_mode lacking_at(const syntax_state& s, lacking_mode configured);
