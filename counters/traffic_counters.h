// What the relay has done since it started, counted where it happens and
// read by the status port. Plain atomic counters: adding is one relaxed
// increment, and a reader may see one counter a step ahead of another.
#pragma once

#include <atomic>
#include <cstdint>

using traffic_counter = std::atomic<std::uint64_t>;

struct traffic_counters {
    traffic_counter connections_accepted{0};  // clients admitted and handed to a relay thread
    traffic_counter connections_refused{0};   // clients turned away (MaxThreads, no thread)
    traffic_counter connections_closed{0};    // admitted clients whose relay has ended
    // Bytes of closed connections, counted at the close.
    traffic_counter bytes_from_client{0};
    traffic_counter bytes_to_upstream{0};
    traffic_counter bytes_from_upstream{0};
    traffic_counter bytes_to_client{0};
    // Responses by what their body got.
    traffic_counter responses_translated{0};  // byte by byte through the tables
    traffic_counter responses_converted{0};   // through the conversion path (UTF-8, codings)
    traffic_counter responses_passed{0};      // unchanged
    traffic_counter time_outs_request{0};
    traffic_counter time_outs_idle{0};
};

// The process's one set; it lives as long as the process.
traffic_counters& process_counters();

inline void count_one(traffic_counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
inline void count_bytes(traffic_counter& counter, std::uint64_t bytes) {
    counter.fetch_add(bytes, std::memory_order_relaxed);
}
