// Fixed-size memory blocks kept for reuse by the one thread that owns the
// pool: no lock, so nobody else takes from it or gives back to it. A
// connection takes its blocks when bytes arrive and gives them back once
// it stands between messages, so an idle one holds none.
#pragma once

#include <cstddef>
#include <cstdint>

struct block_pool {
    explicit block_pool(std::size_t size, std::size_t keep) : block_size(size), keep_limit(keep) {}
    ~block_pool();
    block_pool(const block_pool&) = delete;
    block_pool& operator=(const block_pool&) = delete;

    std::size_t block_size;      // bytes of every block
    std::size_t keep_limit;      // free blocks kept for reuse; one given back beyond them is freed
    char* free_list = nullptr;   // the kept blocks, each holding the next one's address at its start
    std::size_t kept = 0;        // blocks on free_list
    std::int64_t out = 0;        // blocks taken and not yet given back
    std::int64_t made = 0;       // blocks obtained from the heap over the pool's life
};

// A kept block, or a new one (from new char[block_size]); null when memory
// is short.
char* take_block(block_pool& p);
// Back into the pool, or freed when the pool keeps enough; null is ignored.
void give_block(block_pool& p, char* block);
