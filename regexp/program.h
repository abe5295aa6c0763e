// Byte layout of a compiled program: opcodes, node fields and the successor
// reader shared by the compiler and the matcher.
#pragma once

#include <cstddef>

// First byte of every program; the matcher refuses anything else.
constexpr unsigned char RX_MAGIC = 0234;

constexpr unsigned char RX_FINISH = 0;
constexpr unsigned char RX_TEXT_START = 1;
constexpr unsigned char RX_TEXT_END = 2;
constexpr unsigned char RX_ANY_CHAR = 3;
constexpr unsigned char RX_IN_SET = 4;
constexpr unsigned char RX_NOT_IN_SET = 5;
constexpr unsigned char RX_CHOICE = 6;
constexpr unsigned char RX_LOOP_BACK = 7;
constexpr unsigned char RX_LITERAL = 8;
constexpr unsigned char RX_EMPTY = 9;
constexpr unsigned char RX_REPEAT0 = 10;
constexpr unsigned char RX_REPEAT1 = 11;
constexpr unsigned char RX_WORD_START = 12;
constexpr unsigned char RX_WORD_END = 13;
// Group n (1..9) opens with RX_GROUP_START + n and closes with RX_GROUP_END + n.
constexpr unsigned char RX_GROUP_START = 20;
constexpr unsigned char RX_GROUP_END = 30;

// Highest group number.
constexpr int RX_GROUP_COUNT = 9;

inline bool is_group_start(unsigned char op) { return op > RX_GROUP_START && op <= RX_GROUP_START + RX_GROUP_COUNT; }
inline bool is_group_end(unsigned char op) { return op > RX_GROUP_END && op <= RX_GROUP_END + RX_GROUP_COUNT; }

// Opcode byte plus a two-byte big-endian successor link.
constexpr std::size_t RX_NODE_HEADER = 3;

// A program, magic byte included, stays below this so every link fits.
constexpr std::size_t REGEXP_PROGRAM_LIMIT = 32767;

inline unsigned char node_op(const unsigned char* node) { return node[0]; }

inline unsigned node_link(const unsigned char* node) {
    return (static_cast<unsigned>(node[1]) << 8) | node[2];
}

inline const unsigned char* node_operand(const unsigned char* node) { return node + RX_NODE_HEADER; }

// Null when the node has no successor; RX_LOOP_BACK links backwards.
inline const unsigned char* next_node(const unsigned char* node) {
    const unsigned link = node_link(node);
    if (link == 0) return nullptr;
    return node_op(node) == RX_LOOP_BACK ? node - link : node + link;
}
