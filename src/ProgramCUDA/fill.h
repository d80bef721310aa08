// Host wrappers that launch the fill kernels on device arrays (1D grid of 512-thread blocks).
#pragma once

// array[i] = value for i = 0 .. n - 1; array is a device pointer.
void Set_IntArray(int n, int* array, int value);
void Set_FloatArray(int n, float* array, float value);
