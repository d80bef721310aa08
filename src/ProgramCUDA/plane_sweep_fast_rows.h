// Row operations of the CPU backend's fast plane sweep (plane_sweep_fast.cpp): the warp of one image row,
// one row of the summed-area tables of the warped bytes, and one output row's NCC at one level. Each has a
// form for the baseline instruction set and, on x86 processors that have it, an AVX2 form; both give the
// same bits (the same IEEE operations in the same order, integer sums exact in any order).
//
// The warp is bit-identical to Kernel_Homography_Image_Warp_CUDA with the CPU backend's bilinear fetch.
// The kernel samples only where 0 < u < w and 0 < v < h (strictly). There the fetch's texel indices are
// i0 = floor(u) <= w (w only when u + 0.5 rounds up to w + 0.5), i1 = i0 + 1, and the same for j; of the
// fetch's clamps only the upper ones, min(i, w - 1) and min(j, h - 1), can act, and no NaN test or layer
// look-up is needed. The four texels of every clamped (i0, j0) are packed in one 32-bit word of a quad
// table, so a sample is one load, and the loop has no branch, so that the compiler vectorises it. Every
// float operation is the kernel's, in the kernel's order (the library is built without contraction into
// fused multiply-adds).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define KV_ROWS_INLINE inline __attribute__((always_inline))
#else
#define KV_ROWS_INLINE inline
#endif

// Row j of the quad table of a w x h image (rows of w bytes): for texel (i, j), image(i, j), image(i + 1, j),
// image(i, j + 1), image(i + 1, j + 1) in bytes 0 to 3, with i + 1 and j + 1 clamped to the image as the
// fetch clamps them.
inline void Build_Texel_Quad_Row(const unsigned char* image, int w, int h, int j, std::uint32_t* quad_row) {
    const unsigned char* r0 = image + static_cast<std::size_t>(j) * w;
    const unsigned char* r1 = image + static_cast<std::size_t>(j + 1 < h ? j + 1 : h - 1) * w;
    for (int i = 0; i < w; ++i) {
        const int i1 = i + 1 < w ? i + 1 : w - 1;
        quad_row[i] = static_cast<std::uint32_t>(r0[i]) | static_cast<std::uint32_t>(r0[i1]) << 8 |
                      static_cast<std::uint32_t>(r1[i]) << 16 | static_cast<std::uint32_t>(r1[i1]) << 24;
    }
}

// The homography of one plane and target with the column terms h00 x, h10 x, h20 x precomputed for every
// column x (each is the kernel's own product, so the sums below round exactly as the kernel's do).
struct WarpRowPlane {
    float H[9];
    const float* col_u = nullptr;  // h00 x for x = 0 .. w - 1
    const float* col_v = nullptr;  // h10 x
    const float* col_w = nullptr;  // h20 x
};

// Fills the column terms of P (three arrays of w floats, owned by the caller) for homography H.
inline void Prepare_Warp_Row_Plane(const float H[9], int w, float* col_u, float* col_v, float* col_w,
                                   WarpRowPlane* P) {
    for (int i = 0; i < 9; ++i) P->H[i] = H[i];
    for (int x = 0; x < w; ++x) {
        const float fx = static_cast<float>(x);
        col_u[x] = H[0] * fx;
        col_v[x] = H[3] * fx;
        col_w[x] = H[6] * fx;
    }
    P->col_u = col_u;
    P->col_v = col_v;
    P->col_w = col_w;
}

// out[x] for x = x_lo .. x_hi of image row y: the target (w x h, given by its quad table) warped as the
// kernel warps it. 0 <= x_lo, x_hi < w; w h must fit an int.
KV_ROWS_INLINE void Warp_Row_Body(const WarpRowPlane& P, int w, int h, int y, int x_lo, int x_hi,
                                  const std::uint32_t* __restrict quads, unsigned char* __restrict out) {
    const float fy = static_cast<float>(y);
    const float ty_u = P.H[1] * fy, ty_v = P.H[4] * fy, ty_w = P.H[7] * fy;
    const float h02 = P.H[2], h12 = P.H[5], h22 = P.H[8];
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    const int last_x = w - 1, last_y = h - 1;
    const float* __restrict col_u = P.col_u;
    const float* __restrict col_v = P.col_v;
    const float* __restrict col_w = P.col_w;
#pragma omp simd
    for (int x = x_lo; x <= x_hi; ++x) {
        const float up = col_u[x] + ty_u + h02;
        const float vp = col_v[x] + ty_v + h12;
        const float wp = col_w[x] + ty_w + h22;
        const float u = up / wp, v = vp / wp;
        // Bitwise ands and masks rather than branches or selects that the compiler would turn into branches.
        const bool inside = (u > 0.0f) & (u < fw) & (v > 0.0f) & (v < fh);
        // Outside, the position is clamped into [0, w] x [0, h] (NaN to 0) so that the index stays in the
        // table, and the quad is masked to zero texels, giving 0. Inside, the clamps change nothing.
        float us = u > 0.0f ? u : 0.0f, vs = v > 0.0f ? v : 0.0f;
        us = us < fw ? us : fw;
        vs = vs < fh ? vs : fh;
        // The fetch at (u + 0.5, v + 0.5) with the texel-centre shift; xb, yb >= 0, so truncation is floor.
        const float xb = (us + 0.5f) - 0.5f, yb = (vs + 0.5f) - 0.5f;
        const int i0 = static_cast<int>(xb), j0 = static_cast<int>(yb);
        const float a = xb - static_cast<float>(i0), b = yb - static_cast<float>(j0);
        const int i0c = i0 < last_x ? i0 : last_x, j0c = j0 < last_y ? j0 : last_y;
        // An int index (w h < 2^31): the compiler vectorises gathers with 32-bit offsets only.
        const std::uint32_t q = quads[j0c * w + i0c] & (0u - static_cast<std::uint32_t>(inside));
        const float t00 = static_cast<float>(static_cast<int>(q & 255u));
        const float t01 = static_cast<float>(static_cast<int>((q >> 8) & 255u));
        const float t10 = static_cast<float>(static_cast<int>((q >> 16) & 255u));
        const float t11 = static_cast<float>(static_cast<int>(q >> 24));
        const float top = (1.0f - a) * t00 + a * t01;
        const float bottom = (1.0f - a) * t10 + a * t11;
        const float value = ((1.0f - b) * top + b * bottom) / 255.0f;
        out[x] = static_cast<unsigned char>(static_cast<int>(static_cast<double>(value) * 255.0 + 0.5));
    }
}

// Adds warped row b (reference row a, w pixels) to the running column sums of b, b^2 and a b, and writes
// the summed-area row (entry x + 1 sums columns 0 .. x; entry 0 is 0). Unsigned sums wrap, which the window
// differences undo exactly while every window sum stays below 2^32.
KV_ROWS_INLINE void Add_Table_Row_Body(const unsigned char* __restrict a, const unsigned char* __restrict b,
                                       int w, std::uint32_t* __restrict col_b,
                                       std::uint32_t* __restrict col_bb, std::uint32_t* __restrict col_ab,
                                       std::uint32_t* __restrict sat_b, std::uint32_t* __restrict sat_bb,
                                       std::uint32_t* __restrict sat_ab) {
    std::uint32_t run_b = 0, run_bb = 0, run_ab = 0;
    sat_b[0] = sat_bb[0] = sat_ab[0] = 0;
    // A vectorised scan: integer sums, so any order gives the same result.
#pragma omp simd reduction(inscan, + : run_b, run_bb, run_ab)
    for (int x = 0; x < w; ++x) {
        const std::uint32_t bx = b[x];
        const std::uint32_t cb = col_b[x] + bx, cbb = col_bb[x] + bx * bx;
        const std::uint32_t cab = col_ab[x] + static_cast<std::uint32_t>(a[x]) * bx;
        col_b[x] = cb;
        col_bb[x] = cbb;
        col_ab[x] = cab;
        run_b += cb;
        run_bb += cbb;
        run_ab += cab;
#pragma omp scan inclusive(run_b, run_bb, run_ab)
        sat_b[x + 1] = run_b;
        sat_bb[x + 1] = run_bb;
        sat_ab[x + 1] = run_ab;
    }
}

// One output row at one NCC level of half-width r. Cell x (x_first <= x <= x_last) is image pixel (s x, py);
// its window sums of b, b^2 and a b are the summed-area differences between rows `below` (py + r) and
// `above` (py - r - 1) and columns s x + r + 1 and s x - r, which must lie in the rows. A cell takes part
// when bit `bit` of mask[x] is set and its target window is not textureless (A Sbb - Sb^2 >= min_dev).
struct LevelRow {
    const std::uint32_t* above[3] = {};  // b, b^2, a b
    const std::uint32_t* below[3] = {};
    int x_first = 0, x_last = -1, s = 1, r = 0;
    double area = 0.0, min_dev = 0.0;
    const unsigned char* mask = nullptr;  // per cell of the row
    unsigned bit = 0;
    const double* sum_a = nullptr;  // per cell: sum of the reference bytes a
    const double* dev_a = nullptr;  // per cell: A sum(a^2) - (sum a)^2
};

// A window sum from the summed-area rows.
KV_ROWS_INLINE std::uint32_t Window_Sum(const std::uint32_t* above, const std::uint32_t* below, int c0,
                                        int c1) {
    return (below[c1] - below[c0]) - (above[c1] - above[c0]);
}

// score_sum[x] += NCC and score_count[x] += 1 for every cell x >= x_first of row L that takes part. Every
// product and difference of integers below is an integer below 2^53, exact in double.
KV_ROWS_INLINE void Score_Level_Row_Body(const LevelRow& L, int x_first, double* __restrict score_sum,
                                         double* __restrict score_count) {
    for (int x = x_first; x <= L.x_last; ++x) {
        if (!(L.mask[x] & L.bit)) continue;
        const int c0 = L.s * x - L.r, c1 = L.s * x + L.r + 1;
        const double sb = static_cast<double>(Window_Sum(L.above[0], L.below[0], c0, c1));
        const double sbb = static_cast<double>(Window_Sum(L.above[1], L.below[1], c0, c1));
        const double sab = static_cast<double>(Window_Sum(L.above[2], L.below[2], c0, c1));
        const double dev_b = L.area * sbb - sb * sb;
        if (dev_b < L.min_dev) continue;
        const double num = L.area * sab - L.sum_a[x] * sb;
        score_sum[x] += num / std::sqrt(L.dev_a[x] * dev_b);
        score_count[x] += 1.0;
    }
}

// The row operations in one instruction set.
struct FastRowOps {
    void (*warp_row)(const WarpRowPlane& P, int w, int h, int y, int x_lo, int x_hi,
                     const std::uint32_t* quads, unsigned char* out) = nullptr;
    void (*add_table_row)(const unsigned char* a, const unsigned char* b, int w, std::uint32_t* col_b,
                          std::uint32_t* col_bb, std::uint32_t* col_ab, std::uint32_t* sat_b,
                          std::uint32_t* sat_bb, std::uint32_t* sat_ab) = nullptr;
    void (*score_level_row)(const LevelRow& L, double* score_sum, double* score_count) = nullptr;
};

FastRowOps Baseline_Row_Ops();
// Whether this build and this processor have the AVX2 forms; Avx2_Row_Ops() may be used only then.
bool Avx2_Row_Ops_Available();
FastRowOps Avx2_Row_Ops();
// The fastest forms this processor runs.
FastRowOps Select_Row_Ops();
