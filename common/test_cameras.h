// Pinhole cameras for tests and benchmarks, built the usual ways. Header-only and free of the test framework,
// so benchmark programs may use it too.
#pragma once

#include <cmath>

#include "common/camera.h"
#include "common/vec3.h"

namespace kelvane_test {

inline constexpr double kIdentityRotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
inline constexpr double kZeroTranslation[3] = {0, 0, 0};

// A camera of the given intrinsics and pose (R world to camera, t); K, K_inv and P are up to date.
inline Camera Make_Camera(double fx, double fy, double cx, double cy, const double R[9], const double t[3]) {
    Camera cam;
    cam.fx = fx;
    cam.fy = fy;
    cam.cx = cx;
    cam.cy = cy;
    Update_Intrinsics(cam);
    Set_Pose(cam, R, t);
    return cam;
}

// The same with square pixels: fx = fy = f.
inline Camera Make_Camera(double f, double cx, double cy, const double R[9], const double t[3]) {
    return Make_Camera(f, f, cx, cy, R, t);
}

// A camera with identity rotation centred at `centre`, looking along +z.
inline Camera Camera_At(double fx, double fy, double cx, double cy, const Vec3d& centre) {
    const double t[3] = {-centre.x, -centre.y, -centre.z};
    return Make_Camera(fx, fy, cx, cy, kIdentityRotation, t);
}

// A camera with identity rotation centred at the origin: pixel (u, v) = (f x / z + cx, f y / z + cy).
inline Camera Axis_Camera(double f, double cx = 0.0, double cy = 0.0) {
    return Make_Camera(f, cx, cy, kIdentityRotation, kZeroTranslation);
}

// A camera at `centre` looking at `target`, focal f, principal point (cx, cy). Its image x axis is horizontal
// (perpendicular to world z), unless it looks nearly along z, when it is perpendicular to world y.
inline Camera Look_At_Camera(const Vec3d& centre, const Vec3d& target, double f, double cx = 160.0,
                             double cy = 120.0) {
    const Vec3d z = (1.0 / Norm(target - centre)) * (target - centre);
    Vec3d up{0.0, 0.0, 1.0};
    if (std::fabs(Dot(up, z)) > 0.9) up = {0.0, 1.0, 0.0};
    Vec3d x = Cross(z, up);
    x = (1.0 / Norm(x)) * x;
    const Vec3d y = Cross(z, x);
    const double R[9] = {x.x, x.y, x.z, y.x, y.y, y.z, z.x, z.y, z.z};
    const double t[3] = {-Dot(x, centre), -Dot(y, centre), -Dot(z, centre)};
    return Make_Camera(f, cx, cy, R, t);
}

}  // namespace kelvane_test
