// What one call of the receive cycle reads from the process, taken once at
// its start and passed to every stage: the console menu may change settings
// at any moment, and a block is processed wholly with one value of each.
#pragma once

#include <cstdint>
#include <string_view>

#include "codepage/stand_ins.h"
#include "control/settings.h"

struct client_rules;

struct cycle_context {
    // A kept set lives as long as the process, so the pointer needs no owner.
    const translation_tables* tables = nullptr;
    // Menu settings, as they were when the call began.
    std::int32_t from_codepage = 0;
    std::int32_t to_codepage = 0;
    bool translate_all = false;
    bool translate_hex = false;
    std::int32_t mime_cut_mode = 0;
    std::int32_t meta_cut_mode = 0;
    std::int32_t search_order = 0;
    // What a character the client's page lacks becomes in text converted
    // from UTF-8 (in HTML and XML; other text takes stand-ins for entities).
    lacking_mode lacking = LACKING_ENTITY;
    // Options fixed after start-up.
    bool cut_alive = false;
    bool replace_host = false;
    bool fast_detect_header = false;
    // Text with syntax between two single-byte pages goes the converting
    // path when the client's page lacks characters of the server's.
    bool lossless_single_byte = false;
    std::int32_t head_limit = 0;  // bytes a request or response head may take
    std::string_view host_line;  // replaces a Host line that names the relay
    // The charset label that names the user's page besides its pattern.
    std::string_view user_charset_label;
    // The media types whose bodies are text (TextTypes).
    std::string_view text_types;
    // With ProxyTls: the site's https:// origin and the relay's http://
    // origin that replaces it in links back to the site; empty without.
    std::string_view upstream_origin;
    std::string_view relay_origin;
    // The relay's origin by its address, which a request's Origin or
    // Referer may name as well; never written into a response.
    std::string_view relay_ip_origin;
    // Without ProxyTls or Forward: the site's http:// origin by the name
    // and port the relay addresses it by, which its redirects may name;
    // and the origin its client addressed the relay by, which replaces it
    // there (the request's Host, or the listener's address).
    std::string_view site_origin;
    std::string_view client_origin;
    // With Forward (and TLS to sites): https:// links name http:// instead.
    bool forward_links = false;
    // The menu's client page and its tables, which to_codepage and tables
    // hold until a client's own page replaces them.
    std::int32_t menu_page = 0;
    const translation_tables* menu_tables = nullptr;
    // A set for every client page (null before the first build).
    std::array<const translation_tables*, CLIENT_PAGE_COUNT> page_tables{};
    const client_rules* page_rules = nullptr;  // the ClientPage rules; null without any
    // The path prefix ("/koi/") the request this response answers came
    // under, for the links back to the site; empty without.
    std::string_view path_prefix;
};

// The one place the cycle reads settings, options and process state.
cycle_context take_cycle_context(const settings_record& s);
// The client page the stages translate for: a codepage_index, or -1 for
// the menu's; a page without tables leaves the menu's.
void use_client_page(cycle_context& c, std::int32_t page);
