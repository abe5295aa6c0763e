// Admission in the event-loop mode: every worker counts its clients in
// the same process-wide counts, MaxConnections in all and MaxPerAddress
// from one client address. Counting and checking are one step, so clients
// accepted at once by different workers never pass on the same count.
#pragma once

#include <cstdint>

// Counts a new client from the address (network byte order); false, and
// nothing counted, when a limit would be passed.
bool admit_address(std::uint32_t address_be);
// Gives an admitted client's counts back.
void release_address(std::uint32_t address_be);
// Client connections the workers hold now.
int active_event_connections();
