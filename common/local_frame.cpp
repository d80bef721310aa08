/*
 * Chooses a local origin for a scene's box and moves cameras into that frame and back. Only the
 * translation and the projection change, and both directions share one routine that differs in
 * sign.
 */
#include "common/local_frame.h"

#include <algorithm>
#include <cmath>

namespace {

// Relative spacing of single-precision values: half a unit in the last place.
constexpr double kFloatHalfUlp = 1.0 / (1 << 24);
// The share of the diagonal that single-precision coordinates must keep.
constexpr double kKeptShareOfDiagonal = 1e-6;

// R X + t equals R (X - origin) + (t + R origin), so the rotation, stored row by row, stays as it
// is.
void Shift_Translation(Camera& cam, const Origin3d& origin, double sign) {
    for (int r = 0; r < 3; ++r)
        cam.t[r] += sign * (cam.R[3 * r] * origin[0] + cam.R[3 * r + 1] * origin[1] +
                            cam.R[3 * r + 2] * origin[2]);
    if (cam.K[8] != 0.0) Update_Projection(cam);
}

}  // namespace

Origin3d Local_Frame_Origin(const Box3& box) {
    const Vec3d &lo = box.min, &hi = box.max;
    double largest = 0.0, diagonal_sq = 0.0;
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(lo[a]) || !std::isfinite(hi[a])) return {0.0, 0.0, 0.0};
        largest = std::max({largest, std::fabs(lo[a]), std::fabs(hi[a])});
        diagonal_sq += (hi[a] - lo[a]) * (hi[a] - lo[a]);
    }
    const double diagonal = std::sqrt(diagonal_sq);
    // Near 5e6 the rounding error is about 0.3, far above the 1e-5 allowed for a diagonal of 10,
    // so such a box is shifted.
    if (largest * kFloatHalfUlp <= kKeptShareOfDiagonal * diagonal) return {0.0, 0.0, 0.0};
    // A diagonal of 10 gives a step of 16; a box that is a single point has no logarithm to take
    // and uses 1.
    const double step = diagonal > 0.0 ? std::exp2(std::ceil(std::log2(diagonal))) : 1.0;
    Origin3d origin;
    for (int a = 0; a < 3; ++a) origin[a] = step * std::round(0.5 * (lo[a] + hi[a]) / step);
    return origin;
}

void Camera_To_Local_Frame(Camera& cam, const Origin3d& origin) {
    Shift_Translation(cam, origin, 1.0);
}

void Camera_To_Scene_Frame(Camera& cam, const Origin3d& origin) {
    Shift_Translation(cam, origin, -1.0);
}
