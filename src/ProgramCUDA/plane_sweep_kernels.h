// Plane-sweep matching kernels: per-thread functions, valid host code and valid CUDA device code.
//
// The sweep cuts the reference frustum by planes z = d_p (reference camera frame, R = I, t = 0). For each
// plane and target the target image is warped into the reference view through the plane-induced homography
// H = K_k (R_k + t_k e3^T / d_p) K_0^-1, and a multi-resolution NCC between the reference and the warped
// target is kept per output cell as the best over the targets (the cost volume). The best plane per cell,
// refined by a parabola through its neighbours, gives the depth.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "src/ProgramCUDA/device.h"
#include "src/ProgramCUDA/runtime.h"

// NCC levels: half-width 2 + 2 l, so 5 x 5, 9 x 9, 13 x 13, 17 x 17 windows. The per-thread kernel keeps
// one window of samples per image, which bounds the number of levels.
constexpr int kMaxNccLevels = 4;
KV_HOST_DEVICE constexpr int Ncc_Radius(int level) {
    return 2 + 2 * level;
}
constexpr int kMaxNccRadius = Ncc_Radius(kMaxNccLevels - 1);
constexpr int kMaxNccWindow = (2 * kMaxNccRadius + 1) * (2 * kMaxNccRadius + 1);
// Samples in the largest window of the first `levels` levels.
KV_HOST_DEVICE constexpr int Ncc_Window_Samples(int levels) {
    return (2 * Ncc_Radius(levels - 1) + 1) * (2 * Ncc_Radius(levels - 1) + 1);
}
// The levels of the dense stereo's sweeps. Its NCC kernel is compiled with windows for these levels only
// (2 x 169 floats of stack per thread instead of 2 x 289), so that a GPU keeps more threads resident.
constexpr int kStereoNccLevels = 3;

// Whether the level of half-width r fits around image pixel (px, py) of a w x h image (strictly inside).
KV_HOST_DEVICE inline bool Ncc_Level_Fits(float px, float py, int r, int w, int h) {
    return static_cast<float>(r) < px && px < static_cast<float>(w - r) && static_cast<float>(r) < py &&
           py < static_cast<float>(h - r);
}

// A window's variance threshold: windows whose sum of squared deviations is below A * 0.0001 (A pixels,
// values in [0, 1]) are treated as textureless.
KV_HOST_DEVICE inline bool Ncc_Textureless(double sum_sq_dev, int area) {
    return sum_sq_dev < static_cast<double>(area) * 0.0001;
}

// Depth of plane p, single precision.
KV_HOST_DEVICE inline float Plane_Depth(float d_min, float d_step, int p) {
    return d_min + static_cast<float>(p) * d_step;
}

// Homography (row-major) from reference pixels to target pixels through the plane z = d_p, in single
// precision from the float records: M = R_k + q t_k e3^T with q = 1/d_p (in double, rounded to float),
// B = K_k M, H = B K_inv_0.
KV_HOST_DEVICE inline void PlaneSweep_Homography(const mycamera_cuda& target, const mycamera_cuda& reference,
                                                 float d_p, float H[9]) {
    const float q = static_cast<float>(1.0 / static_cast<double>(d_p));
    float M[9];
    for (int i = 0; i < 3; ++i) {
        M[3 * i + 0] = target.R[3 * i + 0];
        M[3 * i + 1] = target.R[3 * i + 1];
        M[3 * i + 2] = target.R[3 * i + 2] + q * target.t[i];
    }
    float B[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            B[3 * i + j] =
                target.K[3 * i + 0] * M[j] + target.K[3 * i + 1] * M[3 + j] + target.K[3 * i + 2] * M[6 + j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            H[3 * i + j] = B[3 * i + 0] * reference.K_inv[j] + B[3 * i + 1] * reference.K_inv[3 + j] +
                           B[3 * i + 2] * reference.K_inv[6 + j];
}

// Thread (x, y) of the w x h reference view: warped(x, y) = target k bilinearly sampled at H (x, y), as a
// byte; 0 where the position is not strictly inside the target (on its border included) or undefined.
KV_HOST_DEVICE inline void Kernel_Homography_Image_Warp_CUDA(int x, int y, int w, int h, int k, float h00,
                                                             float h01, float h02, float h10, float h11,
                                                             float h12, float h20, float h21, float h22,
                                                             unsigned char* warped, std::uint64_t pitch,
                                                             [[maybe_unused]] float inv_depth,
                                                             const TextureView& tex_imgs) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float up = h00 * fx + h01 * fy + h02;
    const float vp = h10 * fx + h11 * fy + h12;
    const float wp = h20 * fx + h21 * fy + h22;
    const float u = up / wp, v = vp / wp;
    unsigned char out = 0;
    if (u > 0.0f && u < static_cast<float>(w) && v > 0.0f && v < static_cast<float>(h)) {
        const float value = Tex2D_Layered(tex_imgs, u + 0.5f, v + 0.5f, k);
        out = static_cast<unsigned char>(static_cast<int>(static_cast<double>(value) * 255.0 + 0.5));
    }
    warped[static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x)] = out;
}

// Thread (x, y) of the w_o x h_o output grid, image pixel (s x, s y): the mean over the usable levels of
// NCC(reference window, warped window), 0 when no level is usable, kept in slice p of the cost volume as
// the maximum with what is there. A level is usable when its window lies strictly inside the image and
// neither window is textureless. kLevels bounds the levels (and sizes the window arrays): levels beyond it
// are not computed.
template <int kLevels = kMaxNccLevels>
KV_HOST_DEVICE inline void Kernel_Add_MultiResolution_NCC_CUDA(int x, int y, int w, int h, int L, int w_o,
                                                               int h_o, int s, int p, float* cost,
                                                               const TextureView& tex_imgs,
                                                               const TextureView& tex_ref_img) {
    static_assert(kLevels >= 1 && kLevels <= kMaxNccLevels, "NCC levels");
    if (x < 0 || y < 0 || x >= w_o || y >= h_o) return;
    const float px = static_cast<float>(s * x), py = static_cast<float>(s * y);
    float I[Ncc_Window_Samples(kLevels)], T[Ncc_Window_Samples(kLevels)];
    float score_sum = 0.0f;
    int used = 0;
    for (int l = 0; l < L && l < kLevels; ++l) {
        const int r = Ncc_Radius(l);
        const int area = (2 * r + 1) * (2 * r + 1);
        if (!Ncc_Level_Fits(px, py, r, w, h)) continue;
        float sum_I = 0.0f, sum_T = 0.0f;
        int n = 0;
        for (int j = -r; j <= r; ++j)
            for (int i = -r; i <= r; ++i, ++n) {
                const float cx = px + static_cast<float>(i) + 0.5f, cy = py + static_cast<float>(j) + 0.5f;
                I[n] = Tex2D_Layered(tex_imgs, cx, cy, 0);
                T[n] = Tex2D(tex_ref_img, cx, cy);
                sum_I += I[n];
                sum_T += T[n];
            }
        const float mean_I = sum_I / static_cast<float>(area);
        float var_I = 0.0f;
        for (int m = 0; m < area; ++m) var_I += (I[m] - mean_I) * (I[m] - mean_I);
        if (Ncc_Textureless(var_I, area)) continue;
        const float mean_T = sum_T / static_cast<float>(area);
        float var_T = 0.0f;
        for (int m = 0; m < area; ++m) var_T += (T[m] - mean_T) * (T[m] - mean_T);
        if (Ncc_Textureless(var_T, area)) continue;
        float cov = 0.0f;
        for (int m = 0; m < area; ++m) cov += (I[m] - mean_I) * (T[m] - mean_T);
        score_sum += cov / sqrtf(var_I * var_T);
        ++used;
    }
    const float score = used > 0 ? score_sum / static_cast<float>(used) : 0.0f;
    float& c = cost[(static_cast<std::size_t>(p) * h_o + y) * w_o + x];
    c = fmaxf(c, score);
}

// Thread (x, y) of the output grid: the best plane b of 1 .. N-2 (the first strict maximum, so ties keep the
// lower plane), refined by the parabola through planes b-1, b, b+1 (in double), clamped to
// [d_min, d_min + N d_step], and converted from the plane's z to the distance along the viewing ray of
// pixel (s x, s y). score receives the best cost. N must be at least 3.
KV_HOST_DEVICE inline void Kernel_Take_Best_Depth(int x, int y, [[maybe_unused]] int num_targets,
                                                  [[maybe_unused]] int L, int w_o, int h_o, int s,
                                                  const mycamera_cuda& cam, float d_min, float d_step, int N,
                                                  const float* cost, float* depth, float* score) {
    if (x < 0 || y < 0 || x >= w_o || y >= h_o) return;
    const std::size_t cell = static_cast<std::size_t>(y) * w_o + x;
    const std::size_t slice = static_cast<std::size_t>(w_o) * h_o;
    float best = -1000.0f;
    int b = 1;
    for (int p = 1; p <= N - 2; ++p) {
        const float c = cost[p * slice + cell];
        if (c > best) {
            best = c;
            b = p;
            depth[cell] = Plane_Depth(d_min, d_step, p);
        }
    }
    const double c_minus = cost[(b - 1) * slice + cell], c_b = cost[b * slice + cell];
    const double c_plus = cost[(b + 1) * slice + cell];
    const double delta =
        (-0.5 * static_cast<double>(d_step) * (c_plus - c_minus)) / (c_plus + 0.00001 + c_minus - 2.0 * c_b);
    float z = static_cast<float>(static_cast<double>(depth[cell]) + delta);
    // fmaxf/fminf also bring a non-finite refinement back into the range.
    z = fmaxf(z, d_min);
    z = fminf(z, d_min + static_cast<float>(N) * d_step);

    const float nx = (static_cast<float>(s * x) - cam.K[2]) / cam.K[0];
    const float ny = (static_cast<float>(s * y) - cam.K[5]) / cam.K[4];
    const float r0 = cam.R[0] * nx + cam.R[3] * ny + cam.R[6];
    const float r1 = cam.R[1] * nx + cam.R[4] * ny + cam.R[7];
    const float r2 = cam.R[2] * nx + cam.R[5] * ny + cam.R[8];
    const float norm = sqrtf(r0 * r0 + r1 * r1 + r2 * r2);
    depth[cell] = z / (r2 / norm);
    score[cell] = best;
}

// Launch functors: what the grids run.

struct HomographyWarpThread {
    int w, h, k;
    float H[9];
    unsigned char* warped;
    std::uint64_t pitch;
    float inv_depth;
    TextureView tex_imgs;
    KV_HOST_DEVICE void operator()(int x, int y) const {
        Kernel_Homography_Image_Warp_CUDA(x, y, w, h, k, H[0], H[1], H[2], H[3], H[4], H[5], H[6], H[7], H[8],
                                          warped, pitch, inv_depth, tex_imgs);
    }
};

// kLevels: the most levels the launch may use (L <= kLevels).
template <int kLevels>
struct MultiResolutionNccThread {
    int w, h, L, w_o, h_o, s, p;
    float* cost;
    TextureView tex_imgs, tex_ref_img;
    KV_HOST_DEVICE void operator()(int x, int y) const {
        Kernel_Add_MultiResolution_NCC_CUDA<kLevels>(x, y, w, h, L, w_o, h_o, s, p, cost, tex_imgs,
                                                     tex_ref_img);
    }
};

struct TakeBestDepthThread {
    int num_targets, L, w_o, h_o, s;
    mycamera_cuda cam;
    float d_min, d_step;
    int N;
    const float* cost;
    float* depth;
    float* score;
    KV_HOST_DEVICE void operator()(int x, int y) const {
        Kernel_Take_Best_Depth(x, y, num_targets, L, w_o, h_o, s, cam, d_min, d_step, N, cost, depth, score);
    }
};
