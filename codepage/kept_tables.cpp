// Every distinct table set kept for the process's life.
//
// The tables depend only on the code page files, loaded once, and on the
// client code page, so a process builds at most a few distinct sets.
// Keeping each for good lets a reader take a set with one pointer load and
// drop it with nothing at all: no reference count, no lock, and a set a
// thread still translates with is never freed.
#include <atomic>
#include <cstring>

#include "codepage/codepage.h"

namespace {

struct kept_set {
    translation_tables tables;
    const kept_set* next;
};

// Pushed to only, never popped.
std::atomic<const kept_set*> kept_head{nullptr};

const kept_set* find_kept(const kept_set* from, const translation_tables& tables) {
    for (const kept_set* k = from; k != nullptr; k = k->next) {
        if (std::memcmp(&k->tables, &tables, sizeof tables) == 0) return k;
    }
    return nullptr;
}

}  // namespace

const translation_tables* keep_tables(const translation_tables& tables) {
    const kept_set* head = kept_head.load(std::memory_order_acquire);
    if (const kept_set* found = find_kept(head, tables)) return &found->tables;
    auto* fresh = new kept_set{tables, head};
    // Another builder may have pushed meanwhile, perhaps the same set:
    // look again among what it added before trying once more.
    while (!kept_head.compare_exchange_weak(fresh->next, fresh, std::memory_order_release,
                                            std::memory_order_acquire)) {
        if (const kept_set* found = find_kept(fresh->next, tables)) {
            delete fresh;
            return &found->tables;
        }
    }
    return &fresh->tables;
}
