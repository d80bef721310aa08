// The host rasteriser: one mesh, one camera, host maps in and out. The CUDA build compiles this same file
// with nvcc (zbuffer_cuda.cu).
#include <cstdint>
#include <iostream>
#include <vector>

#include "src/ProgramCUDA/photometric_refinement.h"
#include "src/ProgramCUDA/refinement_checks.h"
#include "src/ProgramCUDA/refinement_threads.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// The maps are both input and output: their contents seed the launch, and they are written only
// after every download has succeeded, so an error return leaves them as they came in.
Status ZBuffer_Maps(int num_v, const float* vertices, int num_f, const int* facets,
                    const mycamera_cuda& camera, int ox, int oy, int w, int h, float* distance, int* facet,
                    float* w1, float* w2) {
    const std::string what = "z-buffer";
    Status st = Check_Mesh_Arrays(what, num_v, vertices, num_f, facets);
    std::size_t pixels = 0;
    if (st) st = Check_Image_Size(what, w, h, &pixels);
    if (st && (!distance || !facet || !w1 || !w2)) st = Status::Error(what + ": no maps");
    if (!st) return st;

    DevicePrintScope print_kit;
    if (!print_kit.status) return print_kit.status;
    std::vector<std::uint64_t> keys(pixels);
    // Each pixel's distance and facet travel as one 64-bit key, so the launch starts from the
    // caller's depths rather than an empty buffer. Facet values below -1 are packed as -1; an
    // incoming -5 is not kept.
    for (std::size_t p = 0; p < pixels; ++p)
        keys[p] = Pack_Distance_Facet(distance[p], facet[p] < -1 ? -1 : facet[p]);

    DeviceBuffer<float> d_vertices, d_w1, d_w2;
    DeviceBuffer<int> d_facets;
    DeviceBuffer<std::uint64_t> d_keys;
    // The cast comes before the product because 3 * num_v would overflow int above 715,827,882
    // vertices.
    if (st) st = d_vertices.Allocate(3 * static_cast<std::size_t>(num_v));
    if (st) st = d_facets.Allocate(3 * static_cast<std::size_t>(num_f));
    if (st) st = d_keys.Allocate(pixels);
    if (st) st = d_w1.Allocate(pixels);
    if (st) st = d_w2.Allocate(pixels);
    if (st) st = d_vertices.Upload(vertices, d_vertices.size());
    if (st) st = d_facets.Upload(facets, d_facets.size());
    if (st) st = d_keys.Upload(keys.data(), pixels);
    // The weights go up too, so a pixel the launch does not write comes back with the caller's
    // values.
    if (st) st = d_w1.Upload(w1, pixels);
    if (st) st = d_w2.Upload(w2, pixels);
    if (!st) return st;

    st = Launch_ZBuffer(num_v, d_vertices.data(), num_f, d_facets.data(), camera, ox, oy, w, h, d_keys.data(),
                        d_w1.data(), d_w2.data());
    // Runs even when the launch failed, so kernel output is still shown; the launch's own error
    // takes precedence over a display error.
    const Status shown = Device_Print_Display(std::cout, true);
    if (st) st = shown;
    if (!st) return st;

    // Weights land in temporaries, since a failure of the second download must not leave w1
    // replaced and w2 old.
    std::vector<float> out_w1(pixels), out_w2(pixels);
    if (st) st = d_keys.Download(keys.data(), pixels);
    if (st) st = d_w1.Download(out_w1.data(), pixels);
    if (st) st = d_w2.Download(out_w2.data(), pixels);
    if (!st) return st;
    for (std::size_t p = 0; p < pixels; ++p) {
        distance[p] = Unpack_Distance(keys[p]);
        facet[p] = Unpack_Facet(keys[p]);
        w1[p] = out_w1[p];
        w2[p] = out_w2[p];
    }
    return Status::Ok();
}

}  // namespace

Status TriMesh_Image_ZBuffering_CUDA(int num_v, const float* vertices, int num_f, const int* facets,
                                     const mycamera_cuda& camera, int ox, int oy, int w, int h,
                                     float* distance, int* facet, float* w1, float* w2) {
    Status st = ZBuffer_Maps(num_v, vertices, num_f, facets, camera, ox, oy, w, h, distance, facet, w1, w2);
    // The prefixed message is both printed and returned, so a caller that prints it again repeats
    // it.
    if (!st) {
        st.message = "Error: " + st.message;
        std::cout << st.message << std::endl;
    }
    return st;
}
