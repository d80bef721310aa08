// The fast CPU refinement: the iteration of the per-thread form, computed with
//  - the z-buffer, warp, normals, smoothness and descent kernels as they are (they write their own elements),
//  - the NCC chain fused over bands of rows, with 5 x 5 window sums taken as column sums and row sums in
//  double
//    instead of 25 reads per statistic, and its per-band buffers small enough to stay in cache,
//  - the vertex gradient gathered without atomics: per facet over its pixels in pixel order, then per vertex
//    over its facets in facet order, pairs in index order, so that the result does not depend on the thread
//    count.
// The images are read where the caller keeps them; nothing is copied but the vertices.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "src/ProgramCUDA/refinement_paths.h"
#include "src/ProgramCUDA/refinement_threads.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// One facet's pixel in a sequential z-buffer: it replaces what it is nearer than. A back face keeps its
// distance under facet -1; a later facet at the same distance still wins over it, as over the back face's own
// key, so the result is that of the atomic minimum.
inline void Keep_Nearer(std::uint64_t* keys, float* w1, float* w2, std::size_t index, int f, float d, float a,
                        float b, bool front) {
    const std::uint64_t key = Pack_Distance_Facet(d, f);
    if (key >= keys[index]) return;
    keys[index] = front ? key : Pack_Distance_Facet(d, -1);
    w1[index] = front ? a : -1.0f;
    w2[index] = front ? b : -1.0f;
}

}  // namespace

void ZBuffer_In_Facet_Order([[maybe_unused]] int num_v, const float* vertices, int num_f, const int* facets,
                            const mycamera_cuda& camera, int ox, int oy, int w, int h, std::uint64_t* keys,
                            float* w1, float* w2) {
    for (int f = 0; f < num_f; ++f)
        Walk_Facet_Pixels(f, vertices, facets, camera, ox, oy, w, h,
                          [&](std::size_t index, float d, float a, float b, bool front) {
                              Keep_Nearer(keys, w1, w2, index, f, d, a, b, front);
                          });
}

// Images up to this size share the threads by reference image (each thread runs whole references with
// scratch of its own); larger ones share every pair's rows and facets. The choice rests on the problem alone,
// and both ways sum in the same order, so the result depends neither on it nor on the thread count.
std::size_t g_reference_parallel_pixels = 320 * 240;

namespace {

constexpr int kBandRows = 16;
constexpr int kWindow = (2 * kRefineNccRadius + 1) * (2 * kRefineNccRadius + 1);

// Per-thread buffers of one band: statistics of the rows the band's windows reach, and column sums.
struct BandScratch {
    std::vector<float> mean_I, mean_J, var_I, var_J, ncc;
    std::vector<unsigned char> mask;
    std::vector<double> s, t, gq, col;
    std::vector<ZBufferCorner> corners;  // per vertex, for the image being rasterised
    void Size(int rows, int w, int num_v) {
        corners.resize(static_cast<std::size_t>(num_v));
        const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(w);
        for (auto* v : {&mean_I, &mean_J, &var_I, &var_J, &ncc}) v->assign(n, 0.0f);
        mask.assign(n, 0);
        for (auto* v : {&s, &t, &gq}) v->assign(n, 0.0);
        col.assign(6 * static_cast<std::size_t>(w), 0.0);
    }
};

// What one reference image's pairs need: its surface points and rays, its pixels by facet, the vertices it
// touches, the per-pair buffers, and the sums of its pairs per touched vertex (x, y, z and the number of
// pairs that hit the vertex).
struct ReferenceScratch {
    std::vector<Vec3f> point, ray;    // surface point and viewing ray of every pixel with a facet
    std::vector<int> row_lo, row_hi;  // per row, the first and last column of the warped image with a value
    std::vector<float> warped, sq;
    std::vector<unsigned char> hit;
    std::vector<int> facet_start, facet_pixels;  // pixels by facet, in pixel order
    std::vector<int> seen_facets;                // facets the reference image sees, in index order
    std::vector<int> touched;                    // vertices of those facets, in index order
    std::vector<unsigned char> vertex_seen;
    std::vector<double> acc;      // per facet: corner sums a, b, c and the hit count of the current pair
    std::vector<double> contrib;  // 4 per touched vertex, summed over the reference's pairs in order
    void Size(std::size_t pixels, int h, int num_v, int num_f) {
        point.assign(pixels, Vec3f{0.0f, 0.0f, 0.0f});
        ray.assign(pixels, Vec3f{0.0f, 0.0f, 0.0f});
        row_lo.assign(static_cast<std::size_t>(h), 0);
        row_hi.assign(static_cast<std::size_t>(h), -1);
        warped.assign(pixels, -1.0f);
        sq.assign(pixels, 0.0f);
        hit.assign(pixels, 0);
        facet_start.assign(static_cast<std::size_t>(num_f) + 1, 0);
        facet_pixels.assign(pixels, 0);
        seen_facets.reserve(static_cast<std::size_t>(num_f));
        touched.reserve(static_cast<std::size_t>(num_v));
        vertex_seen.assign(static_cast<std::size_t>(num_v), 0);
        acc.assign(4 * static_cast<std::size_t>(num_f), 0.0);
    }
    static std::size_t Bytes(std::size_t pixels, int h, int num_v, int num_f) {
        return pixels * (2 * sizeof(Vec3f) + 4 + 4 + 1 + 4) + static_cast<std::size_t>(h) * 8 +
               static_cast<std::size_t>(num_f) * (4 + 4 + 32) +
               static_cast<std::size_t>(num_v) * (4 + 1 + 32);
    }
};

Status Not_Enough_Memory(const RefinementProblem& P) {
    return Status::Error("refinement: not enough memory for " + std::to_string(P.num_images) + " images of " +
                         std::to_string(P.w) + " x " + std::to_string(P.h) + " pixels");
}

class FastRefinement {
  public:
    FastRefinement(const RefinementProblem& P, RefinementProbe* probe)
        : P_(P),
          probe_(probe),
          n_(P.num_images),
          w_(P.w),
          h_(P.h),
          V_(P.num_v),
          F_(P.num_f),
          pixels_(static_cast<std::size_t>(P.w) * static_cast<std::size_t>(P.h)) {}

    // Host memory this form holds, the caller's arrays aside.
    static std::size_t Bytes(const RefinementProblem& P) {
        const std::size_t pixels = static_cast<std::size_t>(P.w) * static_cast<std::size_t>(P.h);
        const std::size_t n = static_cast<std::size_t>(P.num_images);
        const std::size_t V = static_cast<std::size_t>(P.num_v), F = static_cast<std::size_t>(P.num_f);
        const std::size_t threads = static_cast<std::size_t>(omp_get_max_threads());
        const std::size_t band = static_cast<std::size_t>(kBandRows + 2 * kRefineNccRadius) * P.w;
        const std::size_t references = pixels <= g_reference_parallel_pixels ? threads : 1;
        return n * pixels * 16 + V * (8 * 3 + 4 * 3 * 3 + 4 + 1 + 4 + 4) + F * (12 + 12) +
               references * ReferenceScratch::Bytes(pixels, P.h, P.num_v, P.num_f) +
               threads * (band * (5 * 4 + 1 + 3 * 8) + 48 * static_cast<std::size_t>(P.w) +
                          V * sizeof(ZBufferCorner));
    }

    Status Run(float* vertices);

  private:
    std::uint64_t* Keys(int i) { return keys_.data() + static_cast<std::size_t>(i) * pixels_; }
    float* W1(int i) { return w1_.data() + static_cast<std::size_t>(i) * pixels_; }
    float* W2(int i) { return w2_.data() + static_cast<std::size_t>(i) * pixels_; }

    void Rasterise_All();
    void Reference(int i, const ImagePair* pairs, std::size_t count, int it, ReferenceScratch& R, bool inner,
                   BandScratch& own);
    void Prepare_Reference(int i, ReferenceScratch& R, bool inner);
    // inner: share the pair's rows and facets among the threads; otherwise run on the calling thread, whose
    // band scratch is own.
    void Pair(int i, int j, bool capture, ReferenceScratch& R, bool inner, BandScratch& own);
    void Band(int i, int j, int y0, int y1, ReferenceScratch& R, BandScratch& s, bool capture);
    void Merge(const ReferenceScratch& R);
    void Smooth_And_Descend();

    const RefinementProblem& P_;
    RefinementProbe* probe_;
    const int n_, w_, h_, V_, F_;
    const std::size_t pixels_;
    TextureView tex_;
    std::vector<float> vertices_, normals_;
    std::vector<std::uint64_t> keys_;
    std::vector<float> w1_, w2_;
    std::vector<double> mean_;
    std::vector<ReferenceScratch> references_;
    std::vector<int> vf_start_, vf_entries_;  // facets of each vertex as 3 f + corner, in facet order
    std::vector<double> gradient_;
    std::vector<float> gradient_f_, pair_count_, smooth1_, smooth2_;
    std::vector<unsigned char> vertex_mask_;
    std::vector<BandScratch> scratch_;
};

// Every image's z-buffer, each in one sequential pass over the facets whose corners are projected once per
// vertex, the images shared among the threads.
void FastRefinement::Rasterise_All() {
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n_; ++i) {
        std::vector<ZBufferCorner>& corners = scratch_[omp_get_thread_num()].corners;
        const mycamera_cuda& cam = P_.cameras[i];
        const Vec3f O = Camera_Centre_F(cam);
        for (int v = 0; v < V_; ++v)
            corners[v] = ZBuffer_Corner(cam, O, V3_Load(&vertices_[3 * static_cast<std::size_t>(v)]));
        std::uint64_t* keys = Keys(i);
        float* w1 = W1(i);
        float* w2 = W2(i);
        std::fill(keys, keys + pixels_, Empty_ZBuffer_Key());
        for (int f = 0; f < F_; ++f) {
            const int* c = P_.facets + 3 * static_cast<std::size_t>(f);
            Walk_Projected_Facet(corners[c[0]], corners[c[1]], corners[c[2]], 0, 0, w_, h_,
                                 [&](std::size_t index, float d, float a, float b, bool front) {
                                     Keep_Nearer(keys, w1, w2, index, f, d, a, b, front);
                                 });
        }
    }
}

// The reference image's surface points and rays, its pixels grouped by facet, the vertices those facets
// touch, and zeroed facet sums.
void FastRefinement::Prepare_Reference(int i, ReferenceScratch& R, bool inner) {
    const std::uint64_t* keys = Keys(i);
    const mycamera_cuda& cam = P_.cameras[i];
#pragma omp parallel for schedule(static) if (inner)
    for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x) {
            const std::size_t p = Pixel_Index(x, y, w_);
            if (Unpack_Facet(keys[p]) >= 0)
                R.point[p] = Surface_Point(cam, x, y, Unpack_Distance(keys[p]), &R.ray[p]);
        }
    std::fill(R.facet_start.begin(), R.facet_start.end(), 0);
    for (std::size_t p = 0; p < pixels_; ++p) {
        const int f = Unpack_Facet(keys[p]);
        if (f >= 0) ++R.facet_start[f + 1];
    }
    for (int f = 0; f < F_; ++f) R.facet_start[f + 1] += R.facet_start[f];
    std::vector<int> next(R.facet_start.begin(), R.facet_start.end() - 1);
    for (std::size_t p = 0; p < pixels_; ++p) {
        const int f = Unpack_Facet(keys[p]);
        if (f >= 0) R.facet_pixels[next[f]++] = static_cast<int>(p);
    }
    std::fill(R.acc.begin(), R.acc.end(), 0.0);
    std::fill(R.vertex_seen.begin(), R.vertex_seen.end(), 0);
    R.seen_facets.clear();
    for (int f = 0; f < F_; ++f)
        if (R.facet_start[f + 1] > R.facet_start[f]) {
            R.seen_facets.push_back(f);
            for (int k = 0; k < 3; ++k) R.vertex_seen[P_.facets[3 * f + k]] = 1;
        }
    R.touched.clear();
    for (int v = 0; v < V_; ++v)
        if (R.vertex_seen[v]) R.touched.push_back(v);
    R.contrib.assign(4 * R.touched.size(), 0.0);
}

// Rows y0 .. y1 - 1 of one pair: the NCC statistics of the rows their windows reach, the derivative
// coefficients, the derivative g and each pixel's contribution sq (hit marks the pixels that contribute).
void FastRefinement::Band(int i, int j, int y0, int y1, ReferenceScratch& R, BandScratch& s, bool capture) {
    const int r = kRefineNccRadius, w = w_, h = h_;
    const float M = static_cast<float>(kWindow);
    const unsigned char* I = P_.images + static_cast<std::size_t>(i) * pixels_;
    const float* J = R.warped.data();
    const int sy0 = std::max(r, y0 - r), sy1 = std::min(h - r, y1 + r);
    std::fill(R.hit.begin() + Pixel_Index(0, y0, w), R.hit.begin() + Pixel_Index(0, y1, w), 0);
    if (sy1 <= sy0) return;
    // Only windows that lie inside the warped image's valid columns can be masked.
    int lo = w, hi = -1;
    for (int y = std::max(0, sy0 - r); y < std::min(h, sy1 + r); ++y) {
        lo = std::min(lo, R.row_lo[y]);
        hi = std::max(hi, R.row_hi[y]);
    }
    if (hi < lo) return;
    const int x_lo = std::max(r, lo + r),
              x_hi = std::min(w - r, hi - r + 1);  // masked columns: x_lo .. x_hi - 1
    if (x_hi <= x_lo) return;

    // Statistics of the rows sy0 .. sy1 - 1, stored at band row y - sy0. Column sums over the window's rows
    // are carried from row to row (one row added, one removed), row sums from column to column.
    const int cx0 = std::max(0, x_lo - r), cx1 = std::min(w, x_hi + r);
    double* cI = s.col.data();
    double *cII = cI + w, *cJ = cII + w, *cJJ = cJ + w, *cIJ = cJJ + w, *cBad = cIJ + w;
    auto add_row = [&](int y, double sign) {
        const unsigned char* Ir = I + Pixel_Index(0, y, w);
        const float* Jr = J + Pixel_Index(0, y, w);
        for (int x = cx0; x < cx1; ++x) {
            const double vi = Ir[x], vj = Jr[x];
            cI[x] += sign * vi;
            cII[x] += sign * (vi * vi);
            cJ[x] += sign * vj;
            cJJ[x] += sign * (vj * vj);
            cIJ[x] += sign * (vi * vj);
            cBad[x] += sign * (Jr[x] == -1.0f ? 1.0 : 0.0);
        }
    };
    std::fill(s.col.begin(), s.col.end(), 0.0);
    for (int y = sy0 - r; y <= sy0 + r; ++y) add_row(y, 1.0);
    for (int y = sy0; y < sy1; ++y) {
        if (y > sy0) {
            add_row(y + r, 1.0);
            add_row(y - r - 1, -1.0);
        }
        const std::size_t row = static_cast<std::size_t>(y - sy0) * w;
        for (int x = 0; x < w; ++x) {
            const std::size_t b = row + x;
            s.mask[b] = 0;
            s.mean_I[b] = s.mean_J[b] = s.var_I[b] = s.var_J[b] = s.ncc[b] = 0.0f;
        }
        double SI = 0, SII = 0, SJ = 0, SJJ = 0, SIJ = 0, bad = 0;
        for (int x = x_lo - r; x <= x_lo + r; ++x) {
            SI += cI[x];
            SII += cII[x];
            SJ += cJ[x];
            SJJ += cJJ[x];
            SIJ += cIJ[x];
            bad += cBad[x];
        }
        for (int x = x_lo; x < x_hi; ++x) {
            if (x > x_lo) {
                const int in = x + r, out = x - r - 1;
                SI += cI[in] - cI[out];
                SII += cII[in] - cII[out];
                SJ += cJ[in] - cJ[out];
                SJJ += cJJ[in] - cJJ[out];
                SIJ += cIJ[in] - cIJ[out];
                bad += cBad[in] - cBad[out];
            }
            const std::size_t b = row + x;
            if (bad > 0.5) {
                s.var_I[b] = s.var_J[b] = 1.0f;
                continue;
            }
            const float mi = static_cast<float>(SI) / M, mj = static_cast<float>(SJ) / M;
            const double dmi = mi, dmj = mj, dM = kWindow;
            const float vi = static_cast<float>(SII - 2.0 * dmi * SI + dM * dmi * dmi) / M + 1.0f;
            const float vj = static_cast<float>(SJJ - 2.0 * dmj * SJ + dM * dmj * dmj) / M + 1.0f;
            const float cov = static_cast<float>(SIJ - dmj * SI - dmi * SJ + dM * dmi * dmj) / M;
            s.mask[b] = 1;
            s.mean_I[b] = mi;
            s.mean_J[b] = mj;
            s.var_I[b] = vi;
            s.var_J[b] = vj;
            s.ncc[b] = cov / sqrtf(vi * vj);
        }
        for (int x = cx0; x < cx1; ++x) {
            const std::size_t b = row + x;
            if (s.mask[b]) {
                const float sv = 1.0f / sqrtf(s.var_I[b] * s.var_J[b]);
                const float tv = s.ncc[b] / s.var_J[b];
                s.s[b] = sv;
                s.t[b] = tv;
                s.gq[b] = s.mean_I[b] * sv - s.mean_J[b] * tv;
            } else {
                s.s[b] = s.t[b] = s.gq[b] = 0.0;
            }
        }
    }

    // Derivative coefficients, g and the pixel contributions of the band's own rows.
    const mycamera_cuda& ref_cam = P_.cameras[i];
    const mycamera_cuda& tgt_cam = P_.cameras[j];
    const float ref_mean = static_cast<float>(mean_[i]), tgt_mean = static_cast<float>(mean_[j]);
    const TextureView tex = tex_;
    auto sample = [&](float u, float v) { return Sample_Texture_Software(tex, u, v, j); };
    const std::uint64_t* keys = Keys(i);
    // Window sums of the per-window terms, carried like the statistics: columns over rows, then along the
    // row.
    double* vA = s.col.data();
    double *vB = vA + w, *vG = vB + w, *vN = vG + w;
    auto add_stats_row = [&](int yy, double sign) {
        if (yy < sy0 || yy >= sy1) return;  // rows outside the image's interior hold no window
        const std::size_t qrow = static_cast<std::size_t>(yy - sy0) * w;
        for (int x = cx0; x < cx1; ++x) {
            vA[x] += sign * s.s[qrow + x];
            vB[x] += sign * s.t[qrow + x];
            vG[x] += sign * s.gq[qrow + x];
            vN[x] += sign * s.mask[qrow + x];
        }
    };
    const int oy0 = std::max(y0, r), oy1 = std::min(y1, h - r);
    std::fill(s.col.begin(), s.col.end(), 0.0);
    for (int yy = oy0 - r; yy <= oy0 + r; ++yy) add_stats_row(yy, 1.0);
    for (int y = oy0; y < oy1; ++y) {
        if (y > oy0) {
            add_stats_row(y + r, 1.0);
            add_stats_row(y - r - 1, -1.0);
        }
        const std::size_t row = static_cast<std::size_t>(y - sy0) * w;
        double A = 0, B = 0, G = 0, Nd = 0;
        for (int x = x_lo - r; x <= x_lo + r; ++x) {
            A -= vA[x];
            B += vB[x];
            G += vG[x];
            Nd += vN[x];
        }
        for (int x = x_lo; x < x_hi; ++x) {
            if (x > x_lo) {
                const int in = x + r, out = x - r - 1;
                A -= vA[in] - vA[out];
                B += vB[in] - vB[out];
                G += vG[in] - vG[out];
                Nd += vN[in] - vN[out];
            }
            const std::size_t b = row + x;
            const std::size_t p = Pixel_Index(x, y, w);
            float g = 0.0f;
            // A pixel whose facet faces away or is seen at a grazing angle contributes nothing: its
            // derivative is needed only when the maps are captured.
            const int f = s.mask[b] ? Unpack_Facet(keys[p]) : -1;
            const Vec3f n =
                f >= 0 ? V3_Load(&normals_[3 * static_cast<std::size_t>(f)]) : Vec3f{0.0f, 0.0f, 0.0f};
            const bool faces = f >= 0 && !(static_cast<double>(V3_Dot(n, R.ray[p])) > -0.1);
            if (s.mask[b] && (faces || capture)) {
                const int N = static_cast<int>(Nd + 0.5);
                const float c = Ncc_Confidence(s.var_I[b], s.var_J[b]);
                const float fN = static_cast<float>(N);
                const float alpha = static_cast<float>(A) / fN * c, beta = static_cast<float>(B) / fN * c,
                            gamma = static_cast<float>(G) / fN * c;
                g = alpha * static_cast<float>(I[p]) + beta * J[p] + gamma;
                float sq = 0.0f;
                if (faces && Photometric_Point_Gradient(R.point[p], R.ray[p], n, ref_cam, tgt_cam, g,
                                                        ref_mean, tgt_mean, sample, &sq)) {
                    R.sq[p] = sq;
                    R.hit[p] = 1;
                }
            }
            if (capture) {
                probe_->mask[p] = s.mask[b];
                probe_->ncc[p] = s.mask[b] ? s.ncc[b] : 0.0f;
                probe_->g[p] = g;
            }
        }
    }
}

void FastRefinement::Pair(int i, int j, bool capture, ReferenceScratch& R, bool inner, BandScratch& own) {
    const int w = w_, h = h_;
    const std::uint64_t* ref_keys = Keys(i);
    const std::uint64_t* tgt_keys = Keys(j);
    const mycamera_cuda& tgt_cam = P_.cameras[j];
    const TextureView tex = tex_;
    auto sample = [&](float u, float v) { return Sample_Texture_Software(tex, u, v, j); };
#pragma omp parallel for schedule(dynamic, 4) if (inner)
    for (int y = 0; y < h; ++y) {
        int lo = w, hi = -1;
        for (int x = 0; x < w; ++x) {
            const std::size_t p = Pixel_Index(x, y, w);
            float value = -1.0f;
            if (Unpack_Facet(ref_keys[p]) >= 0)
                value = Warp_Surface_Point(R.point[p], tgt_cam, tgt_keys, w, h, sample);
            R.warped[p] = value;
            if (value != -1.0f) {
                lo = std::min(lo, x);
                hi = x;
            }
        }
        R.row_lo[y] = lo;
        R.row_hi[y] = hi;
    }
    if (capture) {
        probe_->warped = R.warped;
        probe_->mask.assign(pixels_, 0);
        probe_->ncc.assign(pixels_, 0.0f);
        probe_->g.assign(pixels_, 0.0f);
    }
    const int bands = (h + kBandRows - 1) / kBandRows;
#pragma omp parallel for schedule(dynamic, 1) if (inner)
    for (int band = 0; band < bands; ++band)
        Band(i, j, band * kBandRows, std::min(h, (band + 1) * kBandRows), R,
             inner ? scratch_[omp_get_thread_num()] : own, capture);

    // Facet sums in pixel order; facets the reference image does not see keep their zeros.
    const int seen = static_cast<int>(R.seen_facets.size());
#pragma omp parallel for schedule(dynamic, 256) if (inner)
    for (int t = 0; t < seen; ++t) {
        const int f = R.seen_facets[t];
        const int begin = R.facet_start[f], end = R.facet_start[f + 1];
        double a = 0, b = 0, c = 0, hits = 0;
        for (int k = begin; k < end; ++k) {
            const int p = R.facet_pixels[k];
            if (!R.hit[p]) continue;
            const double sq = R.sq[p];
            const float w1 = w1_[static_cast<std::size_t>(i) * pixels_ + p];
            const float w2 = w2_[static_cast<std::size_t>(i) * pixels_ + p];
            a += static_cast<double>(sq * (1.0f - w1 - w2));
            b += static_cast<double>(sq * w1);
            c += static_cast<double>(sq * w2);
            hits += 1.0;
        }
        double* acc = &R.acc[4 * static_cast<std::size_t>(f)];
        acc[0] = a;
        acc[1] = b;
        acc[2] = c;
        acc[3] = hits;
    }

    // Vertex sums over the vertex's facets in facet order.
    const int touched = static_cast<int>(R.touched.size());
#pragma omp parallel for schedule(static) if (inner)
    for (int t = 0; t < touched; ++t) {
        const int v = R.touched[t];
        double gx = 0, gy = 0, gz = 0, hits = 0;
        for (int e = vf_start_[v]; e < vf_start_[v + 1]; ++e) {
            const int f = vf_entries_[e] / 3, k = vf_entries_[e] % 3;
            const double* acc = &R.acc[4 * static_cast<std::size_t>(f)];
            if (acc[3] == 0.0) continue;
            const float* nf = &normals_[3 * static_cast<std::size_t>(f)];
            gx += acc[k] * nf[0];
            gy += acc[k] * nf[1];
            gz += acc[k] * nf[2];
            hits += acc[3];
        }
        if (hits > 0) {
            double* c = &R.contrib[4 * static_cast<std::size_t>(t)];
            c[0] += gx;
            c[1] += gy;
            c[2] += gz;
            c[3] += 1.0;
        }
    }
}

// The pairs of reference image i, in order.
void FastRefinement::Reference(int i, const ImagePair* pairs, std::size_t count, int it, ReferenceScratch& R,
                               bool inner, BandScratch& own) {
    Prepare_Reference(i, R, inner);
    for (std::size_t k = 0; k < count; ++k) {
        const bool capture = probe_ && it == 1 && i == probe_->pair_ref && pairs[k].tgt == probe_->pair_tgt;
        Pair(i, pairs[k].tgt, capture, R, inner, own);
    }
}

// Adds a reference image's sums to the iteration's gradient and pair counts.
void FastRefinement::Merge(const ReferenceScratch& R) {
    for (std::size_t t = 0; t < R.touched.size(); ++t) {
        const std::size_t v = static_cast<std::size_t>(R.touched[t]);
        const double* c = &R.contrib[4 * t];
        if (c[3] == 0.0) continue;
        gradient_[3 * v] += c[0];
        gradient_[3 * v + 1] += c[1];
        gradient_[3 * v + 2] += c[2];
        pair_count_[v] += static_cast<float>(c[3]);
    }
}

void FastRefinement::Smooth_And_Descend() {
    const int V = V_;
    float* vertices = vertices_.data();
#pragma omp parallel for schedule(static)
    for (int v = 0; v < V; ++v) {
        for (int k = 0; k < 3; ++k)
            gradient_f_[3 * static_cast<std::size_t>(v) + k] =
                static_cast<float>(gradient_[3 * static_cast<std::size_t>(v) + k]);
        Kernel_Normalize_GRAD_PHOTO(v, V, gradient_f_.data(), pair_count_.data(), vertex_mask_.data());
    }
    if (probe_ && probe_->gradient.empty()) {
        probe_->gradient = gradient_f_;
        probe_->pair_count = pair_count_;
    }
#pragma omp parallel for schedule(static)
    for (int v = 0; v < V; ++v)
        Kernel_ComputeSmoothnessGradient(v, V, vertices, F_, P_.facets, P_.valences, P_.num_valences,
                                         P_.offsets, smooth1_.data(), false);
#pragma omp parallel for schedule(static)
    for (int v = 0; v < V; ++v)
        Kernel_ComputeSmoothnessGradient(v, V, smooth1_.data(), F_, P_.facets, P_.valences, P_.num_valences,
                                         P_.offsets, smooth2_.data(), true);
    const float* smooth = P_.first_order ? smooth1_.data() : smooth2_.data();
    const float step = P_.first_order ? kFirstOrderSmoothingStep : kSecondOrderSmoothingStep;
#pragma omp parallel for schedule(static)
    for (int v = 0; v < V; ++v) {
        Kernel_GradientDescent(v, V, vertices, gradient_f_.data(), kPhotometricStep);
        Kernel_GradientDescent(v, V, vertices, smooth, step);
    }
}

Status FastRefinement::Run(float* vertices) {
    const bool by_reference = pixels_ <= g_reference_parallel_pixels;
    const std::size_t V3 = 3 * static_cast<std::size_t>(V_);
    const std::size_t stack = static_cast<std::size_t>(n_) * pixels_;
    try {
        vertices_.assign(vertices, vertices + V3);
        normals_.assign(3 * static_cast<std::size_t>(F_), 0.0f);
        keys_.assign(stack, Empty_ZBuffer_Key());
        w1_.assign(stack, -1.0f);
        w2_.assign(stack, -1.0f);
        references_.resize(by_reference ? static_cast<std::size_t>(omp_get_max_threads()) : 1);
        for (ReferenceScratch& R : references_) R.Size(pixels_, h_, V_, F_);
        gradient_.assign(V3, 0.0);
        gradient_f_.assign(V3, 0.0f);
        smooth1_.assign(V3, 0.0f);
        smooth2_.assign(V3, 0.0f);
        pair_count_.assign(static_cast<std::size_t>(V_), 0.0f);
        vertex_mask_.assign(static_cast<std::size_t>(V_), 0);
        vf_start_.assign(static_cast<std::size_t>(V_) + 1, 0);
        vf_entries_.assign(3 * static_cast<std::size_t>(F_), 0);
        scratch_.resize(static_cast<std::size_t>(omp_get_max_threads()));
        for (BandScratch& s : scratch_) s.Size(kBandRows + 2 * kRefineNccRadius, w_, V_);
    } catch (const std::bad_alloc&) {
        return Not_Enough_Memory(P_);
    }
    for (int f = 0; f < F_; ++f)
        for (int k = 0; k < 3; ++k) ++vf_start_[P_.facets[3 * f + k] + 1];
    for (int v = 0; v < V_; ++v) vf_start_[v + 1] += vf_start_[v];
    {
        std::vector<int> next(vf_start_.begin(), vf_start_.end() - 1);
        for (int f = 0; f < F_; ++f)
            for (int k = 0; k < 3; ++k) vf_entries_[next[P_.facets[3 * f + k]]++] = 3 * f + k;
    }
    tex_.texels = P_.images;
    tex_.pitch = static_cast<std::size_t>(w_);
    tex_.layer_stride = pixels_;
    tex_.width = w_;
    tex_.height = h_;
    tex_.layers = n_;
    tex_.filter = FilterMode::kLinear;
    Print_Device_Memory_Line(std::cout, kMemoryAfterAllocating);

    mean_.assign(static_cast<std::size_t>(n_), 0.0);
    Rasterise_All();
    for (int i = 0; i < n_; ++i) mean_[i] = Mean_Key_Distance(Keys(i), w_, h_);
    Warn_Images_Without_Mean_Distance(mean_);
    if (probe_) probe_->mean_distance = mean_;
    const std::vector<ImagePair> pairs = Refinement_Pairs(P_, mean_);
    std::vector<std::size_t> first;  // where each reference image's run of pairs starts, and the end
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (k == 0 || pairs[k].ref != pairs[k - 1].ref) first.push_back(k);
    first.push_back(pairs.size());
    const int runs = static_cast<int>(first.size()) - 1;
    std::vector<ReferenceScratch> results(by_reference ? static_cast<std::size_t>(runs) : 0);

    for (int it = 1; it <= P_.iterations; ++it) {
        Print_Refinement_Progress(it, P_.iterations);
        std::fill(gradient_.begin(), gradient_.end(), 0.0);
        std::fill(pair_count_.begin(), pair_count_.end(), 0.0f);
        Launch_1D(F_, FacetNormalThread{V_, vertices_.data(), F_, P_.facets, normals_.data()});
        Rasterise_All();
        if (probe_ && it == 1) {
            probe_->keys = keys_;
            probe_->w1 = w1_;
            probe_->w2 = w2_;
        }
        if (by_reference) {
            // A reference's lists are allocated inside the parallel loop, which no exception may leave: a
            // thread that runs out of memory says so, the others skip their remaining references, and the
            // failure is thrown again after the loop.
            std::atomic<bool> out_of_memory{false};
#pragma omp parallel for schedule(dynamic, 1)
            for (int g = 0; g < runs; ++g) {
                if (out_of_memory.load(std::memory_order_relaxed)) continue;
                const int thread = omp_get_thread_num();
                ReferenceScratch& R = references_[thread];
                try {
                    Reference(pairs[first[g]].ref, &pairs[first[g]], first[g + 1] - first[g], it, R, false,
                              scratch_[thread]);
                    results[g].touched = R.touched;
                    results[g].contrib = R.contrib;
                } catch (const std::bad_alloc&) {
                    out_of_memory = true;
                }
            }
            if (out_of_memory) throw std::bad_alloc();
            for (const ReferenceScratch& R : results) Merge(R);
        } else {
            for (int g = 0; g < runs; ++g) {
                Reference(pairs[first[g]].ref, &pairs[first[g]], first[g + 1] - first[g], it, references_[0],
                          true, scratch_[0]);
                Merge(references_[0]);
            }
        }
        Smooth_And_Descend();
    }
    std::copy(vertices_.begin(), vertices_.end(), vertices);
    return Status::Ok();
}

}  // namespace

std::size_t Fast_Refinement_Bytes(const RefinementProblem& P) {
    return FastRefinement::Bytes(P);
}

Status Photometric_Refinement_Fast(const RefinementProblem& P, float* vertices, RefinementProbe* probe) {
    Status st = Check_Refinement_Problem(P, vertices);
    if (!st) return st;
    Print_Device_Memory_Line(std::cout, kMemoryBeforeAllocating);
    if (!(st = Check_Free_Device_Memory(Fast_Refinement_Bytes(P)))) return st;
    // The caller's vertices change only when the run completes; running out of memory later than the
    // up-front allocations (per-reference lists, captured maps) fails the run alike.
    try {
        FastRefinement run(P, probe);
        if (!(st = run.Run(vertices))) return st;
    } catch (const std::bad_alloc&) {
        return Not_Enough_Memory(P);
    }
    std::cout << std::endl;
    Print_Device_Memory_Line(std::cout, kMemoryAfterFree);
    std::cout << std::endl;
    return Status::Ok();
}
