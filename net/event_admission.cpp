#include "net/event_admission.h"

#include <array>
#include <atomic>
#include <cstddef>

#include "control/settings.h"

namespace {

// Connections per client address are counted in this many cells: two
// addresses that share a cell share its count, which errs on refusing.
constexpr int ADDRESS_CELL_BITS = 12;
constexpr std::size_t ADDRESS_CELLS = std::size_t{1} << ADDRESS_CELL_BITS;

std::atomic<std::int32_t> connection_count{0};
std::array<std::atomic<std::int32_t>, ADDRESS_CELLS> address_counts{};

std::atomic<std::int32_t>& address_cell(std::uint32_t address_be) {
    // The top bits of the product depend on every bit of the address:
    // neighbouring addresses, which differ in their last byte, land apart.
    const std::uint32_t mixed = address_be * 2654435761u;
    return address_counts[mixed >> (32 - ADDRESS_CELL_BITS)];
}

}  // namespace

bool admit_address(std::uint32_t address_be) {
    if (connection_count.fetch_add(1) >= options.MaxConnections) {
        connection_count.fetch_sub(1);
        return false;
    }
    std::atomic<std::int32_t>& cell = address_cell(address_be);
    if (cell.fetch_add(1) >= options.MaxPerAddress) {
        cell.fetch_sub(1);
        connection_count.fetch_sub(1);
        return false;
    }
    return true;
}

void release_address(std::uint32_t address_be) {
    address_cell(address_be).fetch_sub(1);
    connection_count.fetch_sub(1);
}

int active_event_connections() { return connection_count.load(); }
