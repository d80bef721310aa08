// Small double-precision 3-vector and 2D pixel used by the host-side geometry.
#pragma once

#include <cmath>

struct Vec3d {
    double x = 0.0, y = 0.0, z = 0.0;

    // Coordinate by axis: 0 = x, 1 = y, 2 = z. Through a table of pointers: GCC 12 at -O2 vectorises a
    // loop of stores of float-rounded values through a conditional reference (axis == 0 ? x : ...) and
    // drops the rounding.
    double& operator[](int axis) {
        double* const c[3] = {&x, &y, &z};
        return *c[axis];
    }
    double operator[](int axis) const {
        const double* const c[3] = {&x, &y, &z};
        return *c[axis];
    }
};

inline Vec3d operator+(const Vec3d& a, const Vec3d& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
inline Vec3d operator-(const Vec3d& a, const Vec3d& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vec3d operator*(double s, const Vec3d& a) {
    return {s * a.x, s * a.y, s * a.z};
}
inline double Dot(const Vec3d& a, const Vec3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vec3d Cross(const Vec3d& a, const Vec3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Norm(const Vec3d& a) {
    return std::sqrt(Dot(a, a));
}

// Pixel position: u is the column, v the row.
struct Pixel2d {
    double u = 0.0, v = 0.0;
};
