// Plane-sweep stereo with multi-resolution NCC for one reference image and its targets.
#pragma once

#include "common/status.h"
#include "src/ProgramCUDA/device.h"

// images: (num_targets + 1) grey images of w x h bytes, concatenated, the reference first.
// cameras: num_targets + 1 records in the reference frame (camera 0 has R = I, t = 0).
// Output cell (x, y) of the w_o x h_o maps stands for image pixel (s x, s y); depth is the distance along the
// cell's viewing ray, score the NCC of the chosen plane. Planes at d_min + p * d_step, p = 0 .. num_planes
// - 1.
// Fails when the arguments are inconsistent or the memory the sweep needs is not available: the "Error: "
// line that is printed is the status message, and both maps are set to 0 (where the grid size allows it) so
// that no stale values remain in them.
Status Run_PlaneSweep_NCC_CUDA(int num_targets, int w, int h, const unsigned char* images,
                               const mycamera_cuda* cameras, int w_o, int h_o, int s, float* depth,
                               float* score, float d_min, float d_step, int num_planes, int num_levels);
