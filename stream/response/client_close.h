// When the upstream connection outlives its client, the upstream host was
// asked to keep it open and may answer as if the client stayed: the
// response to a client that closes says so itself.
#pragma once

struct stream_buffer;

// On a buffer that keeps its upstream connection, for a final response
// head held whole: notes whether the head lets the upstream connection
// persist, then, when its request's client ends the connection, puts
// "Connection: close" in place of the Connection and Keep-Alive lines the
// host sent, unless they already say close.
void announce_client_close(stream_buffer& b);
