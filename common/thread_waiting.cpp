#include "common/thread_waiting.h"

#include <unistd.h>

#include <cstdlib>

void Start_With_Short_Spinning_Idle_Threads(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
    if (setenv("GOMP_SPINCOUNT", kIdleSpinCount, 1) != 0) return;
    execv("/proc/self/exe", argv);
    unsetenv("GOMP_SPINCOUNT");  // could not start again: run on with the settings of this start
}
