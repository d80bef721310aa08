// The row operations of plane_sweep_fast_rows.h in each instruction set, and the choice among them.
#include "src/ProgramCUDA/plane_sweep_fast_rows.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KV_ROWS_HAVE_AVX2 1
#include <immintrin.h>
#else
#define KV_ROWS_HAVE_AVX2 0
#endif

namespace {

void Warp_Row_Baseline(const WarpRowPlane& P, int w, int h, int y, int x_lo, int x_hi,
                       const std::uint32_t* quads, unsigned char* out) {
    Warp_Row_Body(P, w, h, y, x_lo, x_hi, quads, out);
}

void Add_Table_Row_Baseline(const unsigned char* a, const unsigned char* b, int w, std::uint32_t* col_b,
                            std::uint32_t* col_bb, std::uint32_t* col_ab, std::uint32_t* sat_b,
                            std::uint32_t* sat_bb, std::uint32_t* sat_ab) {
    Add_Table_Row_Body(a, b, w, col_b, col_bb, col_ab, sat_b, sat_bb, sat_ab);
}

void Score_Level_Row_Baseline(const LevelRow& L, double* score_sum, double* score_count) {
    Score_Level_Row_Body(L, L.x_first, score_sum, score_count);
}

#if KV_ROWS_HAVE_AVX2
// AVX2 without FMA throughout (and the library is built without contraction into fused multiply-adds).

// table[index] for 8 lanes, with scalar loads: on processors with the microcode fix for gather data
// sampling they are faster than the AVX2 gather instruction.
__attribute__((target("avx2"))) inline __m256i Gather_8(const std::uint32_t* table, __m256i index) {
    alignas(32) std::int32_t i[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(i), index);
    return _mm256_setr_epi32(static_cast<int>(table[i[0]]), static_cast<int>(table[i[1]]),
                             static_cast<int>(table[i[2]]), static_cast<int>(table[i[3]]),
                             static_cast<int>(table[i[4]]), static_cast<int>(table[i[5]]),
                             static_cast<int>(table[i[6]]), static_cast<int>(table[i[7]]));
}

// Warp_Row_Body on blocks of 4 x 8 pixels: every lane goes through the body's float (and double)
// operations in the body's order; the four groups of a block are interleaved step by step, so that their
// long dependency chains (two divisions, a gather, a division) overlap. MAXPS(a, b) is a > b ? a : b and
// MINPS(a, b) is a < b ? a : b, NaN giving b: the body's clamps exactly.
__attribute__((target("avx2"))) void Warp_Row_Avx2(const WarpRowPlane& P, int w, int h, int y, int x_lo,
                                                   int x_hi, const std::uint32_t* quads, unsigned char* out) {
    constexpr int kGroups = 4, kBlock = 8 * kGroups;
    if (x_hi - x_lo + 1 < kBlock) {
        Warp_Row_Body(P, w, h, y, x_lo, x_hi, quads, out);
        return;
    }
    const float fy = static_cast<float>(y);
    const __m256 ty_u = _mm256_set1_ps(P.H[1] * fy), ty_v = _mm256_set1_ps(P.H[4] * fy);
    const __m256 ty_w = _mm256_set1_ps(P.H[7] * fy);
    const __m256 h02 = _mm256_set1_ps(P.H[2]), h12 = _mm256_set1_ps(P.H[5]), h22 = _mm256_set1_ps(P.H[8]);
    const __m256 fw = _mm256_set1_ps(static_cast<float>(w)), fh = _mm256_set1_ps(static_cast<float>(h));
    const __m256 zero = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
    const __m256 f255 = _mm256_set1_ps(255.0f);
    const __m256d d255 = _mm256_set1_pd(255.0), dhalf = _mm256_set1_pd(0.5);
    const __m256i last_x = _mm256_set1_epi32(w - 1), last_y = _mm256_set1_epi32(h - 1);
    const __m256i pitch = _mm256_set1_epi32(w), byte_mask = _mm256_set1_epi32(255);
    const float* col_u = P.col_u;
    const float* col_v = P.col_v;
    const float* col_w = P.col_w;
    // The last block is moved back to end at x_hi: it recomputes a few pixels, to the same values.
    for (int next = x_lo;; next += kBlock) {
        const int x0 = next + kBlock <= x_hi + 1 ? next : x_hi + 1 - kBlock;
        __m256 u[kGroups], v[kGroups], inside[kGroups], xb[kGroups], yb[kGroups], a[kGroups], b[kGroups];
        __m256 value[kGroups];
        __m256i q[kGroups];
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            const int x = x0 + 8 * g;
            const __m256 up = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(col_u + x), ty_u), h02);
            const __m256 vp = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(col_v + x), ty_v), h12);
            const __m256 wp = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(col_w + x), ty_w), h22);
            u[g] = _mm256_div_ps(up, wp);
            v[g] = _mm256_div_ps(vp, wp);
        }
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            inside[g] = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(u[g], zero, _CMP_GT_OQ), _mm256_cmp_ps(u[g], fw, _CMP_LT_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(v[g], zero, _CMP_GT_OQ), _mm256_cmp_ps(v[g], fh, _CMP_LT_OQ)));
            const __m256 us = _mm256_min_ps(_mm256_max_ps(u[g], zero), fw);
            const __m256 vs = _mm256_min_ps(_mm256_max_ps(v[g], zero), fh);
            xb[g] = _mm256_sub_ps(_mm256_add_ps(us, half), half);
            yb[g] = _mm256_sub_ps(_mm256_add_ps(vs, half), half);
        }
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            const __m256i i0 = _mm256_cvttps_epi32(xb[g]), j0 = _mm256_cvttps_epi32(yb[g]);
            a[g] = _mm256_sub_ps(xb[g], _mm256_cvtepi32_ps(i0));
            b[g] = _mm256_sub_ps(yb[g], _mm256_cvtepi32_ps(j0));
            const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_min_epi32(j0, last_y), pitch),
                                                   _mm256_min_epi32(i0, last_x));
            q[g] = _mm256_and_si256(Gather_8(quads, index), _mm256_castps_si256(inside[g]));
        }
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            const __m256 t00 = _mm256_cvtepi32_ps(_mm256_and_si256(q[g], byte_mask));
            const __m256 t01 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(q[g], 8), byte_mask));
            const __m256 t10 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(q[g], 16), byte_mask));
            const __m256 t11 = _mm256_cvtepi32_ps(_mm256_srli_epi32(q[g], 24));
            const __m256 one_a = _mm256_sub_ps(one, a[g]);
            const __m256 top = _mm256_add_ps(_mm256_mul_ps(one_a, t00), _mm256_mul_ps(a[g], t01));
            const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(one_a, t10), _mm256_mul_ps(a[g], t11));
            const __m256 blend =
                _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, b[g]), top), _mm256_mul_ps(b[g], bottom));
            value[g] = _mm256_div_ps(blend, f255);
        }
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(value[g]));
            const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(value[g], 1));
            const __m128i lo_i = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(lo, d255), dhalf));
            const __m128i hi_i = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(hi, d255), dhalf));
            // The bytes are in [0, 255], so the saturating packs keep them as they are.
            const __m128i words = _mm_packs_epi32(lo_i, hi_i);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x0 + 8 * g), _mm_packus_epi16(words, words));
        }
        if (x0 + kBlock > x_hi) break;
    }
}

// Inclusive prefix sums of the 8 lanes of v, plus carry (the running total in every lane).
__attribute__((target("avx2"))) inline __m256i Prefix_Sum_8(__m256i v, __m256i carry) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));  // shifts and sums within each 128-bit half
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const __m256i half_totals = _mm256_shuffle_epi32(v, 0xFF);
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(half_totals, half_totals, 0x08));  // low total to high
    return _mm256_add_epi32(v, carry);
}

// Add_Table_Row_Body 8 columns at a time: the same unsigned (wrapping) sums, formed in another order.
__attribute__((target("avx2"))) void Add_Table_Row_Avx2(const unsigned char* a, const unsigned char* b, int w,
                                                        std::uint32_t* col_b, std::uint32_t* col_bb,
                                                        std::uint32_t* col_ab, std::uint32_t* sat_b,
                                                        std::uint32_t* sat_bb, std::uint32_t* sat_ab) {
    const __m256i last_lane = _mm256_set1_epi32(7);
    __m256i run_b = _mm256_setzero_si256(), run_bb = run_b, run_ab = run_b;
    sat_b[0] = sat_bb[0] = sat_ab[0] = 0;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        const __m256i bx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + x)));
        const __m256i ax = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + x)));
        __m256i* cb = reinterpret_cast<__m256i*>(col_b + x);
        __m256i* cbb = reinterpret_cast<__m256i*>(col_bb + x);
        __m256i* cab = reinterpret_cast<__m256i*>(col_ab + x);
        const __m256i sum_b = _mm256_add_epi32(_mm256_loadu_si256(cb), bx);
        const __m256i sum_bb = _mm256_add_epi32(_mm256_loadu_si256(cbb), _mm256_mullo_epi32(bx, bx));
        const __m256i sum_ab = _mm256_add_epi32(_mm256_loadu_si256(cab), _mm256_mullo_epi32(ax, bx));
        _mm256_storeu_si256(cb, sum_b);
        _mm256_storeu_si256(cbb, sum_bb);
        _mm256_storeu_si256(cab, sum_ab);
        const __m256i prefix_b = Prefix_Sum_8(sum_b, run_b);
        const __m256i prefix_bb = Prefix_Sum_8(sum_bb, run_bb);
        const __m256i prefix_ab = Prefix_Sum_8(sum_ab, run_ab);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sat_b + x + 1), prefix_b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sat_bb + x + 1), prefix_bb);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sat_ab + x + 1), prefix_ab);
        run_b = _mm256_permutevar8x32_epi32(prefix_b, last_lane);
        run_bb = _mm256_permutevar8x32_epi32(prefix_bb, last_lane);
        run_ab = _mm256_permutevar8x32_epi32(prefix_ab, last_lane);
    }
    for (; x < w; ++x) {
        const std::uint32_t bx = b[x];
        col_b[x] += bx;
        col_bb[x] += bx * bx;
        col_ab[x] += static_cast<std::uint32_t>(a[x]) * bx;
        sat_b[x + 1] = sat_b[x] + col_b[x];
        sat_bb[x + 1] = sat_bb[x] + col_bb[x];
        sat_ab[x + 1] = sat_ab[x] + col_ab[x];
    }
}

// Score_Level_Row_Body on 4 cells at a time: the window sums are gathered lane by lane, the double
// arithmetic is the body's on every lane, and a cell that does not take part adds +0.0 (the sums start at
// +0.0 and never become -0.0, so adding +0.0 changes no bit) to both sums.
__attribute__((target("avx2"))) void Score_Level_Row_Avx2(const LevelRow& L, double* score_sum,
                                                          double* score_count) {
    const __m256d area = _mm256_set1_pd(L.area), min_dev = _mm256_set1_pd(L.min_dev);
    const __m256d one = _mm256_set1_pd(1.0);
    int x = L.x_first;
    for (; x + 3 <= L.x_last; x += 4) {
        alignas(16) std::int32_t sums[3][4];
        alignas(32) std::int64_t member[4];
        for (int i = 0; i < 4; ++i) {
            const int c0 = L.s * (x + i) - L.r, c1 = L.s * (x + i) + L.r + 1;
            // Below 2^31: an int32 lane converts exactly.
            for (int k = 0; k < 3; ++k)
                sums[k][i] = static_cast<std::int32_t>(Window_Sum(L.above[k], L.below[k], c0, c1));
            member[i] = (L.mask[x + i] & L.bit) ? -1 : 0;
        }
        const __m256d sb = _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(sums[0])));
        const __m256d sbb = _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(sums[1])));
        const __m256d sab = _mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(sums[2])));
        const __m256d dev_b = _mm256_sub_pd(_mm256_mul_pd(area, sbb), _mm256_mul_pd(sb, sb));
        const __m256d num =
            _mm256_sub_pd(_mm256_mul_pd(area, sab), _mm256_mul_pd(_mm256_loadu_pd(L.sum_a + x), sb));
        const __m256d ncc =
            _mm256_div_pd(num, _mm256_sqrt_pd(_mm256_mul_pd(_mm256_loadu_pd(L.dev_a + x), dev_b)));
        const __m256d take =
            _mm256_and_pd(_mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(member))),
                          _mm256_cmp_pd(dev_b, min_dev, _CMP_GE_OQ));
        _mm256_storeu_pd(score_sum + x,
                         _mm256_add_pd(_mm256_loadu_pd(score_sum + x), _mm256_and_pd(ncc, take)));
        _mm256_storeu_pd(score_count + x,
                         _mm256_add_pd(_mm256_loadu_pd(score_count + x), _mm256_and_pd(one, take)));
    }
    Score_Level_Row_Body(L, x, score_sum, score_count);
}
#endif

}  // namespace

FastRowOps Baseline_Row_Ops() {
    FastRowOps ops;
    ops.warp_row = Warp_Row_Baseline;
    ops.add_table_row = Add_Table_Row_Baseline;
    ops.score_level_row = Score_Level_Row_Baseline;
    return ops;
}

#if KV_ROWS_HAVE_AVX2
bool Avx2_Row_Ops_Available() {
    return __builtin_cpu_supports("avx2");
}

FastRowOps Avx2_Row_Ops() {
    FastRowOps ops;
    ops.warp_row = Warp_Row_Avx2;
    ops.add_table_row = Add_Table_Row_Avx2;
    ops.score_level_row = Score_Level_Row_Avx2;
    return ops;
}
#else
bool Avx2_Row_Ops_Available() {
    return false;
}

FastRowOps Avx2_Row_Ops() {
    return Baseline_Row_Ops();
}
#endif

FastRowOps Select_Row_Ops() {
    return Avx2_Row_Ops_Available() ? Avx2_Row_Ops() : Baseline_Row_Ops();
}
