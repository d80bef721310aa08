// The z-buffer's facet walk on the CPU with four columns of the pixel box in the lanes of a vector.
//
// Each column's weights are the column's first weights plus one row increment per row, added one at a time,
// exactly as in Walk_Projected_Facet; the lanes hold four such sequences side by side, so the additions are
// the same single-precision additions and every weight has the same bits. The walk goes row by row over
// groups of four columns, so it visits the facet's pixels in another order than the column-by-column walk;
// each pixel is visited once either way, so a z-buffer built from the visits is the same.
#pragma once

#include "src/ProgramCUDA/refinement_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

template <typename Visit>
inline void Walk_Projected_Facet_Lanes(const ZBufferCorner& c0, const ZBufferCorner& c1, const ZBufferCorner& c2,
                                       int ox, int oy, int w, int h, const Visit& visit) {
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
            const __m128d sum_hi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(w1, w1)), _mm_cvtps_pd(_mm_movehl_ps(w2, w2)));
            const int below = _mm_movemask_pd(_mm_cmple_pd(sum_lo, one)) |
                              (_mm_movemask_pd(_mm_cmple_pd(sum_hi, one)) << 2);
            int inside = positive & below & in_box;
            if (inside) {
                _mm_store_ps(a, w1);
                _mm_store_ps(b, w2);
                const std::size_t row = static_cast<std::size_t>(y - oy) * static_cast<std::size_t>(w);
                do {
                    const int i = __builtin_ctz(static_cast<unsigned>(inside));
                    inside &= inside - 1;
                    const float d = (1.0f - a[i] - b[i]) * k.d0 + a[i] * k.d1 + b[i] * k.d2;
                    visit(row + static_cast<std::size_t>(x0 + i - ox), d, a[i], b[i], k.front);
                } while (inside);
            }
            w1 = _mm_add_ps(w1, w1_dy);
            w2 = _mm_add_ps(w2, w2_dy);
        }
    }
#else
    Walk_Projected_Facet(c0, c1, c2, ox, oy, w, h, visit);
#endif
}
