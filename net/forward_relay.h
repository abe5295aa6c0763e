// The relay as a browser's proxy (Forward): one thread per client reads
// each request head, finds the site it names and hands the request, in
// origin form, to a relay of the usual kind that runs between a local
// socket pair and that site. While the client stays with one site the
// relay stays; a request for another site waits until the relay before
// has delivered its answers, then a new one takes over.
#pragma once

// Thread body; its argument is the accepted client socket. Admission has
// counted this thread; each relay it starts is counted on its own.
void forward_client(void* argument);
