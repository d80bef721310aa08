#include "src/ProgramCUDA/plane_sweep.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/test_cameras.h"
#include "src/ProgramCUDA/plane_sweep_kernels.h"
#include "src/ProgramCUDA/plane_sweep_paths.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

using kelvane_test::Make_Camera;

// Rotation by angle a (radians) about the unit axis (ax, ay, az), row-major.
void Rotation(double ax, double ay, double az, double a, double R[9]) {
    const double c = std::cos(a), s = std::sin(a), C = 1.0 - c;
    const double m[9] = {c + ax * ax * C,      ax * ay * C - az * s, ax * az * C + ay * s,
                         ay * ax * C + az * s, c + ay * ay * C,      ay * az * C - ax * s,
                         az * ax * C - ay * s, az * ay * C + ax * s, c + az * az * C};
    std::memcpy(R, m, sizeof m);
}

// A smooth, non-repeating texture in [0.1, 0.9] on the plane, from a few sinusoids of wavelengths of a few
// pixels at the distances used here.
double Surface_Texture(double X, double Y) {
    static const double waves[][4] = {// direction x, direction y, wavelength, phase
                                      {1.0, 0.2, 0.31, 0.3},
                                      {-0.3, 1.0, 0.23, 1.1},
                                      {0.7, 0.7, 0.47, 2.0},
                                      {0.8, -0.6, 0.17, 0.7}};
    double v = 0.5;
    for (const auto& w : waves) {
        const double n = std::hypot(w[0], w[1]);
        v += 0.1 * std::sin(2.0 * kPi * (w[0] * X + w[1] * Y) / (n * w[2]) + w[3]);
    }
    return v;
}

// Renders the plane a X + b Y + c Z = 1 (reference frame) as seen by cam, pixel (u, v) sampled on its ray.
std::vector<unsigned char> Render_Plane(const Camera& cam, int w, int h, double a, double b, double c) {
    std::vector<unsigned char> img(static_cast<std::size_t>(w) * h);
    const Vec3d O = Camera_Centre(cam);
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u) {
            const Vec3d d = Pixel_Ray(cam, u, v);
            const double lambda = (1.0 - (a * O.x + b * O.y + c * O.z)) / (a * d.x + b * d.y + c * d.z);
            const Vec3d X = O + lambda * d;
            const double g = std::min(1.0, std::max(0.0, Surface_Texture(X.x, X.y)));
            img[static_cast<std::size_t>(v) * w + u] = static_cast<unsigned char>(std::lround(255.0 * g));
        }
    return img;
}

// Norm of the reference ray (x, y, 1) of pixel (u, v); depth along the ray = z * norm.
double Ray_Scale(const Camera& ref, double u, double v) {
    const double nx = (u - ref.cx) / ref.fx, ny = (v - ref.cy) / ref.fy;
    return std::sqrt(nx * nx + ny * ny + 1.0);
}

// One sweep's inputs, owned.
struct Sweep {
    int w = 0, h = 0;
    std::vector<Camera> cams;
    std::vector<unsigned char> images;
    std::vector<mycamera_cuda> records;
    int s = 4;
    float d_min = 0.0f, d_step = 0.0f;
    int planes = 0, levels = 3;

    PlaneSweepProblem Problem() {
        records.clear();
        for (const Camera& c : cams) records.push_back(To_Device_Camera(c));
        return Make_PlaneSweep_Problem(static_cast<int>(cams.size()) - 1, w, h, images.data(), records.data(),
                                       w / s, h / s, s, d_min, d_step, planes, levels);
    }
};

// Reference at the origin and targets displaced along x (and slightly rotated), seeing a textured plane.
Sweep Plane_Sweep_Scene(int w, int h, int targets, double a, double b, double c, float d_min, float d_step,
                        int planes, double baseline = 0.25) {
    Sweep sw;
    sw.w = w;
    sw.h = h;
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, zero[3] = {0, 0, 0};
    const double f = 0.9 * w, cx = 0.5 * (w - 1) + 0.3, cy = 0.5 * (h - 1) - 0.2;
    sw.cams.push_back(Make_Camera(f, cx, cy, I, zero));
    for (int k = 1; k <= targets; ++k) {
        double R[9];
        const double an = std::sqrt(1.0 + 0.01 * k * k);
        Rotation(0.0, 1.0 / an, 0.1 * k / an, -0.02 * k, R);
        const double C[3] = {baseline * k * (k % 2 ? 1 : -1), 0.03 * k, 0.0};
        const double t[3] = {-(R[0] * C[0] + R[1] * C[1] + R[2] * C[2]),
                             -(R[3] * C[0] + R[4] * C[1] + R[5] * C[2]),
                             -(R[6] * C[0] + R[7] * C[1] + R[8] * C[2])};
        sw.cams.push_back(Make_Camera(f * (1.0 + 0.01 * k), cx - k, cy + 0.5 * k, R, t));
    }
    for (const Camera& cam : sw.cams) {
        const std::vector<unsigned char> img = Render_Plane(cam, w, h, a, b, c);
        sw.images.insert(sw.images.end(), img.begin(), img.end());
    }
    sw.d_min = d_min;
    sw.d_step = d_step;
    sw.planes = planes;
    return sw;
}

struct SweepResult {
    std::vector<float> depth, score, cost;
    Status status;
};

enum class Form { kReference, kFast };

SweepResult Run_Form(Form form, Sweep& sw) {
    const PlaneSweepProblem P = sw.Problem();
    SweepResult r;
    r.depth.assign(static_cast<std::size_t>(P.w_o) * P.h_o, -7.0f);
    r.score.assign(r.depth.size(), -7.0f);
    r.status = form == Form::kReference ? PlaneSweep_NCC_Reference(P, r.depth.data(), r.score.data(), &r.cost)
                                        : PlaneSweep_NCC_Fast(P, r.depth.data(), r.score.data(), &r.cost);
    return r;
}

// Best plane of 1 .. N-2 of a cell, lower plane on ties.
int Best_Plane(const std::vector<float>& cost, std::size_t cells, std::size_t cell, int planes) {
    int b = 1;
    for (int p = 2; p <= planes - 2; ++p)
        if (cost[p * cells + cell] > cost[b * cells + cell]) b = p;
    return b;
}

// ---------------------------------------------------------------------------------------------------------
// Both forms, held to the same behaviour.

class PlaneSweepForm : public ::testing::TestWithParam<Form> {};

TEST_P(PlaneSweepForm, FrontoParallelPlaneRecoveredToSubPlanePrecision) {
    // A third of a pixel of disparity from plane to plane.
    const float d_min = 2.0f, d_step = 0.1f;
    const double Z = d_min + 17.3 * d_step;  // between planes 17 and 18
    Sweep sw = Plane_Sweep_Scene(96, 72, 1, 0.0, 0.0, 1.0 / Z, d_min, d_step, 40, 0.5);
    const SweepResult r = Run_Form(GetParam(), sw);
    ASSERT_TRUE(r.status.ok) << r.status.message;

    const int w_o = sw.w / sw.s, h_o = sw.h / sw.s;
    std::vector<double> errors;  // in planes
    for (int y = 2; y < h_o - 2; ++y)
        for (int x = 6; x < w_o - 2; ++x) {  // the target sees the reference's left columns out of its frame
            const std::size_t cell = static_cast<std::size_t>(y) * w_o + x;
            const double z = r.depth[cell] / Ray_Scale(sw.cams[0], sw.s * x, sw.s * y);
            errors.push_back(std::fabs(z - Z) / d_step);
            EXPECT_GT(r.score[cell], 0.8f) << x << "," << y;
        }
    std::sort(errors.begin(), errors.end());
    // The nearest plane alone would be 0.3 planes off everywhere.
    EXPECT_LT(errors[errors.size() / 2], 0.08);
    EXPECT_LT(errors.back(), 0.15);
}

TEST_P(PlaneSweepForm, TexturelessReferencePatchScoresZero) {
    Sweep sw = Plane_Sweep_Scene(64, 48, 2, 0.0, 0.0, 1.0 / 3.5, 3.0f, 0.05f, 20);
    const int w = sw.w;
    for (int y = 0; y < sw.h; ++y)
        for (int x = 32; x < w; ++x) sw.images[static_cast<std::size_t>(y) * w + x] = 140;  // reference only
    const SweepResult r = Run_Form(GetParam(), sw);
    ASSERT_TRUE(r.status.ok) << r.status.message;
    const int w_o = sw.w / sw.s, h_o = sw.h / sw.s;
    const std::size_t cells = static_cast<std::size_t>(w_o) * h_o;
    int flat = 0;
    for (int y = 0; y < h_o; ++y)
        for (int x = 0; x < w_o; ++x) {
            const std::size_t cell = static_cast<std::size_t>(y) * w_o + x;
            if (sw.s * x - kMaxNccRadius < 32) continue;  // some window reaches the textured half
            ++flat;
            EXPECT_EQ(r.score[cell], 0.0f);
            for (int p = 0; p < sw.planes; ++p) ASSERT_EQ(r.cost[p * cells + cell], 0.0f);
            // A flat cost: plane 1, no refinement.
            const double expected = (sw.d_min + sw.d_step) * Ray_Scale(sw.cams[0], sw.s * x, sw.s * y);
            EXPECT_NEAR(r.depth[cell], expected, 1e-5 * expected);
        }
    EXPECT_GT(flat, 20);
}

TEST_P(PlaneSweepForm, SurfaceOutsideTheRangeKeepsPlaneAndDepthInRange) {
    // Surfaces nearer than the first plane and farther than the last.
    for (double Z : {2.6, 4.6}) {
        Sweep sw = Plane_Sweep_Scene(64, 48, 1, 0.0, 0.0, 1.0 / Z, 3.0f, 0.05f, 20);
        const SweepResult r = Run_Form(GetParam(), sw);
        ASSERT_TRUE(r.status.ok) << r.status.message;
        const int w_o = sw.w / sw.s, h_o = sw.h / sw.s;
        const std::size_t cells = static_cast<std::size_t>(w_o) * h_o;
        for (int y = 0; y < h_o; ++y)
            for (int x = 0; x < w_o; ++x) {
                const std::size_t cell = static_cast<std::size_t>(y) * w_o + x;
                const double z = r.depth[cell] / Ray_Scale(sw.cams[0], sw.s * x, sw.s * y);
                EXPECT_GE(z, sw.d_min - 1e-5) << Z;
                EXPECT_LE(z, sw.d_min + sw.planes * sw.d_step + 1e-5) << Z;
                const int b = Best_Plane(r.cost, cells, cell, sw.planes);
                EXPECT_EQ(r.score[cell], r.cost[b * cells + cell]);
            }
    }
}

TEST_P(PlaneSweepForm, CellsOnTheFirstRowAndColumnScoreZero) {
    Sweep sw = Plane_Sweep_Scene(64, 48, 1, 0.0, 0.0, 1.0 / 3.5, 3.0f, 0.05f, 10);
    const SweepResult r = Run_Form(GetParam(), sw);
    ASSERT_TRUE(r.status.ok) << r.status.message;
    const int w_o = sw.w / sw.s, h_o = sw.h / sw.s;
    for (int x = 0; x < w_o; ++x) EXPECT_EQ(r.score[x], 0.0f) << x;
    for (int y = 0; y < h_o; ++y) EXPECT_EQ(r.score[static_cast<std::size_t>(y) * w_o], 0.0f) << y;
    EXPECT_GT(r.score[static_cast<std::size_t>(h_o / 2) * w_o + w_o / 2], 0.5f);
}

TEST_P(PlaneSweepForm, SameBitsForAnyThreadCount) {
    // An odd number of planes, so that the runs of planes that the threads share out differ between the two
    // counts and the last run is shorter.
    Sweep sw = Plane_Sweep_Scene(80, 56, 2, 0.05, -0.03, 0.28, 3.0f, 0.04f, 17);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const SweepResult one = Run_Form(GetParam(), sw);
    omp_set_num_threads(5);
    const SweepResult five = Run_Form(GetParam(), sw);
    omp_set_num_threads(saved);
    ASSERT_TRUE(one.status.ok && five.status.ok);
    EXPECT_EQ(0, std::memcmp(one.depth.data(), five.depth.data(), one.depth.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(one.score.data(), five.score.data(), one.score.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(one.cost.data(), five.cost.data(), one.cost.size() * sizeof(float)));
}

TEST_P(PlaneSweepForm, RefusesUnusableArgumentsAndLeavesOutputsAlone) {
    Sweep base = Plane_Sweep_Scene(32, 24, 1, 0.0, 0.0, 1.0 / 3.5, 3.0f, 0.05f, 10);
    const struct {
        const char* what;
        void (*edit)(PlaneSweepProblem&);
    } cases[] = {
        {"two planes", [](PlaneSweepProblem& p) { p.num_planes = 2; }},
        {"too many levels", [](PlaneSweepProblem& p) { p.num_levels = kMaxNccLevels + 1; }},
        {"negative levels", [](PlaneSweepProblem& p) { p.num_levels = -1; }},
        {"no images", [](PlaneSweepProblem& p) { p.images = nullptr; }},
        {"no cameras", [](PlaneSweepProblem& p) { p.cameras = nullptr; }},
        {"empty image", [](PlaneSweepProblem& p) { p.w = 0; }},
        {"zero scale", [](PlaneSweepProblem& p) { p.s = 0; }},
        {"negative targets", [](PlaneSweepProblem& p) { p.num_targets = -1; }},
        {"infinite range", [](PlaneSweepProblem& p) { p.d_step = INFINITY; }},
        {"huge volume",
         [](PlaneSweepProblem& p) {
             p.num_planes = 1 << 30;
             p.w_o = 1 << 30;
             p.h_o = 1 << 30;
             p.s = 1;
         }},
    };
    for (const auto& c : cases) {
        PlaneSweepProblem P = base.Problem();
        c.edit(P);
        std::vector<float> depth(64, -7.0f), score(64, -7.0f);
        const Status st = GetParam() == Form::kReference
                              ? PlaneSweep_NCC_Reference(P, depth.data(), score.data())
                              : PlaneSweep_NCC_Fast(P, depth.data(), score.data());
        EXPECT_FALSE(st.ok) << c.what;
        EXPECT_EQ(st.message.rfind("plane sweep: ", 0), 0u) << st.message;
        EXPECT_EQ(depth, std::vector<float>(64, -7.0f)) << c.what;
        EXPECT_EQ(score, std::vector<float>(64, -7.0f)) << c.what;
    }
    PlaneSweepProblem P = base.Problem();
    EXPECT_FALSE(PlaneSweep_NCC_Fast(P, nullptr, nullptr).ok);  // no maps for a non-empty grid
    P.w_o = P.h_o = 0;
    EXPECT_TRUE(PlaneSweep_NCC_Fast(P, nullptr, nullptr).ok);  // an empty grid needs none
}

INSTANTIATE_TEST_SUITE_P(Forms, PlaneSweepForm, ::testing::Values(Form::kReference, Form::kFast),
                         [](const ::testing::TestParamInfo<Form>& info) {
                             return info.param == Form::kReference ? "PerThread" : "Fast";
                         });

// ---------------------------------------------------------------------------------------------------------
// The fast form against the per-thread form.

// Random images with textureless blocks, saturated blocks and a smooth gradient; random cameras.
Sweep Random_Sweep(unsigned seed, int w, int h, int targets, int s, int levels, int planes) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Sweep sw;
    sw.w = w;
    sw.h = h;
    sw.s = s;
    sw.levels = levels;
    sw.planes = planes;
    sw.d_min = 2.0f + static_cast<float>(unit(rng));
    sw.d_step = 0.03f;
    // One draw per statement: the order in which a call's arguments are evaluated is unspecified (gcc and
    // clang differ), so draws inside one argument list gave each compiler other scenes. cy, cx, f is the
    // order gcc took, which keeps the scenes these cases were chosen with.
    const auto random_camera = [&](const double R[9], const double t[3]) {
        const double cy = 0.5 * h + 2 * unit(rng);
        const double cx = 0.5 * w + 2 * unit(rng);
        const double f = 0.8 * w + 3 * unit(rng);
        return Make_Camera(f, cx, cy, R, t);
    };
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, zero[3] = {0, 0, 0};
    sw.cams.push_back(random_camera(I, zero));
    for (int k = 1; k <= targets; ++k) {
        const double ax = 0.3 * unit(rng), az = 0.2 * unit(rng), an = std::sqrt(ax * ax + 1.0 + az * az);
        double R[9];
        Rotation(ax / an, 1.0 / an, az / an, 0.05 * unit(rng), R);
        const double t[3] = {0.3 * unit(rng), 0.1 * unit(rng), 0.05 * unit(rng)};
        sw.cams.push_back(random_camera(R, t));
    }
    std::uniform_int_distribution<int> byte(0, 255);
    for (int k = 0; k <= targets; ++k) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v = byte(rng);
                if (x < w / 5 && y < h / 3) v = 77;                             // textureless
                if (x > w - w / 4 && y > h - h / 3) v = 255;                    // saturated
                if (y > h / 3 && y < h / 2) v = (x * 5 + y * 2 + k * 3) % 256;  // smooth ramp
                sw.images.push_back(static_cast<unsigned char>(v));
            }
    }
    return sw;
}

void Expect_Forms_Agree(Sweep& sw, const char* what) {
    const SweepResult ref = Run_Form(Form::kReference, sw);
    const SweepResult fast = Run_Form(Form::kFast, sw);
    ASSERT_TRUE(ref.status.ok && fast.status.ok) << what;
    const int w_o = sw.w / sw.s, h_o = sw.h / sw.s;
    const std::size_t cells = static_cast<std::size_t>(w_o) * h_o;
    ASSERT_EQ(ref.cost.size(), fast.cost.size());

    std::size_t cost_off = 0;
    for (std::size_t i = 0; i < ref.cost.size(); ++i)
        if (std::fabs(ref.cost[i] - fast.cost[i]) > 1e-5f) ++cost_off;
    EXPECT_LE(cost_off, ref.cost.size() / 1000) << what;

    std::size_t same_plane = 0, score_off = 0, depth_compared = 0, depth_off = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        if (std::fabs(ref.score[c] - fast.score[c]) > 1e-4f) ++score_off;
        const int b = Best_Plane(ref.cost, cells, c, sw.planes);
        if (b != Best_Plane(fast.cost, cells, c, sw.planes)) continue;
        ++same_plane;
        // The sub-plane step divides by the peak's curvature plus 1e-5; where that sum is near zero (a peak
        // about that flat), the costs' rounding moves the depth by far more than the tolerance, in whichever
        // form. Such cells are not compared.
        const double bend = static_cast<double>(ref.cost[(b - 1) * cells + c]) + 0.00001 +
                            ref.cost[(b + 1) * cells + c] - 2.0 * ref.cost[b * cells + c];
        if (std::fabs(bend) < 1e-4) continue;
        ++depth_compared;
        if (std::fabs(ref.depth[c] - fast.depth[c]) > 1e-4f * std::fabs(ref.depth[c])) ++depth_off;
    }
    EXPECT_GE(same_plane, cells - cells / 100) << what;
    EXPECT_LE(score_off, cells / 200) << what;
    EXPECT_GE(depth_compared, cells / 3) << what;
    EXPECT_LE(depth_off, cells / 200) << what;
}

TEST(PlaneSweepFast, MatchesPerThreadFormOnRandomInputs) {
    const struct {
        unsigned seed;
        int w, h, targets, s, levels, planes;
    } cases[] = {
        {1, 53, 41, 1, 4, 3, 24},  // sizes that are not multiples of the scale
        {2, 64, 48, 3, 4, 3, 20},  // several targets
        {3, 45, 38, 2, 3, 2, 12},  // another scale, two levels
        {4, 60, 44, 2, 2, 4, 8},   // four levels, dense grid
        {5, 40, 36, 1, 5, 1, 6},   // one level, sparse grid
    };
    for (const auto& c : cases) {
        Sweep sw = Random_Sweep(c.seed, c.w, c.h, c.targets, c.s, c.levels, c.planes);
        Expect_Forms_Agree(sw, ("seed " + std::to_string(c.seed)).c_str());
    }
}

TEST(PlaneSweepFast, MatchesPerThreadFormOnATexturedSlantedPlane) {
    Sweep sw = Plane_Sweep_Scene(96, 72, 3, 0.04, -0.05, 0.27, 3.0f, 0.03f, 40);
    Expect_Forms_Agree(sw, "slanted plane");
}

// A whole sweep with the settings of the initial reconstruction: four targets, 400 planes, three NCC levels,
// cells of 4 x 4 pixels. (On a smooth surface 400 planes lie so close that the NCC peak is flat to a few
// 1e-6, and the sub-plane step, whose denominator is the peak's curvature plus 1e-5, turns rounding into
// depth; random images keep every peak sharp, so the depths compare too.)
TEST(PlaneSweepFast, MatchesPerThreadFormOnASweepOfTheInitialReconstruction) {
    Sweep sw = Random_Sweep(6, 128, 96, 4, 4, 3, 400);
    Expect_Forms_Agree(sw, "sweep of the initial reconstruction");
}

// ---------------------------------------------------------------------------------------------------------
// Kernels and the homography.

TEST(PlaneSweepHomography, MapsReferencePixelsThroughThePlane) {
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, zero[3] = {0, 0, 0};
    const Camera ref = Make_Camera(210.0, 100.5, 80.25, I, zero);
    double R[9];
    Rotation(0.2, 0.9, 0.1, 0.12, R);
    const double t[3] = {-0.4, 0.1, 0.05};
    Camera tgt = Make_Camera(205.0, 98.0, 82.0, R, t);
    float H[9];
    const float d_p = 3.7f;
    PlaneSweep_Homography(To_Device_Camera(tgt), To_Device_Camera(ref), d_p, H);
    for (double u : {0.0, 37.0, 150.0})
        for (double v : {0.0, 90.0, 159.0}) {
            const Vec3d ray = Pixel_Ray(ref, u, v);
            const Vec3d X = (d_p / ray.z) * ray;  // on the plane z = d_p
            const Pixel2d expected = Project_Point(tgt, X);
            const double w = H[6] * u + H[7] * v + H[8];
            EXPECT_NEAR((H[0] * u + H[1] * v + H[2]) / w, expected.u, 2e-3);
            EXPECT_NEAR((H[3] * u + H[4] * v + H[5]) / w, expected.v, 2e-3);
        }
}

struct WarpFixture {
    int w = 9, h = 7;
    std::vector<unsigned char> stack;  // reference (unused) then target
    Texture tex;
    std::vector<unsigned char> out;

    WarpFixture() {
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> byte(1, 255);
        stack.resize(2 * w * h);
        for (auto& b : stack) b = static_cast<unsigned char>(byte(rng));
        EXPECT_TRUE(tex.Create_Layered(stack.data(), w, h, 2, FilterMode::kLinear).ok);
    }
    unsigned char Target(int x, int y) const { return stack[w * h + y * w + x]; }
    void Warp(const float H[9]) {
        out.assign(static_cast<std::size_t>(w) * h, 99);
        for (int y = -1; y <= h; ++y)
            for (int x = -1; x <= w; ++x)  // threads outside the image return
                Kernel_Homography_Image_Warp_CUDA(x, y, w, h, 1, H[0], H[1], H[2], H[3], H[4], H[5], H[6],
                                                  H[7], H[8], out.data(), w, 1.0f, tex.view());
    }
};

TEST(HomographyWarpKernel, IdentityCopiesTheTargetExceptOnItsBorder) {
    WarpFixture f;
    const float H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    f.Warp(H);
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x)  // u = 0 or v = 0 is on the border: outside
            EXPECT_EQ(f.out[y * f.w + x], (x == 0 || y == 0) ? 0 : f.Target(x, y)) << x << "," << y;
}

TEST(HomographyWarpKernel, PositionsOnOrBeyondTheBorderGiveZero) {
    WarpFixture f;
    // Shifts by whole pixels put some columns or rows exactly on the border.
    const float right[9] = {1, 0, 3, 0, 1, 0, 0, 0, 1};  // x = 6 lands on u = w = 9
    f.Warp(right);
    for (int y = 1; y < f.h; ++y) {
        EXPECT_EQ(f.out[y * f.w + 5], f.Target(8, y));
        for (int x = 6; x < f.w; ++x) EXPECT_EQ(f.out[y * f.w + x], 0) << x;
    }
    const float down[9] = {1, 0, 0, 0, 1, 2, 0, 0, 1};  // y = 5 lands on v = h = 7
    f.Warp(down);
    for (int x = 1; x < f.w; ++x) {
        EXPECT_EQ(f.out[4 * f.w + x], f.Target(x, 6));
        EXPECT_EQ(f.out[5 * f.w + x], 0);
        EXPECT_EQ(f.out[6 * f.w + x], 0);
    }
    const float left[9] = {1, 0, -2, 0, 1, 0, 0, 0, 1};  // x = 2 lands on u = 0
    f.Warp(left);
    for (int y = 1; y < f.h; ++y) {
        EXPECT_EQ(f.out[y * f.w + 2], 0);
        EXPECT_EQ(f.out[y * f.w + 3], f.Target(1, y));
    }
    const float half[9] = {1, 0, 0.5f, 0, 1, 0, 0, 0, 1};  // between texels: rounded bilinear value
    f.Warp(half);
    EXPECT_EQ(f.out[2 * f.w + 3], static_cast<int>((f.Target(3, 2) + f.Target(4, 2)) / 2.0 + 0.5));
    const float degenerate[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};  // w' = 0: no position at all
    f.Warp(degenerate);
    EXPECT_EQ(f.out, std::vector<unsigned char>(f.out.size(), 0));
}

// NCC of two windows in double precision (an independent oracle for the kernel).
double Window_Ncc(const std::vector<unsigned char>& I, const std::vector<unsigned char>& T, int w, int px,
                  int py, int r) {
    double mi = 0, mt = 0;
    const int area = (2 * r + 1) * (2 * r + 1);
    for (int j = -r; j <= r; ++j)
        for (int i = -r; i <= r; ++i) {
            mi += I[(py + j) * w + px + i] / 255.0;
            mt += T[(py + j) * w + px + i] / 255.0;
        }
    mi /= area;
    mt /= area;
    double vi = 0, vt = 0, c = 0;
    for (int j = -r; j <= r; ++j)
        for (int i = -r; i <= r; ++i) {
            const double a = I[(py + j) * w + px + i] / 255.0 - mi, b = T[(py + j) * w + px + i] / 255.0 - mt;
            vi += a * a;
            vt += b * b;
            c += a * b;
        }
    return c / std::sqrt(vi * vt);
}

TEST(MultiResolutionNccKernel, LevelsNearTheBorderAreNotUsed) {
    const int w = 40, h = 40, s = 2;
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> I(w * h), T(w * h);
    for (auto& b : I) b = static_cast<unsigned char>(byte(rng));
    for (auto& b : T) b = static_cast<unsigned char>(byte(rng));
    // T equals I in 5 x 5 cores around the cells below, so that the levels' scores differ clearly.
    const int cores[][2] = {{2, 20}, {4, 20}, {6, 20}, {8, 20}, {20, 35}, {20, 33}, {20, 37}};
    for (const auto& c : cores)
        for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i) T[(c[1] + j) * w + c[0] + i] = I[(c[1] + j) * w + c[0] + i];
    Texture ti, tt;
    ASSERT_TRUE(ti.Create_Layered(I.data(), w, h, 1, FilterMode::kLinear).ok);
    ASSERT_TRUE(tt.Create_2D(T.data(), w, h, w, FilterMode::kLinear).ok);
    const int w_o = w / s, h_o = h / s;
    std::vector<float> cost(static_cast<std::size_t>(w_o) * h_o, 0.0f);

    const struct {
        int px, py;
        std::vector<int> radii;  // levels that fit
    } cells[] = {
        {2, 20, {}},         // px = r of level 0: nothing fits
        {4, 20, {2}},        // only the 5 x 5 level
        {6, 20, {2, 4}},     // px = 6 = r of level 2
        {8, 20, {2, 4, 6}},  // all three
        {20, 34, {2, 4}},    // py = h - 6 = 34: level 2 does not fit
        {20, 36, {2}},       // py = h - 4
        {20, 38, {}},        // py = h - 2
    };
    for (const auto& c : cells) {
        const int x = c.px / s, y = c.py / s;
        Kernel_Add_MultiResolution_NCC_CUDA(x, y, w, h, 3, w_o, h_o, s, 0, cost.data(), ti.view(), tt.view());
        double expected = 0.0;
        for (int r : c.radii) expected += Window_Ncc(I, T, w, c.px, c.py, r);
        expected = c.radii.empty() ? 0.0 : std::max(0.0, expected / c.radii.size());
        EXPECT_NEAR(cost[y * w_o + x], expected, 1e-5) << c.px << "," << c.py;
    }
    // The cell whose only level is an identical core scores 1.
    EXPECT_NEAR(cost[(20 / s) * w_o + 4 / s], 1.0, 1e-5);
}

TEST(MultiResolutionNccKernel, TexturelessTargetWindowSkipsTheLevelAndMaximumKeepsTheBest) {
    const int w = 30, h = 30;
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> I(w * h), T(w * h, 0);
    for (auto& b : I) b = static_cast<unsigned char>(byte(rng));
    T = I;
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) T[(15 + j) * w + 15 + i] = 200;  // flat 5 x 5 core
    Texture ti, tt;
    ASSERT_TRUE(ti.Create_Layered(I.data(), w, h, 1, FilterMode::kLinear).ok);
    ASSERT_TRUE(tt.Create_2D(T.data(), w, h, w, FilterMode::kLinear).ok);
    std::vector<float> cost(36, 0.0f);  // 6 x 6 cells at s = 5; cell (3, 3) is pixel (15, 15)
    Kernel_Add_MultiResolution_NCC_CUDA(3, 3, w, h, 2, 6, 6, 5, 0, cost.data(), ti.view(), tt.view());
    EXPECT_NEAR(cost[3 * 6 + 3], Window_Ncc(I, T, w, 15, 15, 4), 1e-5);  // level 1 alone
    ASSERT_LT(cost[3 * 6 + 3], 0.99f);
    cost[3 * 6 + 3] = 0.99f;
    Kernel_Add_MultiResolution_NCC_CUDA(3, 3, w, h, 2, 6, 6, 5, 0, cost.data(), ti.view(), tt.view());
    EXPECT_EQ(cost[3 * 6 + 3], 0.99f);  // the better score stays
}

TEST(TakeBestDepthKernel, PlaneChoiceRefinementAndRayDistance) {
    const int N = 10;
    const float d_min = 2.0f, d_step = 0.1f;
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, zero[3] = {0, 0, 0};
    const Camera cam = Make_Camera(100.0, 7.5, 4.0, I, zero);
    const mycamera_cuda rec = To_Device_Camera(cam);
    const int w_o = 4, h_o = 2, s = 3;
    auto parabola = [&](double cm, double c0, double cp) {
        return -0.5 * d_step * (cp - cm) / (cp + 0.00001 + cm - 2 * c0);
    };
    const struct {
        const char* what;
        std::vector<float> c;  // costs of planes 0 .. N-1
        int plane;
        double delta;  // expected refinement, in depth units
    } cases[] = {
        {"interior peak",
         {0, 0.1f, 0.2f, 0.3f, 0.5f, 0.9f, 0.7f, 0.2f, 0.1f, 0},
         5,
         parabola(0.5f, 0.9f, 0.7f)},
        {"tie keeps the lower plane",
         {0, 0.2f, 0.8f, 0.2f, 0, 0, 0.2f, 0.8f, 0.2f, 0},
         2,
         parabola(0.2f, 0.8f, 0.2f)},
        {"peak on plane 0", {0.9f, 0.5f, 0.3f, 0.2f, 0.1f, 0, 0, 0, 0, 0}, 1, parabola(0.9f, 0.5f, 0.3f)},
        {"peak on the last plane", {0, 0, 0, 0, 0, 0, 0.1f, 0.2f, 0.3f, 0.9f}, 8, parabola(0.2f, 0.3f, 0.9f)},
        {"flat", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 0.0},
    };
    for (const auto& c : cases) {
        const std::size_t cells = static_cast<std::size_t>(w_o) * h_o;
        std::vector<float> cost(N * cells, 0.0f), depth(cells, 0.0f), score(cells, 0.0f);
        const int x = 3, y = 1;
        const std::size_t cell = y * w_o + x;
        for (int p = 0; p < N; ++p) cost[p * cells + cell] = c.c[p];
        Kernel_Take_Best_Depth(x, y, 1, 3, w_o, h_o, s, rec, d_min, d_step, N, cost.data(), depth.data(),
                               score.data());
        const double z =
            std::min(std::max(d_min + c.plane * d_step + c.delta, double(d_min)), double(d_min) + N * d_step);
        EXPECT_NEAR(depth[cell], z * Ray_Scale(cam, s * x, s * y), 1e-5) << c.what;
        EXPECT_EQ(score[cell], c.c[c.plane]) << c.what;
        EXPECT_GE(z, d_min);
        EXPECT_LE(z, d_min + N * d_step + 1e-6);
    }
}

TEST(TakeBestDepthKernel, RefinementIsClampedToTheSweptRange) {
    // Plane 0 (or N-1), which cannot be chosen, far above the chosen plane: the parabola's vertex lies ten
    // planes away, beyond the swept range. Pixel (0, 0) is on the axis here, so depth = z.
    const int N = 5;
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, zero[3] = {0, 0, 0};
    const mycamera_cuda rec = To_Device_Camera(Make_Camera(50.0, 0.0, 0.0, I, zero));
    const struct {
        std::vector<float> c;
        float z;
    } cases[] = {{{0.9f, 0.52f, 0.1f, 0.0f, 0.0f}, 2.0f}, {{0.0f, 0.0f, 0.1f, 0.52f, 0.9f}, 2.0f + N * 0.5f}};
    for (const auto& c : cases) {
        float depth = 0, score = 0;
        Kernel_Take_Best_Depth(0, 0, 1, 3, 1, 1, 4, rec, 2.0f, 0.5f, N, c.c.data(), &depth, &score);
        EXPECT_EQ(depth, c.z);
        EXPECT_EQ(score, 0.52f);
    }
}

TEST(RunPlaneSweep, FailurePrintsAnErrorLineAndZeroesTheMaps) {
    Sweep sw = Plane_Sweep_Scene(32, 24, 1, 0.0, 0.0, 1.0 / 3.5, 3.0f, 0.05f, 10);
    PlaneSweepProblem P = sw.Problem();
    std::vector<float> depth(P.w_o * P.h_o, -7.0f), score(depth.size(), -7.0f);
    for (auto run : {&Run_PlaneSweep_NCC_CUDA, &Run_PlaneSweep_NCC_Reference}) {
        testing::internal::CaptureStdout();
        const Status st = run(P.num_targets, P.w, P.h, P.images, P.cameras, P.w_o, P.h_o, P.s, depth.data(),
                              score.data(), P.d_min, P.d_step, 2, P.num_levels);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "Error: plane sweep: 2 planes, at least 3 are needed\n");
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(st.message + "\n", out);  // the printed line is the message
        EXPECT_EQ(depth, std::vector<float>(depth.size(), 0.0f));
        EXPECT_EQ(score, std::vector<float>(score.size(), 0.0f));
    }
}

TEST(RunPlaneSweep, CpuBackendRunsTheFastForm) {
    Sweep sw = Plane_Sweep_Scene(48, 40, 2, 0.0, 0.02, 0.3, 3.0f, 0.04f, 12);
    PlaneSweepProblem P = sw.Problem();
    std::vector<float> depth(P.w_o * P.h_o), score(depth.size());
    const Status st =
        Run_PlaneSweep_NCC_CUDA(P.num_targets, P.w, P.h, P.images, P.cameras, P.w_o, P.h_o, P.s, depth.data(),
                                score.data(), P.d_min, P.d_step, P.num_planes, P.num_levels);
    EXPECT_TRUE(st.ok) << st.message;
    const SweepResult fast = Run_Form(Form::kFast, sw);
    EXPECT_EQ(depth, fast.depth);
    EXPECT_EQ(score, fast.score);
}

}  // namespace
