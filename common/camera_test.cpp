#include "common/camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/test_cameras.h"

namespace {

using kelvane_test::Axis_Camera;

// A rotated and translated camera: rotation about an oblique axis by Rodrigues' formula.
Camera MakeGeneralCamera() {
    const double axis[3] = {0.3 / std::sqrt(0.3 * 0.3 + 0.5 * 0.5 + 0.8 * 0.8),
                            -0.5 / std::sqrt(0.3 * 0.3 + 0.5 * 0.5 + 0.8 * 0.8),
                            0.8 / std::sqrt(0.3 * 0.3 + 0.5 * 0.5 + 0.8 * 0.8)};
    const double a = 0.7, c = std::cos(a), s = std::sin(a);
    double R[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R[3 * i + j] = (i == j ? c : 0.0) + (1 - c) * axis[i] * axis[j];
    R[1] -= s * axis[2];
    R[2] += s * axis[1];
    R[3] += s * axis[2];
    R[5] -= s * axis[0];
    R[6] -= s * axis[1];
    R[7] += s * axis[0];
    const double t[3] = {0.4, -1.2, 5.0};
    return kelvane_test::Make_Camera(812.5, 790.25, 302.32, 241.7, R, t);
}

TEST(Camera, NewCameraHasUnsetIntrinsicsAndZeroMatrices) {
    Camera cam;
    EXPECT_EQ(cam.fx, -1.0);
    EXPECT_EQ(cam.cy, -1.0);
    for (double v : cam.P) EXPECT_EQ(v, 0.0);
    for (double v : cam.K_inv) EXPECT_EQ(v, 0.0);
}

TEST(Camera, ProjectsAndBackProjectsTheReferenceExample) {
    const Camera cam = Axis_Camera(100, 50, 40);
    const Pixel2d p = Project_Point(cam, {0, 0, 1});
    EXPECT_DOUBLE_EQ(p.u, 50.0);
    EXPECT_DOUBLE_EQ(p.v, 40.0);
    const Vec3d X = BackProject_Pixel(cam, 50, 40, 2.0);
    EXPECT_DOUBLE_EQ(X.x, 0.0);
    EXPECT_DOUBLE_EQ(X.y, 0.0);
    EXPECT_DOUBLE_EQ(X.z, 2.0);
}

TEST(Camera, InverseIntrinsicsMatchClosedForm) {
    const Camera cam = MakeGeneralCamera();
    const double expected[9] = {1 / cam.fx, 0, -cam.cx / cam.fx, 0, 1 / cam.fy, -cam.cy / cam.fy, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(cam.K_inv[i], expected[i], 1e-15) << i;
}

TEST(Camera, RoundTripsThroughDepthAlongTheRay) {
    const Camera cam = MakeGeneralCamera();
    const Vec3d O = Camera_Centre(cam);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> px(0, 640), py(0, 480), pd(0.5, 50);
    for (int k = 0; k < 200; ++k) {
        const double u = px(rng), v = py(rng), d = pd(rng);
        EXPECT_NEAR(Norm(Pixel_Ray(cam, u, v)), 1.0, 1e-12);
        const Vec3d X = BackProject_Pixel(cam, u, v, d);
        EXPECT_NEAR(Norm(X - O), d, 1e-9 * d);  // depth is Euclidean distance, not camera z
        const Pixel2d p = Project_Point(cam, X);
        EXPECT_NEAR(p.u, u, 1e-8);
        EXPECT_NEAR(p.v, v, 1e-8);
    }
}

TEST(Camera, CentreIsMinusRTransposeT) {
    const Camera cam = MakeGeneralCamera();
    const Vec3d O = Camera_Centre(cam);
    // R O + t = 0 for the centre.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(cam.R[3 * i] * O.x + cam.R[3 * i + 1] * O.y + cam.R[3 * i + 2] * O.z + cam.t[i], 0.0,
                    1e-12);
}

TEST(Camera, PointsOnOrBehindTheCameraPlaneGiveTheSentinel) {
    const Camera cam = Axis_Camera(100, 50, 40);
    for (const Vec3d X : {Vec3d{1, 2, 0}, Vec3d{0, 0, -1}, Vec3d{5, -3, -0.001}}) {
        const Pixel2d p = Project_Point(cam, X);
        EXPECT_EQ(p.u, -99999.0);
        EXPECT_EQ(p.v, -999999.0);
    }
}

TEST(Camera, ScalingByHalfHalvesEveryProjection) {
    Camera cam = MakeGeneralCamera();
    const Camera before = cam;
    Scale_Camera(cam, 0.5);
    EXPECT_DOUBLE_EQ(cam.fx, before.fx * 0.5);
    EXPECT_DOUBLE_EQ(cam.K[2], before.cx * 0.5);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> c(-1, 1);
    for (int k = 0; k < 50; ++k) {
        const Vec3d X{c(rng), c(rng), c(rng)};
        const Pixel2d a = Project_Point(before, X), b = Project_Point(cam, X);
        ASSERT_GT(a.u, -1000);
        EXPECT_NEAR(b.u, 0.5 * a.u, 1e-9);
        EXPECT_NEAR(b.v, 0.5 * a.v, 1e-9);
    }
}

// Closed bounds on a figure; Above and Below give the open ones.
struct Bounds {
    double lo = -INFINITY, hi = INFINITY;
};
double Above(double x) {
    return std::nextafter(x, INFINITY);
}
double Below(double x) {
    return std::nextafter(x, -INFINITY);
}
// Within four units in the last place of x as a float, as EXPECT_FLOAT_EQ allows.
Bounds Float_Near(float x, double cap = INFINITY) {
    float lo = x, hi = x;
    for (int k = 0; k < 4; ++k) {
        lo = std::nextafter(lo, -INFINITY);
        hi = std::nextafter(hi, INFINITY);
    }
    return {lo, std::min<double>(hi, cap)};
}

// The depth range of a box seen by a camera at the origin looking along +z, for each listed image size.
TEST(Camera, DepthRangeOfABoxLiesWithinItsBoundsAndClamps) {
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> sizes;  // image width and height
        Box3 box;
        Bounds dmin, dmax;
    } cases[] = {
        // The box front face is at z = 4: the sampled rays nearest the axis enter just beyond it.
        {"box seen from outside",
         {{320, 240}},
         {{-0.5, -0.5, 4.0}, {0.5, 0.5, 5.0}},
         {4.0 - 1e-5, Below(4.04)},
         {Above(5.0), 1000.0}},
        {"camera inside the box starts at the near bound",
         {{320, 240}},
         {{-1, -1, -1}, {1, 1, 1}},
         Float_Near(0.1f),
         {Above(0.9), INFINITY}},
        // A huge box far away: the far bound is clamped; tiny images must still terminate (a step of at
        // least 1).
        {"far bound clamped for every image size",
         {{1, 1}, {3, 3}, {9, 9}, {10, 10}, {320, 320}},
         {{-1e5, -1e5, 0.05f}, {1e5, 1e5, 1e5}},
         {0.1 - 1e-9, INFINITY},
         Float_Near(1000.0f, 1000.0)},
    };
    const Camera cam = Axis_Camera(300, 160, 120);
    for (const auto& c : cases)
        for (const auto& [w, h] : c.sizes) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(w) + " x " + std::to_string(h));
            const DepthRange r = Depth_Range_In_Box(cam, w, h, c.box);
            EXPECT_GE(r.dmin, c.dmin.lo);
            EXPECT_LE(r.dmin, c.dmin.hi);
            EXPECT_GE(r.dmax, c.dmax.lo);
            EXPECT_LE(r.dmax, c.dmax.hi);
            EXPECT_LT(r.dmin, r.dmax);
        }
}

}  // namespace
