// Calls every entry point of the CUDA backend once on a tiny problem, so that the build checks that the
// backend links. It needs a GPU to run and no test runs it.
#include <cstdio>
#include <iostream>
#include <vector>

#include "src/ProgramCUDA/fill.h"
#include "src/ProgramCUDA/photometric_refinement.h"
#include "src/ProgramCUDA/plane_sweep.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// Compiles the device side of the atomics and of the texture fetches.
struct AtomicsAndFetchThread {
    int n;
    float* distance;
    unsigned long long* key;
    TextureView tex;
    KV_HOST_DEVICE void operator()(int i) const {
        if (i < 0 || i >= n) return;
        const float value = Tex2D_Layered(tex, i + 0.5f, 0.5f, 1) + Tex2D(tex, 0.5f, i + 0.5f);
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

    std::vector<unsigned char> stack(3 * 16 * 16, 128);
    Texture layered;
    if (!Passed(layered.Create_Layered(stack.data(), 16, 16, 3, FilterMode::kLinear))) return 1;
    PitchedImage warped;
    if (!Passed(warped.Allocate(16, 16))) return 1;
    Texture tex;
    std::size_t offset = 0;
    if (!Passed(tex.Create_2D_From_Pitched(warped.view(), FilterMode::kLinear, &offset))) return 1;

    DeviceBuffer<unsigned long long> keys;
    if (!Passed(keys.Allocate(1))) return 1;
    if (!Passed(Launch_1D(16, AtomicsAndFetchThread{16, floats.data(), keys.data(), layered.view()}))) return 1;
    if (!Passed(Device_Synchronize())) return 1;

    std::vector<mycamera_cuda> cameras(3);
    Camera cam;
    cam.fx = cam.fy = 20.0;
    cam.cx = cam.cy = 7.5;
    Update_Intrinsics(cam);
    const double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, t[3] = {0, 0, 0};
    Set_Pose(cam, R, t);
    for (mycamera_cuda& c : cameras) c = To_Device_Camera(cam);
    std::vector<float> depth(16), score(16);
    Run_PlaneSweep_NCC_CUDA(2, 16, 16, stack.data(), cameras.data(), 4, 4, 4, depth.data(), score.data(),
                            1.0f, 0.1f, 10, 3);

    // The rasteriser and the refinement on one facet seen by two cameras.
    const std::vector<float> vertices = {-0.2f, -0.2f, 1.0f, -0.2f, 0.2f, 1.0f, 0.2f, -0.2f, 1.0f};
    const std::vector<int> facets = {0, 1, 2}, valences = {1, 2, 0, 2, 0, 1}, num_valences = {2, 2, 2},
                           offsets = {0, 2, 4};
    std::vector<float> distance(256, 3.4e38f), w1(256, -1.0f), w2(256, -1.0f), refined = vertices;
    std::vector<int> facet(256, -1);
    const std::vector<unsigned char> pairs = {0, 1, 1, 0};
    TriMesh_Image_ZBuffering_CUDA(3, vertices.data(), 1, facets.data(), cameras[0], 0, 0, 16, 16, distance.data(),
                                  facet.data(), w1.data(), w2.data());
    Integrated_TriMesh_Photometric_Refinement_CUDA(3, refined.data(), 1, facets.data(), 6, valences.data(),
                                                   num_valences.data(), offsets.data(), 2, 16, 16, cameras.data(),
                                                   stack.data(), 2, pairs.data(), true);

    if (!Passed(Device_Print_Display(std::cout, true))) return 1;
    Device_Print_End();
    Print_Device_Memory_Line(std::cout, kMemoryAfterFree);
    std::printf("%d %g\n", hi[999], hf[999]);
    return 0;
}
