/*
 * Splits the facets that appear large in enough cameras, judged by rasterising the mesh. In each
 * cycle every camera is rendered into one reused set of maps, its facet map is added to the
 * counters, and the marked facets are then split in place, so the next cycle measures the smaller
 * pieces. The public function wraps this loop and reports exhausted memory as a failed status.
 */
#include "refine/level_passes.h"

#include <cfloat>
#include <cstddef>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "common/mesh_check.h"
#include "refine/level_inputs.h"
#include "refine/subdivide.h"
#include "src/ProgramCUDA/photometric_refinement.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

// A split turns one facet into four, so two cycles can take 2 facets to 8 and then to 32.
constexpr int kSubdivisionCycles = 2;

Status Fail(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

}  // namespace

Status Render_Camera_Maps(const TriMesh& mesh, const Camera& camera, int W, int H, CameraMaps& maps) {
    // Refused before the product below, where a negative size cast to size_t would become a huge
    // allocation.
    if (W <= 0 || H <= 0)
        return Fail("Error: Render_Camera_Maps: image size " + std::to_string(W) + " x " + std::to_string(H));
    const std::size_t pixels = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    maps.distance.assign(pixels, FLT_MAX);
    maps.facet.assign(pixels, -1);
    maps.w1.assign(pixels, -1.0f);
    maps.w2.assign(pixels, -1.0f);
    const mycamera_cuda cam = To_Device_Camera(camera);
    const Status st = TriMesh_Image_ZBuffering_CUDA(mesh.num_v, mesh.vertices.data(), mesh.num_f,
                                                    mesh.facets.data(), cam, 0, 0, W, H, maps.distance.data(),
                                                    maps.facet.data(), maps.w1.data(), maps.w2.data());
    return st;  // a failure has printed its "Error: " line
}

namespace {

Status Subdivide_Visible(TriMesh& mesh, const std::vector<Camera>& cameraList, int W, int H) {
    // Comes first because Mark_Facets_To_Divide uses the facet corners as vertex indices without
    // checking them.
    if (Status st = Check_TriMesh(mesh, "Subdivide_Visible_Facets"); !st) return st;
    CameraMaps maps;
    std::vector<int> pixel_count, camera_count;
    std::vector<bool> facet_divide_indicator;
    for (int r = 0; r < kSubdivisionCycles; ++r) {
        // Both counters start afresh in each cycle: the split has changed the number of facets,
        // and Add_Camera_Coverage only ever increases camera_count.
        pixel_count.assign(mesh.num_f, 0);
        camera_count.assign(mesh.num_f, 0);
        // One camera at a time: the counts need only the current facet map.
        if (mesh.num_f > 0)
            for (const Camera& camera : cameraList) {
                if (Status st = Render_Camera_Maps(mesh, camera, W, H, maps); !st) return st;
                Add_Camera_Coverage(maps.facet.data(), maps.facet.size(), pixel_count, camera_count);
            }
        const int marked = Mark_Facets_To_Divide(mesh, camera_count, facet_divide_indicator);
        // With nothing marked the mesh stays as it is, and another cycle would only measure the
        // same facets again.
        if (mesh.num_f == 0 || marked == 0) {
            std::cout << "stop dividing" << std::endl;
            return Status::Ok();
        }
        std::cout << "subdividing at level " << r << " : " << marked << " facets" << std::endl;
        // The mesh is changed in place, so a failure in the second cycle returns with the split of
        // the first already made.
        if (Status st = Subdivide_Facets(mesh, facet_divide_indicator); !st) return st;
    }
    return Status::Ok();
}

}  // namespace

Status Subdivide_Visible_Facets(TriMesh& mesh, const std::vector<Camera>& cameraList, int W, int H) {
    // The line is made before the work: printing and returning it needs no memory of its own.
    std::string line = "Error: not enough memory for the subdivision";
    try {
        return Subdivide_Visible(mesh, cameraList, W, H);
    } catch (const std::bad_alloc&) {
        std::cout << line << std::endl;
        return Status::Error(std::move(line));
    }
}
