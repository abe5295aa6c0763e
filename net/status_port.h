// The status port: a small HTTP server on a socket of its own that answers
// GET /metrics with the counters in the Prometheus text format and GET /
// with an HTML page of the same in the client's code page. One thread
// answers one request at a time and closes each connection.
#pragma once

#include <cstdint>

// Opens the listening socket; false (the socket error left for the caller
// to report) when it cannot.
bool open_status_port(std::uint32_t address_be, std::uint16_t port);
// Thread body of the status port, after open_status_port.
void serve_status_port(void*);
