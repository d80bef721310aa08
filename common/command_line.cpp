/*
 * Passes a positive thread count to OpenMP; zero or less leaves its setting alone.
 */
#include "common/command_line.h"

#include <omp.h>

void Set_Thread_Count(int threads) {
    if (threads > 0) omp_set_num_threads(threads);
}
