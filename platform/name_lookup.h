// Host names looked up by a small pool of threads that run the C library's
// resolver, with a short cache: a request that waits for its name waits
// alone, and a name asked again within the maximum age is answered at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket_address.h"

// Finds every address of host for port, in the resolver's order; false
// when there is none. resolve_host_addresses is the system's.
using name_resolver = bool (*)(const std::string& host, std::uint16_t port, std::vector<socket_address>& out);

struct name_lookups;

constexpr int NAME_LOOKUP_THREADS = 4;
constexpr int NAME_CACHE_SECONDS = 60;
// Names kept at most; the oldest answers make room first.
constexpr std::size_t NAME_CACHE_ENTRIES = 1024;

// A pool of threads running resolver; answers are kept max_age_seconds (0:
// not at all). Null when no thread could be started. A pool lives as long
// as the process.
name_lookups* name_lookups_create(int threads, int max_age_seconds, name_resolver resolver);
// The process's pool with the system resolver, made on first use.
name_lookups* process_name_lookups();
// The process's look-ups go to pool from now on (null: the system's
// again); a test hands in one with a resolver of its own.
void use_process_name_lookups(name_lookups* pool);

// Every address of host for port, in the resolver's order (IPv4 and IPv6
// as it gives them); false when there is none, or when no pool could be
// made. Only the calling thread waits.
bool look_up_host(name_lookups* pool, const std::string& host, std::uint16_t port, std::vector<socket_address>& out);

// A look-up no thread waits for, as an event loop asks it: the answer is
// in once `ready` turns readable. The holder closes `ready`.
struct name_lookup_job;
struct pending_lookup {
    socket_t ready = NO_SOCKET;
    std::shared_ptr<name_lookup_job> job;
};
enum lookup_start : int {
    LOOKUP_ANSWERED = 0,   // the cache held the name: out has its addresses
    LOOKUP_UNDER_WAY = 1,  // p.ready turns readable when the answer is in
    LOOKUP_FAILED = 2,     // no pool, or no notification pair could be made
};
int start_host_lookup(name_lookups* pool, const std::string& host, std::uint16_t port, pending_lookup& p,
                      std::vector<socket_address>& out);
// Once p.ready turned readable: the addresses, false when there are none.
// The job is let go either way.
bool finish_host_lookup(name_lookups* pool, pending_lookup& p, std::vector<socket_address>& out);
