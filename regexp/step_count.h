// How many steps the calling thread's last search took (backtrack.h says
// what a step is), so tests can hold the matcher's cost to a bound without
// timing it.
#pragma once

long regexp_last_step_count();
