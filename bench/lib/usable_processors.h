#pragma once
// The processors this process may run on (a `taskset` limit counts), not the machine's.
#include <sched.h>

inline int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}
