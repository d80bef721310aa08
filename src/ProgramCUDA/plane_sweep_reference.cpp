// The per-thread plane sweep on the runtime layer: one warp and one NCC launch per target and plane, then
// the best-depth launch. The CUDA build compiles this same file with nvcc (plane_sweep_cuda.cu), where it is
// also Run_PlaneSweep_NCC_CUDA.
#include <iostream>

#include "src/ProgramCUDA/plane_sweep.h"
#include "src/ProgramCUDA/plane_sweep_kernels.h"
#include "src/ProgramCUDA/plane_sweep_paths.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// Edge of the launch blocks. The kernels return for coordinates outside their grid, so image and
// grid sizes need not be multiples of 32.
constexpr int kSweepBlock = 32;

}  // namespace

// Each warp overwrites one shared image, which the NCC launch after it scores against the
// reference. The cost volume keeps the maximum over the targets, so the best-depth launch must
// wait until every target and plane is done.
Status PlaneSweep_NCC_Reference(const PlaneSweepProblem& P, float* depth, float* score,
                                std::vector<float>* cost) {
    // Must precede the size products below: a grid of 2^30 x 2^30 cells with 2^30 planes would
    // need 2^90 floats and wrap std::size_t.
    const Status checked = Check_PlaneSweep_Problem(P, depth, score);
    if (!checked) return checked;
    const int n = P.num_targets + 1;
    const std::size_t cells = static_cast<std::size_t>(P.w_o) * static_cast<std::size_t>(P.h_o);
    const std::size_t volume = cells * static_cast<std::size_t>(P.num_planes);

    DevicePrintScope print_kit;
    if (!print_kit.status) return print_kit.status;
    DeviceBuffer<float> d_depth, d_score, d_cost;
    Status st = d_depth.Allocate(cells);
    if (st) st = d_score.Allocate(cells);
    if (st) st = d_depth.Fill_Zero();
    if (st) st = d_score.Fill_Zero();
    if (!st) return st;

    PitchedImage warped;
    if (!(st = warped.Allocate(P.w, P.h))) return st;
    Texture tex_ref_img;
    std::size_t offset = 0;
    // Created once, before anything is warped: the texture reads the pitched memory itself, so
    // each NCC launch sees the latest warp.
    if (!(st = tex_ref_img.Create_2D_From_Pitched(warped.view(), FilterMode::kLinear, &offset))) return st;
    if (offset != 0) std::cout << "Error: offset is not zero " << offset << std::endl;
    if (!(st = d_cost.Allocate(volume))) return st;
    // Zero is the floor of the kernel's running maximum: a negative NCC leaves 0, as does a cell
    // with no usable level.
    if (!(st = d_cost.Fill_Zero())) return st;

    Texture tex_imgs;
    // Layer 0 is the reference, read by the NCC; layer k is target k, read by the warp.
    if (!(st = tex_imgs.Create_Layered(P.images, P.w, P.h, n, FilterMode::kLinear))) return st;

    const mycamera_cuda& ref = P.cameras[0];
    for (int k = 1; k < n; ++k) {
        // The first and last planes are never chosen but serve as parabola neighbours: with 10
        // planes the choice is 1 to 8, and refining plane 8 reads plane 9.
        for (int p = 0; p < P.num_planes; ++p) {
            const float d_p = Plane_Depth(P.d_min, P.d_step, p);
            HomographyWarpThread warp;
            PlaneSweep_Homography(P.cameras[k], ref, d_p, warp.H);
            warp.w = P.w;
            warp.h = P.h;
            warp.k = k;
            warp.warped = warped.view().data;
            warp.pitch = warped.view().pitch;
            warp.inv_depth = static_cast<float>(1.0 / static_cast<double>(d_p));
            warp.tex_imgs = tex_imgs.view();
            if (!(st = Launch_2D<kSweepBlock, kSweepBlock>(P.w, P.h, warp))) return st;

            // The dense stereo's levels get the kernel with the smaller window arrays.
            if (P.num_levels <= kStereoNccLevels) {
                // Positional initialisation: the values must follow the struct's field order,
                // since two swapped ints would still compile.
                const MultiResolutionNccThread<kStereoNccLevels> ncc{
                    P.w, P.h, P.num_levels,  P.w_o,           P.h_o,
                    P.s, p,   d_cost.data(), tex_imgs.view(), tex_ref_img.view()};
                st = Launch_2D<kSweepBlock, kSweepBlock>(P.w_o, P.h_o, ncc);
            } else {
                // The smaller kernel would silently drop the fourth level.
                const MultiResolutionNccThread<kMaxNccLevels> ncc{
                    P.w, P.h, P.num_levels,  P.w_o,           P.h_o,
                    P.s, p,   d_cost.data(), tex_imgs.view(), tex_ref_img.view()};
                st = Launch_2D<kSweepBlock, kSweepBlock>(P.w_o, P.h_o, ncc);
            }
            if (!st) return st;
        }
    }
    const TakeBestDepthThread best{P.num_targets, P.num_levels,  P.w_o,          P.h_o,
                                   P.s,           ref,           P.d_min,        P.d_step,
                                   P.num_planes,  d_cost.data(), d_depth.data(), d_score.data()};
    if (!(st = Launch_2D<kSweepBlock, kSweepBlock>(P.w_o, P.h_o, best))) return st;

    if (!(st = Device_Print_Display(std::cout, true))) return st;
    // Copied out last, so a failure in any launch leaves the caller's maps untouched.
    if (!(st = d_depth.Download(depth, cells))) return st;
    if (!(st = d_score.Download(score, cells))) return st;
    if (cost) {
        // Sized before the download. With a 16 x 12 grid, plane 1 of cell (3, 2) is at (1 * 12 +
        // 2) * 16 + 3 = 227.
        cost->assign(volume, 0.0f);
        if (!(st = d_cost.Download(cost->data(), volume))) return st;
    }
    return Status::Ok();
}

#if defined(KELVANE_BACKEND_CUDA)
Status Run_PlaneSweep_NCC_CUDA(int num_targets, int w, int h, const unsigned char* images,
                               const mycamera_cuda* cameras, int w_o, int h_o, int s, float* depth,
                               float* score, float d_min, float d_step, int num_planes, int num_levels) {
    // The callee already reports failures, so the status is passed on as it is.
    return Run_PlaneSweep_NCC_Reference(num_targets, w, h, images, cameras, w_o, h_o, s, depth, score, d_min,
                                        d_step, num_planes, num_levels);
}
#endif
