// The two forms of the plane sweep of plane_sweep.h, and what they share.
//
//  - The per-thread form (PlaneSweep_NCC_Reference) runs the kernels of plane_sweep_kernels.h on the
//    runtime layer, one launch per target and plane; it is the CUDA backend's sweep and the reference.
//  - The fast form (PlaneSweep_NCC_Fast, CPU backend only) computes the same cost volume with exact integer
//    window sums and gives the same result up to float rounding of the scores; the CPU backend's
//    Run_PlaneSweep_NCC_CUDA runs it.
#pragma once

#include <vector>

#include "common/status.h"
#include "src/ProgramCUDA/device.h"

// The arguments of one sweep, as Run_PlaneSweep_NCC_CUDA takes them.
struct PlaneSweepProblem {
    int num_targets = 0;
    int w = 0, h = 0;
    const unsigned char* images = nullptr;   // num_targets + 1 images of w x h bytes, reference first
    const mycamera_cuda* cameras = nullptr;  // num_targets + 1 records in the reference frame
    int w_o = 0, h_o = 0, s = 1;             // output grid; cell (x, y) is image pixel (s x, s y)
    float d_min = 0.0f, d_step = 0.0f;       // plane p at depth d_min + p d_step
    int num_planes = 0;                      // at least 3
    int num_levels = 0;                      // 0 .. kMaxNccLevels
};

PlaneSweepProblem Make_PlaneSweep_Problem(int num_targets, int w, int h, const unsigned char* images,
                                          const mycamera_cuda* cameras, int w_o, int h_o, int s, float d_min,
                                          float d_step, int num_planes, int num_levels);

// Ok when the sweep can run: sizes, counts and pointers usable, every buffer size representable.
Status Check_PlaneSweep_Problem(const PlaneSweepProblem& problem, const float* depth, const float* score);

// depth and score receive the w_o x h_o maps. cost, when given, receives the cost volume (num_planes
// slices of h_o rows of w_o floats). On a failure the outputs are left unchanged.
Status PlaneSweep_NCC_Reference(const PlaneSweepProblem& problem, float* depth, float* score,
                                std::vector<float>* cost = nullptr);
#if !defined(KELVANE_BACKEND_CUDA)
Status PlaneSweep_NCC_Fast(const PlaneSweepProblem& problem, float* depth, float* score,
                           std::vector<float>* cost = nullptr);
#endif

// The per-thread form with the arguments and the failure reporting of Run_PlaneSweep_NCC_CUDA.
Status Run_PlaneSweep_NCC_Reference(int num_targets, int w, int h, const unsigned char* images,
                                    const mycamera_cuda* cameras, int w_o, int h_o, int s, float* depth,
                                    float* score, float d_min, float d_step, int num_planes, int num_levels);

// What Run_PlaneSweep_NCC_CUDA does with a failure of one of the forms: prints "Error: " and the message,
// sets both maps to 0 (where the grid size allows it), and returns the failure with the printed line as its
// message.
Status Report_PlaneSweep_Failure(const Status& status, const PlaneSweepProblem& problem, float* depth,
                                 float* score);
