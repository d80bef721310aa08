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
#include <cmath>
#include <iostream>
#include <vector>

#include "src/ProgramCUDA/refinement_paths.h"
#include "src/ProgramCUDA/refinement_threads.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

constexpr int kBandRows = 16;
constexpr int kWindow = (2 * kRefineNccRadius + 1) * (2 * kRefineNccRadius + 1);

// Per-thread buffers of one band: statistics of the rows the band's windows reach, and column sums.
struct BandScratch {
    std::vector<float> mean_I, mean_J, var_I, var_J, ncc;
    std::vector<unsigned char> mask;
    std::vector<double> s, t, gq, col;
    void Size(int rows, int w) {
        const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(w);
        for (auto* v : {&mean_I, &mean_J, &var_I, &var_J, &ncc}) v->assign(n, 0.0f);
        mask.assign(n, 0);
        for (auto* v : {&s, &t, &gq}) v->assign(n, 0.0);
        col.assign(6 * static_cast<std::size_t>(w), 0.0);
    }
};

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
        return n * pixels * 16 + pixels * 13 + V * (8 * 3 + 4 * 3 * 3 + 4 + 1 + 4 + 4) +
               F * (12 + 32 + 4 + 12) +
               threads * (band * (5 * 4 + 1 + 3 * 8) + 48 * static_cast<std::size_t>(P.w));
    }

    Status Run(float* vertices);

  private:
    std::uint64_t* Keys(int i) { return keys_.data() + static_cast<std::size_t>(i) * pixels_; }
    float* W1(int i) { return w1_.data() + static_cast<std::size_t>(i) * pixels_; }
    float* W2(int i) { return w2_.data() + static_cast<std::size_t>(i) * pixels_; }

    void Rasterise(int i);
    void Prepare_Reference(int i);
    void Pair(int i, int j, bool capture);
    void Band(int i, int j, int y0, int y1, BandScratch& s, bool capture);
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
    std::vector<float> warped_, sq_;
    std::vector<unsigned char> hit_;
    std::vector<int> facet_start_, facet_pixels_;  // pixels of the reference image by facet, in pixel order
    std::vector<int> touched_;                     // vertices of the facets the reference image sees
    std::vector<unsigned char> vertex_seen_;
    std::vector<double> acc_;                 // per facet: corner sums a, b, c and the hit count
    std::vector<int> vf_start_, vf_entries_;  // facets of each vertex as 3 f + corner, in facet order
    std::vector<double> gradient_;
    std::vector<float> gradient_f_, pair_count_, smooth1_, smooth2_;
    std::vector<unsigned char> vertex_mask_;
    std::vector<BandScratch> scratch_;
};

void FastRefinement::Rasterise(int i) {
    std::uint64_t* keys = Keys(i);
    const std::uint64_t empty = Empty_ZBuffer_Key();
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t p = 0; p < static_cast<std::ptrdiff_t>(pixels_); ++p) keys[p] = empty;
    Launch_ZBuffer(V_, vertices_.data(), F_, P_.facets, P_.cameras[i], 0, 0, w_, h_, keys, W1(i), W2(i));
}

// The reference image's pixels grouped by facet, the vertices those facets touch, and zeroed facet sums.
void FastRefinement::Prepare_Reference(int i) {
    const std::uint64_t* keys = Keys(i);
    std::fill(facet_start_.begin(), facet_start_.end(), 0);
    for (std::size_t p = 0; p < pixels_; ++p) {
        const int f = Unpack_Facet(keys[p]);
        if (f >= 0) ++facet_start_[f + 1];
    }
    for (int f = 0; f < F_; ++f) facet_start_[f + 1] += facet_start_[f];
    std::vector<int> next(facet_start_.begin(), facet_start_.end() - 1);
    for (std::size_t p = 0; p < pixels_; ++p) {
        const int f = Unpack_Facet(keys[p]);
        if (f >= 0) facet_pixels_[next[f]++] = static_cast<int>(p);
    }
    std::fill(acc_.begin(), acc_.end(), 0.0);
    std::fill(vertex_seen_.begin(), vertex_seen_.end(), 0);
    for (int f = 0; f < F_; ++f)
        if (facet_start_[f + 1] > facet_start_[f])
            for (int k = 0; k < 3; ++k) vertex_seen_[P_.facets[3 * f + k]] = 1;
    touched_.clear();
    for (int v = 0; v < V_; ++v)
        if (vertex_seen_[v]) touched_.push_back(v);
}

// Rows y0 .. y1 - 1 of one pair: the NCC statistics of the rows their windows reach, the derivative
// coefficients, the derivative g and each pixel's contribution sq (hit marks the pixels that contribute).
void FastRefinement::Band(int i, int j, int y0, int y1, BandScratch& s, bool capture) {
    const int r = kRefineNccRadius, w = w_, h = h_;
    const float M = static_cast<float>(kWindow);
    const unsigned char* I = P_.images + static_cast<std::size_t>(i) * pixels_;
    const float* J = warped_.data();
    const int sy0 = std::max(r, y0 - r), sy1 = std::min(h - r, y1 + r);
    std::fill(hit_.begin() + Pixel_Index(0, y0, w), hit_.begin() + Pixel_Index(0, y1, w), 0);
    if (sy1 <= sy0) return;

    // Statistics of the rows sy0 .. sy1 - 1, stored at band row y - sy0.
    double* cI = s.col.data();
    double *cII = cI + w, *cJ = cII + w, *cJJ = cJ + w, *cIJ = cJJ + w, *cBad = cIJ + w;
    for (int y = sy0; y < sy1; ++y) {
        for (int x = 0; x < w; ++x) {
            double a = 0, aa = 0, b = 0, bb = 0, ab = 0, bad = 0;
            for (int dy = -r; dy <= r; ++dy) {
                const std::size_t q = Pixel_Index(x, y + dy, w);
                const double vi = I[q], vj = J[q];
                a += vi;
                aa += vi * vi;
                b += vj;
                bb += vj * vj;
                ab += vi * vj;
                bad += (J[q] == -1.0f);
            }
            cI[x] = a;
            cII[x] = aa;
            cJ[x] = b;
            cJJ[x] = bb;
            cIJ[x] = ab;
            cBad[x] = bad;
        }
        const std::size_t row = static_cast<std::size_t>(y - sy0) * w;
        for (int x = 0; x < w; ++x) {
            const std::size_t b = row + x;
            s.mask[b] = 0;
            s.mean_I[b] = s.mean_J[b] = s.var_I[b] = s.var_J[b] = s.ncc[b] = 0.0f;
        }
        for (int x = r; x < w - r; ++x) {
            double SI = 0, SII = 0, SJ = 0, SJJ = 0, SIJ = 0, bad = 0;
            for (int dx = -r; dx <= r; ++dx) {
                SI += cI[x + dx];
                SII += cII[x + dx];
                SJ += cJ[x + dx];
                SJJ += cJJ[x + dx];
                SIJ += cIJ[x + dx];
                bad += cBad[x + dx];
            }
            const std::size_t b = row + x;
            if (bad != 0) {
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
        for (int x = 0; x < w; ++x) {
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
    const float* w1 = W1(i);
    const float* w2 = W2(i);
    for (int y = std::max(y0, r); y < std::min(y1, h - r); ++y) {
        const std::size_t row = static_cast<std::size_t>(y - sy0) * w;
        for (int x = r; x < w - r; ++x) {
            const std::size_t b = row + x;
            const std::size_t p = Pixel_Index(x, y, w);
            float g = 0.0f;
            if (s.mask[b]) {
                double A = 0, B = 0, G = 0;
                int N = 0;
                for (int dy = -r; dy <= r; ++dy) {
                    const int yy = y + dy;
                    if (yy < sy0 || yy >= sy1) continue;
                    const std::size_t qrow = static_cast<std::size_t>(yy - sy0) * w;
                    for (int dx = -r; dx <= r; ++dx) {
                        const std::size_t q = qrow + x + dx;
                        if (!s.mask[q]) continue;
                        A -= s.s[q];
                        B += s.t[q];
                        G += s.gq[q];
                        ++N;
                    }
                }
                const float c = Ncc_Confidence(s.var_I[b], s.var_J[b]);
                const float fN = static_cast<float>(N);
                const float alpha = static_cast<float>(A) / fN * c, beta = static_cast<float>(B) / fN * c,
                            gamma = static_cast<float>(G) / fN * c;
                g = alpha * static_cast<float>(I[p]) + beta * J[p] + gamma;
                PixelGradient pg;
                if (Photometric_Pixel_Gradient(x, y, w, normals_.data(), ref_cam, keys, tgt_cam, w1, w2, g,
                                               ref_mean, tgt_mean, sample, &pg)) {
                    sq_[p] = pg.sq;
                    hit_[p] = 1;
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

void FastRefinement::Pair(int i, int j, bool capture) {
    const int w = w_, h = h_;
    const IntegratedWarpThread warp{P_.cameras[i], Keys(i),       i, P_.cameras[j], Keys(j), j, w, h,
                                    tex_,          warped_.data()};
#pragma omp parallel for schedule(dynamic, 4)
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) warp(x, y);
    if (capture) {
        probe_->warped = warped_;
        probe_->mask.assign(pixels_, 0);
        probe_->ncc.assign(pixels_, 0.0f);
        probe_->g.assign(pixels_, 0.0f);
    }
    const int bands = (h + kBandRows - 1) / kBandRows;
#pragma omp parallel for schedule(dynamic, 1)
    for (int band = 0; band < bands; ++band)
        Band(i, j, band * kBandRows, std::min(h, (band + 1) * kBandRows), scratch_[omp_get_thread_num()],
             capture);

        // Facet sums in pixel order; facets the reference image does not see keep their zeros.
#pragma omp parallel for schedule(dynamic, 256)
    for (int f = 0; f < F_; ++f) {
        const int begin = facet_start_[f], end = facet_start_[f + 1];
        if (begin == end) continue;
        double a = 0, b = 0, c = 0, hits = 0;
        for (int k = begin; k < end; ++k) {
            const int p = facet_pixels_[k];
            if (!hit_[p]) continue;
            const double sq = sq_[p];
            const float w1 = w1_[static_cast<std::size_t>(i) * pixels_ + p];
            const float w2 = w2_[static_cast<std::size_t>(i) * pixels_ + p];
            a += static_cast<double>(sq * (1.0f - w1 - w2));
            b += static_cast<double>(sq * w1);
            c += static_cast<double>(sq * w2);
            hits += 1.0;
        }
        double* acc = &acc_[4 * static_cast<std::size_t>(f)];
        acc[0] = a;
        acc[1] = b;
        acc[2] = c;
        acc[3] = hits;
    }

    // Vertex sums over the vertex's facets in facet order.
    const int touched = static_cast<int>(touched_.size());
#pragma omp parallel for schedule(static)
    for (int t = 0; t < touched; ++t) {
        const int v = touched_[t];
        double gx = 0, gy = 0, gz = 0, hits = 0;
        for (int e = vf_start_[v]; e < vf_start_[v + 1]; ++e) {
            const int f = vf_entries_[e] / 3, k = vf_entries_[e] % 3;
            const double* acc = &acc_[4 * static_cast<std::size_t>(f)];
            if (acc[3] == 0.0) continue;
            const float* nf = &normals_[3 * static_cast<std::size_t>(f)];
            gx += acc[k] * nf[0];
            gy += acc[k] * nf[1];
            gz += acc[k] * nf[2];
            hits += acc[3];
        }
        if (hits > 0) {
            gradient_[3 * static_cast<std::size_t>(v)] += gx;
            gradient_[3 * static_cast<std::size_t>(v) + 1] += gy;
            gradient_[3 * static_cast<std::size_t>(v) + 2] += gz;
            pair_count_[v] += 1.0f;
        }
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
    const std::size_t V3 = 3 * static_cast<std::size_t>(V_);
    const std::size_t stack = static_cast<std::size_t>(n_) * pixels_;
    try {
        vertices_.assign(vertices, vertices + V3);
        normals_.assign(3 * static_cast<std::size_t>(F_), 0.0f);
        keys_.assign(stack, Empty_ZBuffer_Key());
        w1_.assign(stack, -1.0f);
        w2_.assign(stack, -1.0f);
        warped_.assign(pixels_, -1.0f);
        sq_.assign(pixels_, 0.0f);
        hit_.assign(pixels_, 0);
        facet_start_.assign(static_cast<std::size_t>(F_) + 1, 0);
        facet_pixels_.assign(pixels_, 0);
        vertex_seen_.assign(static_cast<std::size_t>(V_), 0);
        touched_.reserve(static_cast<std::size_t>(V_));
        acc_.assign(4 * static_cast<std::size_t>(F_), 0.0);
        gradient_.assign(V3, 0.0);
        gradient_f_.assign(V3, 0.0f);
        smooth1_.assign(V3, 0.0f);
        smooth2_.assign(V3, 0.0f);
        pair_count_.assign(static_cast<std::size_t>(V_), 0.0f);
        vertex_mask_.assign(static_cast<std::size_t>(V_), 0);
        vf_start_.assign(static_cast<std::size_t>(V_) + 1, 0);
        vf_entries_.assign(3 * static_cast<std::size_t>(F_), 0);
        scratch_.resize(static_cast<std::size_t>(omp_get_max_threads()));
        for (BandScratch& s : scratch_) s.Size(kBandRows + 2 * kRefineNccRadius, w_);
    } catch (const std::bad_alloc&) {
        return Status::Error("refinement: not enough memory for " + std::to_string(n_) + " images of " +
                             std::to_string(w_) + " x " + std::to_string(h_) + " pixels");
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
    for (int i = 0; i < n_; ++i) {
        Rasterise(i);
        mean_[i] = Mean_Key_Distance(Keys(i), w_, h_);
    }
    Warn_Images_Without_Mean_Distance(mean_);
    if (probe_) probe_->mean_distance = mean_;
    const std::vector<ImagePair> pairs = Refinement_Pairs(P_, mean_);

    for (int it = 1; it <= P_.iterations; ++it) {
        Print_Refinement_Progress(it, P_.iterations);
        std::fill(gradient_.begin(), gradient_.end(), 0.0);
        std::fill(pair_count_.begin(), pair_count_.end(), 0.0f);
        Launch_1D(F_, FacetNormalThread{V_, vertices_.data(), F_, P_.facets, normals_.data()});
        for (int i = 0; i < n_; ++i) Rasterise(i);
        if (probe_ && it == 1) {
            probe_->keys = keys_;
            probe_->w1 = w1_;
            probe_->w2 = w2_;
        }
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            if (k == 0 || pairs[k].ref != pairs[k - 1].ref) Prepare_Reference(pairs[k].ref);
            const bool capture =
                probe_ && it == 1 && pairs[k].ref == probe_->pair_ref && pairs[k].tgt == probe_->pair_tgt;
            Pair(pairs[k].ref, pairs[k].tgt, capture);
        }
        Smooth_And_Descend();
    }
    std::copy(vertices_.begin(), vertices_.end(), vertices);
    return Status::Ok();
}

}  // namespace

Status Photometric_Refinement_Fast(const RefinementProblem& P, float* vertices, RefinementProbe* probe) {
    Status st = Check_Refinement_Problem(P, vertices);
    if (!st) return st;
    Print_Device_Memory_Line(std::cout, kMemoryBeforeAllocating);
    if (!(st = Check_Free_Device_Memory(FastRefinement::Bytes(P)))) return st;
    {
        FastRefinement run(P, probe);
        if (!(st = run.Run(vertices))) return st;
    }
    std::cout << std::endl;
    Print_Device_Memory_Line(std::cout, kMemoryAfterFree);
    std::cout << std::endl;
    return Status::Ok();
}
