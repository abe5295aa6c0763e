// The last message regexp_error received on the calling thread, so tests can
// see why a compile or a match failed. Null when none since the last reset.
#pragma once

const char* regexp_last_error();
void regexp_reset_last_error();
