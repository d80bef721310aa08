/*
 * Derives a camera's matrices from its focal lengths, principal point and pose, and maps between
 * pixels, depths and world points. Update_Intrinsics has to run before Update_Projection or
 * Set_Pose, because P is built from K. Project_Point reads P, whereas Pixel_Ray reads K and R
 * directly, so the two agree only when both updates have followed a change. Depth_Range_In_Box
 * sends Pixel_Ray through a grid of pixels and intersects the rays with the box.
 */
#include "common/camera.h"

#include <algorithm>
#include <cmath>

namespace {

// General 3x3 inverse by LU decomposition with partial pivoting.
void Invert3x3(const double A[9], double out[9]) {
    double lu[3][3];
    int perm[3] = {0, 1, 2};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) lu[r][c] = A[3 * r + c];
    // The largest remaining entry of column k becomes the pivot. Whole rows are swapped, so
    // multipliers already stored below the diagonal move with their row. A singular matrix is not
    // detected: fx and fy must be non-zero.
    for (int k = 0; k < 3; ++k) {
        int p = k;
        for (int r = k + 1; r < 3; ++r)
            if (std::fabs(lu[r][k]) > std::fabs(lu[p][k])) p = r;
        if (p != k) {
            std::swap(lu[p], lu[k]);
            std::swap(perm[p], perm[k]);
        }
        for (int r = k + 1; r < 3; ++r) {
            lu[r][k] /= lu[k][k];
            for (int c = k + 1; c < 3; ++c) lu[r][c] -= lu[r][k] * lu[k][c];
        }
    }
    // Solves A x = e for one unit vector at a time, giving one column of the inverse. The 1 goes
    // to the row that now holds original row col; forward substitution (unit diagonal) and back
    // substitution then both work in place in y.
    for (int col = 0; col < 3; ++col) {
        double y[3];
        for (int r = 0; r < 3; ++r) {
            y[r] = (perm[r] == col) ? 1.0 : 0.0;
            for (int c = 0; c < r; ++c) y[r] -= lu[r][c] * y[c];
        }
        for (int r = 2; r >= 0; --r) {
            for (int c = r + 1; c < 3; ++c) y[r] -= lu[r][c] * y[c];
            y[r] /= lu[r][r];
        }
        for (int r = 0; r < 3; ++r) out[3 * r + col] = y[r];
    }
}

}  // namespace

void Update_Intrinsics(Camera& cam) {
    const double K[9] = {cam.fx, 0.0, cam.cx, 0.0, cam.fy, cam.cy, 0.0, 0.0, 1.0};
    std::copy(K, K + 9, cam.K);
    Invert3x3(cam.K, cam.K_inv);
}

void Update_Projection(Camera& cam) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double m = (c < 3) ? cam.R[3 * k + c] : cam.t[k];
                s += cam.K[3 * r + k] * m;
            }
            cam.P[4 * r + c] = s;
        }
    }
}

// K must already be set: on a new camera it is all zeros, which would leave P zero and send every
// point to the sentinel.
void Set_Pose(Camera& cam, const double R[9], const double t[3]) {
    std::copy(R, R + 9, cam.R);
    std::copy(t, t + 3, cam.t);
    Update_Projection(cam);
}

void Scale_Camera(Camera& cam, double s) {
    cam.fx *= s;
    cam.fy *= s;
    cam.cx *= s;
    cam.cy *= s;
    // The principal point scales with the focal lengths, so a point seen at u = 300 lands at 150
    // for s = 0.5. K is rebuilt first because P is computed from it.
    Update_Intrinsics(cam);
    Update_Projection(cam);
}

// Solves R X + t = 0 with the transpose as the inverse, which holds only while R is a pure
// rotation.
Vec3d Camera_Centre(const Camera& cam) {
    const double* R = cam.R;
    const double* t = cam.t;
    return {-(R[0] * t[0] + R[3] * t[1] + R[6] * t[2]), -(R[1] * t[0] + R[4] * t[1] + R[7] * t[2]),
            -(R[2] * t[0] + R[5] * t[1] + R[8] * t[2])};
}

// Undoes K in closed form, then turns (n0, n1, 1) into world axes with R transposed. With fx = 100
// and cx = 50, u = 150 gives n0 = 1. The unit length is what lets BackProject_Pixel use d as a
// distance.
Vec3d Pixel_Ray(const Camera& cam, double u, double v) {
    const double n0 = (u - cam.K[2]) / cam.K[0];
    const double n1 = (v - cam.K[5]) / cam.K[4];
    const double* R = cam.R;
    const Vec3d d{R[0] * n0 + R[3] * n1 + R[6], R[1] * n0 + R[4] * n1 + R[7], R[2] * n0 + R[5] * n1 + R[8]};
    return (1.0 / Norm(d)) * d;
}

Vec3d BackProject_Pixel(const Camera& cam, double u, double v, double d) {
    return Camera_Centre(cam) + d * Pixel_Ray(cam, u, v);
}

Pixel2d Project_Point(const Camera& cam, const Vec3d& X) {
    const double* P = cam.P;
    const double w = P[8] * X.x + P[9] * X.y + P[10] * X.z + P[11];
    // The negated test also catches a NaN w, which w <= 0.0 would let through.
    if (!(w > 0.0)) return {kProjectionSentinelU, kProjectionSentinelV};
    return {(P[0] * X.x + P[1] * X.y + P[2] * X.z + P[3]) / w,
            (P[4] * X.x + P[5] * X.y + P[6] * X.z + P[7]) / w};
}

DepthRange Depth_Range_In_Box(const Camera& cam, int w, int h, const Box3& box) {
    // A step of at least 1 keeps the sampling loops advancing on images smaller than 10 pixels.
    const int step = std::max(1, std::min(w, h) / 10);
    const Vec3d O = Camera_Centre(cam);
    const double origin[3] = {O.x, O.y, O.z};
    const Vec3d &lo = box.min, &hi = box.max;
    float dmin = 9999.0f, dmax = -9999.0f;
    // Running past the edge and clamping makes the last column and row part of the grid: for 320 x
    // 240 the step is 24, and x = 336 becomes 319.
    for (int x = 0; x < w + step; x += step) {
        for (int y = 0; y < h + step; y += step) {
            const Vec3d d = Pixel_Ray(cam, std::min(x, w - 1), std::min(y, h - 1));
            const double dir[3] = {d.x, d.y, d.z};
            float tnear = -INFINITY, tfar = INFINITY;
            for (int a = 0; a < 3; ++a) {
                float near_a, far_a;
                if (dir[a] > 0) {
                    near_a = static_cast<float>((lo[a] - origin[a]) / dir[a]);
                    far_a = static_cast<float>((hi[a] - origin[a]) / dir[a]);
                } else {
                    near_a = static_cast<float>((hi[a] - origin[a]) / dir[a]);
                    far_a = static_cast<float>((lo[a] - origin[a]) / dir[a]);
                }
                // Plain comparisons so that NaN from a zero component behaves as in the sequential rule.
                tnear = (a == 0) ? near_a : (near_a > tnear ? near_a : tnear);
                tfar = (a == 0) ? far_a : (far_a < tfar ? far_a : tfar);
            }
            // A camera inside the box has a negative entry distance, which is raised to 0.1 here.
            tnear = tnear > 0.1f ? tnear : 0.1f;
            tfar = tfar < 1000.0f ? tfar : 1000.0f;
            dmin = tnear < dmin ? tnear : dmin;
            dmax = tfar > dmax ? tfar : dmax;
        }
    }
    return {dmin, dmax};
}
