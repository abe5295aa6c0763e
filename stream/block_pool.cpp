/*
 * Hands out heap blocks and takes them back through a last-in, first-out list threaded through the
 * free blocks themselves, so the list needs no memory of its own.
 */
#include "stream/block_pool.h"

#include <cstring>
#include <new>

namespace {

// A free block's first bytes hold the address of the next free one.
char* next_free(const char* block) {
    char* next = nullptr;
    std::memcpy(&next, block, sizeof next);
    return next;
}

}  // namespace

block_pool::~block_pool() {
    while (free_list != nullptr) {
        // The link lies inside the block, so it is read before the delete.
        char* next = next_free(free_list);
        delete[] free_list;
        free_list = next;
    }
}

char* take_block(block_pool& p) {
    char* block = p.free_list;
    if (block != nullptr) {
        p.free_list = next_free(block);
        --p.kept;
    } else {
        block = new (std::nothrow) char[p.block_size];
        if (block == nullptr) return nullptr;
        ++p.made;
    }
    ++p.out;
    return block;
}

void give_block(block_pool& p, char* block) {
    if (block == nullptr) return;
    --p.out;
    // A block too small to hold a pointer cannot be linked, so it is freed whatever the limit.
    if (p.kept >= p.keep_limit || p.block_size < sizeof(char*)) {
        delete[] block;
        return;
    }
    std::memcpy(block, &p.free_list, sizeof p.free_list);
    p.free_list = block;
    ++p.kept;
}
