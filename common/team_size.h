// Team sizes for parallel loops whose work can be small.
#pragma once

#include <omp.h>

#include <algorithm>

// The threads for a loop of `items` items of which each thread should take at least `per_thread` (at least
// one thread, at most omp_get_max_threads()). A loop too small to gain from every thread runs on fewer: its
// end waits for each thread of the team, and on cores shared with other programs a thread that has to be
// woken or was preempted can hold that wait for a time slice, many times such a loop's own work.
inline int Team_Size(long long items, long long per_thread) {
    const long long wanted = items / std::max(1LL, per_thread);
    return static_cast<int>(std::clamp(wanted, 1LL, static_cast<long long>(omp_get_max_threads())));
}
