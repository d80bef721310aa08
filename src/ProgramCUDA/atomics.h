// Atomic minima shared by the kernels: valid host code (compiler builtins) and CUDA device code.
#pragma once

#include <cstdint>
#include <cstring>

#include "src/ProgramCUDA/device.h"

KV_HOST_DEVICE inline std::uint32_t Float_Bits(float f) {
#if defined(__CUDA_ARCH__)
    return __float_as_uint(f);
#else
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
#endif
}

KV_HOST_DEVICE inline float Bits_Float(std::uint32_t u) {
#if defined(__CUDA_ARCH__)
    return __uint_as_float(u);
#else
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
#endif
}

// Atomic minimum on a float, by compare-and-swap on the bit patterns: stores value unless the cell holds a
// smaller one. After its swap the loop reads the cell again, so it returns true only when the cell still
// holds value (or an equal one) at that read, and false as soon as it holds a smaller one. Equal counts as
// success, so of two equal writers the later one also reports success.
KV_HOST_DEVICE inline bool float_Atomic_Assign_If_Smaller(float* address, float value) {
    const std::uint32_t value_bits = Float_Bits(value);
#if defined(__CUDA_ARCH__)
    unsigned int* cell = reinterpret_cast<unsigned int*>(address);
    unsigned int old_bits = *reinterpret_cast<volatile unsigned int*>(cell);
    for (;;) {
        if (__uint_as_float(old_bits) < value) return false;
        atomicCAS(cell, old_bits, value_bits);
        const unsigned int cur_bits = *reinterpret_cast<volatile unsigned int*>(cell);
        if (cur_bits == old_bits) return true;
        old_bits = cur_bits;
    }
#else
    std::uint32_t* cell = reinterpret_cast<std::uint32_t*>(address);
    std::uint32_t old_bits = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
    for (;;) {
        if (Bits_Float(old_bits) < value) return false;
        std::uint32_t expected = old_bits;
        __atomic_compare_exchange_n(cell, &expected, value_bits, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        const std::uint32_t cur_bits = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
        if (cur_bits == old_bits) return true;
        old_bits = cur_bits;
    }
#endif
}

// Distance and facet packed into one 64-bit key whose unsigned order is the z-buffer order: the distance's
// order-preserving bit pattern in the high word, so the nearer surface has the smaller key; in the low word
// 0xFFFFFFFF - (facet + 1), so that at equal distance the higher facet index (the later writer of a
// sequential run) has the smaller key. Facet -1 (no facet) loses to every facet at the same distance.
// Valid facets are -1 .. INT32_MAX - 1.
KV_HOST_DEVICE inline std::uint64_t Pack_Distance_Facet(float distance, int facet) {
    std::uint32_t d = Float_Bits(distance);
    d = (d & 0x80000000u) ? ~d : (d | 0x80000000u);  // negative floats reversed, positive above them
    const std::uint32_t low = 0xFFFFFFFFu - static_cast<std::uint32_t>(facet + 1);
    return (static_cast<std::uint64_t>(d) << 32) | low;
}

KV_HOST_DEVICE inline float Unpack_Distance(std::uint64_t key) {
    std::uint32_t d = static_cast<std::uint32_t>(key >> 32);
    d = (d & 0x80000000u) ? (d & 0x7FFFFFFFu) : ~d;
    return Bits_Float(d);
}

KV_HOST_DEVICE inline int Unpack_Facet(std::uint64_t key) {
    return static_cast<int>(0xFFFFFFFFu - static_cast<std::uint32_t>(key & 0xFFFFFFFFu)) - 1;
}

// Atomic minimum of the packed key. Returns true when the cell holds key after the call (this call stored
// it, or it was there already), false when the cell holds a smaller key.
KV_HOST_DEVICE inline bool DistanceFacet_Atomic_Min(std::uint64_t* address, std::uint64_t key) {
#if defined(__CUDA_ARCH__)
    static_assert(sizeof(unsigned long long) == sizeof(std::uint64_t), "64-bit atomics");
    const unsigned long long old =
        atomicMin(reinterpret_cast<unsigned long long*>(address), static_cast<unsigned long long>(key));
    return old >= key;
#else
    std::uint64_t old = __atomic_load_n(address, __ATOMIC_RELAXED);
    for (;;) {
        if (old < key) return false;
        if (old == key) return true;
        if (__atomic_compare_exchange_n(address, &old, key, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return true;
    }
#endif
}

// Atomic float addition (no fixed order among concurrent adders, so sums may differ in the last bits).
KV_HOST_DEVICE inline void Float_Atomic_Add(float* address, float value) {
#if defined(__CUDA_ARCH__)
    atomicAdd(address, value);
#else
    std::uint32_t* cell = reinterpret_cast<std::uint32_t*>(address);
    std::uint32_t old_bits = __atomic_load_n(cell, __ATOMIC_RELAXED);
    for (;;) {
        const std::uint32_t new_bits = Float_Bits(Bits_Float(old_bits) + value);
        if (__atomic_compare_exchange_n(cell, &old_bits, new_bits, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return;
    }
#endif
}
