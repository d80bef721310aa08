#include "refine/refine_driver.h"

#include <cmath>
#include <iostream>

#include "common/device_setup.h"
#include "common/image_resample.h"
#include "common/mesh_cleanup.h"
#include "common/output_checks.h"
#include "common/ply.h"
#include "common/program_timer.h"
#include "common/trimesh.h"
#include "refine/input_checks.h"
#include "refine/level_passes.h"

namespace {

Status Fail(const std::string& message) {
    std::cout << message << std::endl;
    return Status::Error(message);
}

}  // namespace

float Level_Scale(int level) {
    float s = 1.0f;
    for (int i = 0; i < level; ++i) s *= 0.5f;
    return s;
}

ParseOutcome Parse_Refine_Command_Line(int argc, const char* const* argv, RefineOptions& options) {
    std::vector<const char*> args;
    std::vector<std::string> values;
    std::vector<bool> given;
    if (!Split_Named_Options(argc, argv, {"--quality"}, args, values, given)) return ParseOutcome::kUsage;
    if (given[0] && !Parse_Quality(values[0], options.quality)) return ParseOutcome::kUsage;
    const int n = static_cast<int>(args.size());
    if (n < 4) return ParseOutcome::kUsage;
    options.scene_path = args[1];
    options.initial_ply_path = args[2];
    options.refined_ply_path = args[3];
    options.device_index = Int_Argument(n, args.data(), 4, 0);
    options.level_of_details = Int_Argument(n, args.data(), 5, 0);
    return ParseOutcome::kRun;
}

void Print_Refine_Paths(const RefineOptions& options) {
    std::cout << "PathSFM: " << options.scene_path << std::endl;
    std::cout << "PathInitPLY: " << options.initial_ply_path << std::endl;
    std::cout << "PathRefinedPLY: " << options.refined_ply_path << std::endl;
}

bool Level_Of_Details_In_Range(int level_of_details) {
    return level_of_details >= 0 && level_of_details <= 2;
}

void Equalise_Image_Sizes(Scene& scene) {
    if (scene.imgList.empty()) return;
    const int w = scene.imgList[0].cols, h = scene.imgList[0].rows;
    for (std::size_t i = 1; i < scene.imgList.size() && i < scene.cameraList.size(); ++i) {
        cv::Mat& img = scene.imgList[i];
        if (img.cols == w && img.rows == h) continue;
        std::cout << "Error: current version does not support image with different size" << std::endl;
        cv::Mat resampled;
        Resample_To_Size(img, scene.cameraList[i], w, h, resampled);
        img = resampled;
    }
}

Status Make_Level_Inputs(const Scene& scene, float s, bool aligned_level_images, std::vector<Camera>& cameras,
                         std::vector<cv::Mat>& images) {
    cameras = scene.cameraList;
    for (Camera& cam : cameras) Scale_Camera(cam, s);
    images.assign(scene.imgList.size(), cv::Mat());
    for (std::size_t i = 0; i < images.size(); ++i)
        if (Status st = Resample_Level_Image(scene.imgList[i], s, aligned_level_images, images[i]); !st)
            return Fail("Error: image " + std::to_string(i) + " at scale " + std::to_string(s) + ": " +
                        st.message);
    return Status::Ok();
}

Status Run_Kelvane_Refine(const RefineOptions& options) {
    const ProgramTimer timer;
    std::cout << "CUDA_DEIVCE_INDEX " << options.device_index << std::endl;
    std::cout << "Level of Details " << options.level_of_details << std::endl << std::endl;

    if (Status st = Check_Output_Path(options.refined_ply_path, {options.scene_path}); !st) return st;
    if (Status st = Set_Up_Device(options.device_index); !st) return st;

    Scene scene;
    if (Status st = Load_Scene(scene, options.scene_path); !st) return st;
    if (Status st = Check_Output_Path(options.refined_ply_path, scene.paths); !st) return st;
    if (scene.imgList.empty()) return Fail("Error: " + options.scene_path + ": the scene holds no image");

    TriMesh mesh;
    std::cout << std::endl;
    if (Status st = Load_PLY(mesh, options.initial_ply_path); !st) return st;
    std::cout << std::endl;
    if (mesh.num_f == 0) return Fail("Error: " + options.initial_ply_path + ": the mesh has no facet");

    Equalise_Image_Sizes(scene);
    MeshRegion region;
    if (Status st = Check_Refine_Inputs(scene, mesh, options.initial_ply_path, region); !st) return st;

    // The high-quality setting refines with shape-keeping smoothing, drops the small closed shells of the
    // initial mesh first (refinement collapses them into zero-area facets) and writes no degenerate facet.
    const bool high = options.quality == Quality::kHigh;
    if (high)
        if (Status st = Clean_Up_Mesh(mesh, false); !st) return st;

    std::vector<Camera> cameras;
    std::vector<cv::Mat> images;
    for (const RefineLevel& level : high ? kHighQualityRefineLevels : kRefineLevels) {
        if (Status st = Make_Level_Inputs(scene, Level_Scale(level.level), options.aligned_level_images,
                                          cameras, images);
            !st)
            return st;
        if (Status st = Subdivide_Visible_Facets(mesh, cameras, images[0].cols, images[0].rows); !st)
            return st;
        if (level.level < options.level_of_details) break;
        std::cout << "mesh refining at level " << level.level << std::endl;
        if (Status st = Refine_TriMesh_At_Level(mesh, cameras, images, scene.image_neighbors,
                                                level.iterations, level.first_order_smoothing, high);
            !st)
            return st;
    }

    if (Status st = Check_Refined_Mesh(mesh, region); !st) return st;
    if (high)
        if (Status st = Clean_Up_Mesh(mesh, false); !st) return st;
    timer.Print_Running_Time("Kelvane_refine");
    return Save_PLY(mesh, options.refined_ply_path);
}
