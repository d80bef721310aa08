// Calls every entry point of the CUDA backend once on a tiny problem and checks what comes back: the first
// thing to run on a machine with a GPU. Every build links it, which checks that the backend links; in a build
// of the CUDA backend CTest runs it, and on a machine without a GPU it stops with "Error: no CUDA device ..."
// (the test then counts as skipped). Exit status 0 when every check passed, 1 otherwise.
#include <cfloat>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "src/ProgramCUDA/fill.h"
#include "src/ProgramCUDA/photometric_refinement.h"
#include "src/ProgramCUDA/plane_sweep.h"
#include "src/ProgramCUDA/plane_sweep_paths.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// The device side of the atomics and of the texture fetches: every thread reads texel centres of a layered
// and of a 2D texture and takes the minimum of the sum into both atomic cells.
struct AtomicsAndFetchThread {
    int n;
    float* distance;
    unsigned long long* key;
    TextureView layered, tex;
    KV_HOST_DEVICE void operator()(int i) const {
        if (i < 0 || i >= n) return;
        const float value = Tex2D_Layered(layered, i + 0.5f, 0.5f, 1) + Tex2D(tex, 0.5f, i + 0.5f);
        float_Atomic_Assign_If_Smaller(distance, value);
        DistanceFacet_Atomic_Min(reinterpret_cast<std::uint64_t*>(key), Pack_Distance_Facet(value, i));
        if (i == 0) KV_DEVICE_PRINTF("value %f\n", value);
        if (i == 1) KV_DEVICE_PRINTF("no arguments\n");
    }
};

// Prints a failed step; true when it succeeded.
bool Passed(const Status& st) {
    if (!st) std::cout << "Error: " << st.message << std::endl;
    return st.ok;
}

// Prints a wrong result; true when the result is right.
bool Check(bool right, const std::string& what) {
    if (!right) std::cout << "Error: wrong result: " << what << std::endl;
    return right;
}

}  // namespace

int main() {
    if (!Passed(Select_And_Reset_Device(0))) return 1;
    std::size_t free_bytes = 0, total_bytes = 0;
    Query_Device_Memory(&free_bytes, &total_bytes);
    Print_Device_Memory_Line(std::cout, kMemoryBeforeAllocating);
    if (!Passed(Device_Print_Init())) return 1;

    DeviceBuffer<int> ints;
    DeviceBuffer<float> floats;
    if (!Passed(ints.Allocate(1000)) || !Passed(floats.Allocate(1000))) return 1;
    if (!Passed(Set_IntArray(1000, ints.data(), -1)) || !Passed(Set_FloatArray(1000, floats.data(), 0.5f)))
        return 1;
    std::vector<int> hi(1000);
    std::vector<float> hf(1000);
    if (!Passed(ints.Download(hi.data(), hi.size())) || !Passed(floats.Download(hf.data(), hf.size())))
        return 1;
    bool right = true;
    for (int i = 0; i < 1000; ++i) right = right && hi[i] == -1 && hf[i] == 0.5f;
    bool ok = Check(right, "the fill kernels");

    std::vector<unsigned char> stack(3 * 16 * 16, 128);
    const std::vector<unsigned char> grey(16 * 16, 64);
    Texture layered, tex, tex_pitched;
    if (!Passed(layered.Create_Layered(stack.data(), 16, 16, 3, FilterMode::kLinear))) return 1;
    if (!Passed(tex.Create_2D(grey.data(), 16, 16, 16, FilterMode::kLinear))) return 1;
    PitchedImage warped;
    if (!Passed(warped.Allocate(16, 16))) return 1;
    std::size_t offset = 0;
    if (!Passed(tex_pitched.Create_2D_From_Pitched(warped.view(), FilterMode::kLinear, &offset))) return 1;
    ok = Check(offset == 0, "pitched image offset " + std::to_string(offset)) && ok;

    DeviceBuffer<float> minimum;
    DeviceBuffer<unsigned long long> keys;
    const float start = 1.0f;
    const unsigned long long empty = Pack_Distance_Facet(FLT_MAX, -1);
    if (!Passed(minimum.Allocate(1)) || !Passed(minimum.Upload(&start, 1))) return 1;
    if (!Passed(keys.Allocate(1)) || !Passed(keys.Upload(&empty, 1))) return 1;
    if (!Passed(Launch_1D(
            16, AtomicsAndFetchThread{16, minimum.data(), keys.data(), layered.view(), tex.view()})))
        return 1;
    if (!Passed(Device_Synchronize())) return 1;
    float min_value = 0.0f;
    unsigned long long key = 0;
    if (!Passed(minimum.Download(&min_value, 1)) || !Passed(keys.Download(&key, 1))) return 1;
    // Texel centres read the texels exactly: 128/255 + 64/255 for every thread; of equal keys the highest
    // facet (thread) index wins.
    const float expected = 128.0f / 255.0f + 64.0f / 255.0f;
    ok = Check(std::fabs(min_value - expected) < 1e-6f,
               "texture fetch and atomic minimum " + std::to_string(min_value)) &&
         ok;
    ok = Check(std::fabs(Unpack_Distance(key) - expected) < 1e-6f && Unpack_Facet(key) == 15,
               "packed distance and facet minimum, facet " + std::to_string(Unpack_Facet(key))) &&
         ok;

    std::vector<mycamera_cuda> cameras(3);
    Camera cam;
    cam.fx = cam.fy = 20.0;
    cam.cx = cam.cy = 7.5;
    Update_Intrinsics(cam);
    const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {0, 0, 0};
    Set_Pose(cam, R, t);
    for (mycamera_cuda& c : cameras) c = To_Device_Camera(cam);
    // Uniform images: every window is textureless, so every score is 0 and every depth lies in the range.
    std::vector<float> depth(16, -1.0f), score(16, -1.0f);
    const PlaneSweepProblem sweep =
        Make_PlaneSweep_Problem(2, 16, 16, stack.data(), cameras.data(), 4, 4, 4, 1.0f, 0.1f, 10, 3);
    if (!Passed(PlaneSweep_NCC_Reference(sweep, depth.data(), score.data()))) return 1;
    right = true;
    for (int c = 0; c < 16; ++c) right = right && score[c] == 0.0f && depth[c] >= 1.0f && depth[c] < 3.0f;
    ok = Check(right, "plane sweep of uniform images") && ok;
    // A failed sweep has printed its own "Error: " line.
    if (!Run_PlaneSweep_NCC_CUDA(2, 16, 16, stack.data(), cameras.data(), 4, 4, 4, depth.data(), score.data(),
                                 1.0f, 0.1f, 10, 3))
        return 1;

    // The rasteriser and the refinement on one facet seen by two cameras. The rasteriser leaves out facets
    // within 10 pixels of the window border, so it draws into a 64 x 64 window, where the facet spans
    // pixels 16 to 47.
    const std::vector<float> vertices = {-0.2f, -0.2f, 1.0f, -0.2f, 0.2f, 1.0f, 0.2f, -0.2f, 1.0f};
    const std::vector<int> facets = {0, 1, 2}, valences = {1, 2, 0, 2, 0, 1}, num_valences = {2, 2, 2},
                           offsets = {0, 2, 4};
    Camera wide = cam;
    wide.fx = wide.fy = 80.0;
    wide.cx = wide.cy = 31.5;
    Update_Intrinsics(wide);
    Set_Pose(wide, R, t);
    std::vector<float> distance(64 * 64, FLT_MAX), w1(64 * 64, -1.0f), w2(64 * 64, -1.0f), refined = vertices;
    std::vector<int> facet(64 * 64, -1);
    const std::vector<unsigned char> pairs = {0, 1, 1, 0};
    if (!Passed(TriMesh_Image_ZBuffering_CUDA(3, vertices.data(), 1, facets.data(), To_Device_Camera(wide), 0,
                                              0, 64, 64, distance.data(), facet.data(), w1.data(),
                                              w2.data())))
        return 1;
    int drawn = 0;
    right = true;
    for (std::size_t p = 0; p < distance.size(); ++p) {
        if (distance[p] == FLT_MAX) continue;
        ++drawn;
        right = right && distance[p] >= 1.0f && distance[p] < 1.1f && facet[p] >= -1 && facet[p] <= 0;
    }
    ok = Check(right && drawn > 0, "rasteriser, " + std::to_string(drawn) + " pixels drawn") && ok;
    // Two views of the facet, 5 cm apart, over a texture, so that every refinement kernel has work.
    Camera shifted = wide;
    const double t_shifted[3] = {0.05, 0, 0};
    Set_Pose(shifted, R, t_shifted);
    const std::vector<mycamera_cuda> views = {To_Device_Camera(wide), To_Device_Camera(shifted)};
    std::vector<unsigned char> textured(2 * 64 * 64);
    for (std::size_t p = 0; p < textured.size(); ++p)
        textured[p] = static_cast<unsigned char>((p % 64) * 7 + (p / 64 % 64) * 13);
    if (!Passed(Integrated_TriMesh_Photometric_Refinement_CUDA(
            3, refined.data(), 1, facets.data(), 6, valences.data(), num_valences.data(), offsets.data(), 2,
            64, 64, views.data(), textured.data(), 2, pairs.data(), true)))
        return 1;
    right = true;
    for (float v : refined) right = right && std::isfinite(v);
    ok = Check(right, "refined vertices") && ok;

    if (!Passed(Device_Print_Display(std::cout, true))) return 1;
    Device_Print_End();
    Print_Device_Memory_Line(std::cout, kMemoryAfterFree);
    if (!ok) return 1;
    std::cout << "CUDA backend: every check passed" << std::endl;
    return 0;
}
