// The fill kernels: one thread per element.
#pragma once

#include "src/ProgramCUDA/device.h"

KV_HOST_DEVICE inline void Kernel_Set_IntArray(int i, int n, int* array, int value) {
    if (i < 0 || i >= n) return;
    array[i] = value;
}

KV_HOST_DEVICE inline void Kernel_Set_FloatArray(int i, int n, float* array, float value) {
    if (i < 0 || i >= n) return;
    array[i] = value;
}
