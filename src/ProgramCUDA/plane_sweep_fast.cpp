// The CPU backend's plane sweep: the cost volume of the per-thread form computed with far fewer operations.
//
//  - The reference windows do not depend on the plane: which levels each cell can use (geometry and the
//    reference's texture test, evaluated exactly as the kernel does), the integer sums of the reference
//    bytes a and a^2, and which columns of each row some usable window reads, are found once per sweep.
//  - Samples at texel centres are the 8-bit values themselves, so with b the warped bytes the window sums
//    of b, b^2 and a b are exact integer box sums. Per target and plane the warped rows are turned, one
//    after the other, into rows of summed-area tables (running column sums, then a running sum along the
//    row) kept in a ring of rows; a window's sums are four look-ups. The tables are unsigned 32-bit: they
//    wrap, but every window sum is below 2^32, so the differences are exact. With A the window's area,
//    NCC = (A Sab - Sa Sb) / sqrt((A Saa - Sa^2)(A Sbb - Sb^2)), each factor an exact integer in double.
//  - Only the columns that some usable window reads are warped, by the row warp of plane_sweep_fast_rows.h
//    (the warp kernel's float arithmetic, bit for bit, reading a table of the target's texel quads).
//  - Runs of planes are shared out among the threads, each run for every target in turn. A (target, plane)
//    pass writes its plane's slice of the cost volume only (a maximum, which does not depend on the order
//    of the targets) and forms every sum in a fixed order, so the result does not depend on the thread
//    count. The sweep is one parallel region with few waits, so that it keeps its pace on cores that other
//    programs share.
// The scores differ from the per-thread form's float sums by rounding only (about 1e-6); a target window
// whose variance lies within rounding of the texture threshold may be taken or skipped differently.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "src/ProgramCUDA/plane_sweep.h"
#include "src/ProgramCUDA/plane_sweep_fast_rows.h"
#include "src/ProgramCUDA/plane_sweep_kernels.h"
#include "src/ProgramCUDA/plane_sweep_paths.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// An output row that has usable cells: the levels it uses, for each the span of cells that use it, its
// largest usable radius, and the image row after which the ring holds every table row its windows need.
struct OutputRow {
    int y = 0;
    int trigger = 0;
    int radius = -1;
    unsigned levels = 0;
    int x_lo[kMaxNccLevels] = {}, x_hi[kMaxNccLevels] = {};
};

// What the reference view fixes for the whole sweep.
struct SweepPlan {
    int levels = 0;
    int ring_rows = 1;                      // a power of two, at least 2 r + 2 for the largest radius used
    int row_first = 0, row_last = -1;       // image rows of the summed-area pass
    std::vector<int> warp_lo, warp_hi;      // per image row: columns some usable window reads (lo > hi: none)
    std::vector<unsigned char> level_mask;  // per cell: bit l set when level l is usable
    std::vector<double> sum_a, dev_a;       // per level and cell (level-major): sum a, A sum(a^2) - (sum a)^2
    double min_dev[kMaxNccLevels] = {};  // per level: a target window with A Sbb - Sb^2 below is textureless
    std::vector<OutputRow> all_rows;     // per output row, filled by Plan_Row
    std::vector<OutputRow> rows;         // the rows with usable cells, by trigger row (capacity h_o)
    FastRowOps ops;                      // the row operations for this processor
};

// The smallest integer d with Ncc_Textureless(d / (A 255^2), A) false: the kernel's test on the exact
// deviation sum, as a threshold (the test is monotone in d, so a bisection finds it).
double Texture_Threshold(int area) {
    const double scale = area * 65025.0;
    std::int64_t lo = 0, hi = static_cast<std::int64_t>(area) * area * 65025;  // textureless(hi) is false
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (Ncc_Textureless(static_cast<double>(mid) / scale, area))
            lo = mid + 1;
        else
            hi = mid;
    }
    return static_cast<double>(lo);
}

// The ring size for radius r: the smallest power of two of at least 2 r + 2 rows.
int Ring_Rows(int radius) {
    int rows = 1;
    while (rows < 2 * radius + 2) rows *= 2;
    return rows;
}

// Allocates the plan's arrays; Plan_Row and Finish_Plan fill them.
void Allocate_Plan(const PlaneSweepProblem& P, SweepPlan& plan) {
    plan.ops = Select_Row_Ops();
    const int L = std::min(P.num_levels, kMaxNccLevels);
    const std::size_t cells = static_cast<std::size_t>(P.w_o) * P.h_o;
    plan.levels = L;
    plan.level_mask.assign(cells, 0);
    plan.sum_a.assign(cells * L, 0.0);
    plan.dev_a.assign(cells * L, 0.0);
    plan.warp_lo.assign(P.h, P.w);
    plan.warp_hi.assign(P.h, -1);
    plan.all_rows.assign(P.h_o, OutputRow());
    plan.rows.reserve(P.h_o);
    for (int l = 0; l < L; ++l) {
        const int r = Ncc_Radius(l);
        plan.min_dev[l] = Texture_Threshold((2 * r + 1) * (2 * r + 1));
    }
}

// Output row y: which levels each cell can use and the reference's sums there. Rows are independent.
void Plan_Row(const PlaneSweepProblem& P, int y, SweepPlan& plan) {
    const int L = plan.levels;
    const std::size_t cells = static_cast<std::size_t>(P.w_o) * P.h_o;
    const unsigned char* ref = P.images;
    float samples[kMaxNccWindow];
    OutputRow& row = plan.all_rows[y];
    row.y = y;
    for (int x = 0; x < P.w_o; ++x) {
        const int px = P.s * x, py = P.s * y;
        const std::size_t cell = static_cast<std::size_t>(y) * P.w_o + x;
        for (int l = 0; l < L; ++l) {
            const int r = Ncc_Radius(l);
            const int area = (2 * r + 1) * (2 * r + 1);
            if (!Ncc_Level_Fits(static_cast<float>(px), static_cast<float>(py), r, P.w, P.h)) continue;
            // The texture test in the kernel's float arithmetic and order, so that both forms agree on it.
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

            plan.level_mask[cell] |= static_cast<unsigned char>(1u << l);
            plan.sum_a[l * cells + cell] = static_cast<double>(isum);
            plan.dev_a[l * cells + cell] = static_cast<double>(area * isum_sq - isum * isum);
            if (!(row.levels & (1u << l))) row.x_lo[l] = x;
            row.levels |= 1u << l;
            row.x_hi[l] = x;
            row.radius = std::max(row.radius, r);
        }
    }
}

// After every Plan_Row: the columns to warp per image row, the rows with usable cells in the order of their
// trigger rows, and the ring size. Allocates nothing (plan.rows has its capacity).
void Finish_Plan(const PlaneSweepProblem& P, SweepPlan& plan) {
    int max_radius = -1;
    for (const OutputRow& row : plan.all_rows) {
        if (!row.levels) continue;
        const int py = P.s * row.y;
        // The windows of level l read columns s x - r to s x + r of image rows py - r to py + r.
        for (int l = 0; l < plan.levels; ++l) {
            if (!(row.levels & (1u << l))) continue;
            const int r = Ncc_Radius(l);
            for (int j = py - r; j <= py + r; ++j) {
                plan.warp_lo[j] = std::min(plan.warp_lo[j], P.s * row.x_lo[l] - r);
                plan.warp_hi[j] = std::max(plan.warp_hi[j], P.s * row.x_hi[l] + r);
            }
        }
        // The windows of this row read table rows py - r - 1 (>= 0, as the level fits) to py + r.
        OutputRow kept = row;
        kept.trigger = py + row.radius;
        plan.row_first =
            plan.rows.empty() ? py - row.radius - 1 : std::min(plan.row_first, py - row.radius - 1);
        plan.row_last = std::max(plan.row_last, kept.trigger);
        max_radius = std::max(max_radius, row.radius);
        plan.rows.push_back(kept);
    }
    std::stable_sort(plan.rows.begin(), plan.rows.end(),
                     [](const OutputRow& a, const OutputRow& b) { return a.trigger < b.trigger; });
    plan.ring_rows = Ring_Rows(max_radius);
}

// Working memory of one thread, allocated once per sweep.
struct Scratch {
    std::vector<float> col_u, col_v, col_w;            // the warp's column terms
    std::vector<unsigned char> warped;                 // one warped row
    std::vector<std::uint32_t> col_b, col_bb, col_ab;  // running column sums of b, b^2, a b
    // Ring of summed-area rows: table row j in slot j & (ring_rows - 1), each of w + 1 entries (entry x sums
    // columns 0 .. x - 1).
    std::vector<std::uint32_t> sat_b, sat_bb, sat_ab;
    std::vector<double> score_sum, score_count;  // per cell of an output row, over its levels

    void Allocate(int w, int w_o, int ring_rows) {
        col_u.assign(w, 0.0f);
        col_v.assign(w, 0.0f);
        col_w.assign(w, 0.0f);
        warped.assign(w, 0);
        col_b.assign(w, 0);
        col_bb.assign(w, 0);
        col_ab.assign(w, 0);
        const std::size_t ring = static_cast<std::size_t>(ring_rows) * (w + 1);
        sat_b.assign(ring, 0);
        sat_bb.assign(ring, 0);
        sat_ab.assign(ring, 0);
        score_sum.assign(w_o, 0.0);
        score_count.assign(w_o, 0.0);
    }
};

// Adds the NCC scores of target k (quads: its quad table) for plane p to the plane's cost slice (maximum
// with what is there).
void Add_Target_Plane(const PlaneSweepProblem& P, const SweepPlan& plan, int k, const std::uint32_t* quads,
                      int p, Scratch& sc, float* cost_p) {
    const int w = P.w, w_o = P.w_o, ring_mask = plan.ring_rows - 1;
    const std::size_t cells = static_cast<std::size_t>(w_o) * P.h_o;
    const std::size_t stride = static_cast<std::size_t>(w) + 1;
    const float d_p = Plane_Depth(P.d_min, P.d_step, p);
    float H[9];
    PlaneSweep_Homography(P.cameras[k], P.cameras[0], d_p, H);
    WarpRowPlane warp;
    Prepare_Warp_Row_Plane(H, w, sc.col_u.data(), sc.col_v.data(), sc.col_w.data(), &warp);
    unsigned char* b = sc.warped.data();
    std::fill(sc.col_b.begin(), sc.col_b.end(), 0u);
    std::fill(sc.col_bb.begin(), sc.col_bb.end(), 0u);
    std::fill(sc.col_ab.begin(), sc.col_ab.end(), 0u);

    std::size_t next_row = 0;
    for (int j = plan.row_first; j <= plan.row_last; ++j) {
        // Columns no usable window reads are 0: they only enter table entries that cancel.
        const int lo = plan.warp_lo[j], hi = plan.warp_hi[j];
        if (lo > hi) {
            std::memset(b, 0, w);
        } else {
            std::memset(b, 0, lo);
            plan.ops.warp_row(warp, w, P.h, j, lo, hi, quads, b);
            std::memset(b + hi + 1, 0, w - hi - 1);
        }
        const std::size_t slot = static_cast<std::size_t>(j & ring_mask) * stride;
        plan.ops.add_table_row(P.images + static_cast<std::size_t>(j) * w, b, w, sc.col_b.data(),
                               sc.col_bb.data(), sc.col_ab.data(), &sc.sat_b[slot], &sc.sat_bb[slot],
                               &sc.sat_ab[slot]);

        for (; next_row < plan.rows.size() && plan.rows[next_row].trigger == j; ++next_row) {
            const OutputRow& row = plan.rows[next_row];
            const int py = P.s * row.y;
            const std::size_t row_cells = static_cast<std::size_t>(row.y) * w_o;
            for (int l = 0; l < plan.levels; ++l) {
                if (!(row.levels & (1u << l))) continue;
                const int r = Ncc_Radius(l);
                const std::size_t up = static_cast<std::size_t>((py - r - 1) & ring_mask) * stride;
                const std::size_t down = static_cast<std::size_t>((py + r) & ring_mask) * stride;
                LevelRow level;
                level.above[0] = &sc.sat_b[up];
                level.above[1] = &sc.sat_bb[up];
                level.above[2] = &sc.sat_ab[up];
                level.below[0] = &sc.sat_b[down];
                level.below[1] = &sc.sat_bb[down];
                level.below[2] = &sc.sat_ab[down];
                level.x_first = row.x_lo[l];
                level.x_last = row.x_hi[l];
                level.s = P.s;
                level.r = r;
                level.area = static_cast<double>((2 * r + 1) * (2 * r + 1));
                level.min_dev = plan.min_dev[l];
                level.mask = &plan.level_mask[row_cells];
                level.bit = 1u << l;
                level.sum_a = &plan.sum_a[l * cells + row_cells];
                level.dev_a = &plan.dev_a[l * cells + row_cells];
                plan.ops.score_level_row(level, sc.score_sum.data(), sc.score_count.data());
            }
            for (int x = 0; x < w_o; ++x) {
                const std::size_t cell = row_cells + x;
                if (!plan.level_mask[cell]) continue;
                const float score =
                    sc.score_count[x] > 0.0 ? static_cast<float>(sc.score_sum[x] / sc.score_count[x]) : 0.0f;
                cost_p[cell] = std::max(cost_p[cell], score);
                sc.score_sum[x] = 0.0;
                sc.score_count[x] = 0.0;
            }
        }
    }
}

// Planes per task: up to 4 (a thread reuses a target's table for that many planes), fewer when there would
// be less than 8 tasks per thread, so that the last tasks leave little waiting.
int Plane_Block(int num_planes, int threads) {
    return std::clamp(num_planes / (8 * threads), 1, 4);
}

}  // namespace

Status PlaneSweep_NCC_Fast(const PlaneSweepProblem& P, float* depth, float* score,
                           std::vector<float>* cost_out) {
    const Status checked = Check_PlaneSweep_Problem(P, depth, score);
    if (!checked) return checked;
    // The row warp indexes one image with an int.
    if (static_cast<std::int64_t>(P.w) * P.h > std::numeric_limits<int>::max())
        return Status::Error("plane sweep: images of " + std::to_string(P.w) + " x " + std::to_string(P.h) +
                             " pixels are too large for the CPU backend");
    const int n = P.num_targets + 1;
    const std::size_t cells = static_cast<std::size_t>(P.w_o) * P.h_o;
    const std::size_t volume = cells * static_cast<std::size_t>(P.num_planes);

    SweepPlan plan;
    std::unique_ptr<float[]> cost;  // each slice is zeroed by the thread that computes it
    std::vector<std::uint32_t> quads;
    std::vector<Scratch> scratch;
    const int targets = P.num_targets;
    const std::size_t image_pixels = static_cast<std::size_t>(P.w) * P.h;
    const int max_threads = std::max(1, omp_get_max_threads());
    const int block = Plane_Block(P.num_planes, max_threads);
    const int blocks = (P.num_planes + block - 1) / block;
    try {
        Allocate_Plan(P, plan);
        cost.reset(new float[volume]);
        quads.assign(image_pixels * static_cast<std::size_t>(targets), 0u);
        scratch.resize(std::min(max_threads, blocks));
        const int ring_rows = plan.levels > 0 ? Ring_Rows(Ncc_Radius(plan.levels - 1)) : 1;
        for (Scratch& sc : scratch) sc.Allocate(P.w, P.w_o, ring_rows);
    } catch (const std::bad_alloc&) {
        return Status::Error("plane sweep: not enough memory for a cost volume of " + std::to_string(volume) +
                             " floats");
    }
    if (cells > 0) {
        std::memset(depth, 0, cells * sizeof(float));
        std::memset(score, 0, cells * sizeof(float));
    }
    const TakeBestDepthThread best{P.num_targets, P.num_levels, P.w_o,   P.h_o,
                                   P.s,           P.cameras[0], P.d_min, P.d_step,
                                   P.num_planes,  cost.get(),   depth,   score};

    // The whole sweep in one parallel region that waits three times: for the plan and the targets' quad
    // tables, for the ordered rows of the plan, and for the last plane. A task is a run of consecutive planes
    // for every target in turn: its slices of the cost volume are one thread's, which reads a target's table
    // for several planes in a row. Each (target, plane) pass takes a maximum into its plane's slice, so
    // neither the order nor the thread count changes the result.
    const int threads = static_cast<int>(scratch.size());
#pragma omp parallel num_threads(threads)
    {
        Scratch& sc = scratch[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1) nowait
        for (int y = 0; y < P.h_o; ++y) Plan_Row(P, y, plan);
        const int table_rows = targets * P.h;
#pragma omp for schedule(static)
        for (int t = 0; t < table_rows; ++t) {
            const int k = 1 + t / P.h, j = t % P.h;
            Build_Texel_Quad_Row(P.images + static_cast<std::size_t>(k) * image_pixels, P.w, P.h, j,
                                 &quads[static_cast<std::size_t>(k - 1) * image_pixels +
                                        static_cast<std::size_t>(j) * P.w]);
        }
#pragma omp single
        Finish_Plan(P, plan);
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < blocks; ++b) {
            const int p0 = b * block, p1 = std::min(P.num_planes, p0 + block);
            float* slices = cost.get() + static_cast<std::size_t>(p0) * cells;
            std::fill(slices, slices + static_cast<std::size_t>(p1 - p0) * cells, 0.0f);
            if (plan.rows.empty()) continue;
            for (int k = 1; k < n; ++k)
                for (int p = p0; p < p1; ++p)
                    Add_Target_Plane(P, plan, k, &quads[static_cast<std::size_t>(k - 1) * image_pixels], p, sc,
                                     cost.get() + static_cast<std::size_t>(p) * cells);
        }
#pragma omp for schedule(dynamic, 1)
        for (int y = 0; y < P.h_o; ++y)
            for (int x = 0; x < P.w_o; ++x) best(x, y);
    }
    if (cost_out) cost_out->assign(cost.get(), cost.get() + volume);
    return Status::Ok();
}

Status Run_PlaneSweep_NCC_CUDA(int num_targets, int w, int h, const unsigned char* images,
                               const mycamera_cuda* cameras, int w_o, int h_o, int s, float* depth,
                               float* score, float d_min, float d_step, int num_planes, int num_levels) {
    const PlaneSweepProblem problem = Make_PlaneSweep_Problem(num_targets, w, h, images, cameras, w_o, h_o, s,
                                                              d_min, d_step, num_planes, num_levels);
    const Status status = PlaneSweep_NCC_Fast(problem, depth, score);
    return status ? status : Report_PlaneSweep_Failure(status, problem, depth, score);
}
