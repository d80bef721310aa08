/*
 * Packs a mesh, its cameras and its images into contiguous arrays and hands them to the
 * photometric refinement, which works on the mesh's own vertex array. The inputs are checked first
 * and the mesh is written only after that, so a refused call leaves it alone. The public function
 * wraps this work and turns a failed allocation into a failed status.
 */
#include "refine/level_passes.h"

#include <cstddef>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <utility>

#include "common/mesh_check.h"
#include "refine/level_inputs.h"
#include "src/ProgramCUDA/photometric_refinement.h"
#include "src/ProgramCUDA/runtime.h"

namespace {

Status Fail(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

Status Refine_At_Level(TriMesh& mesh, const std::vector<Camera>& cameraList,
                       const std::vector<cv::Mat>& imgList,
                       const std::vector<std::vector<int>>& image_neighbors, int iterations,
                       bool first_order_smoothing, bool shape_keeping, const Box3* scene_box) {
    if (imgList.empty()) return Fail("Error: imgList.size() <= 0");
    if (cameraList.size() != imgList.size()) return Fail("Error: cameraList.size() != imgList.size()");
    const int W = imgList[0].cols, H = imgList[0].rows;
    bool usable = true;
    // The loop does not stop at the first bad image, so each one gets its own line. The first
    // image sets the size for the rest.
    for (const cv::Mat& img : imgList) {
        if (img.cols != W || img.rows != H) {
            std::cout << "Error: current version does not support image with different size" << std::endl;
            usable = false;
        } else if (img.type() != CV_8UC1) {
            std::cout << "Error: Refine_TriMesh_At_Level: an image is not 8-bit grey" << std::endl;
            usable = false;
        }
    }
    if (!usable || W <= 0 || H <= 0) return Status::Error("Refine_TriMesh_At_Level: unusable level images");
    if (Status st = Check_TriMesh(mesh, "Refine_TriMesh_At_Level"); !st) return st;

    const int n = static_cast<int>(cameraList.size());
    const std::size_t P = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    std::vector<mycamera_cuda> cameras(n);
    for (int i = 0; i < n; ++i) cameras[i] = To_Device_Camera(cameraList[i]);
    std::vector<unsigned char> images(P * n);
    // Copied row by row because a cv::Mat may have padding between its rows while the packed
    // buffer has none: pixel (u, v) of image i lands at i * P + v * W + u. The type check above
    // makes W pixels exactly W bytes.
    for (int i = 0; i < n; ++i)
        for (int row = 0; row < H; ++row)
            std::memcpy(&images[i * P + static_cast<std::size_t>(row) * W], imgList[i].ptr(row), W);

    // Must come before flattening, since the lists have to match the current facets, which a
    // subdivision may have changed.
    Compute_Valences(mesh);
    const FlatValences flat = Flatten_Valences(mesh);
    const std::vector<unsigned char> pair_mask = Build_Image_Pair_Mask(image_neighbors, n);
    // Interleaved by axis: min and max of axis 0, then of axis 1, then of axis 2. Without a scene
    // box a null pointer is passed below, not these zeros.
    float box[6] = {};
    if (scene_box)
        for (int a = 0; a < 3; ++a) {
            box[2 * a] = static_cast<float>(scene_box->min[a]);
            box[2 * a + 1] = static_cast<float>(scene_box->max[a]);
        }

    const Status st = Integrated_TriMesh_Photometric_Refinement_CUDA(
        mesh.num_v, mesh.vertices.data(), mesh.num_f, mesh.facets.data(), static_cast<int>(flat.list.size()),
        flat.list.data(), flat.counts.data(), flat.offsets.data(), n, W, H, cameras.data(), images.data(),
        iterations, pair_mask.data(), first_order_smoothing, shape_keeping, scene_box ? box : nullptr);
    if (!st) return st;  // the refinement has printed its "Error: " line
    Compute_Valences(mesh);
    return Status::Ok();
}

}  // namespace

Status Refine_TriMesh_At_Level(TriMesh& mesh, const std::vector<Camera>& cameraList,
                               const std::vector<cv::Mat>& imgList,
                               const std::vector<std::vector<int>>& image_neighbors, int iterations,
                               bool first_order_smoothing, bool shape_keeping, const Box3* scene_box) {
    // The line is made before the work: printing and returning it needs no memory of its own.
    std::string line = "Error: not enough memory for the refinement of the level";
    // The working buffers are local to Refine_At_Level, so unwinding has released them before the
    // handler runs. Other exception types pass through to the caller.
    try {
        return Refine_At_Level(mesh, cameraList, imgList, image_neighbors, iterations, first_order_smoothing,
                               shape_keeping, scene_box);
    } catch (const std::bad_alloc&) {
        std::cout << line << std::endl;
        return Status::Error(std::move(line));
    }
}
