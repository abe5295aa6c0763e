// The translation tables as one record, so the settings and the relay can
// hold a set without knowing how it is built.
#pragma once

#include <array>
#include <cstdint>

constexpr int CODEPAGE_COUNT = 5;

using byte_table = std::array<std::uint8_t, 256>;

// Built as a whole and never changed afterwards, so a block translated
// through one set is wholly in one client code page.
struct translation_tables {
    // Indexed by the server's codepage_index, then by the byte.
    std::array<byte_table, CODEPAGE_COUNT> request_tables{};   // client -> server
    std::array<byte_table, CODEPAGE_COUNT> response_tables{};  // server -> client
    // The same for text with markup or code syntax of its own: a stand-in
    // that would be syntax there (a quote, '<', '&', a backslash) is '?'.
    std::array<byte_table, CODEPAGE_COUNT> response_syntax_tables{};
    // 1 where the server's page has characters the client's page lacks, so
    // that the response table holds stand-ins.
    std::array<std::uint8_t, CODEPAGE_COUNT> response_lacks{};
    // Per byte: 1 where the client's page lacks the server byte's
    // character, so that the response tables hold a stand-in for it.
    std::array<byte_table, CODEPAGE_COUNT> response_lacking_bytes{};
    // For %XX escapes: one-to-one on the high bytes, so the escape a client
    // sends back for a translated one reaches the server as it was.
    std::array<byte_table, CODEPAGE_COUNT> response_escapes{};  // server -> client
    std::array<byte_table, CODEPAGE_COUNT> request_escapes{};   // client -> server, the inverse
};
