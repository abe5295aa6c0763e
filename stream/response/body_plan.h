// What a response's body gets, decided once when its head is analysed:
// which kind of text it is, and so which charset declarations it may
// carry. The stages read it; only a byte order mark or a declaration in
// the first text changes the page afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "codepage/stand_ins.h"

// The kind of text a media type names; FAMILY_NONE is not text at all.
enum text_family : std::int32_t {
    FAMILY_NONE = 0,
    FAMILY_HTML,    // text/html, and XHTML with its XML declaration
    FAMILY_XML,     // */xml and *+xml
    FAMILY_CSS,     // text/css
    FAMILY_SCRIPT,  // JavaScript and ECMAScript
    FAMILY_OTHER,   // any other text type
};

// Which declarations a body of one family is searched for.
struct declaration_set {
    bool meta = false;             // HTML META tags, classic and HTML5
    bool xml_declaration = false;  // <?xml ... encoding="..."?>
    bool css_charset = false;      // @charset "..."; at the very start
};

// How a text body reaches the client.
enum body_treatment : std::int32_t {
    BODY_PASSED = 0,      // as the server sent it
    BODY_TRANSLATED,      // byte for byte in place, framing kept
    BODY_CONVERTED,       // decoded, converted or with links rewritten, and re-framed
};

struct body_plan {
    text_family family = FAMILY_NONE;
    declaration_set declarations;
    body_treatment treatment = BODY_PASSED;  // decided once the first text is seen
    std::int32_t from_page = 0;              // the server's page the treatment starts from
    std::int32_t to_page = 0;                // the client's page
    bool links = false;                      // links back to the site are rewritten
};

struct stream_buffer;
struct cycle_context;
struct translation_tables;

// Whether the plan's bytes are translated, in place or converted: every
// stage asks this, never a flag of its own.
bool plan_translates(const body_plan& plan);
// Bytes whose head is not analysed (between responses, after a head that
// could not be found): translated only when every byte is (AllTranslate),
// from the page b holds.
void plan_unanalysed_bytes(stream_buffer& b, const cycle_context& c);
// The rest of the body passes as it is: its framing cannot be followed, it
// is a range, or it names a page the tables do not know.
void fall_back_to_pass(body_plan& plan);
// The plan for a response by its head, decided once when the head is
// analysed: its family, and whether its body is text the relay reads, to
// be translated from the page b holds. transfer_coded:
// a transfer coding other than chunked hides the body; classic_text:
// CONTENT_FLAG found a text type.
void decide_head_plan(stream_buffer& b, const cycle_context& c, std::string_view head, bool transfer_coded,
                      bool classic_text);
// Decides how the analysed text body of b reaches the client, from its page,
// its coding, the client's page, whether links are rewritten and whether
// the body may hold characters the client's page lacks that the family
// could write losslessly (only then, and with LackingCharacters at its
// default, do two single-byte pages take the converting path). A counted
// body already whole in b is looked at byte by byte; any other body of such
// pages may hold them. Records it in b.plan and returns it. bom: the body
// starts with a UTF-8 byte order mark, which is the first of the late
// signals below.
body_treatment decide_body_treatment(stream_buffer& b, const cycle_context& c, bool bom);
// When the converting path cannot be set up: in place where the bytes allow
// it, else passed.
void fall_back_from_conversion(stream_buffer& b, const cycle_context& c);

// The treatment of a body of the plan's pages, family and links; coded:
// the body has a content coding; lacks: the client's page lacks characters
// of the server's; lacking: the configured mode for them.
body_treatment treatment_for(const body_plan& plan, bool coded, bool lacks, lacking_mode lacking);

// The signals that may change a plan after its head was analysed, from the
// first text: a declaration naming a page, one naming a page the tables
// cannot translate from, and a UTF-8 byte order mark.
enum late_signal : std::int32_t {
    LATE_DECLARED_PAGE,
    LATE_UNKNOWN_PAGE,
    LATE_BYTE_ORDER_MARK,
};

// The one place where a late signal changes what the body gets: page is the
// declared page for LATE_DECLARED_PAGE and is not read otherwise.
void follow_late_signal(stream_buffer& b, late_signal signal, int page);

// Whether text of the family has markup or code syntax of its own, which
// no character the client's page lacks may turn into.
constexpr bool family_has_syntax(text_family family) {
    return family == FAMILY_HTML || family == FAMILY_XML || family == FAMILY_CSS || family == FAMILY_SCRIPT;
}
// Whether the in-place translation of b's text keeps its syntax: a
// response of such a family.
bool keeps_syntax(const stream_buffer& b);
// Whether the treatment of b's body is settled by looking at all of it
// when all of it is in hand (for characters the client's page lacks, or
// https links): then the receive cycle takes what the socket already holds
// of such a body before the treatment is decided.
bool plan_reads_whole_body(const stream_buffer& b, const cycle_context& c);

// The family of a media type (without parameters) by a TextTypes list
// (blank or comma separated; "major/*" takes every subtype). JSON is
// UTF-8 by its own standard and never counts as text here.
text_family text_family_of(std::string_view type, std::string_view text_types);
// The media type of a head's first Content-Type line; empty when none.
std::string_view head_media_type(std::string_view head);
// The plan for a head by its media type.
body_plan plan_for_type(std::string_view type, std::string_view text_types);
