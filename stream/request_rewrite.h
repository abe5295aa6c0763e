// Rewrites of the client's requests, on the block just received, before
// any translation.
#pragma once

#include "codepage/escape.h"

// Removes the first line of the block that mentions Keep-Alive.
void cut_keep_alive(escape_state& e);
// Replaces the first Host line of the block that names this relay by the
// line naming the upstream host. capacity is the most bytes the block may
// grow to; a replacement that would not fit is skipped.
void replace_host(escape_state& e, int capacity);
