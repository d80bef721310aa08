// The CPU backend's plane sweep: the cost volume of the per-thread form computed with far fewer reads.
//
//  - The reference windows do not depend on the plane: which levels each cell can use (geometry and the
//    reference's texture test, evaluated exactly as the kernel does), and the integer sums of the
//    reference bytes a and a^2, are computed once per sweep.
//  - Samples at texel centres are the 8-bit values themselves, so with b the warped bytes the window sums
//    of b, b^2 and a b are exact integer box sums. Per output row they are built as column sums over the
//    row's band, growing outwards from the centre row so that every level's column sums appear on the way,
//    then summed across each cell's window. NCC = (A Sab - Sa Sb) / sqrt((A Saa - Sa^2)(A Sbb - Sb^2)).
//  - Only the pixels that some usable window reads are warped, with the warp kernel itself (the same float
//    arithmetic as the per-thread form), into a ring of 2 r + 1 rows.
//  - Planes are independent: one OpenMP iteration per plane writes that plane's slice of the cost volume
//    only, and every sum is formed in a fixed order, so the result does not depend on the thread count.
// The scores differ from the per-thread form's float sums by rounding only (about 1e-6); a target window
// whose variance lies within rounding of the texture threshold may be taken or skipped differently.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "src/ProgramCUDA/plane_sweep.h"
#include "src/ProgramCUDA/plane_sweep_kernels.h"
#include "src/ProgramCUDA/plane_sweep_paths.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// What the reference view fixes for the whole sweep.
struct ReferenceWindows {
    int levels = 0;
    std::vector<unsigned char> level_mask;  // per cell: bit l set when level l is usable
    std::vector<std::int32_t> sum_a;        // per cell and level: sum of reference bytes
    std::vector<std::int64_t> dev_a;        // per cell and level: A sum(a^2) - (sum a)^2
    std::vector<unsigned char> needed;      // per image pixel: read by some usable window
    std::vector<int> row_top_level;         // per output row: highest usable level of its cells, -1 for none
    std::vector<int> row_x_lo, row_x_hi;    // per output row: columns its usable windows read
};

ReferenceWindows Analyse_Reference(const PlaneSweepProblem& P) {
    ReferenceWindows rw;
    const int L = std::min(P.num_levels, kMaxNccLevels);
    const std::size_t cells = static_cast<std::size_t>(P.w_o) * P.h_o;
    rw.levels = L;
    rw.level_mask.assign(cells, 0);
    rw.sum_a.assign(cells * L, 0);
    rw.dev_a.assign(cells * L, 0);
    rw.needed.assign(static_cast<std::size_t>(P.w) * P.h, 0);
    rw.row_top_level.assign(P.h_o, -1);
    rw.row_x_lo.assign(P.h_o, P.w);
    rw.row_x_hi.assign(P.h_o, -1);
    const unsigned char* ref = P.images;
    float samples[kMaxNccWindow];
    for (int y = 0; y < P.h_o; ++y)
        for (int x = 0; x < P.w_o; ++x) {
            const int px = P.s * x, py = P.s * y;
            const std::size_t cell = static_cast<std::size_t>(y) * P.w_o + x;
            for (int l = 0; l < L; ++l) {
                const int r = Ncc_Radius(l);
                const int area = (2 * r + 1) * (2 * r + 1);
                if (!Ncc_Level_Fits(static_cast<float>(px), static_cast<float>(py), r, P.w, P.h)) continue;
                // The texture test in the kernel's float arithmetic and order, so that both forms agree on
                // it.
                float sum = 0.0f;
                std::int64_t isum = 0, isum_sq = 0;
                int n = 0;
                for (int j = -r; j <= r; ++j)
                    for (int i = -r; i <= r; ++i, ++n) {
                        const int a = ref[static_cast<std::size_t>(py + j) * P.w + (px + i)];
                        samples[n] = static_cast<float>(a) / 255.0f;
                        sum += samples[n];
                        isum += a;
                        isum_sq += a * a;
                    }
                const float mean = sum / static_cast<float>(area);
                float var = 0.0f;
                for (int m = 0; m < area; ++m) var += (samples[m] - mean) * (samples[m] - mean);
                if (Ncc_Textureless(var, area)) continue;

                rw.level_mask[cell] |= static_cast<unsigned char>(1u << l);
                rw.sum_a[cell * L + l] = static_cast<std::int32_t>(isum);
                rw.dev_a[cell * L + l] = area * isum_sq - isum * isum;
                rw.row_top_level[y] = std::max(rw.row_top_level[y], l);
                rw.row_x_lo[y] = std::min(rw.row_x_lo[y], px - r);
                rw.row_x_hi[y] = std::max(rw.row_x_hi[y], px + r);
                for (int j = py - r; j <= py + r; ++j)
                    std::memset(&rw.needed[static_cast<std::size_t>(j) * P.w + (px - r)], 1, 2 * r + 1);
            }
        }
    return rw;
}

// Working memory of one thread: a ring of warped rows and the column sums and score sums of one output row.
struct RowScratch {
    int ring_rows = 0;
    std::vector<unsigned char> ring;  // ring_rows rows of w bytes; image row j lives in slot j % ring_rows
    std::vector<int> ring_row;        // image row held by each slot, -1 for none
    std::vector<std::int32_t> col_b, col_bb, col_ab;
    std::vector<double> score_sum;
    std::vector<int> score_count;

    void Allocate(int w, int w_o, int ring_rows_) {
        ring_rows = ring_rows_;
        ring.assign(static_cast<std::size_t>(ring_rows) * w, 0);
        ring_row.assign(ring_rows, -1);
        col_b.assign(w, 0);
        col_bb.assign(w, 0);
        col_ab.assign(w, 0);
        score_sum.assign(w_o, 0.0);
        score_count.assign(w_o, 0);
    }
};

// Warps the needed pixels of image row j into row, with the warp kernel (the pitch is 0: the kernel is handed
// the row itself). Everything the loop reads is a local copy, so the byte stores cannot alias it.
void Warp_Row(const float H[9], int w, int h, int k, int j, float inv_depth, const TextureView tex,
              const unsigned char* __restrict need, unsigned char* __restrict row) {
    const float h00 = H[0], h01 = H[1], h02 = H[2], h10 = H[3], h11 = H[4], h12 = H[5];
    const float h20 = H[6], h21 = H[7], h22 = H[8];
    for (int x = 0; x < w; ++x)
        if (need[x])
            Kernel_Homography_Image_Warp_CUDA(x, j, w, h, k, h00, h01, h02, h10, h11, h12, h20, h21, h22, row,
                                              0, inv_depth, tex);
}

// Adds one row of warped bytes b (and reference bytes a) to the column sums of b, b^2 and a b.
void Add_Row_To_Column_Sums(const unsigned char* __restrict a, const unsigned char* __restrict b, int x_lo,
                            int x_hi, std::int32_t* __restrict col_b, std::int32_t* __restrict col_bb,
                            std::int32_t* __restrict col_ab) {
    for (int x = x_lo; x <= x_hi; ++x) {
        const std::int32_t bx = b[x];
        col_b[x] += bx;
        col_bb[x] += bx * bx;
        col_ab[x] += static_cast<std::int32_t>(a[x]) * bx;
    }
}

// Adds target k's NCC scores for plane p to the plane's cost slice (maximum with what is there).
void Add_Target_Plane(const PlaneSweepProblem& P, const ReferenceWindows& rw, const TextureView& tex_imgs,
                      int k, int p, RowScratch& sc, float* cost_p) {
    const int L = rw.levels, w = P.w, s = P.s, w_o = P.w_o;
    const float d_p = Plane_Depth(P.d_min, P.d_step, p);
    float H[9];
    PlaneSweep_Homography(P.cameras[k], P.cameras[0], d_p, H);
    const float inv_depth = static_cast<float>(1.0 / static_cast<double>(d_p));
    std::fill(sc.ring_row.begin(), sc.ring_row.end(), -1);
    std::int32_t* col_b = sc.col_b.data();
    std::int32_t* col_bb = sc.col_bb.data();
    std::int32_t* col_ab = sc.col_ab.data();

    for (int y = 0; y < P.h_o; ++y) {
        const int top = rw.row_top_level[y];
        if (top < 0) continue;
        const int py = s * y, r_top = Ncc_Radius(top);
        const int x_lo = rw.row_x_lo[y], x_hi = rw.row_x_hi[y];

        // The band's rows that the ring does not hold yet.
        for (int j = py - r_top; j <= py + r_top; ++j) {
            const int slot = j % sc.ring_rows;
            if (sc.ring_row[slot] == j) continue;
            Warp_Row(H, w, P.h, k, j, inv_depth, tex_imgs, &rw.needed[static_cast<std::size_t>(j) * w],
                     &sc.ring[static_cast<std::size_t>(slot) * w]);
            sc.ring_row[slot] = j;
        }

        std::fill(col_b + x_lo, col_b + x_hi + 1, 0);
        std::fill(col_bb + x_lo, col_bb + x_hi + 1, 0);
        std::fill(col_ab + x_lo, col_ab + x_hi + 1, 0);
        const std::size_t row_cells = static_cast<std::size_t>(y) * w_o;
        const auto add_row = [&](int j) {
            Add_Row_To_Column_Sums(P.images + static_cast<std::size_t>(j) * w,
                                   &sc.ring[static_cast<std::size_t>(j % sc.ring_rows) * w], x_lo, x_hi,
                                   col_b, col_bb, col_ab);
        };
        for (int d = 0; d <= r_top; ++d) {
            add_row(py - d);
            if (d > 0) add_row(py + d);
            // The column sums now cover rows py - d .. py + d: the band of the level with radius d.
            if (d < 2 || d % 2 != 0) continue;
            const int l = (d - 2) / 2;
            const int r = d, area = (2 * r + 1) * (2 * r + 1);
            for (int x = 0; x < w_o; ++x) {
                const std::size_t cell = row_cells + x;
                if (!(rw.level_mask[cell] & (1u << l))) continue;
                const int px = s * x;
                std::int32_t sb = 0, sbb = 0, sab = 0;
                for (int c = px - r; c <= px + r; ++c) {
                    sb += col_b[c];
                    sbb += col_bb[c];
                    sab += col_ab[c];
                }
                const std::int64_t dev_b =
                    static_cast<std::int64_t>(area) * sbb - static_cast<std::int64_t>(sb) * sb;
                if (Ncc_Textureless(static_cast<double>(dev_b) / (area * 65025.0), area)) continue;
                const std::int64_t sa = rw.sum_a[cell * L + l];
                const std::int64_t num = static_cast<std::int64_t>(area) * sab - sa * sb;
                sc.score_sum[x] +=
                    static_cast<double>(num) /
                    std::sqrt(static_cast<double>(rw.dev_a[cell * L + l]) * static_cast<double>(dev_b));
                sc.score_count[x] += 1;
            }
        }

        for (int x = 0; x < w_o; ++x) {
            const std::size_t cell = row_cells + x;
            if (!rw.level_mask[cell]) continue;
            const float score =
                sc.score_count[x] > 0 ? static_cast<float>(sc.score_sum[x] / sc.score_count[x]) : 0.0f;
            cost_p[cell] = std::max(cost_p[cell], score);
            sc.score_sum[x] = 0.0;
            sc.score_count[x] = 0;
        }
    }
}

}  // namespace

Status PlaneSweep_NCC_Fast(const PlaneSweepProblem& P, float* depth, float* score,
                           std::vector<float>* cost_out) {
    const Status checked = Check_PlaneSweep_Problem(P, depth, score);
    if (!checked) return checked;
    const int n = P.num_targets + 1;
    const std::size_t cells = static_cast<std::size_t>(P.w_o) * P.h_o;
    const std::size_t volume = cells * static_cast<std::size_t>(P.num_planes);

    ReferenceWindows rw;
    std::vector<float> cost;
    std::vector<RowScratch> scratch;
    try {
        rw = Analyse_Reference(P);
        cost.assign(volume, 0.0f);
        const int top_radius = rw.levels > 0 ? Ncc_Radius(rw.levels - 1) : 0;
        scratch.resize(std::max(1, std::min(omp_get_max_threads(), P.num_planes)));
        for (RowScratch& sc : scratch) sc.Allocate(P.w, P.w_o, 2 * top_radius + 1);
    } catch (const std::bad_alloc&) {
        return Status::Error("plane sweep: not enough memory for a cost volume of " + std::to_string(volume) +
                             " floats");
    }

    // The image stack as a linear-filtered layered texture, in place (CPU backend).
    TextureView tex_imgs;
    tex_imgs.texels = P.images;
    tex_imgs.pitch = static_cast<std::size_t>(P.w);
    tex_imgs.layer_stride = static_cast<std::size_t>(P.w) * P.h;
    tex_imgs.width = P.w;
    tex_imgs.height = P.h;
    tex_imgs.layers = n;
    tex_imgs.filter = FilterMode::kLinear;

    const int threads = static_cast<int>(scratch.size());
#pragma omp parallel num_threads(threads)
    {
        RowScratch& sc = scratch[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1)
        for (int p = 0; p < P.num_planes; ++p)
            for (int k = 1; k < n; ++k) Add_Target_Plane(P, rw, tex_imgs, k, p, sc, cost.data() + p * cells);
    }

    if (cells > 0) {
        std::memset(depth, 0, cells * sizeof(float));
        std::memset(score, 0, cells * sizeof(float));
    }
    const TakeBestDepthThread best{P.num_targets, P.num_levels, P.w_o,   P.h_o,
                                   P.s,           P.cameras[0], P.d_min, P.d_step,
                                   P.num_planes,  cost.data(),  depth,   score};
    Launch_2D(P.w_o, P.h_o, 32, 32, best);
    if (cost_out) cost_out->swap(cost);
    return Status::Ok();
}

void Run_PlaneSweep_NCC_CUDA(int num_targets, int w, int h, const unsigned char* images,
                             const mycamera_cuda* cameras, int w_o, int h_o, int s, float* depth,
                             float* score, float d_min, float d_step, int num_planes, int num_levels) {
    const PlaneSweepProblem problem = Make_PlaneSweep_Problem(num_targets, w, h, images, cameras, w_o, h_o, s,
                                                              d_min, d_step, num_planes, num_levels);
    const Status status = PlaneSweep_NCC_Fast(problem, depth, score);
    if (!status) Report_PlaneSweep_Failure(status, problem, depth, score);
}
