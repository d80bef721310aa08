// Definitions shared by host code and kernels: valid C++ for the CPU backend and valid CUDA device code.
#pragma once

#if defined(__CUDACC__)
#define KV_HOST_DEVICE __host__ __device__
#else
#define KV_HOST_DEVICE
#endif

// Single-precision camera record passed to kernels by value and uploaded as arrays.
// Its layout is an exchange format with the device code: exactly these 46 floats, in this order.
struct mycamera_cuda {
    float P[12];     // 3x4 projection, row-major
    float R[9];      // world-to-camera rotation, row-major
    float t[3];      // translation
    float K[9];      // intrinsics, row-major (K[0] = fx, K[2] = cx, K[4] = fy, K[5] = cy)
    float K_inv[9];  // inverse intrinsics, row-major
    float fx, fy, cx, cy;
};
static_assert(sizeof(mycamera_cuda) == 46 * sizeof(float), "mycamera_cuda must be 46 floats (184 bytes)");
static_assert(sizeof(mycamera_cuda) == 184, "mycamera_cuda must be 184 bytes");
static_assert(alignof(mycamera_cuda) == 4, "mycamera_cuda must be 4-byte aligned");
