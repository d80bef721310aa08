// Small vector, rotation and random-number helpers of the scene generator. The generator is an oracle for
// the reconstruction code, so it carries its own maths instead of sharing the system's camera code.
#pragma once

#include <cmath>
#include <cstdint>

namespace synth {

struct V3 {
    double x = 0.0, y = 0.0, z = 0.0;
};

inline V3 operator+(const V3& a, const V3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline V3 operator-(const V3& a, const V3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline V3 operator-(const V3& a) {
    return {-a.x, -a.y, -a.z};
}
inline V3 operator*(double s, const V3& a) {
    return {s * a.x, s * a.y, s * a.z};
}
inline double dot(const V3& a, const V3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline V3 cross(const V3& a, const V3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm(const V3& a) {
    return std::sqrt(dot(a, a));
}
inline V3 normalized(const V3& a) {
    const double n = norm(a);
    return n > 0.0 ? (1.0 / n) * a : V3{0.0, 0.0, 0.0};
}
inline double comp(const V3& a, int i) {
    return i == 0 ? a.x : (i == 1 ? a.y : a.z);
}

// Row-major 3x3 matrix.
struct M3 {
    double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

inline V3 mul(const M3& A, const V3& v) {
    return {A.m[0] * v.x + A.m[1] * v.y + A.m[2] * v.z, A.m[3] * v.x + A.m[4] * v.y + A.m[5] * v.z,
            A.m[6] * v.x + A.m[7] * v.y + A.m[8] * v.z};
}
// Transpose times vector.
inline V3 mul_t(const M3& A, const V3& v) {
    return {A.m[0] * v.x + A.m[3] * v.y + A.m[6] * v.z, A.m[1] * v.x + A.m[4] * v.y + A.m[7] * v.z,
            A.m[2] * v.x + A.m[5] * v.y + A.m[8] * v.z};
}
inline M3 mul(const M3& A, const M3& B) {
    M3 C;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            C.m[3 * i + j] = A.m[3 * i] * B.m[j] + A.m[3 * i + 1] * B.m[3 + j] + A.m[3 * i + 2] * B.m[6 + j];
    return C;
}
// Rotation by angle a (radians) about a unit axis (Rodrigues' formula).
inline M3 axis_angle(const V3& axis, double a) {
    const V3 k = normalized(axis);
    const double c = std::cos(a), s = std::sin(a), C = 1.0 - c;
    M3 R;
    R.m[0] = c + k.x * k.x * C;
    R.m[1] = k.x * k.y * C - k.z * s;
    R.m[2] = k.x * k.z * C + k.y * s;
    R.m[3] = k.y * k.x * C + k.z * s;
    R.m[4] = c + k.y * k.y * C;
    R.m[5] = k.y * k.z * C - k.x * s;
    R.m[6] = k.z * k.x * C - k.y * s;
    R.m[7] = k.z * k.y * C + k.x * s;
    R.m[8] = c + k.z * k.z * C;
    return R;
}

// Unit quaternion (w, x, y, z) of a rotation matrix, w >= 0 (Shepperd's method: pivot on the largest of the
// four squared components so that no division is by a small number).
inline void rotation_to_quaternion(const M3& R, double q[4]) {
    const double* m = R.m;
    const double tr = m[0] + m[4] + m[8];
    double w, x, y, z;
    if (tr >= m[0] && tr >= m[4] && tr >= m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + tr);
        w = 0.25 * s;
        x = (m[7] - m[5]) / s;
        y = (m[2] - m[6]) / s;
        z = (m[3] - m[1]) / s;
    } else if (m[0] >= m[4] && m[0] >= m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + m[0] - m[4] - m[8]);
        w = (m[7] - m[5]) / s;
        x = 0.25 * s;
        y = (m[1] + m[3]) / s;
        z = (m[2] + m[6]) / s;
    } else if (m[4] >= m[8]) {
        const double s = 2.0 * std::sqrt(1.0 + m[4] - m[0] - m[8]);
        w = (m[2] - m[6]) / s;
        x = (m[1] + m[3]) / s;
        y = 0.25 * s;
        z = (m[5] + m[7]) / s;
    } else {
        const double s = 2.0 * std::sqrt(1.0 + m[8] - m[0] - m[4]);
        w = (m[3] - m[1]) / s;
        x = (m[2] + m[6]) / s;
        y = (m[5] + m[7]) / s;
        z = 0.25 * s;
    }
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    const double sgn = w < 0.0 ? -1.0 : 1.0;
    q[0] = sgn * w / n;
    q[1] = sgn * x / n;
    q[2] = sgn * y / n;
    q[3] = sgn * z / n;
}

// Counter-based random numbers: every draw is a pure function of (seed, stream, index), so results do not
// depend on thread scheduling or on the standard library's distribution algorithms.
inline uint64_t mix64(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
inline uint64_t hash3(uint64_t a, uint64_t b, uint64_t c) {
    return mix64(mix64(mix64(a) ^ b) ^ c);
}
// Uniform in [0, 1).
inline double unit_from_bits(uint64_t h) {
    return double(h >> 11) * (1.0 / 9007199254740992.0);
}

// Sequential generator for set-up work (textures, shapes, rigs): splitmix64.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t seed) : state(mix64(seed)) {}
    uint64_t next() {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return unit_from_bits(next()); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Index in [0, n).
    int below(int n) { return int(uniform() * n); }
};

// Standard normal from two uniforms (Box-Muller).
inline double gaussian_from(double u1, double u2) {
    const double r = std::sqrt(-2.0 * std::log(1.0 - u1));
    return r * std::cos(2.0 * M_PI * u2);
}

inline double clamp01(double v) {
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}
inline double smoothstep(double a, double b, double x) {
    const double t = clamp01((x - a) / (b - a));
    return t * t * (3.0 - 2.0 * t);
}

}  // namespace synth
