// The fast CPU refinement: the iteration of the per-thread form, computed with
//  - the z-buffer walking four or eight columns of a facet's pixel box at once (the same weights,
//    zbuffer_lanes.h); the first iteration keeps the mean-distance pass's z-buffers (the mesh has not moved
//    yet),
//  - the warp's projections and the surface points and rays a row at a time, in loops that vectorise, with
//    the kernels' arithmetic (the same bits),
//  - the NCC chain fused over bands of rows, with 5 x 5 window sums taken as column sums and row sums
//    instead of 25 reads per statistic (in double where the warped image enters, as integers where only the
//    reference image's grey levels or counts do), its per-pixel arithmetic in branch-free row loops that
//    vectorise, and its per-band buffers small enough to stay in cache,
//  - each pixel's gradient contribution with one division, from the warp's projection and the texels that
//    the per-thread form's four samples span (equal to it within rounding),
//  - the normals, smoothness and descent kernels as they are,
//  - the vertex gradient gathered without atomics: per facet over its pixels in pixel order, then per vertex
//    over its facets in facet order, pairs in index order, so that the result does not depend on the thread
//    count.
// The images are read where the caller keeps them; nothing is copied but the vertices.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/team_size.h"
#include "src/ProgramCUDA/refinement_paths.h"
#include "src/ProgramCUDA/runtime.h"
#include "src/ProgramCUDA/zbuffer_lanes.h"

// Row loops that vectorise are also built for AVX2 and picked at run time where the processor has it. Without
// contraction into fused multiply-adds (this library's flags) both builds round every operation alike.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KV_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define KV_ROW_LOOP
#endif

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

// Facets 0 .. num_f - 1 with projected corners into one image's z-buffer, in facet order.
void Rasterise_Facets(const ZBufferCorner* corners, const int* facets, int num_f, int w, int h,
                      std::uint64_t* keys, float* w1, float* w2) {
    for (int f = 0; f < num_f; ++f) {
        const int* c = facets + 3 * static_cast<std::size_t>(f);
        Walk_Projected_Facet_Lanes(corners[c[0]], corners[c[1]], corners[c[2]], 0, 0, w, h,
                                   [&](std::size_t index, float d, float a, float b, bool front) {
                                       Keep_Nearer(keys, w1, w2, index, f, d, a, b, front);
                                   });
    }
}

#if defined(KV_HAVE_AVX_WALK)
bool Has_Avx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

// The same with eight columns per group.
__attribute__((target("avx"))) void Rasterise_Facets_Avx(const ZBufferCorner* corners, const int* facets,
                                                         int num_f, int w, int h, std::uint64_t* keys,
                                                         float* w1, float* w2) {
    for (int f = 0; f < num_f; ++f) {
        const int* c = facets + 3 * static_cast<std::size_t>(f);
        Walk_Projected_Facet_Lanes8(corners[c[0]], corners[c[1]], corners[c[2]], 0, 0, w, h,
                                    [&](std::size_t index, float d, float a, float b, bool front) {
                                        Keep_Nearer(keys, w1, w2, index, f, d, a, b, front);
                                    });
    }
}
#endif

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

// Images up to this size always share the threads by reference image (see FastRefinement::By_Reference).
std::size_t g_reference_parallel_pixels = 320 * 240;

namespace {

constexpr int kBandRows = 16;
constexpr int kWindow = (2 * kRefineNccRadius + 1) * (2 * kRefineNccRadius + 1);
// Vertices per thread of the smoothing and descent loops (coarse meshes run them on fewer threads).
constexpr long long kSmoothingVerticesPerThread = 4096;

// Per-thread buffers of one band: statistics of the rows the band's windows reach (mask, variances, NCC and
// the per-window terms of the derivative coefficients), and rows of w: column sums and their window sums (in
// double for the terms with the warped image, as integers for those of the reference image and the counts),
// zeros, the derivative g, and a row's distances, surface points and distances from the target for the
// warp.
struct BandScratch {
    std::vector<float> var_I, var_J, ncc;
    std::vector<unsigned char> mask;
    std::vector<double> s, t, gq;
    std::vector<double> col, win, zero;
    std::vector<int> icol, iwin;
    std::vector<float> g, grey;
    std::vector<float> d;                // a row's distances from the target (Project_Row)
    std::vector<float> distance, point;  // a row's distances from the reference camera and surface points
    std::vector<ZBufferCorner> corners;  // per vertex, for the image being rasterised
    void Size(int rows, int w, int num_v) {
        corners.resize(static_cast<std::size_t>(num_v));
        const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(w);
        const std::size_t W = static_cast<std::size_t>(w);
        for (auto* v : {&var_I, &var_J, &ncc}) v->assign(n, 0.0f);
        mask.assign(n, 0);
        for (auto* v : {&s, &t, &gq}) v->assign(n, 0.0);
        col.assign(3 * W, 0.0);
        win.assign(3 * W, 0.0);
        icol.assign(3 * W, 0);
        iwin.assign(3 * W, 0);
        zero.assign(W, 0.0);
        g.assign(W, 0.0f);
        grey.assign(2 * W, 0.0f);
        d.assign(W, 0.0f);
        distance.assign(W, 0.0f);
        point.assign(3 * W, 0.0f);
    }
    // Bytes of Size(rows, w, num_v).
    static std::size_t Bytes(int rows, int w, int num_v) {
        const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(w);
        return n * (3 * 4 + 1 + 3 * 8) + static_cast<std::size_t>(w) * (7 * 8 + 6 * 4 + 8 * 4) +
               static_cast<std::size_t>(num_v) * sizeof(ZBufferCorner);
    }
};

// Rows of the warp that a reference's pairs keep: every row of the image when a pair's rows are shared among
// the threads, else a ring of rows that one thread fills band after band, a little ahead of the band it
// computes (a band of kBandRows reads the warped rows up to 2 r beyond its own).
constexpr int kRingRows = 32;
static_assert(kRingRows >= kBandRows + 4 * kRefineNccRadius, "a band's rows and the rows its windows reach");

// What one reference image's pairs need: per row of the warp, the warped image and each pixel's projection
// into the target and viewing ray; the vertices and facets the reference sees, and the sums of its pairs per
// touched vertex (x, y, z and the number of pairs that hit the vertex). With the rows shared among the
// threads, its pixels grouped by facet and each pixel's contribution as well.
struct ReferenceScratch {
    bool ring = false;      // the warp's rows in a ring of kRingRows, else every row of the image
    std::size_t plane = 0;  // the rows held times w
    // Where the warp's buffers hold image row y.
    std::size_t Slot(int y, int w) const {
        return static_cast<std::size_t>(ring ? (y & (kRingRows - 1)) : y) * static_cast<std::size_t>(w);
    }
    std::vector<float> ray;             // the viewing ray of every pixel with a facet, as planes x, y, z
    Vec3f Ray(std::size_t q) const { return {ray[q], ray[plane + q], ray[2 * plane + q]}; }
    std::vector<int> row_lo, row_hi;    // per row, the first and last column of the warped image with a value
    std::vector<int> seen_lo, seen_hi;  // per row, the first and last column of the reference with a facet
    std::vector<float> projected;       // the current pair's u, v and z of every warped pixel, as planes
    std::vector<float> warped;
    std::vector<float> sq;              // rows shared: each pixel's contribution
    std::vector<unsigned char> hit;     // rows shared: the pixels that contribute
    std::vector<int> facet_start, facet_pixels;  // rows shared: pixels by facet, in pixel order
    std::vector<int> seen_facets;                // facets the reference image sees, in index order
    std::vector<int> touched;                    // vertices of those facets, in index order
    std::vector<unsigned char> vertex_seen;
    std::vector<double> acc;      // per facet: corner sums a, b, c and the hit count of the current pair
    std::vector<double> contrib;  // 4 per touched vertex, summed over the reference's pairs in order
    void Size(bool shared_rows, int w, int h, int num_v, int num_f) {
        ring = !shared_rows;
        plane = static_cast<std::size_t>(ring ? kRingRows : h) * static_cast<std::size_t>(w);
        const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        ray.assign(3 * plane, 0.0f);
        row_lo.assign(static_cast<std::size_t>(h), 0);
        row_hi.assign(static_cast<std::size_t>(h), -1);
        seen_lo.assign(static_cast<std::size_t>(h), 0);
        seen_hi.assign(static_cast<std::size_t>(h), -1);
        projected.assign(3 * plane, 0.0f);
        warped.assign(plane, -1.0f);
        sq.assign(shared_rows ? pixels : 0, 0.0f);
        hit.assign(shared_rows ? pixels : 0, 0);
        facet_start.assign(static_cast<std::size_t>(num_f) + 1, 0);
        facet_pixels.assign(shared_rows ? pixels : 0, 0);
        seen_facets.reserve(static_cast<std::size_t>(num_f));
        touched.reserve(static_cast<std::size_t>(num_v));
        vertex_seen.assign(static_cast<std::size_t>(num_v), 0);
        acc.assign(4 * static_cast<std::size_t>(num_f), 0.0);
    }
    static std::size_t Bytes(bool shared_rows, int w, int h, int num_v, int num_f) {
        const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        const std::size_t plane = shared_rows ? pixels : static_cast<std::size_t>(kRingRows) * w;
        return plane * (3 * 4 + 3 * 4 + 4) + (shared_rows ? pixels * (4 + 1 + 4) : 0) +
               static_cast<std::size_t>(h) * 16 + static_cast<std::size_t>(num_f) * (4 + 4 + 32) +
               static_cast<std::size_t>(num_v) * (4 + 1 + 32);
    }
};

// Consecutive pairs [begin, end) of reference run `run` (pairs in reference order, run g from first[g] to
// first[g + 1]), as one thread takes them.
struct PairItem {
    int run;
    std::size_t begin, end;
};

// Each run whole when there are at least three runs per thread; else each cut into as many even parts as
// make about three items per thread, at most one per pair.
std::vector<PairItem> Pair_Items(const std::vector<std::size_t>& first, std::size_t threads) {
    const std::size_t runs = first.size() - 1;
    if (runs == 0) return {};
    const std::size_t wanted = 3 * threads;
    const std::size_t parts = runs >= wanted ? 1 : (wanted + runs - 1) / runs;
    std::vector<PairItem> items;
    for (std::size_t g = 0; g < runs; ++g) {
        const std::size_t n = first[g + 1] - first[g], p = std::min(parts, n);
        for (std::size_t j = 0; j < p; ++j)
            items.push_back({static_cast<int>(g), first[g] + j * n / p, first[g] + (j + 1) * n / p});
    }
    return items;
}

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

    // Whether the threads share the references (each thread runs whole references, with warp buffers of a
    // ring of rows) rather than each pair's rows and facets. Small images always go by reference; larger ones
    // when their buffers need no more memory than one reference's with every row (meshes with many facets
    // per pixel may not). Both ways sum in the same order, so the result depends neither on the choice nor
    // on the thread count.
    static bool By_Reference(const RefinementProblem& P, std::size_t threads) {
        const std::size_t pixels = static_cast<std::size_t>(P.w) * static_cast<std::size_t>(P.h);
        if (pixels <= g_reference_parallel_pixels) return true;
        if (g_reference_parallel_pixels == 0) return false;
        const std::size_t slots = std::min(threads, static_cast<std::size_t>(P.num_images));
        return slots * ReferenceScratch::Bytes(false, P.w, P.h, P.num_v, P.num_f) <=
               ReferenceScratch::Bytes(true, P.w, P.h, P.num_v, P.num_f);
    }

    // Host memory this form holds, the caller's arrays aside.
    static std::size_t Bytes(const RefinementProblem& P) {
        const std::size_t pixels = static_cast<std::size_t>(P.w) * static_cast<std::size_t>(P.h);
        const std::size_t n = static_cast<std::size_t>(P.num_images);
        const std::size_t V = static_cast<std::size_t>(P.num_v), F = static_cast<std::size_t>(P.num_f);
        const std::size_t threads = static_cast<std::size_t>(omp_get_max_threads());
        const bool by_reference = By_Reference(P, threads);
        const std::size_t slots = by_reference ? std::min(threads, n) : 1;
        return n * pixels * 16 + V * (8 * 3 + 4 * 3 * 3 + 4 + 1 + 4 + 4 + (P.shape_keeping ? 1 : 0)) +
               F * (12 + 12) + slots * ReferenceScratch::Bytes(!by_reference, P.w, P.h, P.num_v, P.num_f) +
               threads * BandScratch::Bytes(kBandRows + 2 * kRefineNccRadius, P.w, P.num_v);
    }

    Status Run(float* vertices);

  private:
    std::uint64_t* Keys(int i) { return keys_.data() + static_cast<std::size_t>(i) * pixels_; }
    float* W1(int i) { return w1_.data() + static_cast<std::size_t>(i) * pixels_; }
    float* W2(int i) { return w2_.data() + static_cast<std::size_t>(i) * pixels_; }

    void Rasterise_Image(int i, std::vector<ZBufferCorner>& corners);
    void Rasterise_All();
    void Prepare_Iteration(bool rasterise);
    void Reference(int i, const ImagePair* pairs, std::size_t count, int it, ReferenceScratch& R, bool inner,
                   BandScratch& own);
    void Prepare_Reference(int i, ReferenceScratch& R, bool inner);
    // inner: share the pair's rows and facets among the threads; otherwise run on the calling thread, whose
    // band scratch is own.
    void Pair(int i, int j, bool capture, ReferenceScratch& R, bool inner, BandScratch& own);
    // Row y of target j warped into reference i, with its pixels' projections and viewing rays.
    void Warp_Row(int i, int j, int y, ReferenceScratch& R, BandScratch& scratch, bool capture);
    void Band(int i, int j, int y0, int y1, ReferenceScratch& R, BandScratch& s, bool capture, bool direct);
    void Merge(const std::vector<int>& touched, const std::vector<double>& contrib);
    void Smooth_And_Descend();
    // Whether the probe captures pair (ref, tgt) in iteration it.
    bool Captures(int it, int ref, int tgt) const {
        return probe_ && it == 1 && ref == probe_->pair_ref && tgt == probe_->pair_tgt;
    }

    const RefinementProblem& P_;
    RefinementProbe* probe_;
    const int n_, w_, h_, V_, F_;
    const std::size_t pixels_;
    std::vector<float> vertices_, normals_;
    std::vector<std::uint64_t> keys_;
    std::vector<float> w1_, w2_;
    std::vector<double> mean_;
    std::vector<ReferenceScratch> references_;
    std::vector<int> vf_start_, vf_entries_;  // facets of each vertex as 3 f + corner, in facet order
    std::vector<unsigned char> near_border_;  // shape-keeping smoothing only: Near_Open_Border
    std::vector<double> gradient_;
    std::vector<float> gradient_f_, pair_count_, smooth1_, smooth2_;
    std::vector<unsigned char> vertex_mask_;
    std::vector<BandScratch> scratch_;
};

namespace {

// The surface points and viewing rays of row y's pixels x0 .. x1 - 1 at distances distance[x], with the
// arithmetic of Surface_Point in a loop that vectorises. Pixels without a facet get values nobody reads.
KV_ROW_LOOP void Surface_Row(const mycamera_cuda& cam, int y, int x0, int x1,
                             const float* __restrict distance, float* __restrict px, float* __restrict py,
                             float* __restrict pz, float* __restrict rx, float* __restrict ry,
                             float* __restrict rz) {
    const Vec3f O = Camera_Centre_F(cam);
    float K[9], R[9];
    std::copy(cam.K, cam.K + 9, K);
    std::copy(cam.R, cam.R + 9, R);
    const float b = (static_cast<float>(y) - K[5]) / K[4];
    for (int x = x0; x < x1; ++x) {
        const float a = (static_cast<float>(x) - K[2]) / K[0];
        float r0 = R[0] * a + R[3] * b + R[6], r1 = R[1] * a + R[4] * b + R[7],
              r2 = R[2] * a + R[5] * b + R[8];
        const float len = sqrtf(r0 * r0 + r1 * r1 + r2 * r2);
        r0 /= len;
        r1 /= len;
        r2 /= len;
        const float d = distance[x];
        rx[x] = r0;
        ry[x] = r1;
        rz[x] = r2;
        px[x] = O.x + d * r0;
        py[x] = O.y + d * r1;
        pz[x] = O.z + d * r2;
    }
}

}  // namespace

// One image's z-buffer, in one sequential pass over the facets whose corners are projected once per vertex.
void FastRefinement::Rasterise_Image(int i, std::vector<ZBufferCorner>& corners) {
    const mycamera_cuda& cam = P_.cameras[i];
    const Vec3f O = Camera_Centre_F(cam);
    for (int v = 0; v < V_; ++v)
        corners[v] = ZBuffer_Corner(cam, O, V3_Load(&vertices_[3 * static_cast<std::size_t>(v)]));
    std::uint64_t* keys = Keys(i);
    float* w1 = W1(i);
    float* w2 = W2(i);
    std::fill(keys, keys + pixels_, Empty_ZBuffer_Key());
#if defined(KV_HAVE_AVX_WALK)
    if (Has_Avx()) {
        Rasterise_Facets_Avx(corners.data(), P_.facets, F_, w_, h_, keys, w1, w2);
        return;
    }
#endif
    Rasterise_Facets(corners.data(), P_.facets, F_, w_, h_, keys, w1, w2);
}

// Every image's z-buffer, the images shared among the threads.
void FastRefinement::Rasterise_All() {
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n_; ++i) Rasterise_Image(i, scratch_[omp_get_thread_num()].corners);
}

// What an iteration needs of its mesh before the image pairs, in one parallel region: the facet normals, the
// first-order smoothing vectors (they read only the vertices, which the pairs do not move) and, when the
// mesh is not the one last rasterised, every image's z-buffer. None reads what another writes, so the
// threads go from one to the next without waiting for each other: on shared cores each wait can cost a
// preempted thread's time slice.
void FastRefinement::Prepare_Iteration(bool rasterise) {
    const int F = F_, V = V_;
    const float* vertices = vertices_.data();
    float* normals = normals_.data();
    float* first = smooth1_.data();
#pragma omp parallel
    {
#pragma omp for schedule(static) nowait
        for (int f = 0; f < F; ++f) Kernel_Compute_FacetNormal(f, V, vertices, F, P_.facets, normals);
#pragma omp for schedule(static) nowait
        for (int v = 0; v < V; ++v)
            Kernel_ComputeSmoothnessGradient(v, V, vertices, F, P_.facets, P_.valences, P_.num_valences,
                                             P_.offsets, first, false);
        if (rasterise) {
#pragma omp for schedule(dynamic, 1)
            for (int i = 0; i < n_; ++i) Rasterise_Image(i, scratch_[omp_get_thread_num()].corners);
        }
    }
}

// The columns of each row of the reference image that have a facet, the facets it sees and the vertices they
// touch, zeroed facet sums, and with the rows shared, its pixels grouped by facet.
void FastRefinement::Prepare_Reference(int i, ReferenceScratch& R, bool inner) {
    const std::uint64_t* keys = Keys(i);
#pragma omp parallel for schedule(static) if (inner)
    for (int y = 0; y < h_; ++y) {
        const std::uint64_t* row = keys + Pixel_Index(0, y, w_);
        int lo = w_, hi = -1;
        for (int x = 0; x < w_; ++x)
            if (Unpack_Facet(row[x]) >= 0) {
                lo = std::min(lo, x);
                hi = x;
            }
        R.seen_lo[y] = lo;
        R.seen_hi[y] = hi;
    }
    std::fill(R.facet_start.begin(), R.facet_start.end(), 0);
    for (std::size_t p = 0; p < pixels_; ++p) {
        const int f = Unpack_Facet(keys[p]);
        if (f >= 0) ++R.facet_start[f + 1];
    }
    for (int f = 0; f < F_; ++f) R.facet_start[f + 1] += R.facet_start[f];
    if (!R.ring) {
        std::vector<int> next(R.facet_start.begin(), R.facet_start.end() - 1);
        for (std::size_t p = 0; p < pixels_; ++p) {
            const int f = Unpack_Facet(keys[p]);
            if (f >= 0) R.facet_pixels[next[f]++] = static_cast<int>(p);
        }
    }
    // Facets the reference does not see keep zero sums for every pair.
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

namespace {

// What one pair's pixel contributes along its facet's normal: sigma * q of the per-thread form
// (Photometric_Point_Gradient), with one division instead of fourteen, from the projection that the warp
// computed for the pixel. The target's image gradient comes from the 3 x 2 and 2 x 3 texel patches that its
// four bilinear samples span, in grey levels (the 1 / 255 of the samples is in scale, with sigma). The point
// projects inside the target's 10-pixel band (the pixel has a warped value), so no sample needs clamping.
struct PairGradient {
    float P[12];                  // the target's projection
    float scale;                  // sigma / 255
    const unsigned char* texels;  // the target image
    int w;

    // The pixel's point projects to (u, v) at depth tz in the target, along its viewing ray r.
    float Contribution(float u, float v, float tz, Vec3f r, float cosine, float gp) const {
        if (!(tz > 0.0f)) return 0.0f;
        // d/du: samples at (u + 1, v + 0.5) and (u, v + 0.5), columns i .. i + 2 of rows j, j + 1.
        const float xs = u - 0.5f;
        const int i = static_cast<int>(xs), j = static_cast<int>(v);
        const float a = xs - static_cast<float>(i), b = v - static_cast<float>(j);
        const unsigned char* r0 = texels + Pixel_Index(i, j, w);
        const unsigned char* r1 = r0 + w;
        const float gx =
            (1.0f - b) *
                ((1.0f - a) * static_cast<float>(r0[1] - r0[0]) + a * static_cast<float>(r0[2] - r0[1])) +
            b * ((1.0f - a) * static_cast<float>(r1[1] - r1[0]) + a * static_cast<float>(r1[2] - r1[1]));
        // d/dv: samples at (u + 0.5, v + 1) and (u + 0.5, v), rows j2 .. j2 + 2 of columns i2, i2 + 1.
        const float ys = v - 0.5f;
        const int i2 = static_cast<int>(u), j2 = static_cast<int>(ys);
        const float a2 = u - static_cast<float>(i2), b2 = ys - static_cast<float>(j2);
        const unsigned char* q0 = texels + Pixel_Index(i2, j2, w);
        const unsigned char* q1 = q0 + w;
        const unsigned char* q2 = q1 + w;
        const float gy =
            (1.0f - b2) *
                ((1.0f - a2) * static_cast<float>(q1[0] - q0[0]) + a2 * static_cast<float>(q1[1] - q0[1])) +
            b2 * ((1.0f - a2) * static_cast<float>(q2[0] - q1[0]) + a2 * static_cast<float>(q2[1] - q1[1]));
        // (dE/dX . r) with dE/dX = gp (gx du/dX + gy dv/dX), du/dX = (P_0 - u P_2) / tz (rows of P).
        const float pa = P[0] * r.x + P[1] * r.y + P[2] * r.z;
        const float pb = P[4] * r.x + P[5] * r.y + P[6] * r.z;
        const float pc = P[8] * r.x + P[9] * r.y + P[10] * r.z;
        const float along = gx * (pa - u * pc) + gy * (pb - v * pc);
        return scale * gp * along / (tz * cosine);
    }
};

// v = (v + add) - remove over columns x0 .. x1 - 1, for a window's column sums moving down one row (the order
// of the per-thread sums, add first).
KV_ROW_LOOP void Move_Column_Sums(double* __restrict v, const double* __restrict add,
                                  const double* __restrict remove, int x0, int x1) {
    for (int x = x0; x < x1; ++x) v[x] = (v[x] + add[x]) - remove[x];
}

// out[k W + x] = the sum of in[k W + x - r .. k W + x + r] for the N rows k of in and x in x0 .. x1 - 1,
// carried along the row (one column in, one out), the N rows together.
template <int N>
inline void Window_Row_Sums(const double* __restrict in, double* __restrict out, std::size_t W, int x0,
                            int x1, int r) {
    double sum[N];
    for (int k = 0; k < N; ++k) {
        sum[k] = 0.0;
        for (int x = x0 - r; x <= x0 + r; ++x) sum[k] += in[k * W + x];
        out[k * W + x0] = sum[k];
    }
    for (int x = x0 + 1; x < x1; ++x)
        for (int k = 0; k < N; ++k) {
            sum[k] += in[k * W + x + r] - in[k * W + x - r - 1];
            out[k * W + x] = sum[k];
        }
}

// Column sums of the window terms J, J^2 and I J (in double, one row of w each) and of I, I^2 and the
// missing values (as integers, exact in any order) at columns x0 .. x1 - 1: adds image row (Ib, Ia, Ja). The
// grey levels come as floats (exact) too, which vectorises where a conversion from bytes to doubles does not.
KV_ROW_LOOP void Add_Terms(const unsigned char* __restrict Ib, const float* __restrict Ia,
                           const float* __restrict Ja, double* __restrict cJ, double* __restrict cJJ,
                           double* __restrict cIJ, int* __restrict cI, int* __restrict cII,
                           int* __restrict cBad, int x0, int x1) {
    for (int x = x0; x < x1; ++x) {
        const double vi = Ia[x], vj = Ja[x];
        cJ[x] += vj;
        cJJ[x] += vj * vj;
        cIJ[x] += vi * vj;
        const int b = Ib[x];
        cI[x] += b;
        cII[x] += b * b;
        cBad[x] += Ja[x] == -1.0f;
    }
}

// The same sums moving down one row: adds row (Ib, Ia, Ja), then removes row (Rb, Ir, Jr) (the order of the
// per-thread sums, add first).
KV_ROW_LOOP void Move_Terms(const unsigned char* __restrict Ib, const float* __restrict Ia,
                            const float* __restrict Ja, const unsigned char* __restrict Rb,
                            const float* __restrict Ir, const float* __restrict Jr, double* __restrict cJ,
                            double* __restrict cJJ, double* __restrict cIJ, int* __restrict cI,
                            int* __restrict cII, int* __restrict cBad, int x0, int x1) {
    for (int x = x0; x < x1; ++x) {
        const double vi = Ia[x], vj = Ja[x], oi = Ir[x], oj = Jr[x];
        cJ[x] = (cJ[x] + vj) - oj;
        cJJ[x] = (cJJ[x] + vj * vj) - oj * oj;
        cIJ[x] = (cIJ[x] + vi * vj) - oi * oj;
        const int b = Ib[x], o = Rb[x];
        cI[x] += b - o;
        cII[x] += b * b - o * o;
        cBad[x] += static_cast<int>(Ja[x] == -1.0f) - static_cast<int>(Jr[x] == -1.0f);
    }
}

// out[k W + x] = the sum of in[k W + x - r .. k W + x + r] over rows k < N of integer column sums, for x in
// x0 .. x1 - 1.
template <int N>
KV_ROW_LOOP void Window_Row_Sums_Int(const int* __restrict in, int* __restrict out, std::size_t W, int x0,
                                     int x1) {
    static_assert(kRefineNccRadius == 2, "five columns per window");
    for (int k = 0; k < N; ++k) {
        const int* __restrict c = in + k * W;
        int* __restrict o = out + k * W;
        for (int x = x0; x < x1; ++x) o[x] = c[x - 2] + c[x - 1] + c[x] + c[x + 1] + c[x + 2];
    }
}

// The projections of n surface points (px, py, pz) into a target with projection P and centre O:
// (u, v) = (x / z, y / z) of P (X, 1), its z, and the distance d = |O - X|, computed as Project_Corner and
// Warp_Surface_Point do, in a loop that vectorises. Points behind the target (z <= 0) are the caller's to
// skip.
KV_ROW_LOOP void Project_Row(const float* __restrict px, const float* __restrict py,
                             const float* __restrict pz, int n, const float* P_in, Vec3f O,
                             float* __restrict u, float* __restrict v, float* __restrict z,
                             float* __restrict d) {
    float P[12];
    std::copy(P_in, P_in + 12, P);
    for (int k = 0; k < n; ++k) {
        const float x = px[k], y = py[k], w = pz[k];
        const float tx = P[0] * x + P[1] * y + P[2] * w + P[3];
        const float ty = P[4] * x + P[5] * y + P[6] * w + P[7];
        const float tz = P[8] * x + P[9] * y + P[10] * w + P[11];
        u[k] = tx / tz;
        v[k] = ty / tz;
        z[k] = tz;
        const float ax = O.x - x, ay = O.y - y, az = O.z - w;
        d[k] = sqrtf(ax * ax + ay * ay + az * az);
    }
}

// The NCC statistics of the windows at columns x0 .. x1 - 1 from their sums of J, J^2 and I J (rows 0 .. 2 of
// win) and of I and I^2 (rows 0, 1 of iwin): variances (plus 1), NCC and the per-window terms
// s = 1 / sqrt(var_I var_J), t = ncc / var_J and mean_I s - mean_J t of the derivative coefficients. Every
// column is computed (the caller masks).
KV_ROW_LOOP void Window_Statistics(const double* __restrict win, const int* __restrict iwin, std::size_t W,
                                   int x0, int x1,
                                   float* __restrict var_I, float* __restrict var_J, float* __restrict ncc,
                                   double* __restrict s, double* __restrict t, double* __restrict gq) {
    const float M = static_cast<float>(kWindow);
    const double dM = kWindow;
    const int* __restrict iSI = iwin;
    const int* __restrict iSII = iwin + W;
    const double* __restrict SJ = win;
    const double* __restrict SJJ = win + W;
    const double* __restrict SIJ = win + 2 * W;
    for (int x = x0; x < x1; ++x) {
        const double SI = iSI[x], SII = iSII[x];  // exact
        const float mi = static_cast<float>(SI) / M, mj = static_cast<float>(SJ[x]) / M;
        const double dmi = mi, dmj = mj;
        const float vi = static_cast<float>(SII - 2.0 * dmi * SI + dM * dmi * dmi) / M + 1.0f;
        const float vj = static_cast<float>(SJJ[x] - 2.0 * dmj * SJ[x] + dM * dmj * dmj) / M + 1.0f;
        const float cov = static_cast<float>(SIJ[x] - dmj * SI - dmi * SJ[x] + dM * dmi * dmj) / M;
        const float root = sqrtf(vi * vj);
        const float cc = cov / root, sv = 1.0f / root, tv = cc / vj;
        var_I[x] = vi;
        var_J[x] = vj;
        ncc[x] = cc;
        s[x] = sv;
        t[x] = tv;
        gq[x] = mi * sv - mj * tv;
    }
}

// The NCC derivative g = alpha I + beta J + gamma at columns x0 .. x1 - 1, from the window sums of -s, t and
// gq (rows 0 .. 2 of win: A, B, G), the masked count N and the confidence of the pixel's own window. Every
// column is computed (the caller masks).
KV_ROW_LOOP void Derivative_Row(const double* __restrict win, const int* __restrict N, std::size_t W, int x0,
                                int x1,
                                const float* __restrict var_I, const float* __restrict var_J,
                                const unsigned char* __restrict I, const float* __restrict J,
                                float* __restrict g) {
    const double* __restrict A = win;
    const double* __restrict B = win + W;
    const double* __restrict G = win + 2 * W;
    for (int x = x0; x < x1; ++x) {
        const float fN = static_cast<float>(N[x]);
        const float vi = var_I[x], vj = var_J[x];
        const float m = vi < vj ? vi : vj;  // fminf of two numbers
        const float c = m / (m + 100.0f);
        const float alpha = -static_cast<float>(A[x]) / fN * c, beta = static_cast<float>(B[x]) / fN * c,
                    gamma = static_cast<float>(G[x]) / fN * c;
        g[x] = alpha * static_cast<float>(I[x]) + beta * J[x] + gamma;
    }
}

}  // namespace

// Rows y0 .. y1 - 1 of one pair: the NCC statistics of the rows their windows reach, the derivative
// coefficients, the derivative g and each pixel's contribution sq (hit marks the pixels that contribute).
// Window sums are carried along rows and columns in double; the per-pixel arithmetic runs in loops without
// branches over a row, so that it vectorises.
void FastRefinement::Band(int i, int j, int y0, int y1, ReferenceScratch& R, BandScratch& s, bool capture,
                          bool direct) {
    const int r = kRefineNccRadius, w = w_, h = h_;
    const unsigned char* __restrict I = P_.images + static_cast<std::size_t>(i) * pixels_;
    const float* __restrict J = R.warped.data();
    const int sy0 = std::max(r, y0 - r), sy1 = std::min(h - r, y1 + r);
    if (!direct) std::fill(R.hit.begin() + Pixel_Index(0, y0, w), R.hit.begin() + Pixel_Index(0, y1, w), 0);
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

    // Statistics of the rows sy0 .. sy1 - 1, stored at band row y - sy0, over columns cx0 .. cx1 - 1 (zero
    // beyond the masked columns). Column sums over the window's rows are carried from row to row (one row
    // added, one removed), row sums from column to column.
    const int cx0 = std::max(0, x_lo - r), cx1 = std::min(w, x_hi + r);
    const std::size_t W = static_cast<std::size_t>(w);
    double* __restrict col = s.col.data();  // J, JJ, IJ: one row of w each
    double* __restrict win = s.win.data();  // their window sums
    int* __restrict icol = s.icol.data();   // I, II, bad
    int* __restrict iwin = s.iwin.data();
    float* __restrict grey = s.grey.data();
    // Image row y as floats, in the first (k = 0) or second of two rows.
    auto image_row = [&](int y, int k = 0) {
        const unsigned char* __restrict Ir = I + Pixel_Index(0, y, w);
        float* __restrict out = grey + k * W;
        for (int x = cx0; x < cx1; ++x) out[x] = Ir[x];
        return out;
    };
    auto warped_row = [&](int y) { return J + R.Slot(y, w); };
    auto image_bytes = [&](int y) { return I + Pixel_Index(0, y, w); };
    std::fill(s.col.begin(), s.col.end(), 0.0);
    std::fill(s.icol.begin(), s.icol.end(), 0);
    for (int y = sy0 - r; y <= sy0 + r; ++y)
        Add_Terms(image_bytes(y), image_row(y), warped_row(y), col, col + W, col + 2 * W, icol, icol + W,
                  icol + 2 * W, cx0, cx1);
    unsigned char* __restrict mask = s.mask.data();
    float* __restrict var_I = s.var_I.data();
    float* __restrict var_J = s.var_J.data();
    float* __restrict ncc = s.ncc.data();
    double* __restrict st = s.s.data(), * __restrict tt = s.t.data(), * __restrict gq = s.gq.data();
    for (int y = sy0; y < sy1; ++y) {
        if (y > sy0)
            Move_Terms(image_bytes(y + r), image_row(y + r), warped_row(y + r), image_bytes(y - r - 1),
                       image_row(y - r - 1, 1), warped_row(y - r - 1), col, col + W, col + 2 * W, icol,
                       icol + W, icol + 2 * W, cx0, cx1);
        Window_Row_Sums<3>(col, win, W, x_lo, x_hi, r);
        Window_Row_Sums_Int<3>(icol, iwin, W, x_lo, x_hi);
        const std::size_t row = static_cast<std::size_t>(y - sy0) * W;
        const int* __restrict bad = iwin + 2 * W;
        unsigned char* __restrict m_row = mask + row;
        float* __restrict vI_row = var_I + row;
        float* __restrict vJ_row = var_J + row;
        float* __restrict ncc_row = ncc + row;
        double* __restrict s_row = st + row, * __restrict t_row = tt + row, * __restrict gq_row = gq + row;
        Window_Statistics(win, iwin, W, x_lo, x_hi, vI_row, vJ_row, ncc_row, s_row, t_row, gq_row);
        // Windows that reach a pixel without a value are masked out (the loop above computes every column,
        // so that it has no branch).
        for (int x = x_lo; x < x_hi; ++x) {
            const bool whole = bad[x] == 0;
            m_row[x] = whole ? 1 : 0;
            if (whole) continue;
            vI_row[x] = vJ_row[x] = 1.0f;
            ncc_row[x] = 0.0f;
            s_row[x] = t_row[x] = gq_row[x] = 0.0;
        }
        for (int x = cx0; x < x_lo; ++x) {
            m_row[x] = 0;
            s_row[x] = t_row[x] = gq_row[x] = 0.0;
        }
        for (int x = x_hi; x < cx1; ++x) {
            m_row[x] = 0;
            s_row[x] = t_row[x] = gq_row[x] = 0.0;
        }
    }

    // Derivative coefficients, g and the pixel contributions of the band's own rows. The cameras are copied
    // so that stores through the maps cannot alias them.
    const mycamera_cuda ref_cam = P_.cameras[i];
    PairGradient grad;
    std::copy(P_.cameras[j].P, P_.cameras[j].P + 12, grad.P);
    grad.scale =
        (static_cast<float>(mean_[i]) * static_cast<float>(mean_[j])) / (ref_cam.fx * ref_cam.fy) / 255.0f;
    grad.texels = P_.images + static_cast<std::size_t>(j) * pixels_;
    grad.w = w;
    const std::uint64_t* __restrict keys = Keys(i);
    const float* __restrict w1_map = W1(i), * __restrict w2_map = W2(i);
    const float* __restrict normals = normals_.data();
    // Window sums of the per-window terms (A negated, B, G in col, the masked count in icol), carried like
    // the statistics: columns over rows, then along the row. Rows outside the image's interior hold no
    // window.
    const double* __restrict zero = s.zero.data();
    const double* terms[3] = {st, tt, gq};
    auto band_row = [&](int yy, int k) -> const double* {
        if (yy < sy0 || yy >= sy1) return zero;
        return terms[k] + static_cast<std::size_t>(yy - sy0) * W;
    };
    // The masked count's column sums as integers (row 0 of icol).
    int* __restrict count = icol;
    auto mask_row = [&](int yy) { return mask + static_cast<std::size_t>(yy - sy0) * W; };
    auto inside_band = [&](int yy) { return yy >= sy0 && yy < sy1; };
    const int oy0 = std::max(y0, r), oy1 = std::min(y1, h - r);
    std::fill(s.col.begin(), s.col.end(), 0.0);
    std::fill(count, count + W, 0);
    for (int yy = oy0 - r; yy <= oy0 + r; ++yy) {
        for (int k = 0; k < 3; ++k) {
            const double* __restrict a = band_row(yy, k);
            double* __restrict c = col + k * W;
            for (int x = cx0; x < cx1; ++x) c[x] += a[x];
        }
        if (inside_band(yy)) {
            const unsigned char* __restrict m = mask_row(yy);
            for (int x = cx0; x < cx1; ++x) count[x] += m[x];
        }
    }
    float* __restrict g_row = s.g.data();
    for (int y = oy0; y < oy1; ++y) {
        if (y > oy0) {
            for (int k = 0; k < 3; ++k)
                Move_Column_Sums(col + k * W, band_row(y + r, k), band_row(y - r - 1, k), cx0, cx1);
            if (inside_band(y + r)) {
                const unsigned char* __restrict m = mask_row(y + r);
                for (int x = cx0; x < cx1; ++x) count[x] += m[x];
            }
            if (inside_band(y - r - 1)) {
                const unsigned char* __restrict m = mask_row(y - r - 1);
                for (int x = cx0; x < cx1; ++x) count[x] -= m[x];
            }
        }
        Window_Row_Sums<3>(col, win, W, x_lo, x_hi, r);
        Window_Row_Sums_Int<1>(count, iwin, W, x_lo, x_hi);
        const std::size_t row = static_cast<std::size_t>(y - sy0) * W;
        const unsigned char* __restrict m_row = mask + row;
        Derivative_Row(win, iwin, W, x_lo, x_hi, var_I + row, var_J + row, I + Pixel_Index(0, y, w),
                       warped_row(y), g_row);
        for (int x = x_lo; x < x_hi; ++x)
            if (!m_row[x]) g_row[x] = 0.0f;
        const std::size_t slot = R.Slot(y, w);
        const float* __restrict u_row = R.projected.data() + slot;
        const float* __restrict v_row = u_row + R.plane;
        const float* __restrict z_row = v_row + R.plane;
        for (int x = x_lo; x < x_hi; ++x) {
            if (!m_row[x]) continue;
            const std::size_t p = Pixel_Index(x, y, w);
            // A pixel whose facet faces away or is seen at a grazing angle contributes nothing.
            const int f = Unpack_Facet(keys[p]);
            if (f < 0) continue;
            const Vec3f n = V3_Load(normals + 3 * static_cast<std::size_t>(f));
            const Vec3f ray = R.Ray(slot + x);
            const float cosine = V3_Dot(n, ray);
            if (!Steep_Enough_To_Contribute(cosine)) continue;
            const float sq = grad.Contribution(u_row[x], v_row[x], z_row[x], ray, cosine, g_row[x]);
            if (direct) {
                // The facet sums of Pair's gather, in the same pixel order.
                double* acc = &R.acc[4 * static_cast<std::size_t>(f)];
                const double dsq = sq;
                const float a = w1_map[p], b = w2_map[p];
                acc[0] += dsq * (1.0f - a - b);
                acc[1] += dsq * a;
                acc[2] += dsq * b;
                acc[3] += 1.0;
            } else {
                R.sq[p] = sq;
                R.hit[p] = 1;
            }
        }
        if (capture)
            for (int x = x_lo; x < x_hi; ++x) {
                const std::size_t p = Pixel_Index(x, y, w);
                probe_->mask[p] = m_row[x];
                probe_->ncc[p] = m_row[x] ? s.ncc[row + x] : 0.0f;
                probe_->g[p] = g_row[x];
            }
    }
}

void FastRefinement::Warp_Row(int i, int j, int y, ReferenceScratch& R, BandScratch& scratch, bool capture) {
    const int w = w_, h = h_;
    const std::uint64_t* ref_keys = Keys(i) + Pixel_Index(0, y, w);
    const std::uint64_t* tgt_keys = Keys(j);
    // Local copies: stores into the warped image cannot alias them, so what depends on the camera alone is
    // computed once.
    const mycamera_cuda tgt_cam = P_.cameras[j];
    // Warp_Projected_Point samples only inside its 10-pixel band, where no texel index needs clamping.
    const unsigned char* texels = P_.images + static_cast<std::size_t>(j) * pixels_;
    auto sample = [&](float u, float v) {
        return Sample_Texture_Interior(texels, static_cast<std::size_t>(w), u, v);
    };
    const Vec3f O = Camera_Centre_F(tgt_cam);
    const std::size_t q0 = R.Slot(y, w), plane = R.plane;
    float* warped = R.warped.data() + q0;
    std::fill(warped, warped + w, -1.0f);
    // Only the columns between the row's first and last pixel with a facet can have a value.
    const int x0 = R.seen_lo[y], x1 = R.seen_hi[y] + 1;
    int lo = w, hi = -1;
    if (x1 > x0) {
        // The row's surface points (at the distances of the reference's z-buffer) and viewing rays.
        float* distance = scratch.distance.data();
        for (int x = x0; x < x1; ++x) distance[x] = Unpack_Distance(ref_keys[x]);
        float* point = scratch.point.data();
        const std::size_t W = static_cast<std::size_t>(w);
        float* ray = R.ray.data() + q0;
        Surface_Row(P_.cameras[i], y, x0, x1, distance, point, point + W, point + 2 * W, ray, ray + plane,
                    ray + 2 * plane);
        float *u = R.projected.data() + q0 + x0, *v = u + plane, *z = v + plane;
        float* d = scratch.d.data();
        Project_Row(point + x0, point + W + x0, point + 2 * W + x0, x1 - x0, tgt_cam.P, O, u, v, z, d);
        for (int x = x0; x < x1; ++x) {
            const int k = x - x0;
            float value = -1.0f;
            if (Unpack_Facet(ref_keys[x]) >= 0)
                value = z[k] > 0.0f ? Warp_Projected_Point(u[k], v[k], d[k], tgt_keys, w, h, sample) : -1.0f;
            warped[x] = value;
            if (value != -1.0f) {
                lo = std::min(lo, x);
                hi = x;
            }
        }
    }
    R.row_lo[y] = lo;
    R.row_hi[y] = hi;
    if (capture) std::copy(warped, warped + w, probe_->warped.begin() + Pixel_Index(0, y, w));
}

void FastRefinement::Pair(int i, int j, bool capture, ReferenceScratch& R, bool inner, BandScratch& own) {
    const int h = h_;
    if (capture) {
        probe_->warped.assign(pixels_, -1.0f);
        probe_->mask.assign(pixels_, 0);
        probe_->ncc.assign(pixels_, 0.0f);
        probe_->g.assign(pixels_, 0.0f);
    }
    // Facet sums in pixel order; facets the reference image does not see keep their zeros. Bands that run on
    // one thread run in row order and add their pixels to the sums directly; bands shared among threads leave
    // their pixels' contributions for a gather over each facet's pixels. Both add the same terms in the same
    // order.
    const int seen = static_cast<int>(R.seen_facets.size());
    const bool direct = !inner || omp_get_max_threads() == 1;
    if (direct)
        for (int t = 0; t < seen; ++t)
            std::fill_n(&R.acc[4 * static_cast<std::size_t>(R.seen_facets[t])], 4, 0.0);
    const int bands = (h + kBandRows - 1) / kBandRows;
    if (R.ring) {
        // This thread alone, band after band, each band's rows and the rows its windows reach warped just
        // before it.
        int next = 0;
        for (int band = 0; band < bands; ++band) {
            const int y0 = band * kBandRows, y1 = std::min(h, y0 + kBandRows);
            for (const int end = std::min(h, y1 + 2 * kRefineNccRadius); next < end; ++next)
                Warp_Row(i, j, next, R, own, capture);
            Band(i, j, y0, y1, R, own, capture, true);
        }
    } else {
#pragma omp parallel for schedule(dynamic, 4) if (inner)
        for (int y = 0; y < h; ++y) Warp_Row(i, j, y, R, inner ? scratch_[omp_get_thread_num()] : own, capture);
#pragma omp parallel for schedule(dynamic, 1) if (inner)
        for (int band = 0; band < bands; ++band)
            Band(i, j, band * kBandRows, std::min(h, (band + 1) * kBandRows), R,
                 inner ? scratch_[omp_get_thread_num()] : own, capture, direct);
    }
    if (!direct) {  // then the bands were shared among threads
#pragma omp parallel for schedule(dynamic, 256)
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
    for (std::size_t k = 0; k < count; ++k)
        Pair(i, pairs[k].tgt, Captures(it, i, pairs[k].tgt), R, inner, own);
}

// Adds a reference image's sums to the iteration's gradient and pair counts.
void FastRefinement::Merge(const std::vector<int>& touched, const std::vector<double>& contrib) {
    for (std::size_t t = 0; t < touched.size(); ++t) {
        const std::size_t v = static_cast<std::size_t>(touched[t]);
        const double* c = &contrib[4 * t];
        if (c[3] == 0.0) continue;
        gradient_[3 * v] += c[0];
        gradient_[3 * v + 1] += c[1];
        gradient_[3 * v + 2] += c[2];
        pair_count_[v] += static_cast<float>(c[3]);
    }
}

void FastRefinement::Smooth_And_Descend() {
    // One parallel loop, not one per kernel: each wait at a loop's end costs a time slice whenever a thread
    // is preempted, which on shared cores outweighs these kernels' own work. Vertex by vertex it normalises
    // the photometric gradient and takes the second-order vector (from the neighbours' first-order vectors,
    // which Prepare_Iteration took), the shape-keeping vector and the descent. The descent moves only its
    // own vertex, which no vector of the loop reads.
    const int V = V_;
    float* vertices = vertices_.data();
    const int team = Team_Size(V, kSmoothingVerticesPerThread);
    const bool first_order = P_.first_order;
    const bool shape_keeping = P_.shape_keeping;
    // The level's vector; shape keeping replaces it in place, vertex by vertex (each reads only its own
    // entries).
    float* smooth = first_order ? smooth1_.data() : smooth2_.data();
    const float step = first_order ? kFirstOrderSmoothingStep : kSecondOrderSmoothingStep;
    const float border_scale = kFirstOrderSmoothingStep / step;
#pragma omp parallel for schedule(static) num_threads(team)
    for (int v = 0; v < V; ++v) {
        for (int k = 0; k < 3; ++k)
            gradient_f_[3 * static_cast<std::size_t>(v) + k] =
                static_cast<float>(gradient_[3 * static_cast<std::size_t>(v) + k]);
        Kernel_Normalize_GRAD_PHOTO(v, V, gradient_f_.data(), pair_count_.data(), vertex_mask_.data());
        if (!first_order)
            Kernel_ComputeSmoothnessGradient(v, V, smooth1_.data(), F_, P_.facets, P_.valences,
                                             P_.num_valences, P_.offsets, smooth2_.data(), true);
        if (shape_keeping)
            Kernel_Shape_Keeping_Smoothness(v, V, smooth, smooth1_.data(), border_scale, normals_.data(),
                                            vf_start_.data(), vf_entries_.data(), pair_count_.data(),
                                            near_border_.data(), smooth);
        Kernel_GradientDescent(v, V, vertices, gradient_f_.data(), kPhotometricStep);
        Kernel_GradientDescent(v, V, vertices, smooth, step);
    }
    if (probe_ && probe_->gradient.empty()) {
        probe_->gradient = gradient_f_;
        probe_->pair_count = pair_count_;
    }
}

Status FastRefinement::Run(float* vertices) {
    const int threads = omp_get_max_threads();
    const bool by_reference = By_Reference(P_, static_cast<std::size_t>(threads));
    const int slots = by_reference ? std::min(threads, n_) : 1;
    const std::size_t V3 = 3 * static_cast<std::size_t>(V_);
    const std::size_t stack = static_cast<std::size_t>(n_) * pixels_;
    try {
        vertices_.assign(vertices, vertices + V3);
        normals_.assign(3 * static_cast<std::size_t>(F_), 0.0f);
        keys_.assign(stack, Empty_ZBuffer_Key());
        w1_.assign(stack, -1.0f);
        w2_.assign(stack, -1.0f);
        references_.resize(static_cast<std::size_t>(slots));
        for (ReferenceScratch& R : references_) R.Size(!by_reference, w_, h_, V_, F_);
        gradient_.assign(V3, 0.0);
        gradient_f_.assign(V3, 0.0f);
        smooth1_.assign(V3, 0.0f);
        smooth2_.assign(V3, 0.0f);
        pair_count_.assign(static_cast<std::size_t>(V_), 0.0f);
        vertex_mask_.assign(static_cast<std::size_t>(V_), 0);
        vf_start_.assign(static_cast<std::size_t>(V_) + 1, 0);
        vf_entries_.assign(3 * static_cast<std::size_t>(F_), 0);
        scratch_.resize(static_cast<std::size_t>(threads));
        for (BandScratch& s : scratch_) s.Size(kBandRows + 2 * kRefineNccRadius, w_, V_);
    } catch (const std::bad_alloc&) {
        return Not_Enough_Memory(P_);
    }
    Vertex_Facet_Corners(P_, vf_start_, vf_entries_);
    if (P_.shape_keeping) near_border_ = Near_Open_Border(P_, vertices);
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
    // By reference, the threads take items of consecutive pairs of one reference: each reference whole when
    // there are enough references to keep the threads busy to the end, else cut into up to as many parts as
    // it has pairs (about three items per thread). An item that starts a reference sums its pairs in order,
    // as one thread did for the whole reference; the pairs of the reference's later items are kept one by one
    // and added to that sum in pair order, so the sums are the same bits however the references are cut.
    // Each reference's sums wait until those of the references before it are added.
    const std::vector<PairItem> items =
        by_reference ? Pair_Items(first, static_cast<std::size_t>(slots)) : std::vector<PairItem>();
    std::vector<int> items_of(by_reference ? static_cast<std::size_t>(runs) : 0, 0);
    for (const PairItem& item : items) ++items_of[static_cast<std::size_t>(item.run)];
    std::vector<std::vector<int>> done_touched(items_of.size());
    std::vector<std::vector<double>> done_contrib(items_of.size());
    std::vector<std::vector<double>> done_pair(by_reference ? pairs.size() : 0);
    std::vector<int> pending(items_of.size());
    const int num_items = static_cast<int>(items.size());

    for (int it = 1; it <= P_.iterations; ++it) {
        Print_Refinement_Progress(it, P_.iterations);
        std::fill(gradient_.begin(), gradient_.end(), 0.0);
        std::fill(pair_count_.begin(), pair_count_.end(), 0.0f);
        // The first iteration's mesh is the one the mean-distance pass rasterised: its z-buffers stand.
        Prepare_Iteration(it > 1);
        if (probe_ && it == 1) {
            probe_->keys = keys_;
            probe_->w1 = w1_;
            probe_->w2 = w2_;
        }
        if (by_reference) {
            // A reference's lists are allocated inside the parallel loop, which no exception may leave: a
            // thread that runs out of memory says so, the others skip their remaining references, and the
            // failure is thrown again after the loop.
            // The sums are added in reference order by whichever thread completes the next reference in that
            // order, so that few wait at any time.
            std::atomic<bool> out_of_memory{false};
            std::mutex merge_lock;
            int next_merge = 0;
            pending = items_of;
#pragma omp parallel for schedule(dynamic, 1) num_threads(slots)
            for (int q = 0; q < num_items; ++q) {
                if (out_of_memory.load(std::memory_order_relaxed)) continue;
                const int thread = omp_get_thread_num();
                ReferenceScratch& R = references_[thread];
                const PairItem& item = items[static_cast<std::size_t>(q)];
                const std::size_t g = static_cast<std::size_t>(item.run);
                const bool head = item.begin == first[g];
                try {
                    const int ref = pairs[item.begin].ref;
                    Prepare_Reference(ref, R, false);
                    std::vector<std::vector<double>> later;  // a later item's pairs, one by one
                    for (std::size_t k = item.begin; k < item.end; ++k) {
                        if (!head && k > item.begin) std::fill(R.contrib.begin(), R.contrib.end(), 0.0);
                        Pair(ref, pairs[k].tgt, Captures(it, ref, pairs[k].tgt), R, false, scratch_[thread]);
                        if (!head) later.push_back(R.contrib);
                    }
                    const std::lock_guard<std::mutex> lock(merge_lock);
                    if (head) {
                        done_touched[g] = R.touched;
                        done_contrib[g] = R.contrib;
                    } else {
                        for (std::size_t k = item.begin; k < item.end; ++k)
                            done_pair[k] = std::move(later[k - item.begin]);
                    }
                    --pending[g];
                    for (; next_merge < runs && pending[static_cast<std::size_t>(next_merge)] == 0;
                         ++next_merge) {
                        const std::size_t m = static_cast<std::size_t>(next_merge);
                        std::vector<double>& sum = done_contrib[m];
                        for (const PairItem& other : items)
                            if (other.run == next_merge && other.begin != first[m])
                                for (std::size_t k = other.begin; k < other.end; ++k) {
                                    for (std::size_t e = 0; e < sum.size(); ++e) sum[e] += done_pair[k][e];
                                    std::vector<double>().swap(done_pair[k]);
                                }
                        Merge(done_touched[m], sum);
                        std::vector<int>().swap(done_touched[m]);
                        std::vector<double>().swap(sum);
                    }
                } catch (const std::bad_alloc&) {
                    out_of_memory = true;
                }
            }
            if (out_of_memory) throw std::bad_alloc();
        } else {
            for (int g = 0; g < runs; ++g) {
                Reference(pairs[first[g]].ref, &pairs[first[g]], first[g + 1] - first[g], it, references_[0],
                          true, scratch_[0]);
                Merge(references_[0].touched, references_[0].contrib);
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
