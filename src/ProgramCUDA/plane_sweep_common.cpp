// Argument checks and failure reporting shared by every form of the plane sweep.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>

#include "src/ProgramCUDA/plane_sweep.h"
#include "src/ProgramCUDA/plane_sweep_kernels.h"
#include "src/ProgramCUDA/plane_sweep_paths.h"

PlaneSweepProblem Make_PlaneSweep_Problem(int num_targets, int w, int h, const unsigned char* images,
                                          const mycamera_cuda* cameras, int w_o, int h_o, int s, float d_min,
                                          float d_step, int num_planes, int num_levels) {
    // Images and cameras are kept as pointers, so the caller's arrays must outlive the sweep.
    // Nothing is validated here; Check_PlaneSweep_Problem does that on the finished record.
    PlaneSweepProblem p;
    p.num_targets = num_targets;
    p.w = w;
    p.h = h;
    p.images = images;
    p.cameras = cameras;
    p.w_o = w_o;
    p.h_o = h_o;
    p.s = s;
    p.d_min = d_min;
    p.d_step = d_step;
    p.num_planes = num_planes;
    p.num_levels = num_levels;
    return p;
}

namespace {

// a * b * c fits in a size_t of elements of elem bytes.
bool Product_Fits(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t elem) {
    // Dividing the limit instead of multiplying the factors keeps the test itself from wrapping.
    // With a 64-bit size_t and 4-byte elements the limit is 2^62 - 1, so a = b = 2^31 is refused
    // because limit / b is 2^31 - 1.
    const std::uint64_t limit = std::numeric_limits<std::size_t>::max() / elem;
    // Must come before the divisions by b and c below.
    if (a == 0 || b == 0 || c == 0) return true;
    if (a > limit / b) return false;
    return a * b <= limit / c;
}

}  // namespace

// Returns the first violated condition. The sign checks come first because the size checks further
// down cast these values to unsigned, where a negative number would turn huge. Messages carry no
// "Error: " prefix, which Report_PlaneSweep_Failure adds.
Status Check_PlaneSweep_Problem(const PlaneSweepProblem& p, const float* depth, const float* score) {
    const std::string what = "plane sweep: ";
    if (p.num_targets < 0)
        return Status::Error(what + "negative number of targets " + std::to_string(p.num_targets));
    if (p.w <= 0 || p.h <= 0)
        return Status::Error(what + "image size " + std::to_string(p.w) + " x " + std::to_string(p.h));
    if (p.w_o < 0 || p.h_o < 0)
        return Status::Error(what + "output size " + std::to_string(p.w_o) + " x " + std::to_string(p.h_o));
    if (p.s < 1)
        return Status::Error(what + "output scale " + std::to_string(p.s) + ", at least 1 is needed");
    // Pixel positions s * x and s * y are formed in int, so the product is tested in 64 bits: s =
    // 4 with w_o = 600000000 gives 2400000000, above 2147483647.
    if (static_cast<std::int64_t>(p.s) * p.w_o > std::numeric_limits<int>::max() ||
        static_cast<std::int64_t>(p.s) * p.h_o > std::numeric_limits<int>::max())
        return Status::Error(what + "output grid too large for its scale");
    if (p.num_planes < 3)
        return Status::Error(what + std::to_string(p.num_planes) + " planes, at least 3 are needed");
    // The limit matches the fixed per-level arrays of the fast sweep. Zero levels is accepted and
    // leaves every cell without a usable window.
    if (p.num_levels < 0 || p.num_levels > kMaxNccLevels)
        return Status::Error(what + std::to_string(p.num_levels) + " NCC levels, 0 to " +
                             std::to_string(kMaxNccLevels) + " are supported");
    if (!std::isfinite(p.d_min) || !std::isfinite(p.d_step))
        return Status::Error(what + "depth range is not finite");
    if (!p.images || !p.cameras) return Status::Error(what + "no images or no cameras");
    // An empty grid writes no cells, so null maps are accepted for it.
    if ((p.w_o > 0 && p.h_o > 0) && (!depth || !score)) return Status::Error(what + "no output maps");
    // Widened before adding 1, so 2147483647 targets give 2147483648 without overflow and are then
    // refused below; the sweep holds this count in an int.
    const std::uint64_t n = static_cast<std::uint64_t>(p.num_targets) + 1;
    if (!Product_Fits(n, static_cast<std::uint64_t>(p.w), static_cast<std::uint64_t>(p.h), 1) ||
        n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return Status::Error(what + "image stack too large");
    // One float per plane and output cell.
    if (!Product_Fits(static_cast<std::uint64_t>(p.num_planes), static_cast<std::uint64_t>(p.w_o),
                      static_cast<std::uint64_t>(p.h_o), sizeof(float)))
        return Status::Error(what + "cost volume too large");
    return Status::Ok();
}

Status Report_PlaneSweep_Failure(const Status& status, const PlaneSweepProblem& p, float* depth,
                                 float* score) {
    const Status failed = Status::Error("Error: " + status.message);
    std::cout << failed.message << std::endl;
    // The problem may be one that failed its checks, so a negative size must be ruled out before
    // the cast to size_t, and either map may be null.
    if (p.w_o > 0 && p.h_o > 0) {
        const std::size_t cells = static_cast<std::size_t>(p.w_o) * static_cast<std::size_t>(p.h_o);
        if (depth) std::memset(depth, 0, cells * sizeof(float));
        if (score) std::memset(score, 0, cells * sizeof(float));
    }
    return failed;
}

Status Run_PlaneSweep_NCC_Reference(int num_targets, int w, int h, const unsigned char* images,
                                    const mycamera_cuda* cameras, int w_o, int h_o, int s, float* depth,
                                    float* score, float d_min, float d_step, int num_planes, int num_levels) {
    const PlaneSweepProblem problem = Make_PlaneSweep_Problem(num_targets, w, h, images, cameras, w_o, h_o, s,
                                                              d_min, d_step, num_planes, num_levels);
    // A success is returned as is and prints nothing.
    const Status status = PlaneSweep_NCC_Reference(problem, depth, score);
    return status ? status : Report_PlaneSweep_Failure(status, problem, depth, score);
}
