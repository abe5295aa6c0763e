// The lines of the two keywords that may come back, Listen and ClientPage:
// their check, and the records start-up makes of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stream/request/client_rules.h"

// No page of its own: the client reads the menu's page.
constexpr int MENU_PAGE = -1;

// One "[ADDR:]PORT [PAGE]" line.
struct listen_line {
    std::string address;     // a dotted IPv4 address or an IPv6 one in brackets; empty: every IPv4 address
    std::uint16_t port = 0;
    int page = MENU_PAGE;    // a codepage_index, or MENU_PAGE
};

// False with what is wrong, as "'x' is not ..." (the caller adds the keyword).
bool parse_listen_line(std::string_view text, listen_line& out, std::string& why);
// One "agent PATTERN PAGE", "accept LABEL PAGE", "from CIDR PAGE" or
// "path /PREFIX/ PAGE" line.
bool parse_client_page_line(std::string_view text, client_rule& out, std::string& why);
// Every line of the options' texts, one value a line.
bool parse_listen_lines(std::string_view text, std::vector<listen_line>& out, std::string& why);
bool parse_client_page_lines(std::string_view text, client_rules& out, std::string& why);
