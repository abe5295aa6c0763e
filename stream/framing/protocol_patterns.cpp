/*
 * Keeps the HTTP and charset patterns as globals, and builds the Host texts and finds header ends
 * for other code. A table pairs each fixed pattern's global with its text and failure message, so
 * compiling and releasing both walk the same list. HOST_FORMAT stands outside the table because
 * its text depends on names and a port known only at run time: host_format_text builds it and
 * compile_host_format compiles it. The globals are written without a lock, so compiling and
 * releasing must not overlap with searches.
 */
#include "stream/framing/protocol_patterns.h"

#include <cctype>
#include <cstring>

regexp_ptr CONTENT_FLAG;
// The value class leaves out both quote characters, so a match stops at a closing quote, but it
// lets ';' through and can run on over later parameters.
regexp_ptr CHARSET_SUBSTRING;
regexp_ptr MIME_FLAG;
regexp_ptr META_FLAG;
// A match begins with the line break before the name, which header analysis counts on when it
// steps to the colon by a fixed offset.
regexp_ptr LENGTH_SUBSTRING;
regexp_ptr LIFE_FLAG;
// The search for a page name tries these from index 0 and takes the first that matches, so the
// order decides when a text fits two.
std::array<regexp_ptr, CODEPAGE_COUNT> table_exp;
regexp_ptr MIME_ANY_FLAG;
regexp_ptr MIME_PARAMETER;
regexp_ptr META_CHARSET_FLAG;
regexp_ptr META_PARAMETER;
regexp_ptr XML_DECLARATION_FLAG;
regexp_ptr XML_ENCODING_PARAMETER;
regexp_ptr CSS_CHARSET_FLAG;
regexp_ptr HOST_FORMAT;

namespace {

// Owns nothing: compiled points at the global that holds the pattern, and both texts are literals
// that live as long as the program.
struct fixed_pattern {
    regexp_ptr* compiled;
    const char* text;
    const char* failure;
};

// In compile order; the first that fails ends start-up with its text.
const fixed_pattern fixed_patterns[] = {
    {&CONTENT_FLAG,
     "[\\\r\\\n][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Tt][Yy][Pp][Ee]: *(([Tt][Ee][Xx][Tt] */[ -\177]*)|"
     "([Aa][Pp][Pp][Ll][Ii][Cc][Aa][Tt][Ii][Oo][Nn] */ *[Xx]-[Ww][Ww][Ww]-[Ff][Oo][Rr][Mm]-[Uu][Rr][Ll][Ee][Nn][Cc][Oo][Dd][Ee][Dd] *))"
     "[\\\r\\\n]",
     "error at compile CONTENT_FLAG"},
    {&CHARSET_SUBSTRING, "; *[Cc][Hh][Aa][Rr][Ss][Ee][Tt]=[ !#-&(-\177]*", "error at compile CHARSET_SUBSTRING"},
    {&MIME_FLAG,
     "[\\\r\\\n][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Tt][Yy][Pp][Ee]: *(([Tt][Ee][Xx][Tt] */[ -\177]*)|"
     "([Aa][Pp][Pp][Ll][Ii][Cc][Aa][Tt][Ii][Oo][Nn] */ *[Xx]-[Ww][Ww][Ww]-[Ff][Oo][Rr][Mm]-[Uu][Rr][Ll][Ee][Nn][Cc][Oo][Dd][Ee][Dd] *))"
     "; *[Cc][Hh][Aa][Rr][Ss][Ee][Tt]=[ !#-&(-\177]*[\\\r\\\n]",
     "error at compile MIME_FLAG"},
    {&META_FLAG,
     "<[ \\\r\\\n\\\t]*[Mm][Ee][Tt][Aa][ \\\r\\\n\\\t]*[Hh][Tt][Tt][Pp]-[Ee][Qq][Uu][Ii][Vv][ \\\r\\\n\\\t]*=[ \\\r\\\n\\\t]*"
     "[\042'][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Tt][Yy][Pp][Ee][\042'][ \\\r\\\n\\\t]*[Cc][Oo][Nn][Tt][Ee][Nn][Tt][ \\\r\\\n\\\t]*="
     "[ \\\r\\\n\\\t]*[\042'](([Tt][Ee][Xx][Tt] */[ -\177]*)|"
     "([Aa][Pp][Pp][Ll][Ii][Cc][Aa][Tt][Ii][Oo][Nn] */ *[Xx]-[Ww][Ww][Ww]-[Ff][Oo][Rr][Mm]-[Uu][Rr][Ll][Ee][Nn][Cc][Oo][Dd][Ee][Dd] *))"
     "; *[Cc][Hh][Aa][Rr][Ss][Ee][Tt]=[ !#-&(-\177]*[\042'][ \\\r\\\n\\\t]*>",
     "error at compile META_FLAG"},
    {&LENGTH_SUBSTRING, "[\\\r\\\n][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Ll][Ee][Nn][Gg][Tt][Hh]: *[0-9]+ *[\\\r\\\n]",
     "error at compile LENGTH_SUBSTRING"},
    {&LIFE_FLAG, "[ -~]*[Kk][Ee][Ee][Pp]-[Aa][Ll][Ii][Vv][Ee][ -~]*\\\r?\\\n", "error at compile LIFE_FLAG"},
    // The byte after the name joins it only when it can be part of a name,
    // so a rewrite never takes the quote or line end that follows.
    {&table_exp[0], "[Kk][Oo][Ii][- ]?8([- ]?[^ \\\t\\\r\\\n\042';,>])?", "error at compile table_exp"},
    {&table_exp[1], "(([Cc][Pp])|(([Ww][Ii][Nn])([Dd][Oo][Ww][Ss]?)?)|([Aa][Nn][Ss][Ii]))[- ]?1251",
     "error at compile table_exp"},
    {&table_exp[2], "[Ii][Ss][Oo]-?8859-?5", "error at compile table_exp"},
    {&table_exp[3], "YOUR", "error at compile table_exp"},
    {&table_exp[4], "(([Cc][Pp])|([Aa][Ll][Tt])|([Ii][Bb][Mm]))[- ]?866", "error at compile table_exp"},
    // Content-Type of any type, its charset among the parameters in any
    // place, quoted or not; tried where MIME_FLAG finds nothing.
    {&MIME_ANY_FLAG,
     "[\\\r\\\n][Cc][Oo][Nn][Tt][Ee][Nn][Tt]-[Tt][Yy][Pp][Ee]:[^\\\r\\\n]*;[ \\\t]*"
     "[Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\t]*=[^\\\r\\\n]*[\\\r\\\n]",
     "error at compile MIME_ANY_FLAG"},
    {&MIME_PARAMETER,
     ";[ \\\t]*[Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\t]*=[ \\\t]*((\042[^\042\\\r\\\n]*\042)|([^ \\\t;\\\r\\\n]*))",
     "error at compile MIME_PARAMETER"},
    // A META tag with a charset in any form: the HTML5 attribute, quoted or
    // not, or http-equiv with its attributes in either order and a "/>"
    // end; tried where META_FLAG finds nothing. It never leaves its tag.
    {&META_CHARSET_FLAG,
     "<[ \\\r\\\n\\\t]*[Mm][Ee][Tt][Aa][ \\\r\\\n\\\t][^>]*[Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\r\\\n\\\t]*=[^>]*>",
     "error at compile META_CHARSET_FLAG"},
    // What mode 2 cuts of such a tag: "; charset=x" inside a content
    // attribute, or the whole charset attribute.
    {&META_PARAMETER,
     "((;[ \\\t]*)|([ \\\r\\\n\\\t]+))[Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\r\\\n\\\t]*=[ \\\r\\\n\\\t]*"
     "((\042[^\042>]*\042)|('[^'>]*')|([^ \\\r\\\n\\\t>/\042';]*))",
     "error at compile META_PARAMETER"},
    {&XML_DECLARATION_FLAG,
     "<\\?[Xx][Mm][Ll][ \\\r\\\n\\\t][^>]*[Ee][Nn][Cc][Oo][Dd][Ii][Nn][Gg][ \\\r\\\n\\\t]*=[ \\\r\\\n\\\t]*"
     "[\042'][^\042'>]*[\042'][^>]*>",
     "error at compile XML_DECLARATION_FLAG"},
    {&XML_ENCODING_PARAMETER,
     "[ \\\r\\\n\\\t]+[Ee][Nn][Cc][Oo][Dd][Ii][Nn][Gg][ \\\r\\\n\\\t]*=[ \\\r\\\n\\\t]*[\042'][^\042'>]*[\042']",
     "error at compile XML_ENCODING_PARAMETER"},
    // Anchored: a stylesheet's @charset counts only as its very first bytes.
    {&CSS_CHARSET_FLAG, "^@[Cc][Hh][Aa][Rr][Ss][Ee][Tt][ \\\t]*[\042'][^\042'\\\r\\\n;]*[\042'][ \\\t]*;",
     "error at compile CSS_CHARSET_FLAG"},
};

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// After a failure the patterns before the failing one stay compiled and those after it are
// untouched; release_fixed_patterns clears either kind.
const char* compile_fixed_patterns() {
    for (const fixed_pattern& pattern : fixed_patterns) {
        pattern.compiled->reset(regexp_compile(pattern.text));
        if (!*pattern.compiled) return pattern.failure;
    }
    return nullptr;
}

// Resetting an empty pointer does nothing, so this also fits a start-up that stopped halfway, and
// a second call.
void release_fixed_patterns() {
    for (const fixed_pattern& pattern : fixed_patterns) pattern.compiled->reset();
    HOST_FORMAT.reset();
}

// For example, "a1.org" becomes "[Aa]1\.[Oo][Rr][Gg]".
std::string make_host_pattern(std::string_view text) {
    std::string pattern;
    // A letter grows to four bytes, the longest case, so the string never has to grow again.
    pattern.reserve(text.size() * 4);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_ascii_letter(byte)) {
            pattern += '[';
            pattern += static_cast<char>(std::toupper(byte));
            pattern += static_cast<char>(std::tolower(byte));
            pattern += ']';
        } else if (c == '.') {
            pattern += "\\.";
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// The name and the address sit in one group, so the field name before it and the port after it
// apply to both. The line end closes the pattern: with port 80, "host" and "host:80" match, but
// "host:8080" does not, as "80" is left over before the line end.
std::string host_format_text(std::string_view host_name, std::string_view host_ip, int port) {
    const std::string port_text = std::to_string(port);
    // Port 80 may be left out by a client, so it is optional; any other port must be present.
    const std::string port_part = port == 80 ? "(:" + port_text + ")?" : ":" + port_text;
    return "[Hh][Oo][Ss][Tt]: *((" + make_host_pattern(host_name) + ")|(" + make_host_pattern(host_ip) + "))" +
           port_part + " *\\\r?\\\n";
}

// The former pattern is given up even when the new text fails to compile, which leaves HOST_FORMAT
// null.
bool compile_host_format(const std::string& text) {
    HOST_FORMAT.reset(regexp_compile(text.c_str()));
    return HOST_FORMAT != nullptr;
}

std::string make_host_line(std::string_view proxy, std::uint16_t proxy_port, std::uint16_t default_port) {
    std::string line = "Host: ";
    line += proxy;
    // With default_port 80, port 8080 gives "Host: name:8080"; with default_port 443, port 80 is
    // written out too.
    if (proxy_port != default_port) {
        line += ':';
        line += std::to_string(proxy_port);
    }
    line += "\r\n";
    return line;
}

// In "A\r\n\r\nB" the first LF is at 2, the CR at 3 is skipped and the LF at 4 gives 5, the offset
// of "B". Zero bytes do not stop the search, and a length of 0 gives -1.
int find_header_end(const char* text, int length) {
    const char* end = text + length;
    for (const char* p = text; p < end; ++p) {
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (p == nullptr) return -1;
        const char* q = p + 1;
        // Both checks against end matter when the bytes stop inside the blank line: the result is
        // then -1, and a later call with more bytes can find it.
        if (q < end && *q == '\r') ++q;
        if (q < end && *q == '\n') return static_cast<int>(q + 1 - text);
    }
    return -1;
}
