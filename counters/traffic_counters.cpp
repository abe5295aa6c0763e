/*
 * Builds the shared counters on first use and never destroys them.
 */
#include "counters/traffic_counters.h"

traffic_counters& process_counters() {
    static traffic_counters* const counters = new traffic_counters;
    return *counters;
}
