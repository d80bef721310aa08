// Host wrappers that launch the fill kernels on device arrays (1D grid of 512-thread blocks).
#pragma once

#include "common/status.h"

// array[i] = value for i = 0 .. n - 1; array is a device pointer. The Status is the launch's (runtime.h).
Status Set_IntArray(int n, int* array, int value);
Status Set_FloatArray(int n, float* array, float value);
