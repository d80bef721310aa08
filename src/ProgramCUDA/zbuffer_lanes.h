// The z-buffer's facet walk on the CPU with four (SSE2) or eight (AVX) columns of the pixel box in the lanes
// of a vector.
//
// Each column's weights are the column's first weights plus one row increment per row, added one at a time,
// exactly as in Walk_Projected_Facet; the lanes hold four or eight such sequences side by side, so the
// additions are the same single-precision additions and every weight has the same bits. The walk goes row by
// row over groups of columns, so it visits the facet's pixels in another order than the column-by-column
// walk; each pixel is visited once either way, so a z-buffer built from the visits is the same.
#pragma once

#include "src/ProgramCUDA/refinement_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define KV_HAVE_AVX_WALK 1
#endif

// Visits the pixels of row y whose lanes are set in inside: lane i is column x0 + i, with weights a[i], b[i].
template <typename Visit>
inline void Visit_Lanes(const FacetWalk& k, int inside, const float* a, const float* b, int x0, int y, int ox,
                        int oy, int w, const Visit& visit) {
    const std::size_t row = static_cast<std::size_t>(y - oy) * static_cast<std::size_t>(w);
    do {
        const int i = __builtin_ctz(static_cast<unsigned>(inside));
        inside &= inside - 1;
        const float d = (1.0f - a[i] - b[i]) * k.d0 + a[i] * k.d1 + b[i] * k.d2;
        visit(row + static_cast<std::size_t>(x0 + i - ox), d, a[i], b[i], k.front);
    } while (inside);
}

// Walk_Projected_Facet's visits, four columns per group (the column walk itself without SSE2).
template <typename Visit>
inline void Walk_Projected_Facet_Lanes(const ZBufferCorner& c0, const ZBufferCorner& c1,
                                       const ZBufferCorner& c2, int ox, int oy, int w, int h,
                                       const Visit& visit) {
#if defined(__SSE2__)
    FacetWalk k;
    if (!Setup_Facet_Walk(c0, c1, c2, ox, oy, w, h, &k)) return;
    const __m128 zero = _mm_setzero_ps();
    const __m128d one = _mm_set1_pd(1.0);
    const __m128 w1_dy = _mm_set1_ps(k.w1_dy), w2_dy = _mm_set1_ps(k.w2_dy);
    float w1_col = k.w1_col, w2_col = k.w2_col;
    for (int x0 = k.xmin; x0 <= k.xmax; x0 += 4) {
        // The first weights of columns x0 .. x0 + 3, each the previous column's plus one column increment
        // (lanes beyond the box are never visited).
        const int columns = k.xmax - x0 + 1 < 4 ? k.xmax - x0 + 1 : 4;
        const float a0 = w1_col, b0 = w2_col;
        const float a1 = a0 + k.w1_dx, b1 = b0 + k.w2_dx;
        const float a2 = a1 + k.w1_dx, b2 = b1 + k.w2_dx;
        const float a3 = a2 + k.w1_dx, b3 = b2 + k.w2_dx;
        __m128 w1 = _mm_setr_ps(a0, a1, a2, a3), w2 = _mm_setr_ps(b0, b1, b2, b3);
        w1_col = a3 + k.w1_dx;  // the next group's first column
        w2_col = b3 + k.w2_dx;
        const int in_box = (1 << columns) - 1;
        alignas(16) float a[4], b[4];
        for (int y = k.ymin; y <= k.ymax; ++y) {
            // w1 >= 0, w2 >= 0 and w1 + w2 <= 1 (the sum in double), per lane.
            const int positive = _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(w1, zero), _mm_cmpge_ps(w2, zero)));
            const __m128d sum_lo = _mm_add_pd(_mm_cvtps_pd(w1), _mm_cvtps_pd(w2));
            const __m128d sum_hi =
                _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(w1, w1)), _mm_cvtps_pd(_mm_movehl_ps(w2, w2)));
            const int below = _mm_movemask_pd(_mm_cmple_pd(sum_lo, one)) |
                              (_mm_movemask_pd(_mm_cmple_pd(sum_hi, one)) << 2);
            const int inside = positive & below & in_box;
            if (inside) {
                _mm_store_ps(a, w1);
                _mm_store_ps(b, w2);
                Visit_Lanes(k, inside, a, b, x0, y, ox, oy, w, visit);
            }
            w1 = _mm_add_ps(w1, w1_dy);
            w2 = _mm_add_ps(w2, w2_dy);
        }
    }
#else
    Walk_Projected_Facet(c0, c1, c2, ox, oy, w, h, visit);
#endif
}

#if defined(KV_HAVE_AVX_WALK)
// The same walk with eight columns per group, for processors with AVX (the caller checks). Most facets of a
// refined mesh span fewer than eight columns, so their box takes one pass over its rows.
template <typename Visit>
__attribute__((target("avx"))) inline void Walk_Projected_Facet_Lanes8(const ZBufferCorner& c0,
                                                                       const ZBufferCorner& c1,
                                                                       const ZBufferCorner& c2, int ox,
                                                                       int oy, int w, int h,
                                                                       const Visit& visit) {
    FacetWalk k;
    if (!Setup_Facet_Walk(c0, c1, c2, ox, oy, w, h, &k)) return;
    const __m256 zero = _mm256_setzero_ps();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256 w1_dy = _mm256_set1_ps(k.w1_dy), w2_dy = _mm256_set1_ps(k.w2_dy);
    float w1_col = k.w1_col, w2_col = k.w2_col;
    for (int x0 = k.xmin; x0 <= k.xmax; x0 += 8) {
        // The first weights of columns x0 .. x0 + 7, each the previous column's plus one column increment
        // (lanes beyond the box are never visited).
        const int columns = k.xmax - x0 + 1 < 8 ? k.xmax - x0 + 1 : 8;
        float a[8], b[8];
        a[0] = w1_col;
        b[0] = w2_col;
        for (int i = 1; i < 8; ++i) {
            a[i] = a[i - 1] + k.w1_dx;
            b[i] = b[i - 1] + k.w2_dx;
        }
        __m256 w1 = _mm256_setr_ps(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        __m256 w2 = _mm256_setr_ps(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        w1_col = a[7] + k.w1_dx;  // the next group's first column
        w2_col = b[7] + k.w2_dx;
        const int in_box = (1 << columns) - 1;
        for (int y = k.ymin; y <= k.ymax; ++y) {
            // w1 >= 0, w2 >= 0 and w1 + w2 <= 1 (the sum in double), per lane; NaN is never inside.
            const int positive = _mm256_movemask_ps(
                _mm256_and_ps(_mm256_cmp_ps(w1, zero, _CMP_GE_OQ), _mm256_cmp_ps(w2, zero, _CMP_GE_OQ)));
            const __m256d sum_lo = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(w1)),
                                                 _mm256_cvtps_pd(_mm256_castps256_ps128(w2)));
            const __m256d sum_hi = _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(w1, 1)),
                                                 _mm256_cvtps_pd(_mm256_extractf128_ps(w2, 1)));
            const int below = _mm256_movemask_pd(_mm256_cmp_pd(sum_lo, one, _CMP_LE_OQ)) |
                              (_mm256_movemask_pd(_mm256_cmp_pd(sum_hi, one, _CMP_LE_OQ)) << 4);
            const int inside = positive & below & in_box;
            if (inside) {
                alignas(32) float wa[8], wb[8];
                _mm256_store_ps(wa, w1);
                _mm256_store_ps(wb, w2);
                Visit_Lanes(k, inside, wa, wb, x0, y, ox, oy, w, visit);
            }
            w1 = _mm256_add_ps(w1, w1_dy);
            w2 = _mm256_add_ps(w2, w2_dy);
        }
    }
}
#endif
