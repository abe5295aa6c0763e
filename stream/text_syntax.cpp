/*
 * Tracks the syntax around each byte with a state machine kept wholly in syntax_state, so text may
 * come in pieces cut at any byte, as long as they come in order. HTML bytes go through
 * follow_html, which reads tag names and passes script and style contents to follow_element;
 * script found there meets the same follower as a body that is all script. XML and CSS stay in the
 * place start_syntax gave them. lacking_at only reads the state.
 */
#include "stream/text_syntax.h"

#include <string_view>

#include "stream/framing/http_fields.h"

namespace {

bool is_name_byte(char c) {
    const char l = ascii_lower(c);
    return (l >= 'a' && l <= 'z') || (c >= '0' && c <= '9');
}

// A script's code: literals and comments start here.
void follow_code(syntax_state& s, char c) {
    if (c == '"' || c == '\'') {
        s.place = PLACE_SCRIPT_STRING;
        s.quote = c;
    } else if (c == '`') {
        s.place = PLACE_SCRIPT_TEMPLATE;
    } else if (c == '/' && s.last == '/') {
        s.place = PLACE_LINE_COMMENT;
    } else if (c == '*' && s.last == '/') {
        s.place = PLACE_BLOCK_COMMENT;
        c = 0;  // "/*/" does not end the comment
    }
    s.last = c;
}

// A backslash covers just the next byte, so in 'a\'b' the middle quote does not end the string. A
// bare line end closes a quoted string but not a template, and an escaped one closes neither.
void follow_literal(syntax_state& s, char c, char end) {
    if (s.escaped) {
        s.escaped = false;
    } else if (c == '\\') {
        s.escaped = true;
    } else if (c == end || (end != '`' && (c == '\n' || c == '\r'))) {
        s.place = PLACE_SCRIPT_CODE;
    }
    s.last = 0;
}

void follow_script(syntax_state& s, char c) {
    switch (s.place) {
    case PLACE_SCRIPT_STRING:
        follow_literal(s, c, s.quote);
        break;
    case PLACE_SCRIPT_TEMPLATE:
        follow_literal(s, c, '`');
        break;
    case PLACE_LINE_COMMENT:
        if (c == '\n' || c == '\r') s.place = PLACE_SCRIPT_CODE;
        // The second slash is still in last when the comment opens. Unless cleared, a '/' or '*'
        // opening the next line would pair with it and start another comment.
        s.last = 0;
        break;
    case PLACE_BLOCK_COMMENT:
        if (c == '/' && s.last == '*') {
            s.place = PLACE_SCRIPT_CODE;
            c = 0;
        }
        s.last = c;
        break;
    default:
        follow_code(s, c);
    }
}

// The element whose text follows a start tag, once its name has ended.
void end_tag_name(syntax_state& s) {
    const std::string_view name(s.tag, static_cast<std::size_t>(s.tag_length));
    s.tag_length = -1;
    if (name == "script" || name == "style") {
        s.in_element = true;
        s.element_is_script = name == "script";
        s.end_matched = 0;
        // PLACE_MARKUP together with in_element marks a start tag still open; follow_html relies
        // on no element text having that pair.
        s.place = PLACE_MARKUP;  // the start tag's attributes, up to '>'
    }
}

void follow_tag_name(syntax_state& s, char c) {
    if (is_name_byte(c) && s.tag_length < static_cast<int>(sizeof s.tag)) {
        s.tag[s.tag_length++] = ascii_lower(c);
        return;
    }
    // A name that fills all 8 bytes is longer than "script" or "style", so it is dropped without a
    // look.
    if (s.tag_length < static_cast<int>(sizeof s.tag)) {
        end_tag_name(s);
    } else {
        s.tag_length = -1;
    }
}

// Inside <script> or <style>: the text is the element's until its end tag,
// whatever the script's own state.
void follow_element(syntax_state& s, char c) {
    const std::string_view end = s.element_is_script ? "</script" : "</style";
    if (ascii_lower(c) == end[static_cast<std::size_t>(s.end_matched)]) {
        if (++s.end_matched == static_cast<int>(end.size())) {
            s.in_element = false;
            s.place = PLACE_MARKUP;
            return;
        }
    } else {
        // A mismatched '<' may itself begin the end tag, so "<</script" is still found.
        s.end_matched = c == '<' ? 1 : 0;
    }
    if (s.element_is_script) {
        follow_script(s, c);
    } else {
        s.place = PLACE_STYLE;
    }
}

void follow_html(syntax_state& s, char c) {
    if (s.tag_length >= 0) {
        follow_tag_name(s, c);
        // The '>' that ends the name also ends the tag, as in "<script>"; with attributes, the
        // branch below waits for it.
        if (s.in_element && c == '>') s.place = s.element_is_script ? PLACE_SCRIPT_CODE : PLACE_STYLE;
        return;
    }
    if (s.in_element && s.place == PLACE_MARKUP) {
        // The start tag's attributes: its '>' opens the element's text.
        if (c == '>') s.place = s.element_is_script ? PLACE_SCRIPT_CODE : PLACE_STYLE;
        return;
    }
    if (s.in_element) {
        follow_element(s, c);
        return;
    }
    if (c == '<') s.tag_length = 0;
}

}  // namespace

syntax_state start_syntax(text_family family) {
    syntax_state s;
    s.family = family;
    switch (family) {
    case FAMILY_HTML:
    case FAMILY_XML:
        s.place = PLACE_MARKUP;
        break;
    case FAMILY_SCRIPT:
        s.place = PLACE_SCRIPT_CODE;
        break;
    case FAMILY_CSS:
        s.place = PLACE_STYLE;
        break;
    default:
        s.place = PLACE_PLAIN;
    }
    return s;
}

void follow_syntax(syntax_state& s, const char* text, int count) {
    if (s.family == FAMILY_HTML) {
        for (int i = 0; i < count; ++i) follow_html(s, text[i]);
    } else if (s.family == FAMILY_SCRIPT) {
        for (int i = 0; i < count; ++i) follow_script(s, text[i]);
    }
}

int follow_syntax_until_settled(syntax_state& s, const char* text, int count) {
    if (s.family != FAMILY_HTML) {
        follow_syntax(s, text, count);
        return count;
    }
    if (count <= 0) return 0;
    follow_html(s, text[0]);
    // The first byte is followed unasked because at a '<' in markup the state is already settled
    // and the loop would not start. For "<b>x" the '>' settles it again and 3 is returned.
    int followed = 1;
    while (followed < count && syntax_stop_byte(s) == SYNTAX_ANY_BYTE) follow_html(s, text[followed++]);
    return followed;
}

int follow_plain_tag(syntax_state& s, const char* text, int count) {
    if (s.family != FAMILY_HTML || s.tag_length >= 0 || s.in_element || count < 2 || text[0] != '<') return 0;
    constexpr int most = static_cast<int>(sizeof s.tag);
    char name[sizeof s.tag];
    int length = 0;
    while (length < most && 1 + length < count && is_name_byte(text[1 + length])) {
        name[length] = ascii_lower(text[1 + length]);
        ++length;
    }
    // Without the byte that ends the name, the name might go on in the next piece, so nothing is
    // followed.
    if (1 + length >= count || static_cast<unsigned char>(text[1 + length]) >= 0x80) return 0;
    // A name cut at the buffer's size is dropped by the byte after it,
    // whatever that byte is; a shorter one ends at a byte of no name.
    const std::string_view read(name, static_cast<std::size_t>(length));
    if (length < most && (read == "script" || read == "style")) return 0;
    // "<td>" gives 4 and "</p>" gives 2, as '/' ends an empty name. The state needs no change,
    // since follow_html would also end with tag_length at -1.
    return length + 2;
}

lacking_mode lacking_at(const syntax_state& s, lacking_mode configured) {
    // The order matters: plain text is settled first, then LACKING_QUESTION is kept in every
    // syntax, and only LACKING_ENTITY gets as far as the choice by place.
    if (s.place == PLACE_PLAIN) return configured == LACKING_ENTITY ? LACKING_STANDIN : configured;
    if (configured == LACKING_QUESTION) return LACKING_QUESTION;
    if (configured != LACKING_ENTITY) return LACKING_SAFE_STANDIN;
    switch (s.place) {
    case PLACE_MARKUP:
        return LACKING_ENTITY;
    case PLACE_SCRIPT_STRING:
    case PLACE_SCRIPT_TEMPLATE:
        return LACKING_SCRIPT_ESCAPE;
    case PLACE_STYLE:
        return LACKING_CSS_ESCAPE;
    default:
        return LACKING_SAFE_STANDIN;
    }
}
