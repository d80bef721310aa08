// Times one plane sweep (a reference and 4 targets at 320 x 240, 400 planes, 3 NCC levels, output at a
// quarter of the resolution) with the per-thread form and with the CPU backend's fast form, checks that the
// two agree, and prints both times, their ratio and the fast form's throughput. The fast form runs several
// times (its best and median times are printed; the best is used for the ratio and the throughput), and
// every run must give the same bits.
// Run with OMP_NUM_THREADS set to compare thread counts; both forms use the same count in one run.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/camera.h"
#include "src/ProgramCUDA/plane_sweep_fast_rows.h"
#include "src/ProgramCUDA/plane_sweep_paths.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Grey texture on the surface: a sum of plane waves of wavelengths from a few pixels up, never repeating
// over the image, in [0, 1].
double Surface_Texture(double X, double Y) {
    static const double waves[][4] = {{1.0, 0.2, 0.031, 0.3},
                                      {-0.3, 1.0, 0.023, 1.1},
                                      {0.7, 0.7, 0.047, 2.0},
                                      {0.8, -0.6, 0.017, 0.7},
                                      {0.1, 1.0, 0.11, 0.2}};
    double v = 0.5;
    for (const auto& w : waves) {
        const double n = std::hypot(w[0], w[1]);
        v += 0.08 * std::sin(2.0 * kPi * (w[0] * X + w[1] * Y) / (n * w[2]) + w[3]);
    }
    return std::fmin(1.0, std::fmax(0.0, v));
}

// The surface: z = 1 + 0.1 x - 0.05 y + 0.04 sin(6 x) cos(5 y) (reference frame), found along a ray by
// stepping and bisection.
double Surface_Height(double x, double y) {
    return 1.0 + 0.1 * x - 0.05 * y + 0.04 * std::sin(6 * x) * std::cos(5 * y);
}

bool Hit_Surface(const Vec3d& O, const Vec3d& d, Vec3d* X) {
    auto f = [&](double t) {
        const Vec3d p = O + t * d;
        return p.z - Surface_Height(p.x, p.y);
    };
    double t0 = 0.2, f0 = f(t0);
    for (double t1 = t0 + 0.01; t1 < 4.0; t0 = t1, t1 += 0.01) {
        const double f1 = f(t1);
        if ((f0 < 0) != (f1 < 0)) {
            for (int it = 0; it < 40; ++it) {
                const double tm = 0.5 * (t0 + t1), fm = f(tm);
                if ((fm < 0) == (f0 < 0)) {
                    t0 = tm;
                    f0 = fm;
                } else {
                    t1 = tm;
                }
            }
            *X = O + 0.5 * (t0 + t1) * d;
            return true;
        }
        f0 = f1;
    }
    return false;
}

Camera Make_Camera(double f, double cx, double cy, const Vec3d& centre, double yaw) {
    Camera cam;
    cam.fx = cam.fy = f;
    cam.cx = cx;
    cam.cy = cy;
    Update_Intrinsics(cam);
    const double c = std::cos(yaw), s = std::sin(yaw);
    const double R[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
    const double t[3] = {-(R[0] * centre.x + R[1] * centre.y + R[2] * centre.z),
                         -(R[3] * centre.x + R[4] * centre.y + R[5] * centre.z),
                         -(R[6] * centre.x + R[7] * centre.y + R[8] * centre.z)};
    Set_Pose(cam, R, t);
    return cam;
}

double Seconds_Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const int w = 320, h = 240, targets = 4, planes = 400, levels = 3, s = 4;
    const int w_o = w / s, h_o = h / s;

    std::vector<Camera> cams;
    cams.push_back(Make_Camera(300.0, 159.5, 119.5, {0, 0, 0}, 0.0));
    const Vec3d centres[] = {{0.08, 0.0, 0.0}, {-0.08, 0.01, 0.0}, {0.0, 0.07, 0.01}, {0.02, -0.07, -0.01}};
    for (int k = 0; k < targets; ++k)
        cams.push_back(
            Make_Camera(300.0 + 3 * k, 160.0 - k, 119.0 + k, centres[k], 0.03 * (k % 2 ? 1 : -1) * (k + 1)));

    std::vector<unsigned char> images;
    for (const Camera& cam : cams) {
        const Vec3d O = Camera_Centre(cam);
        for (int v = 0; v < h; ++v)
            for (int u = 0; u < w; ++u) {
                Vec3d X;
                const double g = Hit_Surface(O, Pixel_Ray(cam, u, v), &X) ? Surface_Texture(X.x, X.y) : 0.0;
                images.push_back(static_cast<unsigned char>(std::lround(255.0 * g)));
            }
    }
    std::vector<mycamera_cuda> records;
    for (const Camera& cam : cams) records.push_back(To_Device_Camera(cam));
    const float d_min = 0.7f, d_max = 1.5f;
    const PlaneSweepProblem problem =
        Make_PlaneSweep_Problem(targets, w, h, images.data(), records.data(), w_o, h_o, s, d_min,
                                (d_max - d_min) / planes, planes, levels);

    const int threads = omp_get_max_threads();
    std::printf("Plane sweep: %d targets, %d x %d pixels, %d planes, %d levels, %d x %d cells, %d threads\n",
                targets, w, h, planes, levels, w_o, h_o, threads);

    std::vector<float> depth_ref(w_o * h_o), score_ref(w_o * h_o), depth_fast(w_o * h_o),
        score_fast(w_o * h_o), depth_again(w_o * h_o), score_again(w_o * h_o);
    constexpr int kFastRuns = 5;
    std::vector<double> t_fast_runs;
    Status fast_status = Status::Ok();
    bool fast_repeats = true;
    for (int run = 0; run < kFastRuns && fast_status; ++run) {
        float* depth = run == 0 ? depth_fast.data() : depth_again.data();
        float* score = run == 0 ? score_fast.data() : score_again.data();
        const auto start = std::chrono::steady_clock::now();
        fast_status = PlaneSweep_NCC_Fast(problem, depth, score);
        t_fast_runs.push_back(Seconds_Since(start));
        if (run > 0)
            fast_repeats = fast_repeats &&
                           std::memcmp(depth, depth_fast.data(), depth_fast.size() * sizeof(float)) == 0 &&
                           std::memcmp(score, score_fast.data(), score_fast.size() * sizeof(float)) == 0;
    }
    std::sort(t_fast_runs.begin(), t_fast_runs.end());
    const double t_fast = t_fast_runs.front(), t_fast_median = t_fast_runs[t_fast_runs.size() / 2];
    const auto start = std::chrono::steady_clock::now();
    const Status ref_status = PlaneSweep_NCC_Reference(problem, depth_ref.data(), score_ref.data());
    const double t_ref = Seconds_Since(start);
    if (!fast_status || !ref_status) {
        std::printf("Error: %s\n", (!fast_status ? fast_status : ref_status).message.c_str());
        return 1;
    }

    int score_agree = 0, depth_agree = 0, matched = 0;
    for (int i = 0; i < w_o * h_o; ++i) {
        if (std::fabs(score_ref[i] - score_fast[i]) <= 1e-4f) ++score_agree;
        if (std::fabs(depth_ref[i] - depth_fast[i]) <= 1e-4f * std::fabs(depth_ref[i])) ++depth_agree;
        if (score_ref[i] > 0.5f) ++matched;
    }
    const double evaluations = static_cast<double>(planes) * targets * w_o * h_o;
    std::printf("per-thread form: %.3f s\n", t_ref);
    std::printf("fast form:       %.3f s (best of %d runs; median %.3f s; row operations: %s)\n", t_fast,
                kFastRuns, t_fast_median, Avx2_Row_Ops_Available() ? "AVX2" : "baseline");
    std::printf("ratio:           %.1f x\n", t_ref / t_fast);
    std::printf("fast throughput: %.3g plane-cell evaluations per second per thread (%.0f evaluations)\n",
                evaluations / t_fast / threads, evaluations);
    std::printf("agreement:       scores %d / %d within 1e-4, depths %d / %d within 1e-4 relative\n",
                score_agree, w_o * h_o, depth_agree, w_o * h_o);
    std::printf("cells with score above 0.5: %d / %d\n", matched, w_o * h_o);
    std::printf("fast runs:       %s\n",
                fast_repeats ? "same bits every run" : "DIFFERENT BITS between runs");
    return score_agree >= w_o * h_o * 99 / 100 && fast_repeats ? 0 : 1;
}
